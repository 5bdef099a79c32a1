// SPDX-License-Identifier: GPL-3.0-or-later
// Filled-buffer messages that arrive while a buffer is still in hand (as they
// do inside a message box's nested loop) wait their turn.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "app/mainwnd.h"
#include "capture/recbuff.h"
#include "capture/recorder_state.h"
#include "settings/settings.h"
#include "signal/squelch.h"

namespace {

std::vector<uint8_t> g_written;
int g_lines = 0;
WAVEHDR* g_arrivesDuringFirstLine = nullptr;

void CollectBlock(const uint8_t* block, uint32_t count) { g_written.insert(g_written.end(), block, block + count); }

// The log line is written from inside the gate; a buffer delivered here
// stands for one handled by a box's nested loop at that moment.
void LineThenDeliver(const Transmission&, const char*) {
    ++g_lines;
    if (WAVEHDR* hdr = g_arrivesDuringFirstLine) {
        g_arrivesDuringFirstLine = nullptr;
        MainWndProc(MM_WIM_DATA, 0, reinterpret_cast<uintptr_t>(hdr));
    }
}

// 8-bit mono: loud bursts at the given frames, silence elsewhere.
RECBUFF* Buffer(std::initializer_list<std::pair<uint32_t, uint32_t>> bursts, uint8_t loud) {
    RECBUFF* rb = AllocRecbuff();
    std::memset(rb->samples, 128, kRecBufferBytes);
    for (auto [from, to] : bursts) std::memset(rb->samples + from, loud, to - from);
    rb->hdr.dwBytesRecorded = kRecBufferBytes;
    return rb;
}

class BufferMessages : public ::testing::Test {
protected:
    void SetUp() override {
        savedSinks_ = SquelchSinks();
        savedSettings_ = Settings();
        SquelchSinks() = {CollectBlock, LineThenDeliver};
        Fresh();
    }
    void TearDown() override {
        SquelchReset(FreeBufferQueue());
        SquelchSinks() = savedSinks_;
        Settings() = savedSettings_;
        Gate() = SquelchGate{};
        Recorder() = {};
    }
    void Fresh() {
        Recorder() = {};
        Recorder().captureFormat = MakePcmFormat(8000, 1, 8);
        Settings().Squelch = 5;
        Gate() = SquelchGate{};
        Gate().squelchDelayMs = 30;
        g_written.clear();
        g_lines = 0;
    }
    // Two buffers, each with two transmissions; the second buffer's bytes differ.
    std::vector<uint8_t> Run(bool deliverSecondDuringFirstLine) {
        RECBUFF* a = Buffer({{0, 100}, {1000, 1100}}, 200);
        RECBUFF* b = Buffer({{0, 100}, {3000, 3100}}, 220);
        g_arrivesDuringFirstLine = deliverSecondDuringFirstLine ? &b->hdr : nullptr;
        MainWndProc(MM_WIM_DATA, 0, reinterpret_cast<uintptr_t>(&a->hdr));
        if (!deliverSecondDuringFirstLine) MainWndProc(MM_WIM_DATA, 0, reinterpret_cast<uintptr_t>(&b->hdr));
        SquelchReset(FreeBufferQueue());
        return g_written;
    }

private:
    GateSinks savedSinks_{};
    MainGroup savedSettings_{};
};

TEST_F(BufferMessages, BufferArrivingMidHandlingIsHandledAfterwardsInOrder) {
    const std::vector<uint8_t> inOrder = Run(false);
    const int linesInOrder = g_lines;
    Fresh();
    const std::vector<uint8_t> nested = Run(true);
    EXPECT_EQ(g_lines, linesInOrder);
    EXPECT_EQ(nested, inOrder);
    EXPECT_EQ(Gate().processedFrames, 0u);   // reset after both
}

}  // namespace
