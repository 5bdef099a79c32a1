// SPDX-License-Identifier: GPL-3.0-or-later
#include "signal/queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/prompts.h"
#include "platform/system.h"

namespace {

// Walks the ring both ways and checks it against the expected order, so a
// broken back link shows up as well as a broken forward one.
void ExpectOrder(QUEUE& q, const std::vector<QUEUEITEM*>& expected) {
    ASSERT_EQ(q.GetCount(), static_cast<int32_t>(expected.size()));
    if (expected.empty()) {
        EXPECT_EQ(q.Deq(), nullptr);
        return;
    }
    const size_t n = expected.size();
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(expected[i]->next, expected[(i + 1) % n]) << "next of item " << i;
        EXPECT_EQ(expected[i]->previous, expected[(i + n - 1) % n]) << "previous of item " << i;
        EXPECT_EQ(q.IsOnQueue(expected[i]), 1);
    }
}

struct QueueFixture : ::testing::Test {
    QUEUE q;
    QUEUEITEM x, y, z;
    void SetUp() override {
        q.Enq(&x);
        q.Enq(&y);
        q.Enq(&z);
    }
    void TearDown() override {
        while (q.Deq() != nullptr) {}
    }
};

TEST_F(QueueFixture, DeqReturnsOldestFirstAndEmpties) {
    ExpectOrder(q, {&x, &y, &z});
    EXPECT_EQ(q.Deq(), &x);
    EXPECT_EQ(q.Deq(), &y);
    EXPECT_EQ(q.Deq(), &z);
    EXPECT_EQ(q.GetCount(), 0);
    EXPECT_EQ(q.Deq(), nullptr);
    EXPECT_EQ(q.GetCount(), 0);
    for (QUEUEITEM* item : {&x, &y, &z}) {
        EXPECT_EQ(item->next, nullptr);
        EXPECT_EQ(item->previous, nullptr);
    }
}

TEST_F(QueueFixture, DeqGivenItemKeepsTheOthersInOrder) {
    EXPECT_EQ(q.Deq(&y), &y);
    ExpectOrder(q, {&x, &z});
    EXPECT_EQ(q.Deq(&x), &x);  // the front: the next one moves up
    ExpectOrder(q, {&z});
    EXPECT_EQ(q.Deq(), &z);
}

TEST_F(QueueFixture, DeqOfTheNewestThenOnlyItem) {
    EXPECT_EQ(q.Deq(&z), &z);
    ExpectOrder(q, {&x, &y});
    q.Deq(&x);
    EXPECT_EQ(q.Deq(&y), &y);
    ExpectOrder(q, {});
    EXPECT_EQ(y.next, nullptr);
    EXPECT_EQ(y.previous, nullptr);
}

TEST_F(QueueFixture, RemovedItemGoesOntoAnotherQueue) {
    QUEUE other;
    other.Enq(q.Deq(&y));
    EXPECT_EQ(q.IsOnQueue(&y), 0);
    EXPECT_EQ(other.IsOnQueue(&y), 1);
    ExpectOrder(other, {&y});
    other.Deq();
    q.Enq(&y);  // back on the first, now newest
    ExpectOrder(q, {&x, &z, &y});
}

TEST(QueueStandalone, IsOnQueueOfStrangersAndEmpty) {
    QUEUE q;
    QUEUEITEM a;
    EXPECT_EQ(q.IsOnQueue(&a), 0);
    EXPECT_EQ(q.IsOnQueue(nullptr), 0);
    q.Enq(&a);
    QUEUEITEM stranger;
    EXPECT_EQ(q.IsOnQueue(&stranger), 0);
    q.Deq();
}

void DequeueAnItemOfAnotherQueue() {
    QUEUE mine;
    QUEUE theirs;
    QUEUEITEM a;
    QUEUEITEM b;
    mine.Enq(&a);
    theirs.Enq(&b);
    mine.Deq(&b);
}

TEST(QueueDeathTest, DeqOfAnItemOfAnotherQueueEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(DequeueAnItemOfAnotherQueue(), ::testing::ExitedWithCode(kFatalAppExitCode),
                "Deq\\(QUEUEITEM \\*qi\\): Trying to dequeue an item that is not on the queue\\.");
}

struct RecordingPrompts : Prompts {
    std::vector<MessageBoxRequest> boxes;
    BoxAnswer MessageBox(const MessageBoxRequest& request) override {
        boxes.push_back(request);
        return BoxAnswer::Ok;
    }
    bool IsInteractive() const override { return true; }
};

TEST(QueueStandalone, DestroyingANonEmptyQueueWarnsAndLeavesTheItems) {
    RecordingPrompts prompts;
    SetPrompts(&prompts);
    QUEUEITEM a, b, c;
    {
        QUEUE q;
        q.Enq(&a);
        q.Enq(&b);
    }
    {
        QUEUE emptiedBeforeEnd;
        emptiedBeforeEnd.Enq(&c);
        emptiedBeforeEnd.Deq();
    }
    SetPrompts(nullptr);

    ASSERT_EQ(prompts.boxes.size(), 1u);
    const MessageBoxRequest& box = prompts.boxes[0];
    EXPECT_EQ(box.text, "Queue being deleted before queue empty");
    EXPECT_EQ(box.caption, "");
    EXPECT_EQ(box.buttons, BoxButtons::Ok);
    EXPECT_FALSE(box.ownedByStatusWindow);
    // The items belong to their owners: their links are as the queue left them.
    EXPECT_EQ(a.next, &b);
    EXPECT_EQ(b.next, &a);
}

TEST(QueueStandalone, ProcessWideQueuesAreDistinctAndStartEmpty) {
    EXPECT_NE(&FreeBufferQueue(), &ClockRegistry());
    EXPECT_EQ(&FreeBufferQueue(), &FreeBufferQueue());
    EXPECT_EQ(FreeBufferQueue().GetCount(), 0);
    EXPECT_EQ(ClockRegistry().GetCount(), 0);
}

// Two threads at once, as the device thread and the loop use the free-buffer
// queue: every read and change takes the lock (ThreadSanitizer watches this
// test), and no item is lost or taken twice.
TEST(QueueThreads, EnqDeqAndLookupsFromTwoThreadsKeepEveryItem) {
    QUEUE q;
    constexpr int kItems = 64;
    constexpr int kRounds = 2000;
    std::vector<QUEUEITEM> items(kItems);
    for (QUEUEITEM& item : items) q.Enq(&item);
    const auto churn = [&](int first) {
        for (int round = 0; round < kRounds; ++round) {
            // Each thread takes out only its own half, so its item is on the
            // queue whenever it looks, whatever the other thread does.
            QUEUEITEM* mine = &items[static_cast<size_t>(first + round % (kItems / 2))];
            ASSERT_EQ(q.IsOnQueue(mine), 1);
            q.Deq(mine);
            EXPECT_GE(q.GetCount(), kItems / 2 - 1);
            q.Enq(mine);
        }
    };
    std::thread other(churn, 0);
    churn(kItems / 2);
    other.join();
    EXPECT_EQ(q.GetCount(), kItems);
    for (const QUEUEITEM& item : items) EXPECT_EQ(q.IsOnQueue(&item), 1);
    while (q.Deq() != nullptr) {}
}

}  // namespace
