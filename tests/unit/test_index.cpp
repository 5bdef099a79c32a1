// SPDX-License-Identifier: GPL-3.0-or-later
#include "signal/index.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/acm.h"
#include "signal/squelch.h"

namespace {

// A zone an hour east of UTC without daylight saving, needing no zone files.
class IndexObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* zone = std::getenv("TZ");
        // setenv may invalidate the text getenv points to, so the old value is copied into a
        // string before TZ changes.
        savedZone_ = zone != nullptr ? zone : "";
        // An unset TZ and an empty one both leave savedZone_ empty; this flag tells TearDown which
        // of the two to bring back.
        hadZone_ = zone != nullptr;
        // POSIX zone strings count hours west of UTC as positive, so an hour east is CET-1 and
        // comes out as +01:00.
        setenv("TZ", "CET-1", 1);
        tzset();
        context_.capture = MakePcmFormat(8000, 1, 16);
        context_.source = "file:a \"b\"\\c\td";
    }
    // TZ belongs to the whole process, not to the fixture, so a zone left behind would carry over
    // into later tests of the same run.
    void TearDown() override {
        if (hadZone_)
            setenv("TZ", savedZone_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // Positions count frames and the end is exclusive: offset 16000 with 12345 frames ends at
    // 28345. The levels give known results: a peak of 16384 is half of 32768, or -6.02 dBFS, and a
    // mean square of 8192 squared gives an RMS of a quarter, or -12.04 dBFS.
    static Transmission Slice(uint64_t offset, uint64_t frames) {
        Transmission t;
        t.startEpochMs = 1772600767250;  // 2026-03-04T05:06:07.250Z
        t.startPosition = offset;
        t.endPosition = offset + frames;
        t.levels.peak = 16384;
        t.levels.sumSquares = 8192.0 * 8192.0 * 10;
        t.levels.samples = 10;
        return t;
    }

    // Google Test builds a new fixture for each test, so a test may change the source or
    // recordFormat here without affecting the others.
    IndexContext context_;

private:
    std::string savedZone_;
    bool hadZone_ = false;
};

// Lays out a codec's format record as bytes: a WAVEFORMATEX, then the two-byte samples-per-block
// count that cbSize announces.
std::vector<uint8_t> CodecRecord(uint16_t tag, uint16_t blockAlign, uint16_t samplesPerBlock) {
    WAVEFORMATEX f = MakePcmFormat(8000, 1, 4);
    f.wFormatTag = tag;
    f.nBlockAlign = blockAlign;
    f.cbSize = 2;
    std::vector<uint8_t> record(sizeof f + 2);
    std::memcpy(record.data(), &f, sizeof f);
    std::memcpy(record.data() + sizeof f, &samplesPerBlock, 2);
    return record;
}

// Comparing the whole line also fixes the order of the members. 12345 frames at 8000 Hz last
// 1.543125 s, written as 1.543.
TEST_F(IndexObjectTest, OneLineWithZonedTimesSliceLevelsAndEscapedTexts) {
    const std::string line = FormatIndexObject(Slice(16000, 12345), kLabelRight,
                                               "2026/03/04,   06:06:07,    000001.5,    00:00:02   Right", context_);
    EXPECT_EQ(line,
              "{\"start\":\"2026-03-04T06:06:07.250+01:00\",\"start_utc\":\"2026-03-04T05:06:07.250Z\","
              "\"duration\":1.543,\"offset_frames\":16000,\"frames\":12345,\"channel\":\"Right\","
              "\"peak_dbfs\":-6.02,\"rms_dbfs\":-12.04,"
              "\"log\":\"2026/03/04,   06:06:07,    000001.5,    00:00:02   Right\","
              "\"source\":\"file:a \\\"b\\\"\\\\c\\u0009d\",\"format\":\"8000 Hz mono 16-bit\"}");
}

// The automatic squelch's readings follow the levels, only when it gated the
// transmission; the fixed gate's objects stay as they were.
TEST_F(IndexObjectTest, AutoSquelchReadingsOnlyWhereItOpened) {
    struct Case {
        Transmission::AutoSquelchFacts facts;
        const char* expected;
    };
    // -57.25 is exact in binary and lies midway between two tenths, so the expected -57.2 needs
    // ties to go to the even digit. The second case runs from the cue straight to the log, so a
    // false last flag must add no member.
    const Case cases[] = {
        {{}, "\"rms_dbfs\":-12.04,\"log\""},
        {{true, -57.25, 4, "level", false},
         "\"rms_dbfs\":-12.04,\"squelch_floor_db\":-57.2,\"squelch_margin_db\":4.0,\"squelch_cue\":\"level\",\"log\""},
        {{true, -20, 12.5, "quieting", true},
         "\"squelch_floor_db\":-20.0,\"squelch_margin_db\":12.5,\"squelch_cue\":\"quieting\","
         "\"squelch_rebaselined\":true,\"log\""},
    };
    for (const Case& c : cases) {
        Transmission t = Slice(0, 8000);
        t.autoSquelch = c.facts;
        const std::string line = FormatIndexObject(t, kLabelNone, "", context_);
        EXPECT_NE(line.find(c.expected), std::string::npos) << line;
        EXPECT_EQ(line.find("squelch_") != std::string::npos, c.facts.heard) << line;
    }
}

// With the levels cleared there is no finite decibel value, and JSON has no infinity, hence null.
// For -1 ms the division into seconds must round down, giving second -1 and 999 ms; rounding
// towards zero would land in 1970.
TEST_F(IndexObjectTest, SilenceHasNoLevelAndMillisecondsBeforeTheEpochCountBack) {
    Transmission t = Slice(0, 8000);
    t.levels = {};
    t.startEpochMs = -1;
    const std::string line = FormatIndexObject(t, kLabelNone, "", context_);
    EXPECT_NE(line.find("\"peak_dbfs\":null,\"rms_dbfs\":null"), std::string::npos) << line;
    EXPECT_NE(line.find("\"start_utc\":\"1969-12-31T23:59:59.999Z\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"channel\":\"\""), std::string::npos) << line;
}

// The text of one member of an index line, as written.
std::string Member(const std::string& line, const std::string& name, const std::string& next) {
    const std::string open = "\"" + name + "\":";
    const size_t from = line.find(open);
    const size_t to = line.find(",\"" + next + "\":");
    if (from == std::string::npos || to == std::string::npos) return "<missing in " + line + ">";
    return line.substr(from + open.size(), to - from - open.size());
}

TEST_F(IndexObjectTest, LocalStartCarriesTheZonesSignAndMinutes) {
    struct Case {
        const char* zone;
        int64_t epochMs;
        const char* start;
    };
    // The sign in a POSIX zone is the reverse of the one written: NST3:30 is behind UTC, so 05:06
    // becomes 01:36 with -03:30. The last two moments are one millisecond apart, yet local time
    // jumps from 01:59:59.999 to 03:00.
    const Case cases[] = {
        {"UTC0", 1772600767250, "\"2026-03-04T05:06:07.250+00:00\""},
        {"EST5", 1772600767250, "\"2026-03-04T00:06:07.250-05:00\""},
        {"IST-5:30", 1772600767250, "\"2026-03-04T10:36:07.250+05:30\""},
        {"NST3:30", 1772600767250, "\"2026-03-04T01:36:07.250-03:30\""},
        // Daylight saving: before and after the change of 2026-03-08, 07:00Z.
        {"EST5EDT,M3.2.0,M11.1.0", 1772953199999, "\"2026-03-08T01:59:59.999-05:00\""},
        {"EST5EDT,M3.2.0,M11.1.0", 1772953200000, "\"2026-03-08T03:00:00.000-04:00\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        setenv("TZ", c.zone, 1);
        tzset();
        Transmission t = Slice(0, 8000);
        t.startEpochMs = c.epochMs;
        const std::string line = FormatIndexObject(t, kLabelNone, "", context_);
        EXPECT_EQ(Member(line, "start", "start_utc"), c.start);
    }
}

TEST_F(IndexObjectTest, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    struct Case {
        const char* name;
        const char* source;
        const char* written;
    };
    const Case cases[] = {
        {"UTF-8 kept", "file:caf\xc3\xa9 \xf0\x9f\x93\xbb", "\"file:caf\xc3\xa9 \xf0\x9f\x93\xbb\""},
        {"Latin-1 byte", "file:\xff.wav", "\"file:\\ufffd.wav\""},
        {"cut at the end", "a\xe2\x82", "\"a\\ufffd\\ufffd\""},
        {"cut before ASCII", "\xc3(", "\"\\ufffd(\""},
        {"stray continuation", "\x80x", "\"\\ufffdx\""},
        {"overlong", "\xc0\xaf\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"highest code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        context_.source = c.source;
        const std::string line = FormatIndexObject(Slice(0, 8000), kLabelNone, "", context_);
        EXPECT_EQ(Member(line, "source", "format"), c.written);
    }
}

TEST_F(IndexObjectTest, CodedBytesOnlyWhereTheSliceFallsOnCodecBlocks) {
    struct Case {
        const char* name;
        std::vector<uint8_t> record;
        uint64_t offset, frames;
        const char* bytes;  // expected text, or null: no byte fields
    };
    // With 505 frames in 256 bytes, frame 1010 starts block 2, so the offset is 512 bytes and 505
    // frames take 256. Frame 1000 lies inside a block and has no byte position. The MP3 slice fits
    // its 1152 frames exactly and still gets none.
    const Case cases[] = {
        {"a-law, a byte a frame", CodecRecord(WAVE_FORMAT_ALAW, 1, 0), 333, 77, "\"offset_bytes\":333,\"bytes\":77"},
        {"IMA ADPCM on blocks", CodecRecord(WAVE_FORMAT_IMA_ADPCM, 256, 505), 1010, 505,
         "\"offset_bytes\":512,\"bytes\":256"},
        {"IMA ADPCM across blocks", CodecRecord(WAVE_FORMAT_IMA_ADPCM, 256, 505), 1000, 505, nullptr},
        {"MP3 never", CodecRecord(WAVE_FORMAT_MPEGLAYER3, 1, 1152), 0, 1152, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        context_.recordFormat = c.record;
        const std::string line = FormatIndexObject(Slice(c.offset, c.frames), kLabelNone, "", context_);
        // The bare word also matches "offset_bytes", so the second check rules out both members at
        // once.
        if (c.bytes != nullptr)
            EXPECT_NE(line.find(c.bytes), std::string::npos) << line;
        else
            EXPECT_EQ(line.find("bytes"), std::string::npos) << line;
    }
}

}  // namespace
