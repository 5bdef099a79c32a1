// SPDX-License-Identifier: GPL-3.0-or-later
#include "signal/index.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/acm.h"
#include "platform/fileio.h"
#include "platform/prompts.h"
#include "settings/settings.h"
#include "settings/trace.h"
#include "signal/squelch.h"

namespace {

// Turns each transmission into one JSON object and hands it on two ways: as a line in the index
// file when one is open, and to the listener when one is set. OpenTransmissionIndex fills the
// context before it tries the file, so objects can still be formed when the setting is off or the
// file can't be created. The source name and the listener are shared by the whole process; the
// source is copied into the context at opening, so it has to be set before that.
constexpr int64_t kMillisecondsPerSecond = 1000;
constexpr int kSecondsPerMinute = 60;
constexpr int kSecondsPerHour = 3600;
constexpr int kTmYearBase = 1900;
constexpr double kFullScale16 = 32768.0;
constexpr uint16_t kGsmSamplesPerBlock = 320;

// What every recording's index shares: the input's name and the listener.
struct IndexShared {
    std::string source = "default";
    TransmissionListener listener = nullptr;
    void* listenerContext = nullptr;
};

// Built on the first call, so code that runs during start-up finds it ready.
IndexShared& Shared() {
    static IndexShared shared;
    return shared;
}

// Division truncates toward zero, so a moment before 1970 leaves a negative remainder. Borrowing a
// second keeps the milliseconds within 0 to 999: -250 becomes second -1 and millisecond 750.
void SplitEpochMs(int64_t epochMs, time_t* seconds, int* millisecond) {
    int64_t s = epochMs / kMillisecondsPerSecond;
    int64_t ms = epochMs % kMillisecondsPerSecond;
    if (ms < 0) {
        ms += kMillisecondsPerSecond;
        --s;
    }
    *seconds = static_cast<time_t>(s);
    *millisecond = static_cast<int>(ms);
}

std::string IsoFields(const tm& t, int millisecond) {
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", t.tm_year + kTmYearBase, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, millisecond);
    return text;
}

// The length of the well-formed UTF-8 sequence at text[at]: 1 to 4, or 0
// when the byte there does not begin one (a stray continuation byte, an
// overlong form, a surrogate, a code point past U+10FFFF, a cut sequence).
size_t Utf8SequenceAt(const std::string& text, size_t at) {
    // A read past the end gives 0, which no continuation range accepts, so a cut sequence fails
    // the same tests as a wrong byte.
    const auto byte = [&](size_t i) -> unsigned char {
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
    };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 A0 begins at U+0800, the first code point that needs three bytes; ED 9F ends at
        // U+D7FF, just below the surrogates.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 90 begins at U+10000, and F4 8F ends at U+10FFFF, the last code point.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return length;
}

// A level in dB below full scale; null for digital silence, which has none.
std::string Dbfs(double level) {
    // Worded as a negation so that NaN gives null too; JSON has no form for NaN or for the
    // infinity that log10(0) yields. A level of 16384 gives -6.02.
    if (!(level > 0)) return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", 20.0 * std::log10(level / kFullScale16));
    return text;
}

// The first 16-bit word after the WAVEFORMATEX, or 0 when cbSize or the record is too short to
// hold one. The record must already be at least a WAVEFORMATEX long, which FramesPerCodedBlock
// checks. The bytes are copied out because the vector promises no alignment for them.
uint16_t ExtraWord(const std::vector<uint8_t>& record) {
    uint16_t extraBytes = 0;
    std::memcpy(&extraBytes, record.data() + offsetof(WAVEFORMATEX, cbSize), sizeof extraBytes);
    if (extraBytes < sizeof(uint16_t) || record.size() < sizeof(WAVEFORMATEX) + sizeof(uint16_t)) return 0;
    uint16_t word = 0;
    std::memcpy(&word, record.data() + sizeof(WAVEFORMATEX), sizeof word);
    return word;
}

// Capture frames per coded block, when each block codes a fixed number of
// them at the capture rate; 0 when the coded bytes can't be told apart by
// transmission (a rate change, or a codec that carries over between frames).
uint32_t FramesPerCodedBlock(const std::vector<uint8_t>& record, const WAVEFORMATEX& capture) {
    if (record.size() < sizeof(WAVEFORMATEX)) return 0;
    WAVEFORMATEX coded{};
    std::memcpy(&coded, record.data(), sizeof coded);
    if (coded.nSamplesPerSec != capture.nSamplesPerSec || coded.nBlockAlign == 0) return 0;
    switch (coded.wFormatTag) {
    case WAVE_FORMAT_ALAW:
    // One byte per sample and channel, so a block is a single frame.
    case WAVE_FORMAT_MULAW: return 1;
    case WAVE_FORMAT_ADPCM:
    // A missing word comes back as 0, and the index object then carries no byte fields.
    case WAVE_FORMAT_IMA_ADPCM: return ExtraWord(record);
    case WAVE_FORMAT_GSM610: return ExtraWord(record) != 0 ? ExtraWord(record) : kGsmSamplesPerBlock;
    default: return 0;
    }
}

}  // namespace

// Always valid UTF-8 JSON, whatever bytes a path holds: each byte that is
// not part of a well-formed UTF-8 sequence is written as U+FFFD.
void AppendJsonString(std::string& out, const std::string& text) {
    out += '"';
    for (size_t at = 0; at < text.size();) {
        const char c = text[at];
        const auto byte = static_cast<unsigned char>(c);
        const size_t length = Utf8SequenceAt(text, at);
        if (length == 0) {
            out += "\\ufffd";
            // Moves on by one byte, so a sequence cut after two of its three bytes gives two
            // replacement characters, and a good character after it is still found.
            ++at;
            continue;
        }
        // Safe to test on the first byte alone: the lead byte of a longer sequence is 0xC2 or more
        // and never equals these.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out.append(text, at, length);
        }
        at += length;
    }
    out += '"';
}

// Uses the same sequence test as AppendJsonString, so the two agree on what is kept. Empty text
// counts as well formed.
bool IsWellFormedUtf8(const std::string& text) {
    for (size_t at = 0; at < text.size();) {
        const size_t length = Utf8SequenceAt(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string DescribeCaptureFormat(const WAVEFORMATEX& format) {
    return std::to_string(format.nSamplesPerSec) + " Hz " + (format.nChannels == 2 ? "stereo" : "mono") + " " +
        std::to_string(format.wBitsPerSample) + "-bit";
}

std::string IsoLocalTime(int64_t epochMs) {
    time_t seconds = 0;
    int millisecond = 0;
    SplitEpochMs(epochMs, &seconds, &millisecond);
    tm t{};
    localtime_r(&seconds, &t);
    const long offset = t.tm_gmtoff;
    // The sign is split off first, so that hours and minutes are both taken from a positive
    // number: -12600 seconds gives -03:30.
    const long magnitude = offset < 0 ? -offset : offset;
    char zone[48];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / kSecondsPerHour,
                  magnitude % kSecondsPerHour / kSecondsPerMinute);
    return IsoFields(t, millisecond) + zone;
}

std::string IsoUtcTime(int64_t epochMs) {
    time_t seconds = 0;
    int millisecond = 0;
    SplitEpochMs(epochMs, &seconds, &millisecond);
    tm t{};
    gmtime_r(&seconds, &t);
    return IsoFields(t, millisecond) + "Z";
}

// Text values all pass through AppendJsonString, which escapes control characters, so a line break
// in a path or log line can't split the object over two lines.
std::string FormatIndexObject(const Transmission& transmission, const char* suffix, const std::string& logLine,
                              const IndexContext& context) {
    const uint64_t offset = transmission.startPosition;
    // The end position is exclusive. An end at or before the start counts as 0 frames, since the
    // unsigned subtraction would otherwise wrap.
    const uint64_t frames = transmission.endPosition > offset ? transmission.endPosition - offset : 0;
    // A rate of 0 is replaced by 1 to keep the duration a finite number; 12000 frames at 8000 Hz
    // give 1.500.
    const uint32_t rate = context.capture.nSamplesPerSec != 0 ? context.capture.nSamplesPerSec : 1;
    std::string out = "{\"start\":";
    AppendJsonString(out, IsoLocalTime(transmission.startEpochMs));
    out += ",\"start_utc\":";
    AppendJsonString(out, IsoUtcTime(transmission.startEpochMs));
    char number[64];
    std::snprintf(number, sizeof number, "%.3f", static_cast<double>(frames) / rate);
    out += ",\"duration\":";
    out += number;
    out += ",\"offset_frames\":" + std::to_string(offset) + ",\"frames\":" + std::to_string(frames);
    if (!context.recordFormat.empty()) {
        // The coded bytes belong to one transmission only when its slice
        // begins and ends on a block boundary.
        const uint32_t perBlock = FramesPerCodedBlock(context.recordFormat, context.capture);
        if (perBlock != 0 && offset % perBlock == 0 && frames % perBlock == 0) {
            WAVEFORMATEX coded{};
            std::memcpy(&coded, context.recordFormat.data(), sizeof coded);
            // Both divisions are exact after the test above. With 320 frames and 65 bytes per
            // block, offset 640 and 960 frames give offset_bytes 130 and bytes 195.
            out += ",\"offset_bytes\":" + std::to_string(offset / perBlock * coded.nBlockAlign) +
                ",\"bytes\":" + std::to_string(frames / perBlock * coded.nBlockAlign);
        }
    }
    std::string channel;
    // A null or different label leaves the channel empty, but the key is still written.
    if (suffix != nullptr && std::strcmp(suffix, kLabelLeft) == 0) channel = "Left";
    if (suffix != nullptr && std::strcmp(suffix, kLabelRight) == 0) channel = "Right";
    out += ",\"channel\":";
    AppendJsonString(out, channel);
    const TransmissionLevels& levels = transmission.levels;
    out += ",\"peak_dbfs\":" + Dbfs(levels.peak);
    // With no samples the RMS is 0, which Dbfs writes as null.
    const double rms = levels.samples != 0 ? std::sqrt(levels.sumSquares / static_cast<double>(levels.samples)) : 0;
    out += ",\"rms_dbfs\":" + Dbfs(rms);
    // These keys appear only when the facts were heard, and the rebaselined key only when true, so
    // a reader must allow for their absence.
    if (const Transmission::AutoSquelchFacts& heard = transmission.autoSquelch; heard.heard) {
        char facts[160];
        std::snprintf(facts, sizeof facts,
                      ",\"squelch_floor_db\":%.1f,\"squelch_margin_db\":%.1f,\"squelch_cue\":", heard.floorDb,
                      heard.marginDb);
        out += facts;
        AppendJsonString(out, heard.cue);
        if (heard.rebaselined) out += ",\"squelch_rebaselined\":true";
    }
    out += ",\"log\":";
    AppendJsonString(out, logLine);
    out += ",\"source\":";
    AppendJsonString(out, context.source);
    out += ",\"format\":";
    AppendJsonString(out, DescribeCaptureFormat(context.capture));
    out += '}';
    return out;
}

void SetIndexSource(const std::string& source) { Shared().source = source; }

void OpenTransmissionIndex(const std::string& indexPath, const WAVEFORMATEX& capture,
                           const std::vector<uint8_t>& recordFormat) {
    OpenTransmissionIndex(WindowIndex(), indexPath, capture, recordFormat);
}

void OpenTransmissionIndex(TransmissionIndex& state, const std::string& indexPath, const WAVEFORMATEX& capture,
                           const std::vector<uint8_t>& recordFormat) {
    // Ends an index still open in this state, so its lines are flushed before the file object is
    // used again.
    CloseTransmissionIndex(state);
    state.context.capture = capture;
    // A copy: a later SetIndexSource changes the next recording, not this one.
    state.context.source = Shared().source;
    state.context.recordFormat = recordFormat;
    // The close above left the open flag false, so IndexTransmission skips the write and still
    // tells the listener.
    if (ReadSetting(kKeyTransmissionIndex) == 0) return;
    if (const Error error = state.file.Create(indexPath, FileShare::DenyWrite); error.failed()) {
        const FileCause cause = error.cause;
        TraceLine("OpenTransmissionIndex: %s not created, cause %d\n", indexPath.c_str(), static_cast<int>(cause));
        MessageBoxRequest box;
        box.text = "I/O Error " + std::to_string(cause) + " creating the index '" + indexPath +
            "'. Recording goes on without it.";
        box.line = "can't create '" + indexPath + "': " + Reason(error) + "; recording goes on without the index";
        box.caption = kDefaultErrorCaption;
        box.icon = BoxIcon::Warning;
        box.ownedByStatusWindow = true;
        CurrentPrompts().MessageBox(box);
        return;
    }
    // Set only once the file exists; writing and flushing both depend on it.
    state.open = true;
}

void CloseTransmissionIndex() { CloseTransmissionIndex(WindowIndex()); }

// Can be repeated, since the flush is skipped once the flag is down. The context stays, so
// IndexObject still works after closing.
void CloseTransmissionIndex(TransmissionIndex& state) {
    // The close hands every line over whether or not the sync gets through.
    if (state.open) static_cast<void>(state.file.Flush());
    state.file.Close();
    state.open = false;
}

// There is one slot, so a new listener replaces the earlier one. The context pointer is handed
// back as given and must stay valid while the listener is set.
void SetTransmissionListener(TransmissionListener listener, void* context) {
    Shared().listener = listener;
    Shared().listenerContext = context;
}

std::string IndexObject(const TransmissionIndex& index, const Transmission& transmission, const char* suffix,
                        const std::string& logLine) {
    return FormatIndexObject(transmission, suffix, logLine, index.context);
}

// The call is made directly on the caller's thread with references, so a listener must copy
// whatever it keeps after returning.
void TellTransmissionListener(const Transmission& transmission, const std::string& object, const std::string& logLine) {
    const IndexShared& shared = Shared();
    if (shared.listener != nullptr) shared.listener(transmission, object, logLine, shared.listenerContext);
}

void IndexTransmission(const Transmission& transmission, const char* suffix, const std::string& logLine) {
    IndexTransmission(WindowIndex(), transmission, suffix, logLine);
}

void IndexTransmission(TransmissionIndex& state, const Transmission& transmission, const char* suffix,
                       const std::string& logLine) {
    // Made once, so the file and the listener get the same text; only the file's copy has the line
    // end.
    const std::string object = IndexObject(state, transmission, suffix, logLine);
    if (state.open) {
        const std::string line = object + "\n";
        // Object and line end go out in one write. A failure leaves the index open, so the next
        // transmission is tried again.
        if (const Error error = state.file.Write(line.data(), line.size()); error.failed())
            TraceLine("IndexTransmission: line lost, cause %d\n", static_cast<int>(error.cause));
    }
    TellTransmissionListener(transmission, object, logLine);
}
