// SPDX-License-Identifier: GPL-3.0-or-later
// The settings file: its name, its section and every key with its default,
// and the main group that is loaded at start and saved at normal shutdown.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"
#include "resources/product.h"

inline constexpr const char* kSettingsFile = "QUORVEL.INI";
inline constexpr const char* kSectionInit = "INIT";
// The calibration record is written under this spelling; names match
// without regard to case, so it is the same section.
inline constexpr const char* kSectionCalibration = "Init";

struct SettingKey {
    const char* name;
    int defaultValue;
};

// A key that is read under one spelling and written under another.
struct SpelledSettingKey {
    const char* readSpelling;
    const char* writtenSpelling;
    int defaultValue;

    constexpr SettingKey AsRead() const { return {readSpelling, defaultValue}; }
    constexpr SettingKey AsWritten() const { return {writtenSpelling, defaultValue}; }
};

// Main group, in load and save order.
inline constexpr SettingKey kKeySampleRate{"SampleRate", 8000};  // samples per second
inline constexpr SettingKey kKeyAudioResolution{"AudioResolution", 0};  // 0: 8 bit, else 16 bit
inline constexpr SettingKey kKeyAudioChannels{"AudioChannels", 0};  // 0: mono, else stereo
inline constexpr SettingKey kKeyScrollTime{"ScrollTime", 200};  // graph timer period, ms
inline constexpr SettingKey kKeySquelch{"Squelch", 5};  // percent of full scale
inline constexpr SettingKey kKeyLogScroll{"LogScroll", 0};  // nonzero: no autoscroll

// Read from the file when needed.
inline constexpr SettingKey kKeyDebug{"debug", 0};
inline constexpr SettingKey kKeyCompression{"Compression", 1};
// The beep tone at the end of a transmission: one key with two spellings.
// Names match without regard to case, so both are the same key in the file;
// each is kept where the program has always used it.
inline constexpr SpelledSettingKey kKeyPip{"pip", "Pip", 0};
inline constexpr SettingKey kKeyAntiClip{"AntiClip", 1};
inline constexpr SettingKey kKeySquelchDelayTimeMs{"SquelchDelayTimeMs", 1000};
// 1: the automatic squelch (a detector that follows the noise floor) in
// place of the fixed threshold `Squelch`.
inline constexpr SettingKey kKeySquelchAuto{"SquelchAuto", 0};
// 0: no NAME.jsonl index beside the log.
inline constexpr SettingKey kKeyTransmissionIndex{"TransmissionIndex", 1};
// The Options window stores no shorter delay; a shorter one in the file
// (written by hand) would have the gate write its pre-roll at every frame.
inline constexpr int kSquelchDelayTimeMsMinimum = 30;
inline constexpr const char* kKeyCalibration = "Calibration";

struct TextSettingKey {
    const char* name;
    const char* defaultValue;
};

// The maker's web page that the About box opens.
inline constexpr TextSettingKey kKeyWebPage{"WebPage", kProductWebPage};
// The input the window records from when none is given on its command line:
// "default", "device:NAME", "device:INDEX" or "demo"; set in Options.
inline constexpr TextSettingKey kKeyInput{"Input", "default"};

struct MainGroup {
    int SampleRate = kKeySampleRate.defaultValue;
    int AudioResolution = kKeyAudioResolution.defaultValue;
    int AudioChannels = kKeyAudioChannels.defaultValue;
    int ScrollTime = kKeyScrollTime.defaultValue;
    int Squelch = kKeySquelch.defaultValue;
    int LogScroll = kKeyLogScroll.defaultValue;
};

// The process-wide main group.
MainGroup& Settings();

// Reads the six keys of the main group, in order, from section "INIT".
void LoadSettings(MainGroup& group = Settings());
// Writes them, in the same order, as decimal text.
void SaveSettings(const MainGroup& group = Settings());

// A key of section "INIT" read from the file now, with its default; an
// override set below takes the file's place.
int ReadSetting(const SettingKey& key);
// The same for a key read for every captured buffer: no system call while
// nothing has changed; a change made by another program counts once the
// settings layer's change watch has reported it (see platform/profile.h).
int ReadSettingEveryBuffer(const SettingKey& key);
// Gives a key a value for this process only, the file left as it is (the
// headless command's options). Keys match without regard to case, so "Pip"
// and "pip" are one key here as in the file.
void OverrideSetting(const SettingKey& key, int value);
std::string ReadSetting(const TextSettingKey& key);

// SquelchDelayTimeMs read from the file now, never below the minimum.
uint32_t ReadSquelchDelayMs();

// Why the settings file was passed over (a FIFO, say: every key then reads
// its default and nothing is written to it); success when it was read or is
// missing.
Error SettingsFileRefusal();
