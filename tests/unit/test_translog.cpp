// SPDX-License-Identifier: GPL-3.0-or-later
#include "signal/translog.h"

#include <gtest/gtest.h>

#include <cstring>

#include "output/recording.h"
#include "writer_test_support.h"

namespace {

using writer_test::DiskFullFault;
using writer_test::ReadText;

constexpr uint32_t kRate = 8000;
constexpr uint32_t kFramesPerHour = 3600 * kRate;

Transmission At(uint64_t startPosition, uint64_t frameCount) {
    Transmission t;
    t.startTime = {2005, 3, 2, 14, 7, 9, 0};
    t.startPosition = startPosition;
    t.frameCount = frameCount;
    return t;
}

TEST(TransmissionLogFormat, HeaderIsTheTwoFixedLines) {
    EXPECT_EQ(std::strlen(kLogHeader), 105u);
    EXPECT_EQ(std::string(kLogHeader).substr(55), std::string(48, '-') + "\r\n");
}

struct LineCase {
    uint64_t startPosition;
    uint64_t frameCount;
    const char* suffix;
    const char* expected;
};

TEST(TransmissionLogFormat, LinesCarryDurationAndRelativeTime) {
    const LineCase cases[] = {
        {kFramesPerHour + 125 * kRate, 51200, "   Left", "2005/03/02,   14:07:09,    000006.4,    01:02:05   Left"},
        {0, 7, "", "2005/03/02,   14:07:09,    000000.0,    00:00:00"},
        {0, 8800, "   Right", "2005/03/02,   14:07:09,    000001.1,    00:00:00   Right"},
        // The duration is rounded to the tenth, not cut: 1.095 s, 0.995 s, 0.05 s.
        {0, 8760, "", "2005/03/02,   14:07:09,    000001.1,    00:00:00"},
        {0, 7960, "", "2005/03/02,   14:07:09,    000001.0,    00:00:00"},
        {0, 401, "", "2005/03/02,   14:07:09,    000000.1,    00:00:00"},
        // Relative hours wrap at 60; seconds are cut, not rounded.
        {60 * kFramesPerHour, 8000, "", "2005/03/02,   14:07:09,    000001.0,    00:00:00"},
        {61 * kFramesPerHour + 2 * kRate - 1, 0, "", "2005/03/02,   14:07:09,    000000.0,    01:00:01"},
        {0, 4000000, nullptr, "2005/03/02,   14:07:09,    000500.0,    00:00:00"},
        // Counts past 2^32 frames (149 hours at this rate) neither wrap nor widen the fields.
        {150ull * kFramesPerHour + kRate, 0, "", "2005/03/02,   14:07:09,    000000.0,    30:00:01"},
        {0, (1ull << 32) + 800, "", "2005/03/02,   14:07:09,    536871.0,    00:00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatLogLine(At(c.startPosition, c.frameCount), kRate, c.suffix), c.expected);
}

class TransmissionLogWriteTest : public writer_test::WriterTestBase {
protected:
    void SetUp() override {
        WriterTestBase::SetUp();
        logPath = PathIn("night.LOG");
        ASSERT_EQ(log.Create(logPath, FileShare::DenyWrite), kCauseNone);
        ASSERT_EQ(log.Write(kLogHeader, std::strlen(kLogHeader)), kCauseNone);
    }

    std::string logPath;
    File log;
    writer_test::RecordingLogWindow window;
};

TEST_F(TransmissionLogWriteTest, LinesAreAppendedAndShown) {
    WriteLogLine(log, kRate, At(0, 51200), "   Left");
    SetLogWindow(&window);
    WriteLogLine(log, kRate, At(51200, 7), "");
    log.Close();

    EXPECT_EQ(ReadText(logPath),
              std::string(kLogHeader) +
                  "2005/03/02,   14:07:09,    000006.4,    00:00:00   Left\r\n"
                  "2005/03/02,   14:07:09,    000000.0,    00:00:06\r\n");
    // The window was closed for the first line; it shows lines without CR LF.
    EXPECT_EQ(window.lines, std::vector<std::string>{"2005/03/02,   14:07:09,    000000.0,    00:00:06"});
    EXPECT_TRUE(prompts.requests.empty());
}

struct LogFailureCase {
    const char* name;
    BoxAnswer answer;
    bool lineKept;
    std::vector<int> posted;
};

class TransmissionLogFailureTest : public TransmissionLogWriteTest,
                                   public ::testing::WithParamInterface<LogFailureCase> {};

TEST_P(TransmissionLogFailureTest, FailedLineIsHandledAsAnswered) {
    const LogFailureCase& c = GetParam();
    SetLogWindow(&window);
    DiskFullFault fault(writer_test::DescriptorOf(logPath));
    prompts.answers = {c.answer};
    prompts.onBox = [&] { fault.Clear(); };
    WriteLogLine(log, kRate, At(0, 8800), "   Right");
    log.Close();

    ASSERT_EQ(prompts.requests.size(), 1u);
    const auto& box = prompts.requests[0];
    EXPECT_EQ(box.text, "I/O Error 13 during log file write.");
    EXPECT_EQ(box.caption, kDefaultErrorCaption);
    EXPECT_EQ(box.buttons, BoxButtons::AbortRetryIgnore);
    EXPECT_TRUE(box.ownedByStatusWindow);
    EXPECT_EQ(status.posted, c.posted);

    const std::string line = "2005/03/02,   14:07:09,    000001.1,    00:00:00   Right";
    EXPECT_EQ(ReadText(logPath), std::string(kLogHeader) + (c.lineKept ? line + "\r\n" : ""));
    EXPECT_EQ(window.lines, c.lineKept ? std::vector<std::string>{line} : std::vector<std::string>{});
}

// Once the user has given up on the recording (Abort, for a block or a
// line), the lines still on their way are written if they can be, unasked.
TEST_F(TransmissionLogWriteTest, AfterAbortFailingLinesAskNoMore) {
    DiskFullFault fault(writer_test::DescriptorOf(logPath));
    bool aborted = false;
    prompts.answers = {BoxAnswer::Abort};
    WriteLogLine(log, kRate, At(0, 8800), "", &aborted);
    EXPECT_TRUE(aborted);
    WriteLogLine(log, kRate, At(8800, 8800), "", &aborted);
    EXPECT_EQ(prompts.requests.size(), 1u);
    fault.Clear();
    WriteLogLine(log, kRate, At(17600, 8000), "", &aborted);
    log.Close();
    EXPECT_EQ(ReadText(logPath), std::string(kLogHeader) + "2005/03/02,   14:07:09,    000001.0,    00:00:02\r\n");
}

INSTANTIATE_TEST_SUITE_P(Answers, TransmissionLogFailureTest,
                         ::testing::Values(LogFailureCase{"Retry", BoxAnswer::Retry, true, {}},
                                           LogFailureCase{"Ignore", BoxAnswer::Ignore, false, {}},
                                           LogFailureCase{"Abort", BoxAnswer::Abort, false, {IDC_STOP, IDM_CLOSE}}),
                         [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
