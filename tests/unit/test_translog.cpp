// SPDX-License-Identifier: GPL-3.0-or-later
#include "signal/translog.h"

#include <gtest/gtest.h>

#include <cstring>

#include "output/recording.h"
#include "signal/index.h"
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

// A recording's log (with its header) and index, listed into as the gate does.
class ListingTest : public writer_test::WriterTestBase {
protected:
    void SetUp() override {
        WriterTestBase::SetUp();
        logPath = PathIn("night.LOG");
        indexPath = PathIn("night.jsonl");
        ASSERT_EQ(recording.log.Create(logPath, FileShare::DenyWrite), kCauseNone);
        ASSERT_EQ(recording.log.Write(kLogHeader, std::strlen(kLogHeader)), kCauseNone);
        ASSERT_EQ(index.file.Create(indexPath, FileShare::DenyWrite), kCauseNone);
        index.open = true;
        index.context.capture = MakePcmFormat(kRate, 1, 16);
        SetLogWindow(&window);
    }
    void TearDown() override {
        recording.log.Close();
        CloseTransmissionIndex(index);
        WriterTestBase::TearDown();
    }
    void List(const Transmission& t, const char* suffix = "") { ListTransmission(recording, index, kRate, t, suffix); }
    // The log's lines after its header, without CR LF.
    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        const std::string text = ReadText(logPath).substr(std::strlen(kLogHeader));
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find("\r\n", at);
            lines.push_back(text.substr(at, end - at));
            at = end + 2;
        }
        return lines;
    }
    // The "log" member of each of the index's objects.
    std::vector<std::string> IndexedLines() const {
        std::vector<std::string> lines;
        const std::string text = ReadText(indexPath);
        for (size_t at = 0; (at = text.find("\"log\":\"", at)) != std::string::npos;) {
            at += 7;
            lines.push_back(text.substr(at, text.find('"', at) - at));
        }
        return lines;
    }

    std::string logPath, indexPath;
    RecordingState recording;
    TransmissionIndex index;
    writer_test::RecordingLogWindow window;
};

const std::string kFirst = "2005/03/02,   14:07:09,    000001.1,    00:00:00";
const std::string kSecond = "2005/03/02,   14:07:09,    000001.1,    00:00:01";

TEST_F(ListingTest, EachTransmissionGoesToTheLogTheIndexAndTheWindow) {
    SetLogWindow(nullptr);
    List(At(0, 51200), "   Left");
    SetLogWindow(&window);
    List(At(51200, 7));

    const std::vector<std::string> lines = {"2005/03/02,   14:07:09,    000006.4,    00:00:00   Left",
                                            "2005/03/02,   14:07:09,    000000.0,    00:00:06"};
    EXPECT_EQ(LogLines(), lines);
    EXPECT_EQ(IndexedLines(), lines);
    // The window was closed for the first line; it shows lines without CR LF.
    EXPECT_EQ(window.lines, std::vector<std::string>{lines[1]});
    EXPECT_TRUE(prompts.requests.empty());
}

struct ListingFailureCase {
    const char* name;
    bool indexFails;  // else the log
    BoxAnswer answer;
    bool listedAtOnce;
    std::vector<int> posted;
};

class ListingFailureTest : public ListingTest, public ::testing::WithParamInterface<ListingFailureCase> {};

// Whichever file can't take its part, neither lists the transmission until
// both can; the box says which file, and the terminal why. A transmission
// passed over (Ignore) is listed before the next one, so neither file ever
// skips one the other lists.
TEST_P(ListingFailureTest, FailedListingIsInNeitherFileUntilBothTakeIt) {
    const ListingFailureCase& c = GetParam();
    const std::string& failing = c.indexFails ? indexPath : logPath;
    auto fault = std::make_unique<DiskFullFault>(writer_test::DescriptorOf(failing));
    prompts.answers = {c.answer};
    prompts.onBox = [&] {
        // What the files list while the user is asked.
        EXPECT_EQ(LogLines(), std::vector<std::string>{});
        EXPECT_EQ(IndexedLines(), std::vector<std::string>{});
        fault->Clear();
    };
    List(At(0, 8800));
    prompts.onBox = nullptr;

    ASSERT_EQ(prompts.requests.size(), 1u);
    const auto& box = prompts.requests[0];
    EXPECT_EQ(box.text, c.indexFails ? "I/O Error 13 during index file write." : "I/O Error 13 during log file write.");
    EXPECT_EQ(box.line, "can't write '" + failing + "': No space left on device");
    EXPECT_EQ(box.buttons, BoxButtons::AbortRetryIgnore);
    EXPECT_TRUE(box.ownedByStatusWindow);
    EXPECT_EQ(status.posted, c.posted);
    const std::vector<std::string> first =
        c.listedAtOnce ? std::vector<std::string>{kFirst} : std::vector<std::string>{};
    EXPECT_EQ(LogLines(), first);
    EXPECT_EQ(IndexedLines(), first);
    EXPECT_EQ(window.lines, first);

    List(At(8000, 8800));
    const std::vector<std::string> both = {kFirst, kSecond};
    EXPECT_EQ(LogLines(), both);
    EXPECT_EQ(IndexedLines(), both);
    EXPECT_EQ(window.lines, both);
    EXPECT_EQ(prompts.requests.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Answers, ListingFailureTest,
                         ::testing::Values(ListingFailureCase{"LogRetry", false, BoxAnswer::Retry, true, {}},
                                           ListingFailureCase{"LogIgnore", false, BoxAnswer::Ignore, false, {}},
                                           ListingFailureCase{
                                               "LogAbort", false, BoxAnswer::Abort, false, {IDC_STOP, IDM_CLOSE}},
                                           ListingFailureCase{"IndexRetry", true, BoxAnswer::Retry, true, {}},
                                           ListingFailureCase{"IndexIgnore", true, BoxAnswer::Ignore, false, {}}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// Once the user has given up on the recording (Abort, for a block or a
// line), the lines still on their way are written if they can be, unasked;
// what could not be is said once, as the recording closes, with the file
// and the reason unless the question about it said them.
TEST_F(ListingTest, AfterAbortFailingListingsAskNoMoreAndTheCloseSaysWhatIsMissing) {
    for (const bool abortedOnABlock : {true, false}) {
        SCOPED_TRACE(abortedOnABlock ? "aborted on a block" : "aborted on a listing");
        prompts.requests.clear();
        recording.writeAborted = abortedOnABlock;
        DiskFullFault fault(writer_test::DescriptorOf(indexPath));
        if (!abortedOnABlock) prompts.answers = {BoxAnswer::Abort};
        List(At(0, 8800));
        EXPECT_TRUE(recording.writeAborted);
        List(At(8000, 8800));
        EXPECT_EQ(prompts.requests.size(), abortedOnABlock ? 0u : 1u);
        SettleOwedListings(recording, index);

        ASSERT_EQ(prompts.requests.size(), abortedOnABlock ? 1u : 2u);
        const auto& box = prompts.requests.back();
        EXPECT_EQ(box.text, "The last 2 transmissions could not be written to the log or the index.");
        const std::string missing = "the last 2 transmissions are in neither '" + logPath + "' nor '" + indexPath + "'";
        EXPECT_EQ(box.line,
                  abortedOnABlock ? "can't write '" + indexPath + "': No space left on device; " + missing : missing);
        EXPECT_EQ(box.buttons, BoxButtons::Ok);
        EXPECT_EQ(LogLines(), std::vector<std::string>{});
        EXPECT_EQ(IndexedLines(), std::vector<std::string>{});
        EXPECT_TRUE(recording.owed.empty());
    }
}

// Owed listings that the files can take by the close are written then, in
// order, and nothing is said.
TEST_F(ListingTest, OwedListingsAreWrittenAtTheCloseWhenTheyCanBe) {
    auto fault = std::make_unique<DiskFullFault>(writer_test::DescriptorOf(logPath));
    prompts.answers = {BoxAnswer::Ignore};
    List(At(0, 8800));
    fault->Clear();
    SettleOwedListings(recording, index);
    EXPECT_EQ(prompts.requests.size(), 1u);
    EXPECT_EQ(LogLines(), std::vector<std::string>{kFirst});
    EXPECT_EQ(IndexedLines(), std::vector<std::string>{kFirst});
}

}  // namespace
