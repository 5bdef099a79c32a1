// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "config_home.h"
#include "file_size_limit.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kIni = "PROFILE_TEST.INI";

// Points the profile layer at a fresh configuration directory.
class ProfileStore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.Made());
        root_ = folder_.Path();
        path_ = root_ / "tessaly" / kIni;
    }

    std::string FileText() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Another program replacing the file: a new file renamed into place.
    void ReplaceFromOutside(const std::string& text) const {
        fs::create_directories(path_.parent_path());
        fs::path temp = path_.parent_path() / "outside.tmp";
        std::ofstream(temp, std::ios::binary) << text;
        fs::rename(temp, path_);
    }
    // Another program rewriting the file in place (same inode).
    void RewriteInPlace(const std::string& text) const {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    }

    TempFolder folder_{"tessaly-profile"};
    ScopedConfigHome configHome_{folder_.Path()};
    fs::path root_;
    fs::path path_;
};

TEST_F(ProfileStore, ResolvesBareNameUnderConfigHomeAndCreatesDirectoryOnWrite) {
    EXPECT_EQ(ResolveProfilePath(kIni), path_.string());
    EXPECT_EQ(GetPrivateProfileInt("INIT", "SampleRate", 8000, kIni), 8000);
    EXPECT_FALSE(fs::exists(path_.parent_path()));
    ASSERT_TRUE(WritePrivateProfileString("INIT", "SampleRate", "22050", kIni));
    EXPECT_EQ(FileText(), "[INIT]\nSampleRate=22050\n");
    EXPECT_EQ(GetPrivateProfileInt("INIT", "SampleRate", 8000, kIni), 22050);
}

TEST_F(ProfileStore, FallsBackToHomeConfigWhenConfigHomeUnsetOrEmpty) {
    const char* home = std::getenv("HOME");
    std::string savedHome = home ? home : "";
    setenv("HOME", root_.c_str(), 1);
    for (bool empty : {true, false}) {
        if (empty)
            setenv("XDG_CONFIG_HOME", "", 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(ResolveProfilePath(kIni), (root_ / ".config" / "tessaly" / kIni).string()) << empty;
    }
    if (home)
        setenv("HOME", savedHome.c_str(), 1);
    else
        unsetenv("HOME");
}

TEST_F(ProfileStore, NamesMatchWithoutRegardToCaseAndFirstSpellingStands) {
    // The calibration write reaches a new file first as "Init"; the main
    // group then lands in that same section.
    ASSERT_TRUE(WritePrivateProfileString("Init", "Calibration", "00", kIni));
    ASSERT_TRUE(WritePrivateProfileString("INIT", "SampleRate", "8000", kIni));
    ASSERT_TRUE(WritePrivateProfileString("INIT", "Pip", "1", kIni));
    ASSERT_TRUE(WritePrivateProfileString("iNiT", "PIP", "0", kIni));
    EXPECT_EQ(FileText(), "[Init]\nCalibration=00\nSampleRate=8000\nPip=0\n");

    struct Case {
        const char* section;
        const char* key;
        int expected;
    };
    for (const Case& c : std::array<Case, 4>{{{"INIT", "pip", 0},
                                              {"init", "SAMPLERATE", 8000},
                                              {"Init", "samplerate", 8000},
                                              {"INI", "SampleRate", -1}}}) {
        EXPECT_EQ(GetPrivateProfileInt(c.section, c.key, -1, kIni), c.expected) << c.section << "/" << c.key;
    }
}

TEST_F(ProfileStore, ReadsLeadingNumberOrDefault) {
    struct Case {
        const char* stored;
        int expected;
    };
    const std::array<Case, 11> cases{{{"12abc", 12},
                                      {"  42  ", 42},
                                      {"-7", -7},
                                      {"+3", 3},
                                      {"0", 0},
                                      {"abc", -1},
                                      {"", -1},
                                      {"- 5", -1},
                                      {"x12", -1},
                                      {"99999999999", 2147483647},
                                      {"-99999999999", -2147483647 - 1}}};
    std::string text = "[INIT]\n";
    for (size_t i = 0; i < cases.size(); ++i)
        text.append("K").append(std::to_string(i)).append(" = ").append(cases[i].stored).append("\n");
    ReplaceFromOutside(text);
    for (size_t i = 0; i < cases.size(); ++i) {
        // Appended, not "K" + to_string(): that draws a false -Wrestrict from GCC 12.
        std::string key = "K";
        key += std::to_string(i);
        EXPECT_EQ(GetPrivateProfileInt("INIT", key.c_str(), -1, kIni), cases[i].expected) << cases[i].stored;
    }
    EXPECT_EQ(GetPrivateProfileInt("INIT", "Missing", 17, kIni), 17);
    EXPECT_EQ(GetPrivateProfileInt("Other", "K0", 17, kIni), 17);
}

TEST_F(ProfileStore, RewriteKeepsLinesWeDoNotKnow) {
    const std::string original =
        "; written by hand\r\n"
        "stray line before any section\r\n"
        "[Other]\r\n"
        "Colour = blue   ; not ours\r\n"
        "\r\n"
        "[INIT]\r\n"
        "  SampleRate =  11025 \r\n"
        "# a comment\r\n"
        "Unknown=keep me\r\n"
        "\r\n"
        "[Last]\r\n"
        "x=1";
    ReplaceFromOutside(original);
    ASSERT_TRUE(WritePrivateProfileString("init", "samplerate", "44100", kIni));
    ASSERT_TRUE(WritePrivateProfileString("INIT", "Squelch", "9", kIni));
    ASSERT_TRUE(WritePrivateProfileString("Last", "y", "2", kIni));
    ASSERT_TRUE(WritePrivateProfileString("New", "z", "3", kIni));
    EXPECT_EQ(FileText(),
              "; written by hand\r\n"
              "stray line before any section\r\n"
              "[Other]\r\n"
              "Colour = blue   ; not ours\r\n"
              "\r\n"
              "[INIT]\r\n"
              "SampleRate=44100\r\n"
              "# a comment\r\n"
              "Unknown=keep me\r\n"
              "Squelch=9\r\n"
              "\r\n"
              "[Last]\r\n"
              "x=1\r\n"
              "y=2\r\n"
              "[New]\r\n"
              "z=3\r\n");
    EXPECT_EQ(GetPrivateProfileInt("INIT", "SampleRate", 0, kIni), 44100);
}

TEST_F(ProfileStore, StructRoundTripsInStoredForm) {
    const std::array<uint8_t, 5> record{0x00, 0x7F, 0x80, 0xFF, 0x12};
    ASSERT_TRUE(WritePrivateProfileStruct("Init", "Calibration", record.data(), record.size(), kIni));
    // Checksum: (0x00 + 0x7F + 0x80 + 0xFF + 0x12) & 0xFF = 0x10.
    EXPECT_EQ(FileText(), "[Init]\nCalibration=007F80FF1210\n");
    std::array<uint8_t, 5> back{};
    ASSERT_TRUE(GetPrivateProfileStruct("INIT", "calibration", back.data(), back.size(), kIni));
    EXPECT_EQ(back, record);
}

TEST_F(ProfileStore, DamagedStructLeavesRecordUntouched) {
    // A 2-byte record {0x01, 0x02} is stored as "010203".
    const std::array<const char*, 7> damaged{"0102",  // too short
                                             "01020300",  // too long
                                             "010204",  // wrong checksum
                                             "01G203",  // not hex
                                             "01 203",  // blank inside
                                             "",  // empty
                                             "-10203"};
    for (const char* text : damaged) {
        ReplaceFromOutside(std::string("[INIT]\nCalibration=") + text + "\n");
        std::array<uint8_t, 2> record{0xAA, 0xBB};
        EXPECT_FALSE(GetPrivateProfileStruct("INIT", "Calibration", record.data(), record.size(), kIni)) << text;
        EXPECT_EQ(record, (std::array<uint8_t, 2>{0xAA, 0xBB})) << text;
    }
    ReplaceFromOutside("[INIT]\nCalibration= 010203 \n");
    std::array<uint8_t, 2> record{};
    EXPECT_TRUE(GetPrivateProfileStruct("INIT", "Calibration", record.data(), record.size(), kIni));
    EXPECT_EQ(record, (std::array<uint8_t, 2>{0x01, 0x02}));
}

TEST_F(ProfileStore, ChangeByAnotherWriterIsSeenByNextRead) {
    ASSERT_TRUE(WritePrivateProfileString("INIT", "pip", "0", kIni));
    EXPECT_EQ(GetPrivateProfileInt("INIT", "pip", -1, kIni), 0);
    ReplaceFromOutside("[INIT]\npip=1\n");
    EXPECT_EQ(GetPrivateProfileInt("INIT", "pip", -1, kIni), 1);
    RewriteInPlace("[INIT]\npip=23\n");
    EXPECT_EQ(GetPrivateProfileInt("INIT", "pip", -1, kIni), 23);
    // A write through the layer starts from what is on disk now.
    ASSERT_TRUE(WritePrivateProfileString("INIT", "AntiClip", "0", kIni));
    EXPECT_EQ(FileText(), "[INIT]\npip=23\nAntiClip=0\n");
    fs::remove(path_);
    EXPECT_EQ(GetPrivateProfileInt("INIT", "pip", -1, kIni), -1);
}

TEST_F(ProfileStore, FailedWriteKeepsOldFile) {
    const std::string original = "[INIT]\nSampleRate=11025\n";
    ReplaceFromOutside(original);
    EXPECT_EQ(GetPrivateProfileInt("INIT", "SampleRate", 0, kIni), 11025);

    // A disk that fills up halfway through the new file.
    FileSizeLimit limit(16);
    const bool written = WritePrivateProfileString("INIT", "SampleRate", "48000", kIni);
    limit.Lift();

    EXPECT_FALSE(written);
    EXPECT_EQ(FileText(), original);
    EXPECT_EQ(GetPrivateProfileInt("INIT", "SampleRate", 0, kIni), 11025);
    for (const auto& entry : fs::directory_iterator(path_.parent_path())) {
        EXPECT_EQ(entry.path().filename(), kIni) << "temporary file left behind";
    }
}

TEST_F(ProfileStore, UnwritableLocationFailsWithoutCreatingAnything) {
    // The configuration directory would have to be made below a plain file.
    std::ofstream(root_ / "blocker") << "x";
    setenv("XDG_CONFIG_HOME", (root_ / "blocker").c_str(), 1);
    EXPECT_FALSE(WritePrivateProfileString("INIT", "Squelch", "5", kIni));
    EXPECT_EQ(GetPrivateProfileInt("INIT", "Squelch", 7, kIni), 7);
}

TEST_F(ProfileStore, RefusesTextThatWouldAddLinesOrSections) {
    const std::string original = "[INIT]\nSquelch=5\n";
    ReplaceFromOutside(original);
    struct Case {
        const char* section;
        const char* key;
        const char* text;
    };
    for (const Case& c : std::array<Case, 5>{{{"INIT", "Squelch", "5\n[Evil]\ndebug=1"},
                                              {"INIT", "Squelch", "5\rX=1"},
                                              {"INIT", "debug=1\nX", "1"},
                                              {"INIT]\n[X", "Squelch", "1"},
                                              {"INIT", "", "1"}}}) {
        EXPECT_FALSE(WritePrivateProfileString(c.section, c.key, c.text, kIni)) << c.text;
    }
    EXPECT_EQ(FileText(), original);
}

TEST_F(ProfileStore, KeepsPermissionsOfReplacedFile) {
    ReplaceFromOutside("[INIT]\n");
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(WritePrivateProfileString("INIT", "Squelch", "5", kIni));
    EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace

namespace {

// Reads between changes are served from memory until something changes;
// each of these changes must still be seen by the very next read.
// The inodes this process's inotify instances watch, as the kernel lists
// them in /proc/self/fdinfo ("inotify wd:1 ino:1a2b ...", the inode in hex).
std::vector<uint64_t> WatchedInodes() {
    std::vector<uint64_t> inodes;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error).string() != "anon_inode:inotify") continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        for (std::string line; std::getline(info, line);) {
            const size_t at = line.find(" ino:");
            if (line.rfind("inotify ", 0) == 0 && at != std::string::npos)
                inodes.push_back(std::stoull(line.substr(at + 5), nullptr, 16));
        }
    }
    return inodes;
}

uint64_t InodeOf(const fs::path& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// Only the file and its own folder are watched (the nearest folder above
// while that is missing): files made in the folders further up, a home
// folder or /tmp, must not wake the program.
TEST_F(ProfileStore, WatchesTheFileAndItsOwnFolderOnly) {
    const auto watched = [](const fs::path& path) {
        const std::vector<uint64_t> inodes = WatchedInodes();
        return std::find(inodes.begin(), inodes.end(), InodeOf(path)) != inodes.end();
    };
    EXPECT_EQ(GetPrivateProfileInt("INIT", "pip", -1, kIni), -1);
    EXPECT_TRUE(watched(root_)) << "the missing folder's parent reports it coming";
    ReplaceFromOutside("[INIT]\npip=1\n");
    EXPECT_EQ(GetPrivateProfileInt("INIT", "pip", -1, kIni), 1);
    EXPECT_TRUE(watched(path_));
    EXPECT_TRUE(watched(path_.parent_path()));
    EXPECT_FALSE(watched(root_.parent_path()));
    EXPECT_FALSE(watched("/"));
}

TEST_F(ProfileStore, ChangesAnywhereOnThePathAreSeenByNextRead) {
    const auto read = [] { return GetPrivateProfileInt("INIT", "pip", -1, kIni); };
    EXPECT_EQ(read(), -1);  // neither the folder nor the file exists yet
    EXPECT_EQ(read(), -1);
    ReplaceFromOutside("[INIT]\npip=1\n");  // folder and file appear
    EXPECT_EQ(read(), 1);
    EXPECT_EQ(read(), 1);

    // The whole configuration folder swapped for another one.
    const fs::path config = path_.parent_path();
    fs::rename(config, root_ / "old-config");
    fs::create_directories(config);
    std::ofstream(path_, std::ios::binary) << "[INIT]\npip=2\n";
    EXPECT_EQ(read(), 2);

    // The file a link to one elsewhere, changed there in place.
    const fs::path elsewhere = root_ / "elsewhere.ini";
    std::ofstream(elsewhere, std::ios::binary) << "[INIT]\npip=3\n";
    fs::remove(path_);
    fs::create_symlink(elsewhere, path_);
    EXPECT_EQ(read(), 3);
    std::ofstream(elsewhere, std::ios::binary | std::ios::trunc) << "[INIT]\npip=4\n";
    EXPECT_EQ(read(), 4);

    // A folder above moved away: the file is gone from the path.
    fs::rename(root_ / "tessaly", root_ / "moved");
    EXPECT_EQ(read(), -1);
}

// The read made for every captured buffer makes no system call while
// nothing changes: another program's change reaches it once the change
// watch's thread has seen it (waited for here, with time to spare), while a
// write through the layer is seen at once.
TEST_F(ProfileStore, EveryBufferReadSeesChangesSoonAndOwnWritesAtOnce) {
    const auto read = [] { return GetPrivateProfileIntWatched("INIT", "pip", -1, kIni); };
    const auto soonReads = [&](int wanted) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (read() != wanted) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    EXPECT_EQ(read(), -1);
    ReplaceFromOutside("[INIT]\npip=1\n");
    EXPECT_TRUE(soonReads(1));
    RewriteInPlace("[INIT]\npip=2\n");
    EXPECT_TRUE(soonReads(2));
    ASSERT_TRUE(WritePrivateProfileString("INIT", "pip", "3", kIni));
    EXPECT_EQ(read(), 3);
    fs::rename(root_ / "tessaly", root_ / "moved");
    EXPECT_TRUE(soonReads(-1));
}

}  // namespace

namespace {

// Whatever is at the path that is not a settings file reads as missing, is
// reported, and is left exactly as it was by a write.
TEST_F(ProfileStore, PassesOverWhatIsNotASmallRegularFile) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const std::string oversized = "[INIT]\npip=7\n;" + std::string(2 << 20, 'x') + "\n";
    const Case cases[] = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"link_to_dev_zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }},
        {"oversized", [&](const fs::path& p) { std::ofstream(p, std::ios::binary) << oversized; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(path_);
        fs::create_directories(path_.parent_path());
        c.make(path_);
        struct stat before {};
        ASSERT_EQ(lstat(path_.c_str(), &before), 0);

        EXPECT_EQ(GetPrivateProfileInt("INIT", "pip", -1, kIni), -1);
        EXPECT_TRUE(ProfileRefusal(kIni).failed());
        EXPECT_FALSE(WritePrivateProfileString("INIT", "pip", "1", kIni));

        struct stat after {};
        ASSERT_EQ(lstat(path_.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
    }
    // Put right, the file is read again.
    fs::remove_all(path_);
    ReplaceFromOutside("[INIT]\npip=1\n");
    EXPECT_EQ(GetPrivateProfileInt("INIT", "pip", -1, kIni), 1);
    EXPECT_TRUE(ProfileRefusal(kIni).ok());
}

TEST_F(ProfileStore, ByteOrderMarkIsNoPartOfTheFirstSection) {
    const std::string bom = "\xEF\xBB\xBF";
    ReplaceFromOutside(bom + "[INIT]\r\nSquelch=12\r\n");
    EXPECT_EQ(GetPrivateProfileInt("INIT", "Squelch", 5, kIni), 12);
    ASSERT_TRUE(WritePrivateProfileString("INIT", "pip", "1", kIni));
    EXPECT_EQ(FileText(), bom + "[INIT]\r\nSquelch=12\r\npip=1\r\n");

    // A file that holds nothing but the mark.
    ReplaceFromOutside(bom);
    ASSERT_TRUE(WritePrivateProfileString("INIT", "pip", "1", kIni));
    EXPECT_EQ(FileText(), bom + "[INIT]\npip=1\n");
}

// A write through links replaces the file at the end of them, in its own
// folder, and every link stays a link.
TEST_F(ProfileStore, WriteThroughLinksReplacesTheTarget) {
    const fs::path shared = root_ / "shared";
    fs::create_directories(shared);
    fs::create_directories(path_.parent_path());
    const fs::path target = shared / "real.ini";
    std::ofstream(target, std::ios::binary) << "[INIT]\nSquelch=12\n";
    fs::create_symlink("real.ini", shared / "hop.ini");  // relative to its own folder
    fs::create_symlink("../shared/hop.ini", path_);

    ASSERT_TRUE(WritePrivateProfileString("INIT", "pip", "1", kIni));
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_TRUE(fs::is_symlink(shared / "hop.ini"));
    EXPECT_EQ(FileText(), "[INIT]\nSquelch=12\npip=1\n");
    std::vector<std::string> left;
    for (const fs::path& folder : {shared, path_.parent_path()})
        for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{kIni, "hop.ini", "real.ini"}));
    EXPECT_EQ(GetPrivateProfileInt("INIT", "pip", 0, kIni), 1);
}

}  // namespace
