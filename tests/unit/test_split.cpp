// SPDX-License-Identifier: GPL-3.0-or-later
#include "transmissions/split.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "config_home.h"
#include "platform/acm.h"
#include "scoped_zone.h"
#include "signal/squelch.h"

namespace {

// Checks the planning side of splitting a recording into transmission files, from slices to the
// paths and write flags of a plan. Slices come either from index entries, which carry exact
// frames, or from log lines, which carry whole start seconds and must be clipped to the
// recording's length. The planner then turns slices and their channel lists into file names,
// looking at what is already in the target folder. The planning tests share a fixture holding four
// slices, their channels and the options, which a test alters before it asks for a plan. The start
// time below is the base of those slices, and its 250 ms show whether a path keeps or drops
// fractions of a second.
constexpr int64_t kStartMs = 1772600767250;  // 2026-03-04T05:06:07.250Z

// Frames follow from the duration at 8000 Hz, cut to a whole number: 1.5 s gives 12000. Offset and
// channel keep their defaults, since the planning tests choose channels through a separate list.
SplitSlice Slice(int64_t startMs, double seconds, const std::string& object) {
    SplitSlice s;
    s.startEpochMs = startMs;
    s.durationSeconds = seconds;
    s.frames = static_cast<uint64_t>(seconds * 8000);
    s.object = object;
    return s;
}

// The temporary stream closes at the end of the statement, so the text is on disk before the
// planner looks. An existing file is replaced, and a failed open goes unreported.
void WriteFile(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(SplitSlices, FromIndexKeepTheIndexFramesAndChannel) {
    std::vector<IndexEntry> entries(3);
    const char* channels[] = {"", "Left", "Right"};
    // Each field differs from entry to entry, so a slice built from the wrong entry shows up.
    for (size_t k = 0; k < entries.size(); ++k) {
        entries[k].offsetFrames = 1000 * k;
        entries[k].frames = 4000 + k;
        entries[k].startEpochMs = kStartMs + static_cast<int64_t>(k);
        entries[k].channel = channels[k];
        entries[k].object = "{\"n\":" + std::to_string(k) + "}";
    }
    std::vector<SplitSlice> slices;
    // The rate only turns frames into seconds: 4001 frames at 8000 Hz last 0.500125 s, while the
    // frame count itself must come through unrounded.
    SlicesFromIndex(entries, 8000, &slices);
    ASSERT_EQ(slices.size(), 3u);
    const int expected[] = {kChannelsTogether, kLeftChannel, kRightChannel};
    for (size_t k = 0; k < slices.size(); ++k) {
        EXPECT_EQ(slices[k].offsetFrames, 1000 * k);
        EXPECT_EQ(slices[k].frames, 4000 + k);
        EXPECT_DOUBLE_EQ(slices[k].durationSeconds, static_cast<double>(4000 + k) / 8000);
        EXPECT_EQ(slices[k].object, entries[k].object);
        EXPECT_EQ(slices[k].channel, expected[k]);
    }
}

TEST(SplitSlices, FromLogCutAtWholeSecondsAndStopAtTheFileEnd) {
    // Log lines hold wall-clock time without a zone, so the zone is pinned to make the expected
    // epoch value hold on any machine.
    const ScopedZone zone("UTC0");
    const WAVEFORMATEX format = MakePcmFormat(8000, 2, 16);
    std::vector<LogEntry> entries(2);
    // The 25 is in tenths of a second and the 1 is the start in seconds: 2.5 s from second 1 gives
    // 20000 frames at offset 8000.
    entries[0] = {2026, 3, 4, 5, 6, 7, 25, 1, kLabelLeft, "2026/03/04,   05:06:07,    000002.5,    00:00:01   Left"};
    // Its log says 3 s, the file ends 1 s into it: cut at the end.
    entries[1] = {2026, 3, 4, 5, 6, 9, 30, 4, "", "2026/03/04,   05:06:09,    000003.0,    00:00:04"};
    std::vector<SplitSlice> slices;
    // The recording is 40000 frames long. The second entry starts at 4 * 8000 = 32000, so only
    // 8000 of its 24000 logged frames remain.
    ASSERT_EQ(SlicesFromLog(entries, "R.LOG", format, 5 * 8000, &slices), "");
    ASSERT_EQ(slices.size(), 2u);
    EXPECT_EQ(slices[0].offsetFrames, 8000u);
    EXPECT_EQ(slices[0].frames, 20000u);
    EXPECT_EQ(slices[0].channel, kLeftChannel);
    // The log has no milliseconds, so this is the base start time without its 250 ms.
    EXPECT_EQ(slices[0].startEpochMs, 1772600767000);
    EXPECT_EQ(slices[0].log, entries[0].line);
    EXPECT_NE(slices[0].object.find("\"frames\":20000"), std::string::npos) << slices[0].object;
    EXPECT_EQ(slices[1].offsetFrames, 32000u);
    EXPECT_EQ(slices[1].frames, 8000u);
    EXPECT_DOUBLE_EQ(slices[1].durationSeconds, 1.0);
    EXPECT_EQ(slices[1].channel, kChannelsTogether);

    // A line that begins where the file has ended is refused, named.
    slices.clear();
    // With 32000 frames the second entry starts exactly at the end, which already counts as past
    // it. The message numbers transmissions from 1, so entries[1] is named as 2.
    EXPECT_EQ(SlicesFromLog(entries, "R.LOG", format, 4 * 8000, &slices),
              "'R.LOG': transmission 2 (" + entries[1].line + ") begins past the end of the recording");
}

TEST(SplitFolder, IsNamedAsTheRecordingBesideIt) {
    // An extension is dropped to get the folder. Without one, ".split" is added, as the folder
    // would otherwise have the recording's own path. A dot in a parent folder, as in "a.d/REC", is
    // no extension.
    const struct {
        const char* recording;
        const char* folder;
    } cases[] = {
        {"a/b/REC.WAV", "a/b/REC"},
        {"REC.WAV", "REC"},
        {"a.d/REC", "a.d/REC.split"},
        {"REC", "REC.split"},
    };
    for (const auto& c : cases) EXPECT_EQ(DefaultSplitFolder(c.recording), c.folder) << c.recording;
}

class SplitPlanning : public ::testing::Test {
protected:
    SplitPlanning() : zone_("UTC0"), folder_("split-plan") {
        opt_.folder = folder_.Path().string();
        // The first three start at .250, .750 and .850 of the same second and so compete for one
        // name; the fourth starts a minute later.
        slices_ = {Slice(kStartMs, 2.0, "{\"a\":1}"), Slice(kStartMs + 500, 0.4, "{\"b\":2}"),
                   Slice(kStartMs + 600, 1.5, "{\"c\":3}"), Slice(kStartMs + 60000, 3.0, "{\"d\":4}")};
        // Runs parallel to slices_, so both must be resized together. The inner list gives the
        // channels to write, one file for each.
        channels_.assign(slices_.size(), {kChannelsTogether});
    }
    std::string Plan(std::vector<SplitPlan>* plans) { return PlanSplitFiles(slices_, channels_, opt_, plans); }
    std::string In(const std::string& name) const { return (folder_.Path() / name).string(); }

    ScopedZone zone_;
    TempFolder folder_;
    SplitOptions opt_;
    std::vector<SplitSlice> slices_;
    std::vector<std::vector<int>> channels_;
};

TEST_F(SplitPlanning, NamesByStartSecondNumberingTheSecondOneInASecond) {
    opt_.format = SplitFormat::Flac;
    // Drops the 0.4 s slice before names are given out, so it uses up no number and the third
    // slice becomes _02.
    opt_.minDurationSeconds = 0.5;
    channels_[3] = {kLeftChannel, kRightChannel};
    std::vector<SplitPlan> plans;
    ASSERT_EQ(Plan(&plans), "");
    const std::vector<std::pair<std::string, size_t>> expected = {{"20260304-050607.flac", 0},
                                                                  {"20260304-050607_02.flac", 2},
                                                                  {"20260304-050707_L.flac", 3},
                                                                  {"20260304-050707_R.flac", 3}};
    ASSERT_EQ(plans.size(), expected.size());
    for (size_t k = 0; k < plans.size(); ++k) {
        EXPECT_EQ(plans[k].audio, In(expected[k].first));
        // Five characters are ".flac". The channel suffix stays, so left and right each get a
        // .json of their own.
        EXPECT_EQ(plans[k].json, In(expected[k].first.substr(0, expected[k].first.size() - 5) + ".json"));
        // The index refers to the full slice list, dropped slices included, hence 2 follows 0.
        EXPECT_EQ(plans[k].slice, expected[k].second);
        EXPECT_TRUE(plans[k].writeJson && plans[k].writeAudio);
    }
}

// What an earlier split left decides what is done: its own files are gone
// on from, anything else is refused unless replacing was asked for.
TEST_F(SplitPlanning, GoesOnFromItsOwnFilesAndRefusesOthers) {
    // A .json counts as the split's own when it holds the slice's object and a newline. Audio
    // carries no such proof, so without its .json it is refused. The write flags of refused rows
    // are not compared.
    const struct {
        const char* what;
        const char* json;  // nullptr: none there
        bool audio;
        bool overwrite;
        const char* refusedFile;  // nullptr: planned
        bool writeJson, writeAudio;
    } cases[] = {
        {"nothing there", nullptr, false, false, nullptr, true, true},
        {"its json only (cut off)", "{\"a\":1}\n", false, false, nullptr, false, true},
        {"both of its own", "{\"a\":1}\n", true, false, nullptr, false, false},
        {"another json", "{\"x\":9}\n", false, false, "20260304-050607.json", false, false},
        {"audio without json", nullptr, true, false, "20260304-050607.wav", false, false},
        {"another json, replacing", "{\"x\":9}\n", true, true, nullptr, true, true},
        {"its own, replacing", "{\"a\":1}\n", true, true, nullptr, false, true},
    };
    slices_.resize(1);
    channels_.resize(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case left; removing a file that is not there is no error.
        std::filesystem::remove(In("20260304-050607.json"));
        std::filesystem::remove(In("20260304-050607.wav"));
        if (c.json != nullptr) WriteFile(In("20260304-050607.json"), c.json);
        if (c.audio) WriteFile(In("20260304-050607.wav"), "RIFF");
        opt_.overwrite = c.overwrite;
        std::vector<SplitPlan> plans;
        const std::string error = Plan(&plans);
        if (c.refusedFile != nullptr) {
            // Searching backwards from position 0 can match only at the start, so this tests the
            // message's prefix.
            EXPECT_EQ(error.rfind("'" + In(c.refusedFile) + "' exists already", 0), 0u) << error;
            EXPECT_NE(error.find("--overwrite"), std::string::npos) << error;
            EXPECT_TRUE(plans.empty());
            continue;
        }
        ASSERT_EQ(error, "");
        // A transmission that is already complete still gets a plan, with both write flags off.
        ASSERT_EQ(plans.size(), 1u);
        EXPECT_EQ(plans[0].writeJson, c.writeJson);
        EXPECT_EQ(plans[0].writeAudio, c.writeAudio);
    }
}

// A recording named by time and split into its own folder: neither it nor
// its log, index or events file is taken for a transmission's file or
// .json, whichever way the path reaches it.
TEST_F(SplitPlanning, TheRecordingsOwnFilesAreNeverATarget) {
    namespace fs = std::filesystem;
    const fs::path other = folder_.Path() / "other";
    fs::create_directory(other);
    fs::create_directory_symlink(folder_.Path(), folder_.Path() / "alias");
    const std::string recording = In("20260304-050607.wav");
    WriteFile(recording, "RIFF");
    // A hard link has an unrelated name but is the same file, so comparing paths alone would miss
    // it. The recording must exist before it can be linked.
    fs::create_hard_link(recording, other / "copy.wav");
    const struct {
        std::string path;
        bool own;
    } cases[] = {
        {recording, true},
        {In("20260304-050607.LOG"), true},
        {In("20260304-050607.jsonl"), true},
        {In("20260304-050607.events.jsonl"), true},  // not made yet: by name
        {In("alias/20260304-050607.wav"), true},
        {In("other/../20260304-050607.wav"), true},
        {(other / "copy.wav").string(), true},  // the same file under another name
        {(other / "20260304-050607.wav").string(), false},
        {In("20260304-050607_02.wav"), false},
        {In("20260304-050607.json"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsRecordingsOwnFile(recording, c.path), c.own) << c.path;

    // A number that one channel's name can't take is passed over for all
    // of them alike, and the next transmission of that second moves on.
    opt_.recording = In("20260304-050607_R.wav");
    channels_[0] = {kLeftChannel, kRightChannel};
    std::vector<SplitPlan> plans;
    ASSERT_EQ(Plan(&plans), "");
    std::vector<std::string> names;
    for (const SplitPlan& p : plans) names.push_back(fs::path(p.audio).filename().string());
    EXPECT_EQ(names,
              (std::vector<std::string>{"20260304-050607_02_L.wav", "20260304-050607_02_R.wav",
                                        "20260304-050607_03.wav", "20260304-050607_04.wav", "20260304-050707.wav"}));
}

// A clash anywhere is found before anything is written.
TEST_F(SplitPlanning, AClashInTheLastFileRefusesTheWholeSplit) {
    // This is the fourth slice's audio name, with no .json beside it, so the three slices before
    // it are planned without a clash.
    WriteFile(In("20260304-050707.wav"), "not ours");
    std::vector<SplitPlan> plans;
    EXPECT_NE(Plan(&plans), "");
    EXPECT_FALSE(std::filesystem::exists(In("20260304-050607.json")));
}

}  // namespace
