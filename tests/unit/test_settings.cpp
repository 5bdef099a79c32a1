// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/profile.h"

#include "config_home.h"

namespace fs = std::filesystem;

namespace {

// Tests reading and writing of the program's settings through a real INI file in a temporary
// folder. Each test gets its own folder and starts with no settings file. Tests put text on disk
// directly or through the profile calls, run the settings functions, then compare the values
// loaded or the exact bytes of the file, so key order and spelling count too.
class MainGroupSettings : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.Made());
        root_ = folder_.Path();
        path_ = root_ / "tessaly" / kSettingsFile;
    }
    std::string FileText() const {
        // A missing file reads as empty text, the same as an empty one.
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void WriteFile(const std::string& text) const {
        // An output stream doesn't create folders, so the parent must exist first. Opening then
        // truncates: each call replaces the whole file.
        fs::create_directories(path_.parent_path());
        std::ofstream(path_, std::ios::binary) << text;
    }

    // Declared before configHome_, which is built from its path; members are initialised in this
    // order and destroyed in reverse.
    TempFolder folder_{"tessaly-settings"};
    ScopedConfigHome configHome_{folder_.Path()};
    fs::path root_;
    fs::path path_;
};

TEST_F(MainGroupSettings, MissingFileGivesDefaults) {
    MainGroup group;
    // Values that aren't the defaults, so the checks below fail if loading leaves these fields
    // alone.
    group.SampleRate = 1;
    group.Squelch = 99;
    LoadSettings(group);
    EXPECT_EQ(group.SampleRate, 8000);
    EXPECT_EQ(group.AudioResolution, 0);
    EXPECT_EQ(group.AudioChannels, 0);
    EXPECT_EQ(group.ScrollTime, 200);
    EXPECT_EQ(group.Squelch, 5);
    EXPECT_EQ(group.LogScroll, 0);
    EXPECT_EQ(ReadSetting(kKeyDebug), 0);
    EXPECT_EQ(ReadSetting(kKeyCompression), 1);
    EXPECT_EQ(ReadSetting(kKeyPip.AsRead()), 0);
    EXPECT_EQ(ReadSetting(kKeyAntiClip), 1);
    EXPECT_EQ(ReadSetting(kKeySquelchDelayTimeMs), 1000);
    // Loading must not create the file.
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(MainGroupSettings, SavesSixKeysInOrderAndLoadsThemBack) {
    MainGroup group;
    group.SampleRate = 44100;
    group.AudioResolution = 1;
    group.AudioChannels = 7;
    group.ScrollTime = 150;
    // Negative values must survive the round trip with their sign.
    group.Squelch = -3;
    group.LogScroll = 1;
    SaveSettings(group);
    EXPECT_EQ(FileText(),
              "[INIT]\nSampleRate=44100\nAudioResolution=1\nAudioChannels=7\n"
              "ScrollTime=150\nSquelch=-3\nLogScroll=1\n");
    MainGroup loaded;
    LoadSettings(loaded);
    EXPECT_EQ(loaded.SampleRate, 44100);
    EXPECT_EQ(loaded.AudioResolution, 1);
    EXPECT_EQ(loaded.AudioChannels, 7);
    EXPECT_EQ(loaded.ScrollTime, 150);
    EXPECT_EQ(loaded.Squelch, -3);
    EXPECT_EQ(loaded.LogScroll, 1);
}

TEST_F(MainGroupSettings, SaveJoinsSectionMadeByCalibrationWrite) {
    const unsigned char record[4] = {1, 2, 3, 4};
    ASSERT_TRUE(WritePrivateProfileStruct(kSectionCalibration, kKeyCalibration, record, sizeof record, kSettingsFile));
    SaveSettings(MainGroup{});
    // The section keeps its first spelling, [Init], and gets no [INIT] twin. The record is stored
    // as hex plus a checksum byte: 1+2+3+4 = 10, hence 0A.
    EXPECT_EQ(FileText(),
              "[Init]\nCalibration=010203040A\nSampleRate=8000\nAudioResolution=0\nAudioChannels=0\n"
              "ScrollTime=200\nSquelch=5\nLogScroll=0\n");
}

TEST_F(MainGroupSettings, SaveKeepsOtherKeysAndPipIsReadAsPip) {
    WriteFile("[init]\nsquelch=40\nAntiClip=0\n");
    ASSERT_TRUE(WritePrivateProfileString(kSectionInit, kKeyPip.writtenSpelling, "1", kSettingsFile));
    EXPECT_EQ(ReadSetting(kKeyPip.AsRead()), 1);
    EXPECT_EQ(ReadSetting(kKeyAntiClip), 0);
    MainGroup group;
    LoadSettings(group);
    EXPECT_EQ(group.Squelch, 40);
    SaveSettings(group);
    // Squelch matches the existing squelch whatever the case, so that line stays in place with its
    // spelling, and only the five missing keys are appended.
    EXPECT_EQ(FileText(),
              "[init]\nsquelch=40\nAntiClip=0\nPip=1\nSampleRate=8000\nAudioResolution=0\n"
              "AudioChannels=0\nScrollTime=200\nLogScroll=0\n");
}

TEST_F(MainGroupSettings, ProcessWideGroupIsOneInstance) { EXPECT_EQ(&Settings(), &Settings()); }

}  // namespace

namespace {

// A delay shorter than the Options window would store reads as its minimum.
TEST_F(MainGroupSettings, SquelchDelayReadsAtLeastTheMinimum) {
    EXPECT_EQ(ReadSquelchDelayMs(), 1000u);  // missing: the default
    const struct {
        const char* stored;
        // -5 must give 30, not the huge number a negative becomes when made unsigned; 29, 30 and
        // 31 test either side of the minimum.
        uint32_t read;
    } cases[] = {{"0", 30}, {"-5", 30}, {"29", 30}, {"30", 30}, {"31", 31}, {"500", 500}};
    for (const auto& c : cases) {
        WriteFile(std::string("[INIT]\nSquelchDelayTimeMs=") + c.stored + "\n");
        EXPECT_EQ(ReadSquelchDelayMs(), c.read) << c.stored;
    }
}

}  // namespace
