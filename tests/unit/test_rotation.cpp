// SPDX-License-Identifier: GPL-3.0-or-later
#include "transmissions/rotation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "config_home.h"
#include "scoped_zone.h"

namespace {

namespace fs = std::filesystem;

constexpr double kDay = 86400;

void Touch(const fs::path& path, const std::string& text = "x") { std::ofstream(path) << text; }

// Sets a file's modification time to `daysAgo` days before `now`.
void Age(const fs::path& path, double now, double daysAgo) {
    const auto at = static_cast<time_t>(now - daysAgo * kDay);
    const struct timespec times[2] = {{at, 0}, {at, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(RotationPattern, TakesTimeConversionsInTheNameOnly) {
    const struct {
        const char* pattern;
        const char* problem;  // the start of what is said; "" when it is taken
    } cases[] = {
        {"rec-%Y%m%d-%H.WAV", ""},
        {"a/b/%y%j%%%M%S.WAV", ""},
        {"%Y/rec-%H.WAV", "the time conversions of a --rotate pattern must be in the file name"},
        {"rec-%H-%A.WAV", "a --rotate pattern may use %Y %y %m %d %H %M %S %j and %%, not '%A'"},
        {"rec-%", "a --rotate pattern may use"},
        {"rec-100%%.WAV", "a --rotate pattern needs the time in its name"},
        {"rec.WAV", "a --rotate pattern needs the time in its name"},
    };
    for (const auto& c : cases) {
        const std::string problem = CheckRotationPattern(c.pattern);
        EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << c.pattern << ": " << problem;
        if (*c.problem == '\0') {
            EXPECT_EQ(problem, "") << c.pattern;
        }
    }
}

// A restarted recorder never writes over what is there: the file, its log
// or its index taken gives the next free number.
TEST(RotationPattern, RotatedPathStepsPastTakenNames) {
    TempFolder folder("rotation-path");
    const std::string pattern = (folder.Path() / "R-%Y%m%d-%H.WAV").string();
    const LocalTime t{2026, 3, 4, 5, 6, 7, 0};
    const fs::path first = folder.Path() / "R-20260304-05.WAV";
    EXPECT_EQ(RotatedPath(pattern, t), first.string());
    const struct {
        const char* made;
        const char* next;
    } steps[] = {{"R-20260304-05.WAV", "R-20260304-05-1.WAV"},
                 {"R-20260304-05-1.LOG", "R-20260304-05-2.WAV"},
                 {"R-20260304-05-2.jsonl", "R-20260304-05-3.WAV"},
                 {"R-20260304-05-3.events.jsonl", "R-20260304-05-4.WAV"}};
    for (const auto& s : steps) {
        Touch(folder.Path() / s.made);
        EXPECT_EQ(RotatedPath(pattern, t), (folder.Path() / s.next).string()) << s.made;
    }
}

// What the file system must take before a run begins: each name in its
// longest form, and the lists, whose names hold the pattern itself.
TEST(RotationPattern, NamesToCheckAreTheLongestARunMakes) {
    const std::vector<std::string> paths = RotationPaths("d/R-%Y%m%d-%%.WAV");
    const std::vector<std::string> shapes = {
        "d/R-[0-9]{8}-%-9999\\.WAV",         "d/R-[0-9]{8}-%-9999\\.LOG",
        "d/R-[0-9]{8}-%-9999\\.jsonl",       "d/R-[0-9]{8}-%-9999\\.events\\.jsonl",
        "d/\\.R-%Y%m%d-%%\\.WAV\\.finished", "d/\\.R-%Y%m%d-%%\\.WAV\\.split",
        "d/\\.tessaly-list-XXXXXX",
    };
    ASSERT_EQ(paths.size(), shapes.size());
    for (size_t k = 0; k < shapes.size(); ++k)
        EXPECT_TRUE(std::regex_match(paths[k], std::regex(shapes[k]))) << paths[k] << " is not " << shapes[k];
}

TEST(RotationBoundary, NextHourAndMidnightAcrossClockChanges) {
    // Central European time: the clock goes back from 03:00 to 02:00 on
    // 2026-10-25 (01:00 UTC) and forward from 02:00 to 03:00 on 2026-03-29.
    const ScopedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const double oct25Utc0030 = 1792888200;  // 02:30 CEST
    const double mar28Utc1200 = 1774699200;  // 13:00 CET
    const struct {
        const char* what;
        double at;
        RotatePeriod period;
        double next;
    } cases[] = {
        {"an ordinary hour", 1772600767, RotatePeriod::Hourly, 1772604000},
        {"on the boundary itself", 1772604000, RotatePeriod::Hourly, 1772607600},
        {"the first 02:00 hour, before the clock goes back", oct25Utc0030, RotatePeriod::Hourly, 1792890000},
        {"the repeated 02:00 hour is an hour of its own", 1792890000 + 1800, RotatePeriod::Hourly, 1792893600},
        {"midnight of a day of 25 hours", 1792890000, RotatePeriod::Daily, 1792969200},
        {"midnight after a day of 23 hours", mar28Utc1200 + kDay, RotatePeriod::Daily, 1774821600},
    };
    for (const auto& c : cases) EXPECT_EQ(NextBoundaryAfter(c.at, c.period), c.next) << c.what;
}

TEST(RetentionKeepFree, ParsesSharesAndSizes) {
    const struct {
        const char* text;
        bool ok;
        bool percent;
        double value;
    } cases[] = {
        {"10%", true, true, 10},
        {"0%", true, true, 0},
        {"100%", true, true, 100},
        {"123456", true, false, 123456},
        {"500M", true, false, 500.0 * 1048576},
        {"1.5G", true, false, 1.5 * 1073741824},
        {"2T", true, false, 2.0 * 1099511627776},
        {"4K", true, false, 4096},
        {"101%", false, false, 0},
        {"-1G", false, false, 0},
        {"", false, false, 0},
        {"5MB", false, false, 0},
        {"G", false, false, 0},
        {"nan", false, false, 0},
        {"inf", false, false, 0},
    };
    for (const auto& c : cases) {
        KeepFree k{true, -1};
        EXPECT_EQ(ParseKeepFree(c.text, &k), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(k.percent, c.percent) << c.text;
        EXPECT_DOUBLE_EQ(k.value, c.value) << c.text;
    }
}

// Never less than a margin above the disk-full stop (2 % and 1 %), so
// that retention acts before that stop does.
TEST(RetentionKeepFree, WantsWhatIsAskedButNeverLessThanTheMargin) {
    const double total = 1000.0 * 1048576;
    const struct {
        KeepFree asked;
        double wanted;
    } cases[] = {
        {{true, 10}, 0.10 * total},
        {{true, 1}, 0.03 * total},
        {{false, 200.0 * 1048576}, 200.0 * 1048576},
        {{false, 0}, 0.03 * total},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(FreeBytesWanted(c.asked, total), c.wanted) << c.asked.value;
}

class Retention : public ::testing::Test {
protected:
    Retention()
        : folder_("retention"),
          pattern_((folder_.Path() / "R-%H.WAV").string()),
          now_(static_cast<double>(std::time(nullptr))) {}

    // A recording of the pattern with its log, index and events file, `daysAgo` old.
    fs::path Recording(const std::string& name, double daysAgo) {
        const fs::path wav = folder_.Path() / (name + ".WAV");
        for (const char* extension : {".WAV", ".LOG", ".jsonl", ".events.jsonl"}) {
            const fs::path p = folder_.Path() / (name + extension);
            Touch(p);
            Age(p, now_, daysAgo);
        }
        return wav;
    }
    bool Whole(const std::string& name) const {
        for (const char* extension : {".WAV", ".LOG", ".jsonl", ".events.jsonl"})
            if (!fs::exists(folder_.Path() / (name + extension))) return false;
        return true;
    }
    bool Gone(const std::string& name) const {
        for (const char* extension : {".WAV", ".LOG", ".jsonl", ".events.jsonl"})
            if (fs::exists(folder_.Path() / (name + extension))) return false;
        return true;
    }

    TempFolder folder_;
    std::string pattern_;
    double now_;
};

// By age: only what this program marked finished, still as it left it,
// neither locked by a writer nor spared, and old enough.
TEST_F(Retention, DeletesOnlyOldRecordingsMarkedOursAndUnlocked) {
    for (const char* name : {"R-01", "R-02", "R-03", "R-04", "R-05"})
        ASSERT_EQ(MarkFinished(pattern_, Recording(name, 3).string()), "") << name;
    Recording("R-06", 3);  // never marked: not ours
    ASSERT_EQ(MarkFinished(pattern_, Recording("R-07", 0.5).string()), "");  // young
    Touch(folder_.Path() / "R-02.WAV", "changed since");  // no longer the file that was marked
    const int locked = ::open((folder_.Path() / "R-03.WAV").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(locked, 0);
    ASSERT_EQ(::flock(locked, LOCK_EX), 0);
    Touch(folder_.Path() / "other.WAV");  // not of the pattern

    RetentionRule rule;
    rule.keepDays = 1;
    rule.spare = {(folder_.Path() / "R-04.WAV").string()};
    RetentionState state;
    const RetentionOutcome outcome = ApplyRetention(pattern_, rule, now_, &state);
    ::close(locked);

    for (const char* gone : {"R-01", "R-05"}) EXPECT_TRUE(Gone(gone)) << gone;
    for (const char* kept : {"R-02", "R-03", "R-04", "R-06", "R-07"}) EXPECT_TRUE(Whole(kept)) << kept;
    EXPECT_TRUE(fs::exists(folder_.Path() / "other.WAV"));
    ASSERT_EQ(outcome.lines.size(), 8u);  // four files each of, the WAV last
    EXPECT_EQ(outcome.lines[3],
              "deleted " + (folder_.Path() / "R-01.WAV").string() + " (finished more than 1 days ago)");

    // Looked at again only a minute later: the lock gone, R-03 goes then.
    EXPECT_TRUE(ApplyRetention(pattern_, rule, now_ + 1, &state).lines.empty());
    EXPECT_TRUE(Whole("R-03"));
    ApplyRetention(pattern_, rule, now_ + 61, &state);
    EXPECT_TRUE(Gone("R-03"));
}

// When deleting every finished recording could not free what is asked,
// none is deleted for it, and that is said once.
TEST_F(Retention, OutOfReachDeletesNothingAndSaysSoOnce) {
    ASSERT_EQ(MarkFinished(pattern_, Recording("R-01", 3).string()), "");
    RetentionRule rule;
    rule.keepFree = KeepFree{true, 100};
    RetentionState state;
    const RetentionOutcome first = ApplyRetention(pattern_, rule, now_, &state);
    EXPECT_TRUE(first.unreachable);
    EXPECT_NE(first.unreachableNow.find("--keep-free can't be met"), std::string::npos) << first.unreachableNow;
    EXPECT_TRUE(first.lines.empty());
    const RetentionOutcome second = ApplyRetention(pattern_, rule, now_ + 1, &state);
    EXPECT_TRUE(second.unreachable);
    EXPECT_EQ(second.unreachableNow, "");
    EXPECT_TRUE(Whole("R-01"));
}

// A recording goes with its events file and the split files listed for it
// (oldest first, each with its .json), the WAV last; split files whose
// recording is gone go by their own age. Nothing else is touched: a split
// file changed since, one never listed, one of a recording that is kept,
// an events file that is a link (nor what it leads to), a file a forged
// line names.
TEST_F(Retention, ARecordingGoesWithItsEventsAndSplitFiles) {
    const fs::path calls = folder_.Path() / "calls" / "2026" / "03";
    fs::create_directories(calls);
    const auto splitFile = [&](const std::string& stem, double daysAgo) {
        for (const char* extension : {".wav", ".json"}) {
            Touch(calls / (stem + extension));
            Age(calls / (stem + extension), now_, daysAgo);
        }
        return std::vector<std::string>{(calls / (stem + ".wav")).string(), (calls / (stem + ".json")).string()};
    };
    const fs::path r01 = Recording("R-01", 3);
    ASSERT_EQ(MarkSplitFiles(pattern_, r01.string(), splitFile("20260301-110000", 3.4)), "");
    ASSERT_EQ(MarkSplitFiles(pattern_, r01.string(), splitFile("20260301-100000", 3.5)), "");
    ASSERT_EQ(MarkSplitFiles(pattern_, r01.string(), splitFile("20260301-120000", 3.3)), "");
    Touch(calls / "20260301-120000.wav", "cut again by hand");
    splitFile("20260301-130000", 3.2);  // never listed
    ASSERT_EQ(MarkFinished(pattern_, r01.string()), "");
    // A recording kept (young), with an old split file.
    const fs::path r07 = Recording("R-07", 0.5);
    ASSERT_EQ(MarkSplitFiles(pattern_, r07.string(), splitFile("20260307-100000", 3)), "");
    ASSERT_EQ(MarkFinished(pattern_, r07.string()), "");
    // Split files of a recording that is gone: the old ones go, the young stay.
    const fs::path r02 = Recording("R-02", 2);
    ASSERT_EQ(MarkSplitFiles(pattern_, r02.string(), splitFile("20260302-100000", 2)), "");
    ASSERT_EQ(MarkSplitFiles(pattern_, r02.string(), splitFile("20260302-200000", 0.2)), "");
    for (const char* extension : {".WAV", ".LOG", ".jsonl", ".events.jsonl"})
        fs::remove(folder_.Path() / (std::string("R-02") + extension));
    // An events file that is a link to another file.
    const fs::path elsewhere = folder_.Path() / "elsewhere.txt";
    Touch(elsewhere, "not ours to delete");
    const fs::path r03 = Recording("R-03", 3.2);
    fs::remove(folder_.Path() / "R-03.events.jsonl");
    fs::create_symlink(elsewhere, folder_.Path() / "R-03.events.jsonl");
    ASSERT_EQ(MarkFinished(pattern_, r03.string()), "");
    // A line that names a file of another kind, as it is: never a split file.
    const fs::path notes = folder_.Path() / "notes.txt";
    Touch(notes);
    Age(notes, now_, 5);
    EXPECT_NE(MarkSplitFiles(pattern_, r01.string(), {notes.string()}), "");
    struct stat st {};
    ASSERT_EQ(::lstat(notes.c_str(), &st), 0);
    std::ofstream(SplitListPath(pattern_), std::ios::app)
        << st.st_ino << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec << ' ' << st.st_mtim.tv_nsec << "\tR-02\t"
        << notes.string() << '\n';

    RetentionRule rule;
    rule.keepDays = 1;
    RetentionState state;
    const RetentionOutcome outcome = ApplyRetention(pattern_, rule, now_, &state);

    const std::string why = " (finished more than 1 days ago)";
    const auto in = [&](const fs::path& folder, const std::string& name) {
        return "deleted " + (folder / name).string() + why;
    };
    const fs::path& f = folder_.Path();
    const std::vector<std::string> expected = {
        in(f, "R-03.LOG"),
        in(f, "R-03.jsonl"),
        in(f, "R-03.WAV"),
        in(calls, "20260301-100000.wav"),
        in(calls, "20260301-100000.json"),
        in(calls, "20260301-110000.wav"),
        in(calls, "20260301-110000.json"),
        in(calls, "20260301-120000.json"),
        in(f, "R-01.LOG"),
        in(f, "R-01.jsonl"),
        in(f, "R-01.events.jsonl"),
        in(f, "R-01.WAV"),
        in(calls, "20260302-100000.wav"),
        in(calls, "20260302-100000.json"),
    };
    EXPECT_EQ(outcome.lines, expected);
    for (const char* kept :
         {"20260301-120000.wav", "20260301-130000.wav", "20260301-130000.json", "20260307-100000.wav",
          "20260307-100000.json", "20260302-200000.wav", "20260302-200000.json"})
        EXPECT_TRUE(fs::exists(calls / kept)) << kept;
    EXPECT_TRUE(Whole("R-07"));
    EXPECT_TRUE(fs::is_symlink(folder_.Path() / "R-03.events.jsonl"));
    EXPECT_TRUE(fs::exists(elsewhere));
    EXPECT_TRUE(fs::exists(notes));
}

TEST_F(Retention, MarkingRefusesAFileOutsideThePatternsFolder) {
    EXPECT_NE(MarkFinished(pattern_, "/elsewhere/R-01.WAV"), "");
    EXPECT_NE(MarkFinished(pattern_, (folder_.Path() / "R-09.WAV").string()), "");  // missing
}

}  // namespace
