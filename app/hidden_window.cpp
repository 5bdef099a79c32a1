// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/hidden_window.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

#include "app/mainwnd.h"
#include "capture/device.h"
#include "capture/recorder.h"
#include "platform/wavein.h"

namespace {

// Messages handled per wake before the loop gets its turn again, so timers
// and signal notices are served while a file is gated flat out.
constexpr int kMessagesPerWake = 64;
// Notices the device can have waiting at once: one per buffer it holds, its
// open and close, and the input's end, with room to spare. The loop keeps
// this many slots free whenever it posts, so the device never grows the ring.
constexpr size_t kDeviceReserve = 64;
static_assert(kDeviceReserve >= kRecordBuffersAtDevice + 3, "the device's notices must fit the reserve");
constexpr size_t kInitialRingSlots = 2 * kDeviceReserve;
// How long a paced buffer may wait after it is due, so that one wake-up
// handles the buffers due meanwhile: above one buffer's length at 48 kHz
// stereo 16-bit (43 ms), so two go together there; a display that reads
// them at its own tick has them served first (ServePacedNow), and a stop
// takes what is due at once.
constexpr auto kPacedBatchWait = std::chrono::milliseconds(50);

std::atomic<HiddenWindow*> g_instance{nullptr};

}  // namespace

HiddenWindow::HiddenWindow() : ring_(kInitialRingSlots), loopThread_(std::this_thread::get_id()) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        // Without it no buffer would ever reach the gate.
        std::fprintf(stderr, "tessaly: cannot create the loop's wake-up: %s\n", std::strerror(errno));
        std::abort();
    }
    wakeNotifier_ = new QSocketNotifier(wakeFd_, QSocketNotifier::Read, this);
    connect(wakeNotifier_, &QSocketNotifier::activated, this, &HiddenWindow::OnWake);
    // Precise: a coarse timer may come early, and then once more.
    paceTimer_ = new QTimer(this);
    paceTimer_->setSingleShot(true);
    paceTimer_->setTimerType(Qt::PreciseTimer);
    connect(paceTimer_, &QTimer::timeout, this, &HiddenWindow::OnPaceTimer);
    g_instance.store(this);
    SetHiddenWindowPost(&HiddenWindow::Post);
    SetHiddenWindowFlush(&HiddenWindow::DeliverDeviceNotices);
    SetWaveInScheduler(&HiddenWindow::SchedulePaced);
}

HiddenWindow::~HiddenWindow() {
    SetWaveInScheduler(nullptr);
    SetHiddenWindowFlush(nullptr);
    SetHiddenWindowPost(nullptr);
    g_instance.store(nullptr);
    delete wakeNotifier_;  // before its descriptor closes
    close(wakeFd_);
}

void HiddenWindow::Post(uint32_t message, uintptr_t wParam, uintptr_t lParam) {
    if (HiddenWindow* w = g_instance.load()) w->Enqueue({message, wParam, lParam});
}

void HiddenWindow::SchedulePaced(WaveInDevice* device, std::chrono::steady_clock::time_point due) {
    HiddenWindow* w = g_instance.load();
    if (w == nullptr) return;
    w->pacedDevice_ = device;
    // Whole milliseconds, rounded up: the buffer is due when the timer comes.
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()) + kPacedBatchWait;
    w->paceTimer_->start(std::max(wait, std::chrono::milliseconds(0)));
}

void HiddenWindow::ServePacedNow() {
    HiddenWindow* w = g_instance.load();
    if (w == nullptr || !w->paceTimer_->isActive()) return;
    w->OnPaceTimer();
}

void HiddenWindow::OnPaceTimer() {
    {
        std::lock_guard lock(mutex_);
        servingPaced_ = true;
    }
    WaveInServeDue(pacedDevice_);
    {
        std::lock_guard lock(mutex_);
        servingPaced_ = false;
    }
    DispatchWaiting();
}

void HiddenWindow::GrowRing() {
    // Unroll the ring into a larger one.
    std::vector<Message> larger(ring_.size() * 2);
    for (size_t i = 0; i < count_; ++i) larger[i] = ring_[(head_ + i) % ring_.size()];
    ring_.swap(larger);
    head_ = 0;
}

void HiddenWindow::Enqueue(const Message& m) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // Full off the loop's thread means more notices in flight than the
        // reserve: growing here still beats losing a buffer.
        if (count_ == ring_.size()) GrowRing();
        ring_[(head_ + count_) % ring_.size()] = m;
        ++count_;
        if (ring_.size() - count_ < kDeviceReserve && std::this_thread::get_id() == loopThread_) GrowRing();
        const bool handledAfter = servingPaced_ && std::this_thread::get_id() == loopThread_;
        if (!wakePosted_ && !handledAfter) wake = wakePosted_ = true;
    }
    if (wake) Wake();
}

void HiddenWindow::Wake() {
    const uint64_t one = 1;
    // EAGAIN only when the counter is near overflow: a wake is pending anyway.
    while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {}
}

void HiddenWindow::DeliverDeviceNotices() {
    HiddenWindow* w = g_instance.load();
    if (w == nullptr) return;
    const auto fromDevice = [](const Message& m) {
        return m.message == MM_WIM_DATA || m.message == MM_WIM_OPEN || m.message == MM_WIM_CLOSE;
    };
    std::vector<Message> notices;
    {
        std::lock_guard lock(w->mutex_);
        // Compact the ring in place: the others move up, in order.
        const size_t ringSlots = w->ring_.size();
        size_t kept = 0;
        for (size_t i = 0; i < w->count_; ++i) {
            const Message m = w->ring_[(w->head_ + i) % ringSlots];
            if (fromDevice(m)) {
                notices.push_back(m);
            } else {
                w->ring_[(w->head_ + kept++) % ringSlots] = m;
            }
        }
        w->count_ = kept;
    }
    for (const Message& m : notices) w->Dispatch(m);
}

void HiddenWindow::Dispatch(const Message& m) {
    MainWndProc(m.message, m.wParam, m.lParam);
    if (observer_) observer_(m.message, m.wParam, m.lParam);
}

bool HiddenWindow::TakeNext(Message* m) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (count_ == 0) return false;
        *m = ring_[head_];
        head_ = (head_ + 1) % ring_.size();
        --count_;
        // More are waiting: the loop is woken for them before this one is
        // handled, so a modal loop opened by its handler goes on with them,
        // and timers get their turn between runs.
        if (count_ > 0 && !wakePosted_) wake = wakePosted_ = true;
    }
    if (wake) Wake();
    return true;
}

void HiddenWindow::OnWake() {
    // The wake is used up before any message is handled: a post made while
    // one is handled wakes the loop again. A post between the read and the
    // flag finds its message taken by the loop below.
    uint64_t wakes = 0;
    while (read(wakeFd_, &wakes, sizeof wakes) < 0 && errno == EINTR) {}
    {
        std::lock_guard lock(mutex_);
        wakePosted_ = false;
    }
    DispatchWaiting();
}

void HiddenWindow::DispatchWaiting() {
    // One message at a time from the shared ring, so the order holds across
    // nested loops too.
    Message m;
    for (int handled = 0; handled < kMessagesPerWake && TakeNext(&m); ++handled) Dispatch(m);
}
