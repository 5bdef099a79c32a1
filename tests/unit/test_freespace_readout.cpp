// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "capture/engine_state.h"
#include "platform/current.h"
#include "signal/recorder_state.h"
#include "output/recording.h"
#include "ui/freespace.h"

namespace {

struct TimeLeftCase {
    uint64_t freeBytes;
    uint32_t bytesPerSecond;
    uint32_t hours;
    uint32_t minutes;
};

TEST(FreeSpaceReadout, TimeLeftRoundsToTheNearestMinute) {
    const TimeLeftCase cases[] = {
        {10'000'000'000ull, 8000, 347, 13},  // 347.2222 h
        {10'000'000'000ull, 176400, 15, 45},  // 15.747 h: 44.8 min rounds up
        {86'371'200ull, 8000, 2, 60},  // 2.999 h shows as 2 Hrs 60 Min
        {0, 8000, 0, 0},
        {(1ull << 40) + 12345, 1, 305419900, 2},  // uses the high 32 bits too
    };
    for (const TimeLeftCase& c : cases) {
        uint32_t h = 99, m = 99;
        ASSERT_TRUE(RecordingTimeLeftFor(c.freeBytes, c.bytesPerSecond, &h, &m)) << c.freeBytes;
        EXPECT_EQ(h, c.hours) << c.freeBytes << " at " << c.bytesPerSecond;
        EXPECT_EQ(m, c.minutes) << c.freeBytes << " at " << c.bytesPerSecond;
    }
}

TEST(FreeSpaceReadout, ZeroByteRateGivesNoTime) {
    uint32_t h = 7, m = 8;
    EXPECT_FALSE(RecordingTimeLeftFor(10'000'000'000ull, 0, &h, &m));
    EXPECT_EQ(h, 7u);
    EXPECT_EQ(m, 8u);
}

TEST(FreeSpaceReadout, TextForms) {
    EXPECT_EQ(FreeSpaceText(true, 12, 5, 0.5), "12 Hrs 05 Min");
    EXPECT_EQ(FreeSpaceText(true, 347, 13, 0.5), "347 Hrs 13 Min");
    EXPECT_EQ(FreeSpaceText(false, 0, 0, 0.457), "45.7 Percent");
    EXPECT_EQ(FreeSpaceText(false, 0, 0, 0.05), "5.0 Percent");
    EXPECT_EQ(FreeSpaceText(false, 0, 0, 1.0), "100.0 Percent");
    EXPECT_EQ(FreeSpaceText(false, 0, 0, 0.375), "37.5 Percent");
}

// No recording chosen, no compression format, nothing measured yet.
class FreeSpaceReadoutState : public ::testing::Test {
protected:
    EngineState state_;
    Fresh<FreeSpaceState> freeSpace_;
};

TEST_F(FreeSpaceReadoutState, ShowsPercentUntilARecordingIsChosen) {
    state_.session.recorder.recordingPath.clear();
    std::string text;
    ASSERT_TRUE(UpdateFreeSpaceReadout(&text));
    EXPECT_NE(text.find(" Percent"), std::string::npos) << text;

    // A bare two-character path is no recording's folder either.
    uint32_t h = 5, m = 6;
    state_.session.recorder.recordingPath = "C:";
    EXPECT_FALSE(GetRecordingTimeLeft(&h, &m));
    EXPECT_EQ(h, 5u);
    EXPECT_EQ(m, 6u);
}

TEST_F(FreeSpaceReadoutState, MeasuresOnEverySixthTickFromTheFirst) {
    state_.session.recorder.recordingPath = (std::filesystem::temp_directory_path() / "scan.WAV").string();
    state_.session.recorder.captureFormat = MakePcmFormat(8000, 1, 8);
    std::string text;
    int measured = 0;
    for (int tick = 0; tick < 13; ++tick) {
        if (UpdateFreeSpaceReadout(&text)) {
            EXPECT_EQ(tick % 6, 0) << tick;
            ++measured;
        }
    }
    EXPECT_EQ(measured, 3);
    EXPECT_NE(text.find(" Hrs "), std::string::npos) << text;
    EXPECT_NE(text.find(" Min"), std::string::npos) << text;
}

// Without a window the guard's figure is refreshed by arriving buffers, and
// no more often than the window would measure it.
TEST_F(FreeSpaceReadoutState, MeasuresOnBuffersOnlyWhenAskedAndDue) {
    state_.session.recorder.recordingPath = "/no/such/folder/for/tessaly/scan.WAV";  // measures as 0
    const auto now = std::chrono::steady_clock::now();
    struct Case {
        bool onBuffers;
        std::chrono::steady_clock::time_point lastMeasured;
        double expected;
    } cases[] = {
        {false, {}, 0.5},  // the window's ticks measure instead
        {true, now + std::chrono::hours(1), 0.5},  // measured within the interval
        {true, {}, 0.0},
        {true, now - kFreeSpaceInterval, 0.0},
    };
    for (const Case& c : cases) {
        freeSpace_->freeFraction = 0.5;
        freeSpace_->measuredOnBuffers = c.onBuffers;
        freeSpace_->lastMeasured = c.lastMeasured;
        UpdateFreeFractionIfDue();
        EXPECT_EQ(FreeSpace().freeFraction, c.expected) << c.onBuffers;
    }
}

TEST_F(FreeSpaceReadoutState, MissingFolderFallsBackToPercentWithZeroTime) {
    state_.session.recorder.recordingPath = "/no/such/folder/for/tessaly/scan.WAV";
    uint32_t h = 5, m = 6;
    EXPECT_FALSE(GetRecordingTimeLeft(&h, &m));
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(m, 0u);
    std::string text;
    ASSERT_TRUE(UpdateFreeSpaceReadout(&text));
    // The folder's file system cannot be asked: counted as a full disk,
    // but the guard says what really happened.
    EXPECT_EQ(text, "0.0 Percent");
    EXPECT_STREQ(DiskGuardMessage(), kFolderGoneMessage);

    state_.session.recorder.recordingPath = (std::filesystem::temp_directory_path() / "scan.WAV").string();
    UpdateFreeFraction();
    EXPECT_STREQ(DiskGuardMessage(), kDiskNearlyFullMessage);
}

}  // namespace
