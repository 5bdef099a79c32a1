// SPDX-License-Identifier: GPL-3.0-or-later
// A transmission's file: its WAV walked as a strict reader walks it (every
// chunk, and every text of the tags, on an even offset, each ending where its
// size says, the last one where the RIFF size says), and which channels of a
// stereo transmission get a file.
#include "transmissions/transmission_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "config_home.h"
#include "platform/acm.h"

namespace {

namespace fs = std::filesystem;

uint32_t Le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v |= uint32_t{static_cast<uint8_t>(s[at + k])} << (8 * k);
    return v;
}

// The chunks of [from, to): id and body, each at an even offset with its pad
// byte after an odd size; false when one does not end where the next begins.
bool Walk(const std::string& file, size_t from, size_t to, std::vector<std::pair<std::string, std::string>>* chunks) {
    size_t at = from;
    while (at < to) {
        if (at % 2 != 0 || at + 8 > to) return false;
        const std::string id = file.substr(at, 4);
        for (const char c : id)
            if (c < 0x20 || c > 0x7E) return false;
        const uint32_t size = Le32(file, at + 4);
        if (size > to - at - 8) return false;
        chunks->emplace_back(id, file.substr(at + 8, size));
        at += 8 + size + (size & 1);
    }
    return at == to;
}

TEST(TransmissionWav, ChunksAndTagsLieOnEvenOffsets) {
    TempFolder folder("transmission-wav");
    int n = 0;
    // Texts of each parity: with their ending zero, odd ones need a pad byte.
    for (const char* album : {"A", "AB"})
        for (const char* log : {"03/04/26 05:06:07 1.5", "03/04/26 05:06:07 1.50"})
            for (const uint64_t frames : {uint64_t{5}, uint64_t{6}}) {
                SCOPED_TRACE(testing::Message() << album << " | " << log << " | " << frames << " frames");
                const fs::path path = folder.Path() / ("t" + std::to_string(++n) + ".wav");
                const TransmissionTags tags{"2026-03-04T05:06:07.250+01:00", "1.500", log, album};
                const FrameReader read = [](uint64_t first, uint64_t count, std::vector<uint8_t>* out) {
                    out->assign(count, 0);
                    for (uint64_t k = 0; k < count; ++k) (*out)[k] = static_cast<uint8_t>(first + k + 1);
                    return std::string();
                };
                ASSERT_EQ(WriteTransmissionFile(path, SplitFormat::Wav, MakePcmFormat(8000, 1, 8), frames, read, tags),
                          "");
                std::ifstream in(path, std::ios::binary);
                const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
                ASSERT_GE(file.size(), 12u);
                ASSERT_EQ(file.substr(0, 4), "RIFF");
                ASSERT_EQ(file.substr(8, 4), "WAVE");
                EXPECT_EQ(Le32(file, 4) + 8, file.size());
                std::vector<std::pair<std::string, std::string>> chunks;
                ASSERT_TRUE(Walk(file, 12, file.size(), &chunks));
                ASSERT_EQ(chunks.size(), 3u);
                EXPECT_EQ(chunks[0].first, "fmt ");
                // PCM, one channel, 8000 Hz, 8000 bytes a second, frames of a byte, 8 bits.
                EXPECT_EQ(chunks[0].second, std::string("\1\0\1\0\x40\x1f\0\0\x40\x1f\0\0\1\0\x08\0", 16));
                EXPECT_EQ(chunks[1].first, "LIST");
                EXPECT_EQ(chunks[2].first, "data");
                EXPECT_EQ(chunks[2].second, std::string("\1\2\3\4\5\6").substr(0, frames));
                const std::string& list = chunks[1].second;
                ASSERT_EQ(list.substr(0, 4), "INFO");
                std::vector<std::pair<std::string, std::string>> texts;
                ASSERT_TRUE(Walk(list, 4, list.size(), &texts));
                std::map<std::string, std::string> tagged;
                for (const auto& [id, text] : texts) {
                    ASSERT_FALSE(text.empty()) << id;
                    EXPECT_EQ(text.back(), '\0') << id;
                    tagged[id] = text.substr(0, text.size() - 1);
                }
                EXPECT_EQ(tagged["INAM"], TransmissionTitle(tags));
                EXPECT_EQ(tagged["IPRD"], album);
                EXPECT_EQ(tagged["ICMT"], log);
            }
    // A frame of more than a byte: the byte rate and alignment count its bytes.
    std::vector<uint8_t> header;
    ASSERT_TRUE(TransmissionWavHeader(MakePcmFormat(8000, 2, 16), 10, {}, &header));
    const std::string fmt(header.begin() + 20, header.begin() + 36);
    EXPECT_EQ(fmt, std::string("\1\0\2\0\x40\x1f\0\0\0\x7d\0\0\4\0\x10\0", 16));
}

// 16-bit stereo frames whose channels peak at `left` and `right`.
std::vector<uint8_t> Peaks(int16_t left, int16_t right) {
    std::vector<uint8_t> frames;
    for (const int16_t v : {int16_t{0}, int16_t{0}, left, right, int16_t{0}, int16_t{0}}) {
        const auto u = static_cast<uint16_t>(v);
        frames.push_back(static_cast<uint8_t>(u & 0xFF));
        frames.push_back(static_cast<uint8_t>(u >> 8));
    }
    return frames;
}

// The channel that opened always gets a file; the other one too when it
// peaked within 12 dB (a quarter) of the reference: the opening channel's
// peak, or the louder one's when none is known. Silent on both: one file.
TEST(SpeakingChannels, EachThatSpokeGetsAFile) {
    const struct {
        int16_t left, right;
        int opened;
        std::vector<int> channels;
    } cases[] = {
        {4000, 1000, kLeftChannel, {kLeftChannel, kRightChannel}},
        {4000, 999, kLeftChannel, {kLeftChannel}},
        {-4000, -1000, kLeftChannel, {kLeftChannel, kRightChannel}},
        {100, 20000, kLeftChannel, {kLeftChannel, kRightChannel}},
        {999, 4000, kChannelsTogether, {kRightChannel}},
        {1000, -4000, kChannelsTogether, {kLeftChannel, kRightChannel}},
        {0, 5, kRightChannel, {kRightChannel}},
        {0, 0, kChannelsTogether, {kLeftChannel}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.left << ", " << c.right << ", opened " << c.opened);
        const std::vector<uint8_t> frames = Peaks(c.left, c.right);
        const FrameReader read = [&frames](uint64_t first, uint64_t count, std::vector<uint8_t>* out) {
            out->assign(frames.begin() + static_cast<long>(first * 4),
                        frames.begin() + static_cast<long>((first + count) * 4));
            return std::string();
        };
        std::vector<int> channels;
        ASSERT_EQ(SpeakingChannels(MakePcmFormat(8000, 2, 16), 3, read, c.opened, &channels), "");
        EXPECT_EQ(channels, c.channels);
    }
}

}  // namespace
