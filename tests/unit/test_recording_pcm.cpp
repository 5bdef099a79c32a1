// SPDX-License-Identifier: GPL-3.0-or-later
#include "transmissions/recording_pcm.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config_home.h"

namespace {

// Appends the value with its low byte first, as RIFF stores numbers: 8000 is 0x1F40 and becomes 40
// 1F 00 00.
void Put32(std::string* out, uint32_t v) {
    for (int k = 0; k < 4; ++k) *out += static_cast<char>((v >> (8 * k)) & 0xFF);
}

// The size is given apart from the body, so a case can state one that does not match. No pad byte
// is added; a case that wants one puts it in the body.
std::string Chunk(const char* id, const std::string& body, uint32_t size) {
    std::string out = id;
    Put32(&out, size);
    return out + body;
}

// A fmt record: tag, channels, rate, byte rate, block align, bits.
std::string Fmt(uint16_t tag, uint16_t channels, uint16_t blockAlign, uint16_t bits, size_t bytes = 16) {
    std::string r;
    r += static_cast<char>(tag & 0xFF);
    r += static_cast<char>(tag >> 8);
    r += static_cast<char>(channels);
    r += '\0';
    Put32(&r, 8000);
    Put32(&r, 8000u * blockAlign);
    r += static_cast<char>(blockAlign);
    r += '\0';
    r += static_cast<char>(bits);
    r += '\0';
    // Cuts the 16 bytes built so far or fills them up with zeros. With 14 the bits field is lost;
    // with 20 the cbSize field that follows is zero.
    r.resize(bytes, '\0');
    return r;
}

std::string Riff(const std::string& chunks) {
    std::string out = "RIFF";
    // The four extra bytes are the "WAVE" tag, which the RIFF size counts.
    Put32(&out, static_cast<uint32_t>(chunks.size() + 4));
    return out + "WAVE" + chunks;
}

// How the recordings' reader (split and the page server) reads a file's
// layout: any format tag, and a data chunk whose size lags behind (a
// recording cut off before its close) counts what the file holds.
TEST(RecordingWavLayout, FindsTheDataWhereverItsSizeLeadsOrLags) {
    // In a plain file the audio starts at 12 + 8 + 16 + 8 = 44. A padded LIST chunk adds 8 + 4 and
    // gives 56, one without its pad byte gives 55, and a 20-byte fmt record gives 48.
    const std::string data(100, 'x');
    const std::string fmt = Chunk("fmt ", Fmt(1, 1, 2, 16), 16);
    const struct {
        const char* what;
        std::string file;
        bool ok;
        uint64_t offset, bytes;
        uint16_t tag;
    } cases[] = {
        {"plain", Riff(fmt + Chunk("data", data, 100)), true, 44, 100, 1},
        {"an odd chunk before, padded",
         Riff(Chunk("LIST", std::string("abc\0", 4), 3) + fmt + Chunk("data", data, 100)), true, 56, 100, 1},
        {"an odd chunk before, its pad byte left out", Riff(Chunk("LIST", "abc", 3) + fmt + Chunk("data", data, 100)),
         true, 55, 100, 1},
        {"size more than the file holds", Riff(fmt + Chunk("data", data, 4000)), true, 44, 100, 1},
        {"size 0: never closed", Riff(fmt + Chunk("data", data, 0)), true, 44, 100, 1},
        {"size all ones: never closed", Riff(fmt + Chunk("data", data, 0xFFFFFFFFu)), true, 44, 100, 1},
        {"a compressed recording", Riff(Chunk("fmt ", Fmt(0x11, 1, 256, 4, 20), 20) + Chunk("data", data, 100)), true,
         48, 100, 0x11},
        {"fmt too short", Riff(Chunk("fmt ", Fmt(1, 1, 2, 16, 14), 14) + Chunk("data", data, 100)), false, 0, 0, 0},
        {"no data chunk", Riff(fmt), false, 0, 0, 0},
        {"not RIFF", "RIFX" + Riff(fmt + Chunk("data", data, 100)).substr(4), false, 0, 0, 0},
    };
    TempFolder folder("recording-wav");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = (folder.Path() / "R.WAV").string();
        // Every case writes to the same path, so the file is cut first, or the end of a longer
        // earlier case would remain.
        const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(out, 0);
        ASSERT_EQ(::write(out, c.file.data(), c.file.size()), static_cast<ssize_t>(c.file.size()));
        ::close(out);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // A new layout for each case, so no values carry over from the one before.
        WavLayout layout;
        EXPECT_EQ(ReadWavLayout(fd, &layout), c.ok);
        ::close(fd);
        // For a refused file only the return value is checked; the zeros in its table row are not
        // compared.
        if (!c.ok) continue;
        EXPECT_EQ(layout.dataOffset, c.offset);
        EXPECT_EQ(layout.dataBytes, c.bytes);
        EXPECT_EQ(layout.format.wFormatTag, c.tag);
        EXPECT_EQ(layout.format.cbSize, 0);
    }
}

}  // namespace
