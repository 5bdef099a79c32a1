// SPDX-License-Identifier: GPL-3.0-or-later
// The hand-off from other threads to the loop: every message arrives once, in
// the order it was posted, also while a handler runs a nested loop (as a
// message box does) and when posts outrun the loop by far.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "app/hidden_window.h"
#include "app/messages.h"

namespace {

// Messages no handler knows: the hidden window passes them to its observer only.
constexpr uint32_t kFromLoop = WM_USER + 900;
constexpr uint32_t kFromThread = WM_USER + 901;
constexpr uint32_t kOpensNestedLoop = WM_USER + 902;
constexpr int kTimeoutMs = 20000;

struct Seen {
    uint32_t message;
    uintptr_t number;
};

// Runs the loop until `done` holds or the time is up.
bool RunLoopUntil(const std::function<bool()>& done) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    poll.start(1);
    QTimer::singleShot(kTimeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

TEST(HiddenWindow, PostsFromAnotherThreadOutrunningTheLoopArriveOnceInOrder) {
    HiddenWindow window;
    std::vector<Seen> seen;
    window.SetObserver([&](uint32_t message, uintptr_t number, uintptr_t) { seen.push_back({message, number}); });

    // Far more than the ring holds at first, from a thread and from the
    // loop's own thread at once.
    constexpr uintptr_t kPosts = 20000;
    std::thread poster([] {
        for (uintptr_t i = 0; i < kPosts; ++i) HiddenWindow::Post(kFromThread, i, 0);
    });
    for (uintptr_t i = 0; i < kPosts / 100; ++i) HiddenWindow::Post(kFromLoop, i, 0);
    poster.join();
    ASSERT_TRUE(RunLoopUntil([&] { return seen.size() == kPosts + kPosts / 100; })) << seen.size();

    uintptr_t nextFromThread = 0;
    uintptr_t nextFromLoop = 0;
    for (const Seen& s : seen) {
        uintptr_t& next = s.message == kFromThread ? nextFromThread : nextFromLoop;
        ASSERT_EQ(s.number, next);
        ++next;
    }
}

TEST(HiddenWindow, ANestedLoopInAHandlerGoesOnWithTheMessagesBehindIt) {
    HiddenWindow window;
    std::vector<Seen> seen;
    std::thread poster;
    constexpr uintptr_t kDuringBox = 100;
    bool nestedSawAll = false;
    window.SetObserver([&](uint32_t message, uintptr_t number, uintptr_t) {
        seen.push_back({message, number});
        if (message != kOpensNestedLoop) return;
        // What a box does: a loop of its own while its handler has not returned.
        if (!RunLoopUntil([&] { return seen.size() == 2; })) return;
        poster = std::thread([] {
            for (uintptr_t i = 0; i < kDuringBox; ++i) HiddenWindow::Post(kFromThread, i, 0);
        });
        nestedSawAll = RunLoopUntil([&] { return seen.size() == 2 + kDuringBox; });
    });

    HiddenWindow::Post(kOpensNestedLoop, 0, 0);
    HiddenWindow::Post(kFromLoop, 0, 0);  // waiting behind the handler, with no post after it
    ASSERT_TRUE(RunLoopUntil([&] { return seen.size() == 2 + kDuringBox; }));
    poster.join();
    EXPECT_TRUE(nestedSawAll);
    ASSERT_EQ(seen.size(), 2 + kDuringBox);
    EXPECT_EQ(seen[0].message, kOpensNestedLoop);
    EXPECT_EQ(seen[1].message, kFromLoop);
    for (uintptr_t i = 0; i < kDuringBox; ++i) EXPECT_EQ(seen[2 + i].number, i);
}

}  // namespace
