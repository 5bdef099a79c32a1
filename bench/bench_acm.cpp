// SPDX-License-Identifier: GPL-3.0-or-later
// The cost of one second of captured audio (22050 Hz mono 16-bit, in the
// gate's 32768-byte blocks) through a conversion stream to each format on
// offer, against a plain copy of the same bytes measured in the same run
// (what a recording without compression does with them before the write).
// The table at the end gives each format as a multiple of the copy; the
// absolute times depend on the machine.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "platform/acm.h"

namespace {

constexpr uint32_t kStagingBytes = 32768;
const WAVEFORMATEX kSource = MakePcmFormat(22050, 1, 16);

// One second of a tone over a little noise.
std::vector<uint8_t> OneSecond() {
    std::vector<uint8_t> bytes(kSource.nAvgBytesPerSec);
    uint32_t noise = 1;
    for (uint32_t i = 0; i < kSource.nSamplesPerSec; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double v = 0.25 * std::sin(2 * std::numbers::pi * 1000 * i / kSource.nSamplesPerSec) +
            0.005 * (static_cast<double>(noise >> 8) / (1u << 24) - 0.5);
        const auto s = static_cast<int16_t>(std::lround(v * 32767));
        std::memcpy(bytes.data() + 2 * i, &s, 2);
    }
    return bytes;
}

void BM_Copy(benchmark::State& state) {
    const std::vector<uint8_t> input = OneSecond();
    std::vector<uint8_t> output(input.size());
    for (auto _ : state) {
        for (size_t at = 0; at < input.size(); at += kStagingBytes) {
            const size_t n = std::min<size_t>(kStagingBytes, input.size() - at);
            std::memcpy(output.data() + at, input.data() + at, n);
        }
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
}

void BM_Convert(benchmark::State& state, const std::string& name) {
    const std::vector<uint8_t> input = OneSecond();
    std::vector<uint8_t> record;
    AcmFormatByName(name, kSource, &record);
    AcmStream* stream = nullptr;
    if (acmStreamOpen(&stream, nullptr, &kSource, reinterpret_cast<const WAVEFORMATEX*>(record.data()), nullptr, 0, 0,
                      ACM_STREAMOPENF_NONREALTIME) != MMSYSERR_NOERROR) {
        state.SkipWithError("stream does not open");
        return;
    }
    std::vector<uint8_t> output;
    uint64_t outBytes = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < input.size(); at += kStagingBytes) {
            const auto n = static_cast<uint32_t>(std::min<size_t>(kStagingBytes, input.size() - at));
            uint32_t need = 0;
            acmStreamSize(stream, n, &need, ACM_STREAMSIZEF_SOURCE);
            if (output.size() < need) output.resize(need);
            ACMSTREAMHEADER h{};
            h.cbStruct = sizeof h;
            h.pbSrc = const_cast<uint8_t*>(input.data() + at);
            h.cbSrcLength = n;
            h.pbDst = output.data();
            h.cbDstLength = static_cast<uint32_t>(output.size());
            acmStreamPrepareHeader(stream, &h, 0);
            acmStreamConvert(stream, &h, ACM_STREAMCONVERTF_BLOCKALIGN);
            acmStreamUnprepareHeader(stream, &h, 0);
            outBytes += h.cbDstLengthUsed;
        }
    }
    state.counters["out_bytes_per_audio_s"] =
        benchmark::Counter(static_cast<double>(outBytes) / static_cast<double>(state.iterations()));
    acmStreamClose(stream, 0);
}

// Collects the CPU time per iteration (one audio second) of each run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Iteration)
                seconds_[run.benchmark_name()] = run.GetAdjustedCPUTime() / 1e9;  // ns; CPU time: the cores are shared
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        auto copy = seconds_.find("BM_Copy");
        if (copy == seconds_.end() || copy->second <= 0) return;
        std::printf("\n%-22s %16s %12s\n", "format", "CPU us per audio s", "x copy");
        for (const auto& [name, seconds] : seconds_)
            std::printf("%-22s %16.1f %12.1f\n", name.c_str(), seconds * 1e6, seconds / copy->second);
    }

private:
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("BM_Copy", BM_Copy)->Unit(benchmark::kNanosecond);
    std::vector<AcmFormatDetails> formats;
    acmFormatEnum(kSource, ACM_FORMATENUMF_CONVERT | ACM_FORMATENUMF_NCHANNELS, 0, &formats);
    for (const AcmFormatDetails& d : formats) {
        const std::string name = d.name;
        benchmark::RegisterBenchmark(("BM_Convert/" + name).c_str(), [name](benchmark::State& s) {
            BM_Convert(s, name);
        })->Unit(benchmark::kNanosecond);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
