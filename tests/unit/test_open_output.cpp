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

#include "signal/recorder_state.h"
#include "output/open.h"
#include "output/recording.h"
#include "platform/acm.h"
#include "platform/fileio.h"
#include "platform/profile.h"
#include "platform/riff.h"
#include "settings/settings.h"
#include "signal/index.h"
#include "open_test_support.h"
#include "writer_test_support.h"

namespace {

using writer_test::ReadAll;

// Runs the opening of outputs against real files in a test folder, with scripted answers in place
// of the dialogs. A test sets the answer in SavePrompts, calls Open, ChooseRecordingFile or a
// RiffWriter, and then looks at the files on disk and at the messages collected in requests.
// OpenOutputTest installs the prompts after the base fixture's own setup. The answers are read
// when a dialog is asked for, so they must be set before the call.
class SavePrompts : public writer_test::ScriptedPrompts {
public:
    // Keeps the question callback without calling it, so a test can ask it later. The answer is
    // always a chosen path; cancelling this dialog is not simulated.
    bool ChooseSaveFile(const SaveFileRequest& request, std::string* path) override {
        replaceQuestion = request.replaceQuestion;
        *path = chosenPath;
        return true;
    }
    // Any result other than success is returned before the format is touched, as with a cancelled
    // dialog. Otherwise the offered source format is itself the choice, passed on as a copy of its
    // bytes.
    MMRESULT ChooseFormat(const FormatChooseRequest& request, std::vector<uint8_t>* format) override {
        if (chooserResult != MMSYSERR_NOERROR) return chooserResult;
        const auto* bytes = reinterpret_cast<const uint8_t*>(&request.source);
        return AcmCopyFormatToBlock({bytes, bytes + sizeof request.source}, format);
    }
    std::string chosenPath;
    // Empty until ChooseSaveFile has run, so it must be checked before it is called.
    std::function<std::string(const std::string&)> replaceQuestion;  // as the dialog was given it
    MMRESULT chooserResult = MMSYSERR_NOERROR;
};

class OpenOutputTest : public writer_test::OpenTestBase {
protected:
    void SetUp() override {
        OpenTestBase::SetUp();
        SetPrompts(&save);
    }
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next step. Opening it follows a link, so writing to a linked name changes the link's
    // target.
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
    EXPECT_TRUE(Open(PathIn("tape.WAV")).failed());
    EXPECT_EQ(Text(PathIn("tape.WAV")), "an earlier recording");
    EXPECT_EQ(Text(PathIn("tape.LOG")), "its log");
    // Cancelling is the user's own decision, so the open fails without any message.
    EXPECT_TRUE(save.requests.empty());
}

TEST_F(OpenOutputTest, FileHeldByARunningRecordingIsRefusedUntouched) {
    RiffWriter running;
    ASSERT_EQ(running.Open(PathIn("tape.WAV")), kCauseNone);
    const std::string audio(70000, 'a');
    ASSERT_EQ(running.Write(audio.data(), static_cast<uint32_t>(audio.size())), kCauseNone);

    EXPECT_TRUE(Open(PathIn("tape.WAV")).failed());
    ASSERT_EQ(save.requests.size(), 1u);
    EXPECT_EQ(save.requests[0].text, "Can't open output file: '" + PathIn("tape.WAV") + "'");
    // The running writer is still open here, so its 70000 bytes must be readable from the file
    // before Close, with nothing added by the refused open.
    EXPECT_EQ(Text(PathIn("tape.WAV")), audio);
    EXPECT_TRUE(IsLockedByWriter(PathIn("tape.WAV")));
    static_cast<void>(running.Close());
    EXPECT_FALSE(IsLockedByWriter(PathIn("tape.WAV")));
}

// Opening a FIFO for writing normally waits for a reader, so a plain open would never return here.
// The second name is a link, which shows that a device reached through one is refused too.
TEST_F(OpenOutputTest, OutputThatIsNotARegularFileIsRefusedAndLeftInPlace) {
    ASSERT_EQ(mkfifo(PathIn("pipe.WAV").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/null", PathIn("null.WAV").c_str()), 0);
    for (const char* name : {"pipe.WAV", "null.WAV"}) {
        SCOPED_TRACE(name);
        // Cleared for each name, so that the count below belongs to this open alone.
        save.requests.clear();
        EXPECT_TRUE(Open(PathIn(name)).failed());  // a FIFO without a reader must not hang it
        EXPECT_EQ(save.requests.size(), 1u);
    }
    struct stat st {};
    // lstat looks at the name itself without following a link, and unlike opening the FIFO it
    // cannot block.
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
        // Renaming does not disturb the open writer: its file is now elsewhere.WAV, while the old
        // name goes to a file it never created. Removal that went by the name alone would delete
        // that other file.
        std::filesystem::rename(PathIn("moved.WAV"), PathIn("elsewhere.WAV"));
        WriteFile(PathIn("moved.WAV"), "someone else's");
        writer.CloseAndRemoveIfCreated(PathIn("moved.WAV"));
        EXPECT_EQ(Text(PathIn("moved.WAV")), "someone else's");
    }
}

TEST_F(OpenOutputTest, ALinkAtAReplacedPathIsReplacedAndWhatItLeadsToKept) {
    for (const char* name : {"other.WAV", "other.LOG", "other.jsonl"}) WriteFile(PathIn(name), name);
    ASSERT_EQ(symlink(PathIn("other.WAV").c_str(), PathIn("tape.WAV").c_str()), 0);
    ASSERT_EQ(symlink(PathIn("other.LOG").c_str(), PathIn("tape.LOG").c_str()), 0);
    // This link leads to a file that does not exist. Its folder is made just below, so opening
    // through the link could create the file, and the later check on gone/other.jsonl would notice
    // it.
    ASSERT_EQ(symlink(PathIn("gone/other.jsonl").c_str(), PathIn("tape.jsonl").c_str()), 0);
    std::filesystem::create_directory(PathIn("gone"));
    EXPECT_TRUE(Open(PathIn("tape.WAV")).ok());
    // Both are closed before the files are examined, so the checks see finished outputs.
    CloseRecording(recording_);
    CloseTransmissionIndex(index_);
    for (const char* name : {"other.WAV", "other.LOG", "other.jsonl"}) EXPECT_EQ(Text(PathIn(name)), name);
    EXPECT_FALSE(std::filesystem::exists(PathIn("gone/other.jsonl")));
    for (const char* name : {"tape.WAV", "tape.LOG", "tape.jsonl"}) {
        SCOPED_TRACE(name);
        // symlink_status describes the name itself; the ordinary status would follow a surviving
        // link and report its target as a regular file.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(PathIn(name))));
    }
    EXPECT_EQ(Text(PathIn("tape.WAV")).substr(0, 4), "RIFF");
}

TEST_F(OpenOutputTest, TheReplaceQuestionNamesTheLogAndIndexThatExist) {
    const std::string first = "tape.WAV already exists.\nDo you want to replace it?";
    struct Case {
        const char* name;
        std::vector<const char*> files;  // made before asking; "->" makes a link to nothing
        bool indexOff;
        std::string question;
    };
    // The wording follows what is found: two companions give "are replaced too", one gives "is
    // replaced too". A link to nothing counts as existing, since its name is taken. With the index
    // switched off, an existing tape.jsonl goes unmentioned because it would not be replaced.
    const std::vector<Case> cases = {
        {"nothing there", {}, false, ""},
        {"the recording alone", {"tape.WAV"}, false, first},
        {"all three",
         {"tape.WAV", "tape.LOG", "tape.jsonl"},
         false,
         first + "\nThe log tape.LOG and the index tape.jsonl beside it are replaced too."},
        {"an index link to nothing",
         {"tape.WAV", "->tape.jsonl"},
         false,
         first + "\nThe index tape.jsonl beside it is replaced too."},
        {"a log without its recording", {"tape.LOG"}, false, "tape.LOG already exists.\nDo you want to replace it?"},
        {"an index that is not written", {"tape.WAV", "tape.jsonl"}, true, first},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a link takes away the link and not its target, and a missing name is no error.
        // Without this a later WriteFile could write through a link left by an earlier case.
        for (const char* name : {"tape.WAV", "tape.LOG", "tape.jsonl"}) std::filesystem::remove(PathIn(name));
        for (std::string name : c.files) {
            if (name.rfind("->", 0) == 0)
                ASSERT_EQ(symlink(PathIn("nowhere").c_str(), PathIn(name.substr(2)).c_str()), 0);
            else
                WriteFile(PathIn(name), "x");
        }
        // Written for every case, so a case does not inherit the setting of the one before.
        ASSERT_TRUE(
            WritePrivateProfileString("INIT", kKeyTransmissionIndex.name, c.indexOff ? "0" : "1", kSettingsFile));
        EXPECT_EQ(ReplaceQuestion(PathIn("tape.WAV")), c.question);
    }
    // The window's dialog asks this question.
    save.chosenPath = PathIn("tape.WAV");
    std::string path;
    ASSERT_EQ(ChooseRecordingFile(&path, PATH_MAX, "", "Waveform Files (*.WAV)"), 1);
    ASSERT_TRUE(save.replaceQuestion);
    // The last case left tape.WAV and tape.jsonl in place with the index off, so the question
    // names the recording alone.
    EXPECT_EQ(save.replaceQuestion(path), first);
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
    // Emptied first, because the path still holds the earlier choice; finding it empty afterwards
    // shows that the refused one was not copied, even in part.
    path.clear();
    EXPECT_EQ(ChooseRecordingFile(&path, PATH_MAX, "", "Waveform Files (*.WAV)"), 0);
    EXPECT_TRUE(path.empty());
    // Exactly one message in total also shows that the long but acceptable path above raised none.
    ASSERT_EQ(save.requests.size(), 1u);
    EXPECT_NE(save.requests[0].text.find("too long"), std::string::npos);
}

}  // namespace
