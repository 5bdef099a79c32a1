// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/hidden_window.h"

#include <QCoreApplication>
#include <QEvent>

#include <atomic>

#include "app/mainwnd.h"
#include "capture/device.h"

namespace {

const QEvent::Type kWakeEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

// Messages handled per wake event before the loop gets its turn again, so
// timers and signal notices are served while a file is gated flat out.
constexpr int kMessagesPerWake = 64;
constexpr size_t kInitialRingSlots = 64;
std::atomic<HiddenWindow*> g_instance{nullptr};

}  // namespace

HiddenWindow::HiddenWindow() : ring_(kInitialRingSlots) {
    g_instance.store(this);
    SetHiddenWindowPost(&HiddenWindow::Post);
    SetHiddenWindowFlush(&HiddenWindow::DeliverDeviceNotices);
}

HiddenWindow::~HiddenWindow() {
    SetHiddenWindowFlush(nullptr);
    SetHiddenWindowPost(nullptr);
    g_instance.store(nullptr);
}

void HiddenWindow::Post(uint32_t message, uintptr_t wParam, uintptr_t lParam) {
    if (HiddenWindow* w = g_instance.load()) w->Enqueue({message, wParam, lParam});
}

void HiddenWindow::Enqueue(const Message& m) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (count_ == ring_.size()) {
            // Unroll the ring into a larger one; rare, and never on the
            // device thread in the steady state.
            std::vector<Message> larger(ring_.size() * 2);
            for (size_t i = 0; i < count_; ++i) larger[i] = ring_[(head_ + i) % ring_.size()];
            ring_.swap(larger);
            head_ = 0;
        }
        ring_[(head_ + count_) % ring_.size()] = m;
        ++count_;
        if (!wakePosted_) wake = wakePosted_ = true;
    }
    if (wake) QCoreApplication::postEvent(this, new QEvent(kWakeEventType));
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
    std::lock_guard lock(mutex_);
    if (count_ == 0) {
        // Only now may a later post need a new wake event.
        wakePosted_ = false;
        return false;
    }
    *m = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return true;
}

bool HiddenWindow::event(QEvent* e) {
    if (e->type() != kWakeEventType) return QObject::event(e);
    // One message at a time from the shared ring: a modal loop opened while
    // handling one goes on with the next, so the order always holds.
    Message m;
    for (int handled = 0; handled < kMessagesPerWake; ++handled) {
        if (!TakeNext(&m)) return true;
        Dispatch(m);
    }
    // More are waiting: let timers and notifiers run, then carry on.
    QCoreApplication::postEvent(this, new QEvent(kWakeEventType));
    return true;
}
