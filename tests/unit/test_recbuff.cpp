// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/recbuff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "signal/recorder_state.h"
#include "platform/wavein.h"
#include "settings/trace.h"
#include "capture/engine_state.h"
#include "capture/filled_buffer.h"
#include "signal/buffer.h"
#include "signal/squelch.h"

namespace {

// The trace, written to a file of this test and read back.
class TraceCapture {
public:
    // The process id in the name gives each running test process a trace file of its own. Create
    // the object before the calls whose trace lines are to be counted.
    TraceCapture()
        : path_(std::filesystem::temp_directory_path() / ("tessaly-recbuff-" + std::to_string(getpid()) + ".log")) {
        ProcessTrace().Start(true, path_.c_str());
    }
    // Tracing is told to stop before the file is removed, so that the file is no longer its target
    // by then.
    ~TraceCapture() {
        ProcessTrace().Start(false, nullptr);
        std::filesystem::remove(path_);
    }
    // Reads the whole file again on every call, so a count taken later in a test also sees the
    // lines traced since.
    std::string Text() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The search resumes one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    int Count(const std::string& piece) const {
        const std::string text = Text();
        int n = 0;
        for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
        return n;
    }

private:
    std::filesystem::path path_;
};

// Eight digits is the least width, not the limit: 0x7F12 gives "00007F12", and a 64-bit address
// gives as many digits as it needs, 16 at most. The result is compared with the trace's own text,
// so the two formats must stay alike.
std::string Hex(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

TEST(RecordBuffer, AllocatedZeroFilledPointingBackAtItselfAndFreedWithoutADevice) {
    TraceCapture trace;
    // Counts are compared with this starting value, so the test does not depend on it being zero.
    const int32_t allocated = RBAllocCount();
    RECBUFF* rb = AllocRecbuff();
    EXPECT_EQ(RBAllocCount(), allocated + 1);
    EXPECT_EQ(rb->memoryHandle, rb);
    EXPECT_EQ(rb->samplePtr, rb->samples);
    EXPECT_EQ(rb->hdr.lpData, rb->samples);
    EXPECT_EQ(rb->hdr.dwBufferLength, kRecBufferBytes);
    EXPECT_EQ(RecbuffFromHeader(&rb->hdr), rb);
    EXPECT_EQ(rb->hdr.dwFlags, 0u);
    EXPECT_EQ(rb->hdr.dwBytesRecorded, 0u);
    EXPECT_TRUE(std::all_of(rb->samples, rb->samples + kRecBufferBytes, [](uint8_t b) { return b == 0; }));

    // A device that is gone has forgotten its headers, whatever the flags say.
    ASSERT_EQ(WaveInHandle(), nullptr);
    // The flag is set by hand, as no device has prepared this header. With no device open,
    // FreeRecbuff must still not try to unprepare it, which the last check reads from the trace.
    rb->hdr.dwFlags = WHDR_PREPARED;
    // The text is made before the free, because the pointer may not be used afterwards.
    const std::string address = Hex(rb);
    FreeRecbuff(rb);
    EXPECT_EQ(RBAllocCount(), allocated);

    EXPECT_EQ(trace.Count("AllocRecbuff: RB= " + address +
                          " Allocated, RBAllocCount= " + std::to_string(allocated + 1) + ".\r\n"),
              1);
    EXPECT_EQ(
        trace.Count("FreeRecbuff: RB= " + address + " Returned, RBAllocCount= " + std::to_string(allocated) + ".\r\n"),
        1);
    EXPECT_EQ(trace.Count("waveInUnprepareHeader"), 0);
}

// Buffers the device gives back; the device calls this on its own thread.
std::mutex gReturnedLock;
// CollectReturned fills this under the lock. SetUp and TearDown use it without the lock, which
// holds only because they do so before the device is opened and after it is closed.
std::vector<RECBUFF*> gReturned;
// Only WIM_DATA carries a header in param1, so other notices must be left before the cast. The
// buffer is just noted here, and TearDown frees it.
void CollectReturned(HWAVEIN, uint32_t message, uintptr_t, uintptr_t param1, uintptr_t) {
    if (message != WIM_DATA) return;
    std::lock_guard guard(gReturnedLock);
    gReturned.push_back(RecbuffFromHeader(reinterpret_cast<WAVEHDR*>(param1)));
}

// An open demo device that is never started: buffers handed to it stay queued
// there until the reset at the end gives them back.
class RecordBufferDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        state_.session.recorder.state = kRecorderRecording;
        gReturned.clear();
        ASSERT_TRUE(SetWaveInSource("demo"));
        ASSERT_EQ(waveInOpen(&state_.device, WAVE_MAPPER, &state_.session.recorder.captureFormat, CollectReturned, 0),
                  MMSYSERR_NOERROR);
        // Taken after the open, so that TearDown compares only what the test itself allocated.
        allocatedBefore_ = RBAllocCount();
    }

    // The order matters. The reset gives the queued buffers back, the close ends the notices, and
    // only then is gReturned read. The device is cleared before the frees, since FreeRecbuff
    // unprepares a header while a device is open. Spares still on the queue are freed last.
    void TearDown() override {
        EXPECT_EQ(waveInReset(WaveInHandle()), MMSYSERR_NOERROR);
        EXPECT_EQ(waveInClose(WaveInHandle()), MMSYSERR_NOERROR);  // every notice delivered
        state_.device = nullptr;
        for (RECBUFF* rb : gReturned) FreeRecbuff(rb);
        gReturned.clear();
        while (QUEUEITEM* item = queue_.Deq()) FreeRecbuff(RecbuffFromItem(item));
        EXPECT_EQ(RBAllocCount(), allocatedBefore_) << "every buffer accounted for";
    }

    EngineState state_;
    QUEUE queue_;
    int32_t allocatedBefore_ = 0;
};

TEST_F(RecordBufferDeviceTest, SparesArePreparedAndTheOldestGoesToTheDeviceWithoutPreparingAgain) {
    TraceCapture trace;
    PrepareRecbuff(queue_);
    PrepareRecbuff(queue_);
    ASSERT_EQ(queue_.GetCount(), 2);
    // Both spares are taken off to learn their addresses and put back in the same order, so the
    // oldest is at the head again.
    RECBUFF* oldest = RecbuffFromItem(queue_.Deq());
    RECBUFF* newest = RecbuffFromItem(queue_.Deq());
    queue_.Enq(&oldest->links);
    queue_.Enq(&newest->links);
    EXPECT_TRUE(oldest->hdr.dwFlags & WHDR_PREPARED);

    AddRecbuff(queue_);
    EXPECT_TRUE(oldest->hdr.dwFlags & WHDR_INQUEUE);
    ASSERT_EQ(queue_.GetCount(), 1);
    EXPECT_EQ(trace.Count("Calling waveInPrepareHeader()\r\n"), 2);
    EXPECT_EQ(trace.Count("PrepareRecbuff: waveInPrepareHeader result = '0'.\r\n"), 2);
    EXPECT_EQ(trace.Count("AddRecbuff: waveInPrepareHeader"), 0) << "a spare is not prepared twice";
    EXPECT_EQ(trace.Count("No ready buffers"), 0);

    // A spare freed while the device is open is unprepared first.
    RECBUFF* spare = RecbuffFromItem(queue_.Deq());
    // The newest is the one left, so AddRecbuff took its buffer from the head of the queue.
    EXPECT_EQ(spare, newest);
    FreeRecbuff(spare);
    EXPECT_EQ(trace.Count("Calling waveInUnprepareHeader()\r\n"), 1);
    EXPECT_EQ(trace.Count("waveInUnprepareHeader result = '0'\r\n"), 1);
}

TEST_F(RecordBufferDeviceTest, EmptyQueueMakesAddRecbuffAllocateItsOwn) {
    TraceCapture trace;
    AddRecbuff(queue_);
    EXPECT_EQ(RBAllocCount(), allocatedBefore_ + 1);
    EXPECT_EQ(queue_.GetCount(), 0);
    EXPECT_EQ(trace.Count("AddRecbuff: No ready buffers, Allocating our own.\r\n"), 1);
    // The line names PrepareRecbuff, so AddRecbuff gets its own buffer prepared there. The empty
    // queue above shows that the buffer did not stay behind as a spare.
    EXPECT_EQ(trace.Count("PrepareRecbuff: waveInPrepareHeader result = '0'.\r\n"), 1);
}

// The device must never run dry: the replacement goes to it before the
// empty buffer is recycled, so with no spares a new one is allocated.
TEST_F(RecordBufferDeviceTest, EmptyFilledBufferWhileRecordingFirstFeedsTheDeviceThenQueuesIt) {
    // A new buffer has dwBytesRecorded 0, and that is what makes it an empty one here.
    RECBUFF* empty = AllocRecbuff();
    const int32_t allocated = RBAllocCount();
    OnBufferFilled(&empty->hdr, queue_);
    EXPECT_EQ(RBAllocCount(), allocated + 1) << "a fresh buffer went to the device";
    ASSERT_EQ(queue_.GetCount(), 1);
    EXPECT_EQ(queue_.IsOnQueue(empty), 1);
}

TEST(RecordBufferFailure, HeaderTheDeviceRefusesEndsTheProgramWithCode999) {
    ASSERT_EQ(WaveInHandle(), nullptr);  // no device: every prepare fails
    // EXPECT_EXIT runs the block in a child process, so the exit does not end the test run. An
    // exit status keeps only the low eight bits, so 999 is seen as 231.
    EXPECT_EXIT(
        {
            QUEUE queue;
            PrepareRecbuff(queue);
        },
        ::testing::ExitedWithCode(999 & 0xFF), "QuorVel: Prepare error in PrepareRecbuff. \nResult = '");
    // The queued buffer comes straight from AllocRecbuff with no flags set, so AddRecbuff has to
    // prepare it itself and the message names that function.
    EXPECT_EXIT(
        {
            QUEUE queue;
            queue.Enq(&AllocRecbuff()->links);
            AddRecbuff(queue);
        },
        ::testing::ExitedWithCode(999 & 0xFF), "QuorVel: Prepare error in AddRecbuff. \nResult = '");
}

}  // namespace
