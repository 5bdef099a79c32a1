// SPDX-License-Identifier: GPL-3.0-or-later
// Filled-buffer messages that arrive while a buffer is still in hand (as they
// do inside a message box's nested loop) wait their turn.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "app/mainwnd.h"
#include "capture/recbuff.h"
#include "signal/recorder_state.h"
#include "platform/wavein.h"
#include "settings/settings.h"
#include "capture/engine_state.h"
#include "capture/gating.h"

namespace {

std::vector<uint8_t> g_written;
int g_lines = 0;
WAVEHDR* g_arrivesDuringFirstLine = nullptr;

bool CollectBlock(const uint8_t* block, uint32_t count) {
    g_written.insert(g_written.end(), block, block + count);
    return true;
}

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

// Buffers the device gives back at the reset; the device calls this on its own thread.
std::mutex g_returnedLock;
std::vector<RECBUFF*> g_returned;
void CollectReturned(HWAVEIN, uint32_t message, uintptr_t, uintptr_t param1, uintptr_t) {
    if (message != WIM_DATA) return;
    std::lock_guard guard(g_returnedLock);
    g_returned.push_back(RecbuffFromHeader(reinterpret_cast<WAVEHDR*>(param1)));
}

// A recording in progress on an open demo device that is never started: the
// replacements handed to it stay queued there until the reset at the end.
class BufferMessages : public ::testing::Test {
protected:
    void SetUp() override {
        state_.sinks = {CollectBlock, LineThenDeliver};
        allocatedBefore_ = RBAllocCount();
        Fresh();
        ASSERT_TRUE(SetWaveInSource("demo"));
        ASSERT_EQ(waveInOpen(&state_.device, WAVE_MAPPER, &state_.session.recorder.captureFormat, CollectReturned, 0),
                  MMSYSERR_NOERROR);
    }
    void TearDown() override {
        SquelchReset(FreeBufferQueue());
        EXPECT_EQ(waveInReset(WaveInHandle()), MMSYSERR_NOERROR);
        EXPECT_EQ(waveInClose(WaveInHandle()), MMSYSERR_NOERROR);
        state_.device = nullptr;
        for (RECBUFF* rb : g_returned) FreeRecbuff(rb);
        g_returned.clear();
        while (QUEUEITEM* item = FreeBufferQueue().Deq()) FreeRecbuff(RecbuffFromItem(item));
        EXPECT_EQ(RBAllocCount(), allocatedBefore_) << "every buffer accounted for";
    }
    void Fresh() {
        state_.session.recorder.state = kRecorderRecording;
        state_.session.recorder.captureFormat = MakePcmFormat(8000, 1, 8);
        state_.settings.Squelch = 5;
        state_.session.gate = RecordingGate{};
        state_.session.gate.squelchDelayMs = 30;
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
    EngineState state_;
    int32_t allocatedBefore_ = 0;
};

TEST_F(BufferMessages, BufferArrivingMidHandlingIsHandledAfterwardsInOrder) {
    const std::vector<uint8_t> inOrder = Run(false);
    const int linesInOrder = g_lines;
    Fresh();
    const std::vector<uint8_t> nested = Run(true);
    EXPECT_EQ(g_lines, linesInOrder);
    EXPECT_EQ(nested, inOrder);
    EXPECT_EQ(Gate().processedFrames, 0u);  // reset after both
}

}  // namespace
