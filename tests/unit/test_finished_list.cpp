// SPDX-License-Identifier: GPL-3.0-or-later
// The finished list as retention reads it: what it vouches for, in which
// order, and what it never vouches for however its lines read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config_home.h"
#include "transmissions/rotation.h"

namespace {

namespace fs = std::filesystem;

constexpr double kDay = 86400;
constexpr uid_t kNobody = 65534;

class FinishedList : public ::testing::Test {
protected:
    FinishedList()
        : folder_("finished-list"),
          pattern_((folder_.Path() / "R-%H.WAV").string()),
          now_(static_cast<double>(std::time(nullptr))) {}

    // A recording of the pattern with its log and index, each last changed
    // at `seconds`.`nanoseconds`, marked finished.
    void Finished(const std::string& name, time_t seconds, long nanoseconds = 0) {
        for (const char* extension : {".LOG", ".jsonl", ".WAV"}) {
            const fs::path p = Path(name + extension);
            std::ofstream(p) << name;
            const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
            ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
        }
        ASSERT_EQ(MarkFinished(pattern_, Path(name + ".WAV").string()), "") << name;
    }
    fs::path Path(const std::string& name) const { return folder_.Path() / name; }
    time_t DaysAgo(double days) const { return static_cast<time_t>(now_ - days * kDay); }
    // The WAVs retention by age deletes, in the order it says so.
    std::vector<std::string> DeletedByAge() {
        RetentionRule rule;
        rule.keepDays = 1;
        RetentionState state;
        std::vector<std::string> wavs;
        for (const std::string& line : ApplyRetention(pattern_, rule, now_, &state).lines) {
            EXPECT_EQ(line.rfind("deleted ", 0), 0u) << line;
            const size_t wav = line.find(".WAV ");
            if (wav != std::string::npos) wavs.push_back(fs::path(line.substr(8, wav + 4 - 8)).filename().string());
        }
        return wavs;
    }

    TempFolder folder_;
    std::string pattern_;
    double now_;
};

// Oldest first by the WAV's time to the nanosecond, whatever the names say.
TEST_F(FinishedList, RecordingsGoOldestFirstToTheNanosecond) {
    const time_t old = DaysAgo(3);
    Finished("R-01", old + 1, 0);
    Finished("R-02", old, 999999999);
    Finished("R-03", old + 1, 1);
    Finished("R-04", old - 5, 500);
    EXPECT_EQ(DeletedByAge(), (std::vector<std::string>{"R-04.WAV", "R-02.WAV", "R-01.WAV", "R-03.WAV"}));
}

// A link in the list's place is not followed: a list elsewhere (someone
// else's, or one for other files) vouches for nothing here.
TEST_F(FinishedList, AListReachedThroughALinkVouchesForNothing) {
    Finished("R-01", DaysAgo(3));
    const fs::path list = FinishedListPath(pattern_);
    fs::rename(list, Path("elsewhere"));
    fs::create_symlink("elsewhere", list);
    EXPECT_EQ(DeletedByAge(), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(Path("R-01.WAV")));
    EXPECT_TRUE(fs::exists(Path("R-01.LOG")));
}

// A file handed to another user after it was marked (same inode, size and
// time) is theirs now: in a folder others write in, it is never deleted.
TEST_F(FinishedList, AFileGivenToAnotherUserAfterItsMarkIsLeftAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
    Finished("R-01", DaysAgo(3));
    Finished("R-02", DaysAgo(3));
    for (const char* extension : {".LOG", ".jsonl", ".WAV"})
        ASSERT_EQ(::lchown(Path(std::string("R-01") + extension).c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(DeletedByAge(), std::vector<std::string>{"R-02.WAV"});
    for (const char* extension : {".LOG", ".jsonl", ".WAV"})
        EXPECT_TRUE(fs::exists(Path(std::string("R-01") + extension))) << extension;
}

// A recording whose name was taken gets a number ("R-01-1"): it is a
// recording of the pattern all the same.
TEST_F(FinishedList, ANumberedRecordingIsOneOfThePatterns) {
    Finished("R-01-1", DaysAgo(3));
    Finished("R-01-12", DaysAgo(2));
    EXPECT_EQ(DeletedByAge(), (std::vector<std::string>{"R-01-1.WAV", "R-01-12.WAV"}));
}

// A list that another user put (or handed over) in the folder vouches for
// nothing, whatever its lines say.
TEST_F(FinishedList, AListOfAnotherUserVouchesForNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
    Finished("R-01", DaysAgo(3));
    ASSERT_EQ(::lchown(FinishedListPath(pattern_).c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(DeletedByAge(), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(Path("R-01.WAV")));
}

// A file whose time changed after it was marked (touched, or rewritten to
// the same size) is no longer the one marked: to the second or to the
// nanosecond.
TEST_F(FinishedList, AFileWhoseTimeChangedSinceItsMarkIsLeftAlone) {
    const time_t old = DaysAgo(3);
    Finished("R-01", old, 100);
    Finished("R-02", old, 100);
    Finished("R-03", old, 100);
    const struct {
        const char* name;
        time_t seconds;
        long nanoseconds;
    } touched[] = {{"R-01.WAV", old - 86400, 100}, {"R-02.WAV", old, 101}};
    for (const auto& t : touched) {
        const struct timespec times[2] = {{t.seconds, t.nanoseconds}, {t.seconds, t.nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, Path(t.name).c_str(), times, 0), 0) << t.name;
    }
    EXPECT_EQ(DeletedByAge(), std::vector<std::string>{"R-03.WAV"});
    EXPECT_TRUE(fs::exists(Path("R-01.WAV")));
    EXPECT_TRUE(fs::exists(Path("R-02.WAV")));
}

// A recording of another folder is not marked, also when the pattern's
// folder holds one of the same name: that one stays unmarked.
TEST_F(FinishedList, ARecordingOfAnotherFolderIsNotMarked) {
    TempFolder other("finished-list-other");
    for (const fs::path& folder : {folder_.Path(), other.Path()})
        for (const char* extension : {".LOG", ".jsonl", ".WAV"}) {
            const fs::path p = folder / (std::string("R-01") + extension);
            std::ofstream(p) << "R-01";
            const struct timespec times[2] = {{DaysAgo(3), 0}, {DaysAgo(3), 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
        }
    EXPECT_NE(MarkFinished(pattern_, (other.Path() / "R-01.WAV").string()), "");
    EXPECT_EQ(DeletedByAge(), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(Path("R-01.WAV")));
}

}  // namespace
