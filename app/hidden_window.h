// SPDX-License-Identifier: GPL-3.0-or-later
// The hidden window: a QObject on the loop's thread that receives posted
// messages in the order they were posted and hands each to MainWndProc.
#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class HiddenWindow : public QObject {
    Q_OBJECT
public:
    // Called after every message, with what MainWndProc returned (-1: not its own).
    using Observer = std::function<void(uint32_t message, uintptr_t wParam, uintptr_t lParam)>;

    HiddenWindow();
    ~HiddenWindow() override;

    // Thread-safe; the device's thread posts through it.
    static void Post(uint32_t message, uintptr_t wParam, uintptr_t lParam);
    // Handles, at once and in order, the device's notices posted so far; other
    // messages keep their places. A close right after a stop must not leave
    // behind the buffer that the stop gave back, nor run a command posted
    // behind it (it may be another close).
    static void DeliverDeviceNotices();

    void SetObserver(Observer observer) { observer_ = std::move(observer); }

protected:
    bool event(QEvent* e) override;

private:
    struct Message {
        uint32_t message;
        uintptr_t wParam;
        uintptr_t lParam;
    };

    void Enqueue(const Message& m);
    bool TakeNext(Message* m);
    // Hands a message to MainWndProc, then to the observer.
    void Dispatch(const Message& m);

    Observer observer_;

    // Posted messages wait here in order; one Qt event wakes the loop for a
    // whole run of them, so tens of thousands of buffers a second cost no
    // allocation and no wake-up each. A ring that only grows: a few dozen
    // slots in the steady state.
    std::mutex mutex_;
    std::vector<Message> ring_;
    size_t head_ = 0;  // oldest waiting message
    size_t count_ = 0;
    bool wakePosted_ = false;  // a wake event is on its way or being handled
};
