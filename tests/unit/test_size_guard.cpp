// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/size_guard.h"

#include <gtest/gtest.h>

#include <cstring>

#include "capture/recorder_state.h"
#include "output/recording.h"
#include "platform/acm.h"
#include "capture/gating.h"
#include "writer_test_support.h"

namespace {

constexpr uint32_t kBufferBytes = 8192;

// The process-wide recording, open on a real file, with the limit lowered so
// that it is reached without writing 4 GiB.
class FileSizeGuardTest : public writer_test::WriterTestBase {
protected:
    void SetUp() override {
        WriterTestBase::SetUp();
        Recorder().state = kRecorderRecording;
        Recorder().captureFormat = MakePcmFormat(8000, 1, 8);
        Gate().stagedBytes = 0;
        Gate().squelchDelayMs = 1000;
        RecordingState& recording = Recording();
        ASSERT_EQ(CreateRecordingFile(recording, PathIn("night.WAV")), 0);
        const WAVEFORMATEX format = Recorder().captureFormat;
        recording.format.assign(sizeof format, 0);
        std::memcpy(recording.format.data(), &format, sizeof format);
        ASSERT_EQ(WriteRecordingHeader(recording), kCauseNone);
    }
    void TearDown() override {
        CloseRecording(Recording());
        FileLimit() = {};
        Recorder() = {};
        Gate().stagedBytes = 0;
        WriterTestBase::TearDown();
    }
    // The limit at which one more full buffer is exactly too much.
    void LimitAtOneBufferTooMany() {
        FileLimit().maxFileBytes = Recording().file.Length() + WorstCaseGrowthBytes(kBufferBytes);
    }
};

TEST_F(FileSizeGuardTest, PausesOnceAndSkipsBuffersThatCouldPassTheLimit) {
    FileLimit().maxFileBytes = Recording().file.Length() + WorstCaseGrowthBytes(kBufferBytes) + 1;
    WAVEHDR hdr{};
    hdr.dwBytesRecorded = kBufferBytes;
    FileSizeGuard(hdr);
    EXPECT_EQ(hdr.dwBytesRecorded, kBufferBytes);
    EXPECT_TRUE(status.sent.empty());

    LimitAtOneBufferTooMany();
    FileSizeGuard(hdr);
    EXPECT_EQ(hdr.dwBytesRecorded, 0u);
    EXPECT_EQ(status.sent, std::vector<int>{IDC_STOP});
    ASSERT_EQ(prompts.requests.size(), 1u);
    EXPECT_EQ(prompts.requests[0].text, "Recording paused. File size limit reached.");
    EXPECT_EQ(prompts.requests[0].caption, "");
    EXPECT_EQ(prompts.requests[0].icon, BoxIcon::Warning);
    EXPECT_EQ(prompts.requests[0].buttons, BoxButtons::Ok);
    EXPECT_TRUE(prompts.requests[0].ownedByStatusWindow);

    // Buffers still on their way after the pause are skipped without a word.
    Recorder().state = kRecorderReady;
    hdr.dwBytesRecorded = kBufferBytes;
    FileSizeGuard(hdr);
    EXPECT_EQ(hdr.dwBytesRecorded, 0u);
    EXPECT_EQ(prompts.requests.size(), 1u);

    // With no recording open there is nothing to guard.
    Recorder().state = kRecorderIdle;
    hdr.dwBytesRecorded = kBufferBytes;
    FileSizeGuard(hdr);
    EXPECT_EQ(hdr.dwBytesRecorded, kBufferBytes);
}

// The margin covers what a buffer can add in the worst case: the staged
// bytes, the buffer, and a beep and a pre-roll per opening; a short hang
// time allows more openings within one buffer.
TEST_F(FileSizeGuardTest, MarginCoversStagingAndEveryOpening) {
    const uint64_t toneBytes = 401;  // 50 ms at 8000 Hz, one frame to spare
    const uint64_t preRollBytes = 240;  // 30 ms
    struct Case {
        uint32_t delayMs;
        uint32_t stagedBytes;
        uint64_t openings;
    };
    for (const Case& c : {Case{1000, 0, 2}, Case{1000, 32768, 2}, Case{30, 0, kBufferBytes / 241 + 1},
                          Case{0, 100, kBufferBytes + 1}}) {
        SCOPED_TRACE(c.delayMs);
        Gate().squelchDelayMs = c.delayMs;
        Gate().stagedBytes = c.stagedBytes;
        EXPECT_EQ(WorstCaseGrowthBytes(kBufferBytes),
                  c.stagedBytes + kBufferBytes + c.openings * (toneBytes + preRollBytes));
    }
}

// A conversion can make more bytes than it is given (8000 Hz 8-bit to
// 48000 Hz 16-bit makes twelve of one): the margin follows the stream.
TEST_F(FileSizeGuardTest, MarginCoversWhatTheCodecMakesOfTheBuffer) {
    const uint64_t stagedAndBuffer = WorstCaseGrowthBytes(kBufferBytes);  // what the codec may be given
    const WAVEFORMATEX source = Recorder().captureFormat;
    std::vector<uint8_t> target;
    ASSERT_TRUE(AcmFormatByName("pcm-48000-16", source, &target));
    AcmStream* stream = nullptr;
    ASSERT_EQ(acmStreamOpen(&stream, nullptr, &source, reinterpret_cast<const WAVEFORMATEX*>(target.data()), nullptr, 0,
                            0, 0),
              MMSYSERR_NOERROR);
    Recording().format = target;
    Recording().conversionStream = stream;

    uint32_t codecBytes = 0;
    ASSERT_EQ(acmStreamSize(stream, static_cast<uint32_t>(stagedAndBuffer), &codecBytes, 0), MMSYSERR_NOERROR);
    EXPECT_GE(WorstCaseGrowthBytes(kBufferBytes), codecBytes);
}

}  // namespace
