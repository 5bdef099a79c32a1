// SPDX-License-Identifier: GPL-3.0-or-later
#include "transmissions/index_reader.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/system.h"
#include "signal/index.h"
#include "signal/translog.h"

namespace {

constexpr double kMillisecondsPerSecond = 1000.0;
constexpr int kMonths = 12;
constexpr int kLastHour = 23;
constexpr int kLastMinute = 59;
constexpr int kLastSecond = 59;
constexpr int kDurationMaxDigits = 12;  // tenths of a second: far beyond any recording

// Checks that every character is a digit before strtoull sees the text, since strtoull itself
// would take leading spaces and a sign. *value is set only on success.
bool ParseUint(const std::string& text, uint64_t* value) {
    // digits10 is 19 for 64 bits, so up to 20 digits pass, the length of 18446744073709551615.
    // Longer text is refused even when it is only padded with zeros.
    if (text.empty() || text.size() > std::numeric_limits<uint64_t>::digits10 + 1) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    // strtoull reports overflow through errno and leaves it alone on success, so an old value has
    // to be cleared first. 99999999999999999999 has 20 digits and is refused here.
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0) return false;
    *value = v;
    return true;
}

// Walks a log line field by field.
class Cursor {
public:
    explicit Cursor(const std::string& text) : text_(text) {}
    // Exactly `count` digits.
    bool Digits(int count, int* value) {
        int v = 0;
        for (int k = 0; k < count; ++k) {
            // A failure leaves at_ where it stopped, perhaps after some of the digits. There is no
            // way back, so a caller gives the line up at the first false.
            if (at_ >= text_.size() || text_[at_] < '0' || text_[at_] > '9') return false;
            v = v * 10 + (text_[at_++] - '0');
        }
        *value = v;
        return true;
    }
    bool Char(char c) {
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    void Spaces() {
        while (at_ < text_.size() && text_[at_] == ' ') ++at_;
    }
    // A separator between fields: a comma and the spaces after it.
    bool Comma() {
        if (!Char(',')) return false;
        Spaces();
        return true;
    }
    // "12.3": one or more digits, a point and one digit, in tenths.
    bool Tenths(uint64_t* tenths) {
        // For "12.3", v is 12 and tenth is 3, which gives 123. The digit limit keeps v from
        // overflowing: a thirteenth digit stays unread, and the test for the point then fails on
        // it.
        uint64_t v = 0;
        int digits = 0;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9' && digits < kDurationMaxDigits) {
            v = v * 10 + static_cast<uint64_t>(text_[at_++] - '0');
            ++digits;
        }
        int tenth = 0;
        if (digits == 0 || !Char('.') || !Digits(1, &tenth)) return false;
        *tenths = v * 10 + static_cast<uint64_t>(tenth);
        return true;
    }
    std::string Rest() const { return text_.substr(at_); }

private:
    // Only a reference: the line must outlive the cursor.
    const std::string& text_;
    size_t at_ = 0;
};

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table. ParseLogLine tests the month first in the same
// condition.
int DaysInMonth(int year, int month) {
    constexpr int kDays[kMonths] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// The header's lines without their line ends.
std::vector<std::string> LogHeaderLines() {
    std::vector<std::string> lines;
    const std::string header = kLogHeader;
    size_t from = 0;
    // Only lines closed by CR LF are returned; text after the last line end would be left out.
    for (size_t end = header.find("\r\n"); end != std::string::npos; end = header.find("\r\n", from)) {
        lines.push_back(header.substr(from, end - from));
        from = end + 2;
    }
    return lines;
}

std::string LineError(int number, const std::string& why) { return "line " + std::to_string(number) + ": " + why; }

}  // namespace

bool ParseFlatJsonObject(const std::string& text, std::map<std::string, std::string>* members) {
    // No exceptions: a damaged line comes back as a discarded value.
    const nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
    // A discarded value is no object either, so damaged text and a bare number or array are both
    // refused here.
    if (!object.is_object()) return false;
    for (const auto& [key, value] : object.items()) {
        // Members met before a nested one are already in *members, so on false the map may be
        // partly filled.
        if (value.is_structured()) return false;
        (*members)[key] = value.is_string() ? value.get<std::string>() : value.dump();
    }
    return true;
}

// Finds the parts by their separators. In "8000 Hz mono 16-bit", hz is 4, layoutEnd 12 and bits
// 15, so the rate is the text before 4, the layout runs from 8 to 12 and the depth from 13 to 15.
bool ParseCaptureFormat(const std::string& text, WAVEFORMATEX* format) {
    const size_t hz = text.find(" Hz ");
    const size_t layoutEnd = hz == std::string::npos ? hz : text.find(' ', hz + 4);
    const size_t bits = text.size() >= 4 ? text.size() - 4 : std::string::npos;
    if (hz == std::string::npos || layoutEnd == std::string::npos || bits == std::string::npos ||
        text.compare(bits, 4, "-bit") != 0)
        return false;
    uint64_t rate = 0;
    uint64_t depth = 0;
    // "-bit" holds no space, so layoutEnd is below bits and the length can't wrap. With nothing
    // between them the depth is empty, and ParseUint refuses it.
    if (!ParseUint(text.substr(0, hz), &rate) || !ParseUint(text.substr(layoutEnd + 1, bits - layoutEnd - 1), &depth))
        return false;
    const std::string layout = text.substr(hz + 4, layoutEnd - hz - 4);
    const int channels = layout == "mono" ? 1 : layout == "stereo" ? 2 : 0;
    constexpr uint64_t kMaxRate = 192000;
    // The ranges are checked before the values are narrowed to 32 and 16 bits, which could
    // otherwise turn a huge number into a plausible one.
    if (channels == 0 || rate == 0 || rate > kMaxRate || (depth != 8 && depth != 16)) return false;
    *format = MakePcmFormat(static_cast<uint32_t>(rate), static_cast<uint16_t>(channels), static_cast<uint16_t>(depth));
    // The text must be exactly what the format is described as, so another spelling is refused
    // although its parts parsed. *format is already set by then.
    return DescribeCaptureFormat(*format) == text;
}

std::string ParseIndexLine(const std::string& line, IndexEntry* entry) {
    std::map<std::string, std::string> m;
    if (!ParseFlatJsonObject(line, &m)) return "not a JSON object on one line";
    IndexEntry e;
    // A member that is absent reads as an empty string through m[], which ParseUint refuses. As
    // the map holds text, 12 and "12" are taken alike, while -5 and 1.5 are not.
    if (!ParseUint(m["offset_frames"], &e.offsetFrames)) return "no whole number in \"offset_frames\"";
    if (!ParseUint(m["frames"], &e.frames)) return "no whole number in \"frames\"";
    double startSeconds = 0;
    if (!ParseIsoTime(m["start"], &startSeconds)) return "no date and time in \"start\"";
    // Only the presence is checked here; ReadIndex checks the wording. "log" and "channel" may be
    // absent and are then empty.
    if (m.count("format") == 0) return "no \"format\"";
    // Rounded, not cut: a product of 1234.9999 has to give 1235 milliseconds, not 1234.
    e.startEpochMs = static_cast<int64_t>(std::llround(startSeconds * kMillisecondsPerSecond));
    e.start = m["start"];
    e.format = m["format"];
    e.log = m["log"];
    e.channel = m["channel"];
    e.object = line;
    *entry = std::move(e);
    return {};
}

// Reads the fields strictly from left to right, then checks their ranges. "2024/02/29, 13:05:09,
// 12.3, 01:02:03   Left" gives 123 tenths and a place of (1 * 60 + 2) * 60 + 3 = 3723 seconds.
// *entry is left alone on failure.
std::string ParseLogLine(const std::string& line, LogEntry* entry) {
    Cursor c(line);
    LogEntry e;
    int rh = 0, rm = 0, rs = 0;
    if (!c.Digits(4, &e.year) || !c.Char('/') || !c.Digits(2, &e.month) || !c.Char('/') || !c.Digits(2, &e.day) ||
        !c.Comma() || !c.Digits(2, &e.hour) || !c.Char(':') || !c.Digits(2, &e.minute) || !c.Char(':') ||
        !c.Digits(2, &e.second) || !c.Comma() || !c.Tenths(&e.durationTenths) || !c.Comma() || !c.Digits(2, &rh) ||
        !c.Char(':') || !c.Digits(2, &rm) || !c.Char(':') || !c.Digits(2, &rs))
        return "not a transmission line (YYYY/MM/DD, HH:MM:SS, SECONDS, HH:MM:SS)";
    if (e.month < 1 || e.month > kMonths || e.day < 1 || e.day > DaysInMonth(e.year, e.month)) return "no such date";
    if (e.hour > kLastHour || e.minute > kLastMinute || e.second > kLastSecond) return "no such time of day";
    // The hours of the place are an elapsed time, so they may go up to 99 and are not held to 23.
    if (rm > kLastMinute || rs > kLastSecond) return "no such place in the recording";
    const std::string rest = c.Rest();
    // The suffix is compared with its three spaces, so a trailing blank or a CR is refused;
    // ReadLog takes the CR off first.
    if (!rest.empty() && rest != "   Left" && rest != "   Right")
        return "unknown text after the place in the recording";
    e.relativeSeconds = (static_cast<uint64_t>(rh) * 60 + static_cast<uint64_t>(rm)) * 60 + static_cast<uint64_t>(rs);
    e.suffix = rest;
    e.line = line;
    *entry = std::move(e);
    return {};
}

// Entries are appended as they are read, so after an error *entries still holds those before the
// damaged line. Empty lines are skipped but counted, which keeps the number right.
std::string ReadIndex(std::istream& in, std::vector<IndexEntry>* entries, WAVEFORMATEX* capture) {
    std::string line;
    int number = 0;
    uint64_t next = 0;
    std::string formatText;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty()) continue;
        IndexEntry e;
        if (std::string why = ParseIndexLine(line, &e); !why.empty()) return LineError(number, why);
        // The first entry sets *capture and the wording all later lines must repeat. An empty
        // format is refused by ParseCaptureFormat, so formatText is never empty after this.
        if (formatText.empty()) {
            if (!ParseCaptureFormat(e.format, capture)) return LineError(number, "no capture format in \"format\"");
            formatText = e.format;
        } else if (e.format != formatText) {
            return LineError(number, "another capture format than the lines before");
        }
        // After a slice at 0 of 800 frames the next must start at 800: 801 would be a gap, 799 an
        // overlap.
        if (e.offsetFrames != next)
            return LineError(number,
                             "starts at frame " + std::to_string(e.offsetFrames) + ", not " + std::to_string(next));
        // Compared by subtraction, because the sum itself could wrap; `next` would then be a small
        // number that a later line could match.
        if (e.frames > std::numeric_limits<uint64_t>::max() - e.offsetFrames)
            return LineError(number, "ends past the last frame a count can hold");
        next = e.offsetFrames + e.frames;
        entries->push_back(std::move(e));
    }
    return {};
}

std::string ReadLog(std::istream& in, std::vector<LogEntry>* entries) {
    const std::vector<std::string> header = LogHeaderLines();
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // getline takes off only the LF. Lines ended by a bare LF are read as well.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (static_cast<size_t>(number) <= header.size()) {
            if (line != header[static_cast<size_t>(number) - 1]) return LineError(number, "not the log's header");
            continue;
        }
        if (line.empty()) continue;
        LogEntry e;
        if (std::string why = ParseLogLine(line, &e); !why.empty()) return LineError(number, why);
        entries->push_back(std::move(e));
    }
    return {};
}

int64_t LogEntryStartEpochMs(const LogEntry& entry) {
    constexpr int kTmYearBase = 1900;
    constexpr int64_t kMsPerSecond = 1000;
    tm t{};
    t.tm_year = entry.year - kTmYearBase;
    t.tm_mon = entry.month - 1;
    t.tm_mday = entry.day;
    t.tm_hour = entry.hour;
    t.tm_min = entry.minute;
    t.tm_sec = entry.second;
    // A negative value lets mktime find out whether daylight saving applied on that date; 0 would
    // read a summer time as standard time.
    t.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&t)) * kMsPerSecond;
}
