// SPDX-License-Identifier: GPL-3.0-or-later
// Opening an output never costs a file that was there before: a held file is
// refused untouched, a cancelled format choice leaves the old recording, a
// failed open removes only what it created, and long paths are never cut.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "capture/recorder_state.h"
#include "output/open.h"
#include "output/recording.h"
#include "platform/acm.h"
#include "platform/fileio.h"
#include "platform/riff.h"
#include "open_test_support.h"
#include "writer_test_support.h"

namespace {

using writer_test::ReadAll;

class SavePrompts : public writer_test::ScriptedPrompts {
public:
    bool ChooseSaveFile(const SaveFileRequest&, std::string* path) override {
        *path = chosenPath;
        return true;
    }
    MMRESULT ChooseFormat(const FormatChooseRequest& request, std::vector<uint8_t>* format) override {
        if (chooserResult != MMSYSERR_NOERROR) return chooserResult;
        const auto* bytes = reinterpret_cast<const uint8_t*>(&request.source);
        return AcmCopyFormatToBlock({bytes, bytes + sizeof request.source}, format);
    }
    std::string chosenPath;
    MMRESULT chooserResult = MMSYSERR_NOERROR;
};

class OpenOutputTest : public writer_test::OpenTestBase {
protected:
    void SetUp() override {
        OpenTestBase::SetUp();
        SetPrompts(&save);
    }
    void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    std::string Text(const std::string& path) {
        const auto bytes = ReadAll(path);
        return {bytes.begin(), bytes.end()};
    }

    SavePrompts save;
};

TEST_F(OpenOutputTest, CancelledFormatChoiceLeavesTheOldRecordingAndLogUntouched) {
    WriteFile(PathIn("tape.WAV"), "an earlier recording");
    WriteFile(PathIn("tape.LOG"), "its log");
    save.chooserResult = ACMERR_CANCELED;
    EXPECT_EQ(OpenRecording(PathIn("tape.WAV")), 1);
    EXPECT_EQ(Text(PathIn("tape.WAV")), "an earlier recording");
    EXPECT_EQ(Text(PathIn("tape.LOG")), "its log");
    EXPECT_TRUE(save.requests.empty());
}

TEST_F(OpenOutputTest, FileHeldByARunningRecordingIsRefusedUntouched) {
    RiffWriter running;
    ASSERT_EQ(running.Open(PathIn("tape.WAV")), kCauseNone);
    const std::string audio(70000, 'a');
    ASSERT_EQ(running.Write(audio.data(), static_cast<uint32_t>(audio.size())), kCauseNone);

    EXPECT_EQ(OpenRecording(PathIn("tape.WAV")), 1);
    ASSERT_EQ(save.requests.size(), 1u);
    EXPECT_EQ(save.requests[0].text, "Can't open output file: '" + PathIn("tape.WAV") + "'");
    EXPECT_EQ(Text(PathIn("tape.WAV")), audio);
    EXPECT_TRUE(IsLockedByWriter(PathIn("tape.WAV")));
    running.Close();
    EXPECT_FALSE(IsLockedByWriter(PathIn("tape.WAV")));
}

TEST_F(OpenOutputTest, OutputThatIsNotARegularFileIsRefusedAndLeftInPlace) {
    ASSERT_EQ(mkfifo(PathIn("pipe.WAV").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/null", PathIn("null.WAV").c_str()), 0);
    for (const char* name : {"pipe.WAV", "null.WAV"}) {
        SCOPED_TRACE(name);
        save.requests.clear();
        EXPECT_EQ(OpenRecording(PathIn(name)), 1);  // a FIFO without a reader must not hang it
        EXPECT_EQ(save.requests.size(), 1u);
    }
    struct stat st {};
    ASSERT_EQ(lstat(PathIn("pipe.WAV").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(OpenOutputTest, UnusableOpenRemovesOnlyAFileItCreated) {
    {
        RiffWriter writer;
        ASSERT_EQ(writer.Open(PathIn("new.WAV")), kCauseNone);
        writer.CloseAndRemoveIfCreated(PathIn("new.WAV"));
        EXPECT_FALSE(std::filesystem::exists(PathIn("new.WAV")));
    }
    {
        WriteFile(PathIn("old.WAV"), "kept");
        RiffWriter writer;
        ASSERT_EQ(writer.Open(PathIn("old.WAV")), kCauseNone);
        writer.CloseAndRemoveIfCreated(PathIn("old.WAV"));
        EXPECT_TRUE(std::filesystem::exists(PathIn("old.WAV")));
    }
    {
        // Created, but the name has since been given to another file.
        RiffWriter writer;
        ASSERT_EQ(writer.Open(PathIn("moved.WAV")), kCauseNone);
        std::filesystem::rename(PathIn("moved.WAV"), PathIn("elsewhere.WAV"));
        WriteFile(PathIn("moved.WAV"), "someone else's");
        writer.CloseAndRemoveIfCreated(PathIn("moved.WAV"));
        EXPECT_EQ(Text(PathIn("moved.WAV")), "someone else's");
    }
}

TEST_F(OpenOutputTest, LongPathsAreKeptWholeOrRefusedNeverCut) {
    // Longer than the old 255-character buffers, well within the platform's limit.
    std::string longPath = dir;
    while (longPath.size() < 300) longPath += "/" + std::string(40, 'd');
    std::filesystem::create_directories(longPath);
    longPath += "/tape.WAV";
    save.chosenPath = longPath;
    std::string path;
    EXPECT_EQ(ChooseRecordingFile(&path, PATH_MAX, "", "Waveform Files (*.WAV)"), 1);
    EXPECT_EQ(path, longPath);

    save.chosenPath = dir + "/" + std::string(PATH_MAX, 'x') + ".WAV";
    path.clear();
    EXPECT_EQ(ChooseRecordingFile(&path, PATH_MAX, "", "Waveform Files (*.WAV)"), 0);
    EXPECT_TRUE(path.empty());
    ASSERT_EQ(save.requests.size(), 1u);
    EXPECT_NE(save.requests[0].text.find("too long"), std::string::npos);
}

}  // namespace
