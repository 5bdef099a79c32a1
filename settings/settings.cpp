// SPDX-License-Identifier: GPL-3.0-or-later
// The main group of settings: loaded once at start, saved once at shutdown.
#include "settings/settings.h"

#include <array>
#include <cctype>
#include <charconv>
#include <map>
#include <string>

#include "platform/current.h"
#include "platform/profile.h"
#include "settings/trace.h"

namespace {

struct MainKey {
    const SettingKey& key;
    int MainGroup::*member;
};

// One row per key of the main group, in load and save order.
const std::array<MainKey, 6> kMainKeys{{
    {kKeySampleRate, &MainGroup::SampleRate},
    {kKeyAudioResolution, &MainGroup::AudioResolution},
    {kKeyAudioChannels, &MainGroup::AudioChannels},
    {kKeyScrollTime, &MainGroup::ScrollTime},
    {kKeySquelch, &MainGroup::Squelch},
    {kKeyLogScroll, &MainGroup::LogScroll},
}};

}  // namespace

MainGroup& Settings() {
    static MainGroup group;
    return Current<MainGroup>::Or(group);
}

void LoadSettings(MainGroup& group) {
    if (const Error why = SettingsFileRefusal(); why.failed())
        TraceLine("Settings file %s not read, %s: using the defaults\n", ResolveProfilePath(kSettingsFile).c_str(),
                  why.message.c_str());
    for (const MainKey& row : kMainKeys) {
        group.*row.member = GetPrivateProfileInt(kSectionInit, row.key.name, row.key.defaultValue, kSettingsFile);
    }
}

void SaveSettings(const MainGroup& group) {
    for (const MainKey& row : kMainKeys) {
        char text[16] = {};  // an int in decimal, with its sign
        auto result = std::to_chars(text, text + sizeof text - 1, group.*row.member);
        *result.ptr = '\0';
        // A failed write leaves the old file standing; there is no one to
        // tell at shutdown, so it is not reported.
        WritePrivateProfileString(kSectionInit, row.key.name, text, kSettingsFile);
    }
}

namespace {

std::map<std::string, int>& Overrides() {
    static std::map<std::string, int> overrides;
    return overrides;
}

std::string Folded(const char* name) {
    std::string folded = name;
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return folded;
}

}  // namespace

void OverrideSetting(const SettingKey& key, int value) { Overrides()[Folded(key.name)] = value; }

namespace {

// The override of a key, if any; compared in place, as the gate asks for
// every buffer and the table holds a few keys at most.
const int* OverrideOf(const SettingKey& key) {
    for (const auto& [folded, value] : Overrides()) {
        size_t i = 0;
        for (; i < folded.size() && key.name[i] != '\0'; ++i) {
            if (folded[i] != static_cast<char>(std::tolower(static_cast<unsigned char>(key.name[i])))) break;
        }
        if (i == folded.size() && key.name[i] == '\0') return &value;
    }
    return nullptr;
}

}  // namespace

int ReadSetting(const SettingKey& key) {
    if (const int* value = OverrideOf(key)) return *value;
    return GetPrivateProfileInt(kSectionInit, key.name, key.defaultValue, kSettingsFile);
}

int ReadSettingEveryBuffer(const SettingKey& key) {
    if (const int* value = OverrideOf(key)) return *value;
    return GetPrivateProfileIntWatched(kSectionInit, key.name, key.defaultValue, kSettingsFile);
}

std::string ReadSetting(const TextSettingKey& key) {
    return GetPrivateProfileString(kSectionInit, key.name, key.defaultValue, kSettingsFile);
}

uint32_t ReadSquelchDelayMs() {
    const int stored = ReadSetting(kKeySquelchDelayTimeMs);
    return static_cast<uint32_t>(stored < kSquelchDelayTimeMsMinimum ? kSquelchDelayTimeMsMinimum : stored);
}

Error SettingsFileRefusal() { return ProfileRefusal(kSettingsFile); }
