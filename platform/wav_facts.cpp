// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/wav_facts.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Finds a WAV file's frame rate, length in frames and Broadcast Wave start time by hopping from
// chunk header to chunk header, so the audio itself is not read. The walk stops at the first data
// chunk, so fmt and bext count only when they come before it. Sizes are little-endian and come
// from the file, while the real file size bounds the walk and the audio length. A missing or
// invalid start time does not make the call fail.
constexpr size_t kChunkHeaderBytes = 8;
constexpr size_t kRiffHeaderBytes = 12;
constexpr size_t kFmtRateOffset = 4;
constexpr size_t kFmtBlockAlignOffset = 12;
constexpr size_t kFmtMinBytes = 16;
// The bext chunk: description (256), originator (32), its reference (32),
// then "yyyy-mm-dd" and "hh:mm:ss".
constexpr size_t kBextDateOffset = 320;
constexpr size_t kBextDateBytes = 10;
constexpr size_t kBextTimeBytes = 8;
constexpr size_t kBextMinBytes = kBextDateOffset + kBextDateBytes + kBextTimeBytes;

uint32_t Le32(const uint8_t* p) {
    // Each byte is widened before shifting, since a plain byte would become a signed int and << 24
    // could reach its sign bit. Bytes 44 AC 00 00 (hex) give 44100.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Two digits at p, or -1.
int Digits(const char* p, int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
        if (p[i] < '0' || p[i] > '9') return -1;
        value = value * 10 + (p[i] - '0');
    }
    return value;
}

// The recommendation allows any of these between the fields.
bool IsSeparator(char c) { return c == '-' || c == '_' || c == ':' || c == ' ' || c == '.'; }

bool ParseOrigination(const char* date, const char* time, std::tm* out) {
    if (!IsSeparator(date[4]) || !IsSeparator(date[7]) || !IsSeparator(time[2]) || !IsSeparator(time[5])) return false;
    const int year = Digits(date, 4), month = Digits(date + 5, 2), day = Digits(date + 8, 2);
    const int hour = Digits(time, 2), minute = Digits(time + 3, 2), second = Digits(time + 6, 2);
    // The lower bounds also catch the -1 that Digits returns for a non-digit. Second 60 is let
    // through for a leap second.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 60)
        return false;
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // Leaves it to mktime to work out whether daylight saving applied.
    t.tm_isdst = -1;
    *out = t;
    return true;
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

bool ReadWavFileFacts(const std::string& path, WavFileFacts* facts) {
    *facts = {};
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return false;
    struct stat st {};
    // Only a regular file has a size that can bound the walk below.
    if (::fstat(fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto fileBytes = static_cast<uint64_t>(st.st_size);

    uint8_t header[kRiffHeaderBytes];
    if (std::fread(header, 1, sizeof header, file.get()) != sizeof header) return false;
    if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) return false;

    uint16_t blockAlign = 0;
    bool haveData = false;
    uint64_t dataBytes = 0;
    uint64_t at = kRiffHeaderBytes;
    while (at + kChunkHeaderBytes <= fileBytes && !haveData) {
        uint8_t chunk[kChunkHeaderBytes];
        if (std::fseek(file.get(), static_cast<long>(at), SEEK_SET) != 0 ||
            std::fread(chunk, 1, sizeof chunk, file.get()) != sizeof chunk)
            return false;
        const uint32_t size = Le32(chunk + 4);
        const uint64_t body = at + kChunkHeaderBytes;
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= kFmtMinBytes) {
            uint8_t fmt[kFmtMinBytes];
            // No seek is needed: reading the chunk header left the position at the body.
            if (std::fread(fmt, 1, sizeof fmt, file.get()) != sizeof fmt) return false;
            facts->rate = Le32(fmt + kFmtRateOffset);
            blockAlign = Le16(fmt + kFmtBlockAlignOffset);
        } else if (std::memcmp(chunk, "bext", 4) == 0 && size >= kBextMinBytes) {
            char stamp[kBextDateBytes + kBextTimeBytes];
            // A failure here only leaves the origination unset; the next pass seeks to an absolute
            // position anyway.
            if (std::fseek(file.get(), static_cast<long>(body + kBextDateOffset), SEEK_SET) == 0 &&
                std::fread(stamp, 1, sizeof stamp, file.get()) == sizeof stamp)
                facts->hasOrigination = ParseOrigination(stamp, stamp + kBextDateBytes, &facts->origination);
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            haveData = true;
            // A recorder killed before it wrote its sizes leaves 0 or too much.
            const uint64_t present = fileBytes - body;
            dataBytes = size == 0 || size > present ? present : size;
        }
        // Odd-sized chunks are followed by a pad byte: a body at 20 with size 5 puts the next
        // header at 26. The 64-bit sum cannot wrap on a huge 32-bit size.
        at = body + size + (size & 1);
    }
    // Also guards the division below against a zero block size.
    if (!haveData || blockAlign == 0 || facts->rate == 0) return false;
    // A trailing partial frame is dropped: 1003 bytes of 4-byte frames count as 250.
    facts->dataFrames = dataBytes / blockAlign;
    return true;
}
