// SPDX-License-Identifier: GPL-3.0-or-later
#include "transmissions/live_split.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "signal/recorder_state.h"
#include "config_home.h"
#include "platform/acm.h"
#include "scoped_zone.h"
#include "signal/index.h"
#include "capture/engine_state.h"
#include "capture/gating.h"
#include "transmissions/split_folder.h"

namespace {

namespace fs = std::filesystem;

// Whether the recording file takes the next block.
bool g_fileTakes = true;
bool RecordFile(const uint8_t*, uint32_t) { return g_fileTakes; }

struct Queue : TransmissionQueue {
    void Enqueue(const std::string& file, const std::string& object) override { runs.emplace_back(file, object); }
    std::vector<std::pair<std::string, std::string>> runs;
};

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The samples of a WAV file: what follows its data chunk's header.
std::string DataOf(const fs::path& path) {
    const std::string file = ReadAll(path);
    const size_t at = file.find("data");
    return at == std::string::npos ? std::string() : file.substr(at + 8);
}

// 16-bit frames whose samples count up from `first`: each frame tells where it lies.
std::vector<uint8_t> Frames(uint16_t first, uint32_t count, uint16_t channels, bool rightSilent = false) {
    std::vector<uint8_t> bytes;
    for (uint32_t k = 0; k < count; ++k) {
        for (uint16_t c = 0; c < channels; ++c) {
            const uint16_t v = c == 1 && rightSilent ? 0 : static_cast<uint16_t>(first + k);
            bytes.push_back(static_cast<uint8_t>(v & 0xFF));
            bytes.push_back(static_cast<uint8_t>(v >> 8));
        }
    }
    return bytes;
}

std::string AsText(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

fs::perms Umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<fs::perms>(mask);
}

// A live split fed as the gate feeds it: blocks through the gate's block
// writer, transmissions through the index.
class LiveSplitTest : public ::testing::Test {
protected:
    LiveSplitTest() : zone_("UTC0"), folder_("live-split") {
        state_.session.recorder.recordingPath = (folder_.Path() / "REC.WAV").string();
        state_.sinks.writeBlock = RecordFile;
        g_fileTakes = true;
    }

    std::unique_ptr<LiveSplit> Start(uint16_t channels, bool separate = false) {
        state_.session.recorder.captureFormat = MakePcmFormat(8000, channels, 16);
        auto split = std::make_unique<LiveSplit>(
            Dir().string(), SplitFormat::Wav, &queue_, [this](const std::string& line) { reports_.push_back(line); },
            separate);
        EXPECT_EQ(split->Start(), "");
        return split;
    }
    static void Feed(const std::vector<uint8_t>& block) {
        SquelchSinks().writeBlock(block.data(), static_cast<uint32_t>(block.size()));
    }
    static void Close(int64_t startMs, uint64_t start, uint64_t end, const char* suffix = "") {
        Transmission t;
        t.startEpochMs = startMs;
        t.startPosition = start;
        t.endPosition = end;
        IndexTransmission(t, suffix, "a log line");
    }
    fs::path Dir() const { return folder_.Path() / "live"; }

    EngineState state_;
    Queue queue_;
    std::vector<std::string> reports_;

private:
    ScopedZone zone_;
    TempFolder folder_;
};

constexpr int64_t kStartMs = 1772600767250;  // 2026-03-04T05:06:07.250Z

// Each transmission's frames exactly, its object beside it, handed to the
// queue; a block the file did not take is in no transmission's frames.
TEST_F(LiveSplitTest, WritesEachTransmissionsFramesAndHandsThemOn) {
    auto split = Start(1);
    Feed(Frames(0, 100, 1));
    g_fileTakes = false;
    Feed(Frames(5000, 50, 1));  // lost to the file, so not in its positions
    g_fileTakes = true;
    Feed(Frames(100, 100, 1));
    Close(kStartMs, 20, 150);
    Feed(Frames(200, 100, 1));
    Close(kStartMs + 1000, 150, 300);

    const fs::path first = Dir() / "20260304-050607.wav";
    const fs::path second = Dir() / "20260304-050608.wav";
    EXPECT_EQ(DataOf(first), AsText(Frames(20, 130, 1)));
    EXPECT_EQ(DataOf(second), AsText(Frames(150, 150, 1)));
    ASSERT_EQ(queue_.runs.size(), 2u);
    EXPECT_EQ(queue_.runs[0].first, first.string());
    EXPECT_EQ(queue_.runs[1].first, second.string());
    EXPECT_EQ(ReadAll(Dir() / "20260304-050607.json"), queue_.runs[0].second + "\n");
    EXPECT_TRUE(reports_.empty());
}

// After rotation positions count from the new file's start; what is kept of
// the last file belongs to no transmission still to come.
TEST_F(LiveSplitTest, ANewFileStartsThePositionsOver) {
    auto split = Start(1);
    Feed(Frames(0, 100, 1));
    Close(kStartMs, 0, 100);
    Feed(Frames(100, 30, 1));  // after the last transmission of the old file
    split->NewFile();
    Feed(Frames(1000, 80, 1));
    Close(kStartMs + 2000, 10, 80);
    EXPECT_EQ(DataOf(Dir() / "20260304-050609.wav"), AsText(Frames(1010, 70, 1)));
    // One that reaches before what was kept is not cut from the wrong frames.
    Close(kStartMs + 4000, 0, 200);
    EXPECT_FALSE(fs::exists(Dir() / "20260304-050611.wav"));
    EXPECT_EQ(queue_.runs.size(), 2u);
}

TEST_F(LiveSplitTest, SeparateChannelsWriteOnlyTheOneThatSpoke) {
    auto split = Start(2, true);
    Feed(Frames(1000, 400, 2, true));
    Close(kStartMs, 0, 400, kLabelLeft);
    const fs::path left = Dir() / "20260304-050607_L.wav";
    EXPECT_EQ(DataOf(left), AsText(Frames(1000, 400, 1)));
    EXPECT_FALSE(fs::exists(Dir() / "20260304-050607_R.wav"));
    ASSERT_EQ(queue_.runs.size(), 1u);
    EXPECT_EQ(queue_.runs[0].first, left.string());
}

// The folder named by each transmission's own start, made when missing;
// a kerchunk shorter than the least asked for gets no file and no run.
TEST_F(LiveSplitTest, FoldersNamedByTheStartAndKerchunksLeftOut) {
    state_.session.recorder.captureFormat = MakePcmFormat(8000, 1, 16);
    LiveSplit split((Dir() / "%Y" / "%m-%d").string(), SplitFormat::Wav, &queue_,
                    [this](const std::string& line) { reports_.push_back(line); });
    split.LeaveOutShorterThan(0.5);
    ASSERT_EQ(split.Start(), "");
    Feed(Frames(0, 8000, 1));
    Close(kStartMs, 0, 3999);  // just under half a second
    Close(kStartMs + 1000, 3999, 7999);  // half a second exactly
    Feed(Frames(8000, 8000, 1));
    Close(kStartMs + 86400000, 7999, 16000);  // the next day
    const fs::path first = Dir() / "2026" / "03-04" / "20260304-050608.wav";
    const fs::path second = Dir() / "2026" / "03-05" / "20260305-050607.wav";
    EXPECT_EQ(DataOf(first), AsText(Frames(3999, 4000, 1)));
    EXPECT_EQ(DataOf(second), AsText(Frames(7999, 8001, 1)));
    EXPECT_FALSE(fs::exists(Dir() / "2026" / "03-04" / "20260304-050607.wav"));
    ASSERT_EQ(queue_.runs.size(), 2u);
    EXPECT_EQ(queue_.runs[0].first, first.string());
    EXPECT_EQ(queue_.runs[1].first, second.string());
    EXPECT_TRUE(reports_.empty()) << reports_.front();
}

TEST(SplitFolder, ConversionsRootAndFolders) {
    const ScopedZone zone("UTC0");
    const struct {
        const char* folder;
        const char* problem;  // the start of what is said; "" when taken
        const char* at;  // at kStartMs
        const char* root;
    } cases[] = {
        {"calls", "", "calls", "calls"},
        {"calls/%Y/%m/%d", "", "calls/2026/03/04", "calls"},
        {"/srv/c-%j/%H%M%S", "", "/srv/c-063/050607", "/srv"},
        {"%y%%", "", "26%", "."},
        {"/%Y", "", "/2026", "/"},
        {"calls/%A", "--split may use %Y %y %m %d %H %M %S %j and %%, not '%A'", nullptr, nullptr},
        {"calls/100%", "--split may use", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const std::string problem = CheckSplitFolder(c.folder);
        EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << c.folder << ": " << problem;
        if (c.at == nullptr) continue;
        EXPECT_EQ(problem, "") << c.folder;
        EXPECT_EQ(SplitFolderAt(c.folder, kStartMs), c.at) << c.folder;
        EXPECT_EQ(SplitFolderRoot(c.folder), c.root) << c.folder;
    }

    TempFolder folder("split-folders");
    const fs::path deep = folder.Path() / "a" / "b" / "c";
    EXPECT_EQ(MakeFolders(deep.string()), "");
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_EQ(fs::status(deep).permissions() & fs::perms::all, fs::perms(0755) & ~Umask());
    EXPECT_EQ(MakeFolders(deep.string() + "/"), "");  // there already
    std::ofstream(folder.Path() / "a" / "file") << "x";
    EXPECT_EQ(MakeFolders((folder.Path() / "a" / "file" / "d").string()),
              "'" + (folder.Path() / "a" / "file").string() + "' is not a folder");
    EXPECT_EQ(MakeFolders((folder.Path() / "a" / "file").string()),
              "'" + (folder.Path() / "a" / "file").string() + "' is not a folder");
}

TEST_F(LiveSplitTest, StopGivesTheGatesWriterBack) {
    auto split = Start(1);
    EXPECT_NE(SquelchSinks().writeBlock, RecordFile);
    split->Stop();
    EXPECT_EQ(SquelchSinks().writeBlock, RecordFile);
    Feed(Frames(0, 10, 1));
    Close(kStartMs, 0, 10);
    EXPECT_TRUE(queue_.runs.empty());
}

// The channel that opened the gate always gets its file, also when the
// other one peaked far louder in the slice (a burst of its own at the end).
TEST_F(LiveSplitTest, SeparateChannelsKeepTheOneThatOpenedWhateverTheOtherPeaked) {
    auto split = Start(2, true);
    std::vector<uint8_t> block = Frames(100, 400, 2);
    for (size_t frame = 0; frame < 400; ++frame) {
        const auto right = static_cast<uint16_t>(frame < 300 ? 0 : 20000);
        block[4 * frame + 2] = static_cast<uint8_t>(right & 0xFF);
        block[4 * frame + 3] = static_cast<uint8_t>(right >> 8);
    }
    Feed(block);
    Close(kStartMs, 0, 400, kLabelLeft);
    EXPECT_EQ(DataOf(Dir() / "20260304-050607_L.wav"), AsText(Frames(100, 400, 1)));
    EXPECT_TRUE(fs::exists(Dir() / "20260304-050607_R.wav"));
    EXPECT_EQ(queue_.runs.size(), 2u);
}

// A transmission that begins before the audio still kept (it was handed on
// with the one before) is not cut from the frames that are there.
TEST_F(LiveSplitTest, ATransmissionReachingBeforeWhatIsKeptIsNotWritten) {
    auto split = Start(1);
    Feed(Frames(0, 100, 1));
    Close(kStartMs, 20, 60);
    Feed(Frames(100, 100, 1));
    Close(kStartMs + 2000, 40, 150);
    EXPECT_FALSE(fs::exists(Dir() / "20260304-050609.wav"));
    EXPECT_EQ(queue_.runs.size(), 1u);
    EXPECT_TRUE(reports_.empty());  // passed over, not tried and failed
}

}  // namespace
