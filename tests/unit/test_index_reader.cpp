// SPDX-License-Identifier: GPL-3.0-or-later
#include "transmissions/index_reader.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks how index lines are read back, from a single flat JSON object up to a whole index.
// ParseIndexLine and ReadIndex report a problem as text and success as an empty string, so the
// tests compare the exact wording. ReadIndex adds the line number and checks that neighbouring
// lines fit together, while entries read before a bad line stay in the vector.
const std::string kGood =
    R"({"start":"2026-03-04T05:06:07.250+01:00","duration":1.5,"offset_frames":0,"frames":12000,)"
    R"("channel":"Left","log":"a\u00e9\ud83d\ude00\t\"b\"\\","format":"8000 Hz stereo 16-bit","x":null})";

TEST(IndexReader, ReadsAnObjectOfOurs) {
    IndexEntry e;
    ASSERT_EQ(ParseIndexLine(kGood, &e), "");
    EXPECT_EQ(e.offsetFrames, 0u);
    EXPECT_EQ(e.frames, 12000u);
    // 05:06:07.250 at +01:00 is 04:06:07.250 UTC, so the value is 3600000 ms below that of the
    // same clock time in UTC.
    EXPECT_EQ(e.startEpochMs, 1772597167250);
    EXPECT_EQ(e.start, "2026-03-04T05:06:07.250+01:00");
    EXPECT_EQ(e.format, "8000 Hz stereo 16-bit");
    EXPECT_EQ(e.channel, "Left");
    EXPECT_EQ(e.log, "a\xC3\xA9\xF0\x9F\x98\x80\t\"b\"\\");
    EXPECT_EQ(e.object, kGood);

    std::map<std::string, std::string> members;
    // Numbers and null are handed over as the text they were written with, so 1.5 is not converted
    // here.
    ASSERT_TRUE(ParseFlatJsonObject(kGood, &members));
    EXPECT_EQ(members["duration"], "1.5");
    EXPECT_EQ(members["x"], "null");
}

// A damaged line is refused with one reason, the same whatever else it holds.
TEST(IndexReader, RefusesDamagedLinesSayingWhy) {
    // Has no closing brace, so a case can add one or leave the object cut short.
    const std::string rest = R"("start":"2026-03-04T05:06:07Z","format":"8000 Hz mono 16-bit")";
    const struct {
        std::string line;
        const char* why;
    } cases[] = {
        {"", "not a JSON object on one line"},
        {"[1]", "not a JSON object on one line"},
        {R"({"offset_frames":0,"frames":1,)" + rest, "not a JSON object on one line"},  // cut short
        {R"({"offset_frames":0,"frames":1,)" + rest + "} x", "not a JSON object on one line"},
        {R"({"a":{"b":1},"offset_frames":0,"frames":1,)" + rest + "}", "not a JSON object on one line"},
        {R"({"a":[1],"offset_frames":0,"frames":1,)" + rest + "}", "not a JSON object on one line"},
        {R"({"a":"\ud800","offset_frames":0,"frames":1,)" + rest + "}", "not a JSON object on one line"},
        {R"({"a":bad,"offset_frames":0,"frames":1,)" + rest + "}", "not a JSON object on one line"},
        {R"({"a":"\x","offset_frames":0,"frames":1,)" + rest + "}", "not a JSON object on one line"},
        {"{\"a\":\"\xFF\",\"offset_frames\":0,\"frames\":1," + rest + "}", "not a JSON object on one line"},
        {R"({"frames":1,)" + rest + "}", "no whole number in \"offset_frames\""},
        {R"({"offset_frames":-1,"frames":1,)" + rest + "}", "no whole number in \"offset_frames\""},
        {R"({"offset_frames":0,"frames":1.0,)" + rest + "}", "no whole number in \"frames\""},
        {R"({"offset_frames":0,"frames":18446744073709551616,)" + rest + "}", "no whole number in \"frames\""},
        {R"({"offset_frames":0,"frames":1,"start":"yesterday","format":"x"})", "no date and time in \"start\""},
        {R"({"offset_frames":0,"frames":1,"start":"2026-03-04T05:06:07Z"})", "no \"format\""},
    };
    for (const auto& c : cases) {
        IndexEntry e;
        EXPECT_EQ(ParseIndexLine(c.line, &e), c.why) << c.line;
    }
}

// A line must start where the one before ended: after 0 plus 10 frames the next offset is 10, so
// 11 is refused with one entry already kept. An empty line between two objects is skipped. A
// 24-bit format is refused on the first line, leaving no entries.
TEST(IndexReader, AWholeIndexTilesFromFrameZero) {
    const auto line = [](int offset, int frames, const char* format) {
        return R"({"offset_frames":)" + std::to_string(offset) + R"(,"frames":)" + std::to_string(frames) +
            R"(,"start":"2026-03-04T05:06:07Z","format":")" + format + "\"}\n";
    };
    const struct {
        std::string text;
        const char* error;
        size_t entries;
    } cases[] = {
        {line(0, 10, "8000 Hz mono 16-bit") + "\n" + line(10, 5, "8000 Hz mono 16-bit"), "", 2},
        {line(0, 10, "8000 Hz mono 16-bit") + line(11, 5, "8000 Hz mono 16-bit"), "line 2: starts at frame 11, not 10",
         1},
        {line(0, 10, "8000 Hz mono 16-bit") + line(10, 5, "8000 Hz stereo 16-bit"),
         "line 2: another capture format than the lines before", 1},
        {line(0, 10, "8000 Hz mono 24-bit"), "line 1: no capture format in \"format\"", 0},
        {line(0, 10, "8000 Hz mono 16-bit") + "{\"frames\":}\n", "line 2: not a JSON object on one line", 1},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        std::vector<IndexEntry> entries;
        WAVEFORMATEX capture{};
        EXPECT_EQ(ReadIndex(in, &entries, &capture), c.error) << c.text;
        EXPECT_EQ(entries.size(), c.entries) << c.text;
    }
}

}  // namespace
