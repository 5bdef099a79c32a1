// SPDX-License-Identifier: GPL-3.0-or-later
// The hidden window: a QObject on the loop's thread that receives posted
// messages in the order they were posted and hands each to MainWndProc.
#pragma once

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class QSocketNotifier;
class QTimer;
struct WaveInDevice;

class HiddenWindow : public QObject {
    Q_OBJECT
public:
    // Called after every message, with what MainWndProc returned (-1: not its own).
    using Observer = std::function<void(uint32_t message, uintptr_t wParam, uintptr_t lParam)>;

    HiddenWindow();
    ~HiddenWindow() override;
    HiddenWindow(const HiddenWindow&) = delete;
    HiddenWindow& operator=(const HiddenWindow&) = delete;

    // Thread-safe; the device's thread posts through it. A post from another
    // thread than the loop's neither allocates nor locks anything but the
    // ring's own mutex, as long as it finds a free slot (see kDeviceReserve).
    static void Post(uint32_t message, uintptr_t wParam, uintptr_t lParam);
    // Handles, at once and in order, the device's notices posted so far; other
    // messages keep their places. A close right after a stop must not leave
    // behind the buffer that the stop gave back, nor run a command posted
    // behind it (it may be another close).
    static void DeliverDeviceNotices();

    void SetObserver(Observer observer) { observer_ = std::move(observer); }

    // Serves now every buffer of the paced source that is due, before a
    // display reads what the buffers brought (the graph's next column).
    static void ServePacedNow();

private:
    struct Message {
        uint32_t message;
        uintptr_t wParam;
        uintptr_t lParam;
    };

    void Enqueue(const Message& m);
    void GrowRing();  // under mutex_
    bool TakeNext(Message* m);
    void Wake();
    void OnWake();
    // Hands a message to MainWndProc, then to the observer.
    void Dispatch(const Message& m);
    // A paced source is served here, on the loop's thread, a little after
    // its next buffer is due (kPacedBatchWait): at 48 kHz stereo two buffers
    // a wake-up, where a device thread would cost its own wake-up for each
    // and then the loop's.
    static void SchedulePaced(WaveInDevice* device, std::chrono::steady_clock::time_point due);
    void OnPaceTimer();
    // Handles up to a wake's worth of waiting messages, in order.
    void DispatchWaiting();

    Observer observer_;

    // Posted messages wait here in order; one wake-up of the loop serves a
    // whole run of them, so tens of thousands of buffers a second cost no
    // allocation and no wake-up each. The ring grows only on the loop's own
    // thread, which keeps free slots for every notice the device can have in
    // flight; the device thread only ever fills a slot and writes the wake.
    std::mutex mutex_;
    std::vector<Message> ring_;
    size_t head_ = 0;  // oldest waiting message
    size_t count_ = 0;
    bool wakePosted_ = false;  // the eventfd holds a wake not yet taken
    // The loop is serving a paced source: what it posts is handled right
    // after, in the same wake-up, without writing the eventfd.
    bool servingPaced_ = false;
    std::thread::id loopThread_;

    // The wake: an eventfd the loop watches. Writing it neither allocates nor
    // takes a lock, unlike posting a Qt event.
    int wakeFd_ = -1;
    QSocketNotifier* wakeNotifier_ = nullptr;  // a child: deleted with us
    QTimer* paceTimer_ = nullptr;  // a child
    WaveInDevice* pacedDevice_ = nullptr;  // the device paceTimer_ serves; one paced source at a time
};
