// SPDX-License-Identifier: GPL-3.0-or-later
// The squelch gate over 16-bit stereo 48000 Hz buffers, quiet and loud feeds,
// against two baselines measured in the same run: a plain copy of the same
// bytes (the least any gate must do with loud audio) and the rule applied
// one frame and one staged byte at a time. Compare the bytes-per-second
// figures as ratios; the absolute numbers depend on the machine.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "signal/recorder_state.h"
#include "settings/settings.h"
#include "signal/buffer.h"
#include "capture/gating.h"

namespace {

bool DiscardBlock(const uint8_t*, uint32_t) { return true; }
void DiscardLine(const Transmission&, const char*) {}

enum class Feed { kQuiet, kLoud };

// Noise below 5% of full scale, or well above it on both channels.
void FillFeed(uint8_t* data, Feed feed) {
    std::mt19937 random(7);
    const int32_t base = feed == Feed::kQuiet ? 0 : 8000;
    for (uint32_t i = 0; i < kRecBufferBytes / 2; ++i) {
        const int16_t v = static_cast<int16_t>(base + static_cast<int32_t>(random() % 1201) - 600);
        std::memcpy(data + 2 * i, &v, 2);
    }
}

// The gate's process-wide state set up as during a recording, with its
// output discarded; settings come from an empty directory (the defaults).
class GateSetup {
public:
    explicit GateSetup(Feed feed) {
        configHome_ = std::filesystem::temp_directory_path() / ("tessaly-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(configHome_);
        setenv("XDG_CONFIG_HOME", configHome_.c_str(), 1);
        Recorder().captureFormat = MakePcmFormat(48000, 2, 16);
        Recorder().state = kRecorderRecording;  // held buffers go back to the queue
        Settings().Squelch = 5;
        SquelchSinks() = {DiscardBlock, DiscardLine};
        SquelchInit();
        for (int i = 0; i < 2; ++i) {
            RECBUFF* rb = AllocRecbuff();
            FillFeed(rb->samples, feed);
            rb->hdr.dwBytesRecorded = kRecBufferBytes;
            queue_.Enq(&rb->links);
        }
    }
    ~GateSetup() {
        Recorder().state = kRecorderIdle;
        SquelchReset(queue_);
        while (QUEUEITEM* item = queue_.Deq()) FreeRecbuff(RecbuffFromItem(item));
        std::filesystem::remove_all(configHome_);
    }
    RECBUFF* Next() { return RecbuffFromItem(queue_.Deq()); }
    QUEUE& Queue() { return queue_; }

private:
    QUEUE queue_;
    std::filesystem::path configHome_;
};

void BM_SquelchProcess(benchmark::State& state, Feed feed) {
    GateSetup setup(feed);
    for (auto _ : state) {
        SquelchProcess(setup.Next(), setup.Queue());
    }
    benchmark::DoNotOptimize(Gate().writtenFrames);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecBufferBytes);
}

// Baseline: one copy of the buffer into a staging area, nothing decided.
void BM_CopyBaseline(benchmark::State& state) {
    std::vector<uint8_t> buffer(kRecBufferBytes);
    FillFeed(buffer.data(), Feed::kLoud);
    std::vector<uint8_t> staging(kStagingBytes);
    uint32_t at = 0;
    for (auto _ : state) {
        if (at + kRecBufferBytes > kStagingBytes) at = 0;
        std::memcpy(staging.data() + at, buffer.data(), kRecBufferBytes);
        at += kRecBufferBytes;
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecBufferBytes);
}

// Baseline: the rule taken literally, a double comparison per frame and one
// call per staged byte (no tone, no pre-roll: the steady state).
void BM_FrameByFrameBaseline(benchmark::State& state, Feed feed) {
    std::vector<uint8_t> buffer(kRecBufferBytes);
    FillFeed(buffer.data(), feed);
    GateSetup setup(feed);
    const double threshold = 5 * 0.01 * 32768;
    const uint32_t hangLimit = 48000;
    uint32_t hang = 0;
    bool open = false;
    for (auto _ : state) {
        for (uint32_t f = 0; f < kRecBufferBytes / 4; ++f) {
            int16_t left, right;
            std::memcpy(&left, &buffer[f * 4], 2);
            std::memcpy(&right, &buffer[f * 4 + 2], 2);
            const bool loud =
                std::abs(static_cast<double>(left)) >= threshold || std::abs(static_cast<double>(right)) >= threshold;
            if (loud) {
                hang = 0;
                open = true;
            }
            if (open) {
                for (uint32_t b = 0; b < 4; ++b) StageByte(buffer[f * 4 + b]);
                if (!loud && hang++ >= hangLimit) open = false;
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecBufferBytes);
}

BENCHMARK(BM_CopyBaseline);
BENCHMARK_CAPTURE(BM_FrameByFrameBaseline, quiet, Feed::kQuiet);
BENCHMARK_CAPTURE(BM_FrameByFrameBaseline, loud, Feed::kLoud);
BENCHMARK_CAPTURE(BM_SquelchProcess, quiet, Feed::kQuiet);
BENCHMARK_CAPTURE(BM_SquelchProcess, loud, Feed::kLoud);

}  // namespace

BENCHMARK_MAIN();
