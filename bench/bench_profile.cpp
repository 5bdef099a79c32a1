// SPDX-License-Identifier: GPL-3.0-or-later
// Cost of the per-buffer settings reads. The gate reads two keys for every
// captured buffer, so a read must stay cheap. EveryBufferRead is the gate's
// read (no system call while nothing changes); CachedRead an ordinary one,
// which asks the change watch first. The baseline drops the cached copy
// before every read, which is what a reader without a cache pays: open,
// read and parse the whole file. Compare items_per_second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "platform/profile.h"
#include "settings/settings.h"

namespace fs = std::filesystem;

namespace {

// A settings file as a user's machine holds it after some runs.
class ProfileFixture : public benchmark::Fixture {
public:
    void SetUp(const benchmark::State&) override {
        char pattern[] = "/tmp/tessaly-bench-profile-XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        root_ = pattern;
        setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
        fs::create_directories(root_ / "tessaly");
        std::ofstream out(root_ / "tessaly" / kSettingsFile);
        out << "[Init]\nCalibration=" << std::string(186, 'A') << "\n"
            << "SampleRate=44100\nAudioResolution=1\nAudioChannels=0\nScrollTime=200\n"
            << "Squelch=5\nLogScroll=0\nCompression=1\nSquelchDelayTimeMs=1000\n"
            << "Pip=1\nAntiClip=1\n";
    }
    void TearDown(const benchmark::State&) override { fs::remove_all(root_); }

protected:
    fs::path root_;
};

BENCHMARK_F(ProfileFixture, CachedRead)(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetPrivateProfileInt(kSectionInit, kKeyAntiClip.name, 1, kSettingsFile));
        benchmark::DoNotOptimize(GetPrivateProfileInt(kSectionInit, kKeyPip.readSpelling, 0, kSettingsFile));
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

BENCHMARK_F(ProfileFixture, EveryBufferRead)(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(ReadSettingEveryBuffer(kKeyAntiClip));
        benchmark::DoNotOptimize(ReadSettingEveryBuffer(kKeyPip.AsRead()));
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

BENCHMARK_F(ProfileFixture, ReparseEveryRead)(benchmark::State& state) {
    for (auto _ : state) {
        WritePrivateProfileString(nullptr, nullptr, nullptr, kSettingsFile);
        benchmark::DoNotOptimize(GetPrivateProfileInt(kSectionInit, kKeyAntiClip.name, 1, kSettingsFile));
        WritePrivateProfileString(nullptr, nullptr, nullptr, kSettingsFile);
        benchmark::DoNotOptimize(GetPrivateProfileInt(kSectionInit, kKeyPip.readSpelling, 0, kSettingsFile));
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

}  // namespace

BENCHMARK_MAIN();
