// SPDX-License-Identifier: GPL-3.0-or-later
#include "signal/queue.h"

#include "platform/prompts.h"
#include "platform/system.h"

namespace {

constexpr const char* kNotOnQueueText = "Deq(QUEUEITEM *qi): Trying to dequeue an item that is not on the queue.";
constexpr const char* kNotEmptyText = "Queue being deleted before queue empty";

bool IsAlone(const QUEUEITEM* item) { return item->next == item || item->previous == item; }

}  // namespace

QUEUE::~QUEUE() {
    // The items belong to their owners; a leftover is only reported.
    if (count_ != 0) {
        MessageBoxRequest request;
        request.text = kNotEmptyText;
        request.caption = "";
        request.buttons = BoxButtons::Ok;
        request.ownedByStatusWindow = false;
        CurrentPrompts().MessageBox(request);
    }
}

void QUEUE::Enq(QUEUEITEM* item) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (front_ == nullptr) {
        front_ = item;
        item->previous = item;
        item->next = item;
    } else {
        // The newest item sits just before front in the ring.
        item->next = front_;
        item->previous = front_->previous;
        front_->previous->next = item;
        front_->previous = item;
    }
    ++count_;
}

QUEUEITEM* QUEUE::Deq() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (front_ == nullptr) return nullptr;
    QUEUEITEM* x = front_;
    if (IsAlone(x)) {
        front_ = nullptr;
    } else {
        front_ = x->next;
        x->next->previous = x->previous;
        x->previous->next = x->next;
    }
    x->previous = nullptr;
    x->next = nullptr;
    --count_;
    return x;
}

QUEUEITEM* QUEUE::Deq(QUEUEITEM* qi) {
    // One lock over the check and the unlinking: another thread must not
    // take the item between them.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Unlinking an item that belongs elsewhere would corrupt two rings at
    // once, so a stray handle ends the program before anything changes.
    if (!IsOnQueue(qi)) FatalAppExit(kNotOnQueueText);
    if (IsAlone(qi)) {
        front_ = nullptr;
    } else {
        if (qi == front_) front_ = qi->next;
        qi->next->previous = qi->previous;
        qi->previous->next = qi->next;
    }
    qi->previous = nullptr;
    qi->next = nullptr;
    --count_;
    return qi;
}

int32_t QUEUE::GetCount() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return count_;
}

int QUEUE::IsOnQueue(const void* address) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const QUEUEITEM* item = front_;
    for (int32_t i = 0; i < count_; ++i) {
        if (item == address) return 1;
        item = item->next;
    }
    return 0;
}

// Function-local statics, forced into existence before main by the
// references below, so that any code running during start-up finds them
// built; they are destroyed after main returns.
QUEUE& FreeBufferQueue() {
    static QUEUE queue;
    return queue;
}

QUEUE& ClockRegistry() {
    static QUEUE queue;
    return queue;
}

namespace {
[[maybe_unused]] QUEUE& gFreeBufferQueueAtStart = FreeBufferQueue();
[[maybe_unused]] QUEUE& gClockRegistryAtStart = ClockRegistry();
}  // namespace
