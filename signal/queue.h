// SPDX-License-Identifier: GPL-3.0-or-later
// An intrusive, lock-guarded first-in first-out ring. Items carry their own
// links; the queue never allocates or frees them.
#pragma once

#include <cstdint>
#include <mutex>

struct QUEUEITEM {
    QUEUEITEM* previous = nullptr;
    QUEUEITEM* next = nullptr;
};

class QUEUE {
public:
    QUEUE() = default;
    // Warns "Queue being deleted before queue empty" when items remain.
    ~QUEUE();
    QUEUE(const QUEUE&) = delete;
    QUEUE& operator=(const QUEUE&) = delete;

    void Enq(QUEUEITEM* item);
    QUEUEITEM* Deq();  // the front item, or nullptr when empty
    QUEUEITEM* Deq(QUEUEITEM* qi);  // qi, from wherever it stands; fatal when absent
    // Every read and change of the ring takes the lock: the device thread
    // and the loop's thread both use the free-buffer queue.
    int32_t GetCount() const;
    int IsOnQueue(const void* address) const;

private:
    QUEUEITEM* front_ = nullptr;
    int32_t count_ = 0;
    mutable std::recursive_mutex lock_;
};

// The two process-wide queues.
QUEUE& FreeBufferQueue();
QUEUE& ClockRegistry();
