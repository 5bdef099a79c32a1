// SPDX-License-Identifier: GPL-3.0-or-later
// make_feed: writes a PCM WAV feed for tests and benchmarks: a noise floor
// with tone bursts at given places, or N bursts placed at random (about a
// third of the time on air) for hours of audio. The file is written as it
// is generated, so its length costs no memory.
//
//   make_feed OUT.wav [--rate HZ] [--channels 1|2] [--bits 8|16]
//                     [--seconds S] [--bursts START:LENGTH,...]
//                     [--random N] [--seed S] [--level DBFS] [--noise DBFS]
//                     [--tone HZ]
//
// Prints nothing on success; exit 1 when the file cannot be written, 2 for a
// usage error.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

namespace {

// Turns the command line into a list of tone bursts, then synthesises noise and tone block by
// block into a WAV file. The header goes out before the first sample, so main settles the length
// first: random bursts are placed, then the frame count and data size are worked out. Bursts
// become sorted frame spans that a single index follows while samples are made. One generator
// serves both burst placement and noise, in that order, so changing the number of draws in either
// changes the samples that follow.
constexpr int kExitWriteError = 1;
constexpr int kExitUsage = 2;
// RIFF stores its sizes in 32-bit fields, which bounds the whole file.
constexpr uint64_t kMaxRiffBytes = 0xFFFFFFFFull;
constexpr uint32_t kHeaderBytes = 44;
constexpr size_t kBlockFrames = 1 << 16;
constexpr double kMinBurstSeconds = 1;
constexpr double kMaxBurstSeconds = 15;
// Each random burst is followed by a silence one to three times its length,
// which puts about a third of the feed on air.
constexpr double kMinSilenceRatio = 1;
constexpr double kMaxSilenceRatio = 3;
constexpr double kLeadingSilenceSeconds = 1;

struct Burst {
    double startSeconds;
    double lengthSeconds;
};

// The defaults stand for whatever the command line leaves out.
struct Options {
    std::string path;
    uint32_t rate = 8000;
    uint16_t channels = 1;
    uint16_t bits = 16;
    double seconds = 10;
    // Tells a typed --seconds from the default 10, because only an untyped length gives way to the
    // length of the random bursts.
    bool secondsGiven = false;
    std::vector<Burst> bursts;
    long randomBursts = 0;
    uint64_t seed = 1;
    double levelDbfs = -12;
    double noiseDbfs = -50;
    double toneHz = 1000;
};

const char kUsage[] =
    "usage: make_feed OUT.wav [--rate HZ] [--channels 1|2] [--bits 8|16] [--seconds S]\n"
    "                 [--bursts START:LENGTH,...] [--random N] [--seed S]\n"
    "                 [--level DBFS] [--noise DBFS] [--tone HZ]\n";

// Being noreturn, it lets callers carry on after a failed check without a return of their own.
[[noreturn]] void UsageError(const std::string& message) {
    std::fprintf(stderr, "make_feed: %s\n%s", message.c_str(), kUsage);
    std::exit(kExitUsage);
}

double ParseNumber(const std::string& option, const char* text) {
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an old value would reject a
    // good number.
    errno = 0;
    const double value = std::strtod(text, &end);
    // The whole text must be used up, so "8k" fails, and so does an empty string. strtod also
    // accepts "inf" and "nan", which isfinite turns away.
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(value)) {
        UsageError(option + " needs a number, not '" + text + "'");
    }
    return value;
}

std::vector<Burst> ParseBursts(const std::string& list) {
    std::vector<Burst> bursts;
    size_t from = 0;
    // The bound is <= so that an empty item at the end is still seen: "1:2," leaves from at 4,
    // equal to the size, and the empty item fails for want of a colon. After a proper last item
    // from is size + 1 and the loop ends.
    while (from <= list.size()) {
        const size_t comma = std::min(list.find(',', from), list.size());
        const std::string item = list.substr(from, comma - from);
        const size_t colon = item.find(':');
        if (colon == std::string::npos) UsageError("--bursts items are START:LENGTH, not '" + item + "'");
        const Burst burst{ParseNumber("--bursts", item.substr(0, colon).c_str()),
                          ParseNumber("--bursts", item.substr(colon + 1).c_str())};
        if (burst.startSeconds < 0 || burst.lengthSeconds <= 0) UsageError("--bursts needs START >= 0 and LENGTH > 0");
        bursts.push_back(burst);
        from = comma + 1;
    }
    return bursts;
}

Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Anything without a leading "--" is the output path, even "-x".
        if (arg.rfind("--", 0) != 0) {
            if (!options.path.empty()) UsageError("more than one output file");
            options.path = arg;
            continue;
        }
        if (i + 1 >= argc) UsageError(arg + " needs a value");
        // The value is taken unexamined, so a negative number such as "--level -12" is not
        // mistaken for an option.
        const char* value = argv[++i];
        if (arg == "--rate") {
            const double rate = ParseNumber(arg, value);
            // Range and wholeness are checked on the double, before the cast could drop a
            // fraction.
            if (rate < 1000 || rate > 192000 || rate != std::floor(rate)) UsageError("--rate is 1000..192000");
            options.rate = static_cast<uint32_t>(rate);
        } else if (arg == "--channels") {
            const double channels = ParseNumber(arg, value);
            if (channels != 1 && channels != 2) UsageError("--channels is 1 or 2");
            options.channels = static_cast<uint16_t>(channels);
        } else if (arg == "--bits") {
            const double bits = ParseNumber(arg, value);
            if (bits != 8 && bits != 16) UsageError("--bits is 8 or 16");
            options.bits = static_cast<uint16_t>(bits);
        } else if (arg == "--seconds") {
            options.seconds = ParseNumber(arg, value);
            options.secondsGiven = true;
            if (options.seconds < 0) UsageError("--seconds must not be negative");
        } else if (arg == "--bursts") {
            options.bursts = ParseBursts(value);
        } else if (arg == "--random") {
            const double count = ParseNumber(arg, value);
            if (count < 1 || count != std::floor(count)) UsageError("--random needs a whole number of bursts");
            options.randomBursts = static_cast<long>(count);
        } else if (arg == "--seed") {
            // Base 0 accepts decimal, hexadecimal with 0x and octal with a leading 0.
            options.seed = std::strtoull(value, nullptr, 0);
        } else if (arg == "--level") {
            options.levelDbfs = ParseNumber(arg, value);
        } else if (arg == "--noise") {
            options.noiseDbfs = ParseNumber(arg, value);
        } else if (arg == "--tone") {
            options.toneHz = ParseNumber(arg, value);
            if (options.toneHz <= 0) UsageError("--tone must be above 0 Hz");
        } else {
            UsageError("unknown option " + arg);
        }
    }
    if (options.path.empty()) UsageError("no output file");
    // Checked after the loop so that the order of the options does not matter.
    if (options.randomBursts > 0 && !options.bursts.empty()) UsageError("--bursts and --random exclude each other");
    return options;
}

// splitmix64: a small generator whose output depends on the seed alone.
struct Random {
    uint64_t state;
    uint64_t Next() {
        // Unsigned arithmetic wraps modulo 2^64, which the generator relies on.
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits, as many as a double holds exactly, so the result is at least 0 and
    // strictly below 1.
    double Unit() { return static_cast<double>(Next() >> 11) / static_cast<double>(1ull << 53); }
    double Between(double low, double high) { return low + (high - low) * Unit(); }
};

// Places the random bursts; the feed lasts until the silence after the last.
double PlaceRandomBursts(Options* options, Random* random) {
    double seconds = kLeadingSilenceSeconds;
    for (long i = 0; i < options->randomBursts; ++i) {
        const double length = random->Between(kMinBurstSeconds, kMaxBurstSeconds);
        options->bursts.push_back({seconds, length});
        // The start moves past the burst and its silence: a 4 s burst at 1 s with ratio 2 puts the
        // next at 1 + 4 * 3 = 13 s. Starts therefore rise and random bursts cannot overlap.
        seconds += length * (1 + random->Between(kMinSilenceRatio, kMaxSilenceRatio));
    }
    return seconds;
}

// Stores only the low 16 bits; PutLe32 counts on the upper half being dropped.
void PutLe16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLe32(uint8_t* p, uint32_t v) {
    PutLe16(p, v);
    PutLe16(p + 2, v >> 16);
}

// The buffer h must have room for kHeaderBytes; every offset below is fixed by the WAV layout.
void WriteHeader(uint8_t* h, const Options& o, uint32_t dataBytes) {
    const uint16_t frameBytes = static_cast<uint16_t>(o.channels * o.bits / 8);
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes but counts the pad byte after odd data: 3
    // data bytes give 36 + 3 + 1 = 40, while the data chunk's own size stays 3.
    PutLe32(h + 4, kHeaderBytes - 8 + dataBytes + (dataBytes & 1));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    // A 16-byte format chunk with format tag 1 is plain PCM.
    PutLe32(h + 16, 16);
    PutLe16(h + 20, 1);
    PutLe16(h + 22, o.channels);
    PutLe32(h + 24, o.rate);
    PutLe32(h + 28, o.rate * frameBytes);
    PutLe16(h + 32, frameBytes);
    PutLe16(h + 34, o.bits);
    std::memcpy(h + 36, "data", 4);
    PutLe32(h + 40, dataBytes);
}

// Reads errno, so call it straight after the failed operation, before another library call can
// change it.
int Fail(const std::string& path) {
    std::fprintf(stderr, "make_feed: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return kExitWriteError;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = ParseOptions(argc, argv);
    Random random{options.seed};
    if (options.randomBursts > 0) {
        const double placed = PlaceRandomBursts(&options, &random);
        // With --seconds given, the feed keeps that length: later bursts are cut off, or noise
        // fills the rest.
        if (!options.secondsGiven) options.seconds = placed;
    }
    const uint32_t frameBytes = options.channels * options.bits / 8u;
    const auto totalFrames = static_cast<uint64_t>(std::llround(options.seconds * options.rate));
    // Compared in 64 bits, before the size is narrowed to the header's 32-bit field.
    if (totalFrames * frameBytes + kHeaderBytes > kMaxRiffBytes) UsageError("too long for one WAV file");
    const auto dataBytes = static_cast<uint32_t>(totalFrames * frameBytes);

    FILE* out = std::fopen(options.path.c_str(), "wb");
    if (out == nullptr) return Fail(options.path);
    uint8_t header[kHeaderBytes];
    WriteHeader(header, options, dataBytes);
    if (std::fwrite(header, 1, sizeof header, out) != sizeof header) return Fail(options.path);

    // Burst edges in frames; the list is sorted by start so one index walks it.
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (const Burst& b : options.bursts) {
        // Spans are half-open: at 8000 Hz, 1:0.5 becomes frames 8000 up to but not including
        // 12000.
        spans.emplace_back(std::llround(b.startSeconds * options.rate),
                           std::llround((b.startSeconds + b.lengthSeconds) * options.rate));
    }
    std::sort(spans.begin(), spans.end());

    // Full scale is 1.0, so -20 dBFS gives a peak of 0.1.
    const double toneAmplitude = std::pow(10.0, options.levelDbfs / 20);
    const double noisePeak = std::pow(10.0, options.noiseDbfs / 20) * std::sqrt(3.0);  // uniform: RMS = peak/sqrt(3)
    std::vector<uint8_t> block(kBlockFrames * frameBytes);
    // Only moves forward, past spans that have ended. Overlapping bursts merge into one stretch of
    // tone, since a later span takes over if it outlasts the current one.
    size_t span = 0;
    for (uint64_t frame = 0; frame < totalFrames;) {
        const uint64_t frames = std::min<uint64_t>(kBlockFrames, totalFrames - frame);
        uint8_t* p = block.data();
        for (uint64_t i = 0; i < frames; ++i, ++frame) {
            while (span < spans.size() && frame >= spans[span].second) ++span;
            const bool onAir = span < spans.size() && frame >= spans[span].first;
            // The phase comes from the absolute frame number, so it runs on unbroken across blocks
            // and bursts. Only the fraction of a cycle reaches sin: 1000 Hz at 8000 Hz gives 0.375
            // for frame 3 and 0 for frame 8.
            const double cycles = std::fmod(options.toneHz * static_cast<double>(frame) / options.rate, 1.0);
            const double tone = onAir ? toneAmplitude * std::sin(2 * std::numbers::pi * cycles) : 0;
            for (uint16_t c = 0; c < options.channels; ++c) {
                // Channels share the tone but draw their own noise. The clamp keeps a loud sum
                // within the range of the integer conversions below.
                const double value = std::clamp(tone + noisePeak * (2 * random.Unit() - 1), -1.0, 1.0);
                if (options.bits == 8) {
                    *p++ = static_cast<uint8_t>(std::lround(value * 127) + 128);
                } else {
                    // Scaling by 32767 keeps both +1 and -1 inside int16_t.
                    const auto sample = static_cast<int16_t>(std::lround(value * 32767));
                    PutLe16(p, static_cast<uint16_t>(sample));
                    p += 2;
                }
            }
        }
        // The last block may be shorter, so the size comes from how far p got.
        const size_t bytes = static_cast<size_t>(p - block.data());
        if (std::fwrite(block.data(), 1, bytes, out) != bytes) return Fail(options.path);
    }
    // RIFF chunks are padded to an even length; the header has already counted this byte.
    if ((dataBytes & 1) && std::fputc(0, out) == EOF) return Fail(options.path);
    // Buffered data may reach the file only now, so a full disk can first show here.
    if (std::fclose(out) != 0) return Fail(options.path);
    return 0;
}
