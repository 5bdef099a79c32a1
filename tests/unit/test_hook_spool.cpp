// SPDX-License-Identifier: GPL-3.0-or-later
#include "transmissions/hook_spool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Checks that hook runs still owed outlast the process that owed them. One HookSpool writes them
// to a file in the recordings' folder, and a new one on the same folder plays the next start and
// must read the same runs. When something else occupies the spool's name, the runs go to a
// numbered file, and TakeNote says so once.
std::string ReadWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct HookSpoolTest : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        dir = fs::temp_directory_path() /
            ("tessaly_spool_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        // The spool gets a subfolder, so that link targets can lie outside the folder it works in.
        fs::create_directories(dir / "calls");
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string Folder() const { return (dir / "calls").string(); }
};

TEST_F(HookSpoolTest, NamesComeBackAsTheSameBytes) {
    // The spool holds one entry a line, so the line feed in the last name must be escaped or it
    // would split its entry.
    const std::vector<SpooledRun> runs = {
        {"20260304-050608.wav", R"({"start":"2026-03-04T05:06:08.000+00:00"})", 0},
        {"caf\xc3\xa9 \"quoted\".wav", "{}", 2},  // UTF-8, kept as text
        {"old-\xff\xfe.wav", "{\"label\":\"\xe9\"}", 1},  // neither is UTF-8
        {"line\nend.wav", "", 0},
    };
    HookSpool spool(Folder());
    ASSERT_EQ(spool.Write(runs), "");
    EXPECT_EQ(spool.TakeNote(), "");
    EXPECT_EQ(spool.Path(), Folder() + "/" + HookSpool::kName);
    const std::string text = ReadWhole(spool.Path());
    EXPECT_NE(text.find(R"("file":"caf)"), std::string::npos) << text;  // as earlier versions read it
    // The hex is the name byte by byte: 6f6c642d is "old-", fffe the two bytes that are not UTF-8,
    // 2e776176 ".wav".
    EXPECT_NE(text.find(R"("file_hex":"6f6c642dfffe2e776176")"), std::string::npos) << text;
    EXPECT_EQ(HookSpool(Folder()).Read(), runs);

    // None owed: the spool goes.
    ASSERT_EQ(spool.Write({}), "");
    EXPECT_FALSE(fs::exists(dir / "calls" / HookSpool::kName));
}

TEST_F(HookSpoolTest, SpoolsOfEarlierVersionsAreRead) {
    // Written as earlier versions wrote them, with lines that are no entry.
    std::ofstream(dir / "calls" / HookSpool::kName, std::ios::binary)
        << R"({"file":"a.wav","object":"{\"n\":1}","tries":3}
not json
{"file_hex":"zz","object":"{}"}
{"object":"{}"}
{"file":"b.wav","object":"{}"}
{"file":"a.wav","object":"again"}
)";
    // Of six lines two count: "zz" is no hex, one entry has no file, and the second a.wav loses to
    // the first. Missing tries read as 0.
    const std::vector<SpooledRun> expected = {{"a.wav", R"({"n":1})", 3}, {"b.wav", "{}", 0}};
    EXPECT_EQ(HookSpool(Folder()).Read(), expected);
}

TEST_F(HookSpoolTest, WhatIsNotOurFileAtTheNameIsNeitherReadNorWrittenNorReplaced) {
    const fs::path outside = dir / "precious.txt";
    const fs::path name = dir / "calls" / HookSpool::kName;
    // Each text is the reason the note must give. The FIFO has no writer, so a plain blocking open
    // for reading would hang the test.
    const std::vector<std::pair<std::string, std::function<void()>>> occupants = {
        {"a symbolic link", [&] { fs::create_symlink(outside, name); }},
        {"not a regular file", [&] { ::mkfifo(name.c_str(), 0600); }},
        {"not a regular file", [&] { fs::create_directory(name); }},
    };
    const std::vector<SpooledRun> runs = {{"a.wav", "{}", 0}, {"b.wav", "{}", 1}};
    for (const auto& [why, make] : occupants) {
        SCOPED_TRACE(why);
        std::ofstream(outside) << "precious\n";
        make();
        struct stat before {};
        // lstat looks at the link itself, so a link replaced by a file shows as a changed inode or
        // mode.
        ASSERT_EQ(::lstat(name.c_str(), &before), 0);

        HookSpool spool(Folder());
        EXPECT_TRUE(spool.Read().empty());
        const std::string fresh = Folder() + "/.tessaly-hooks-1.jsonl";
        EXPECT_EQ(spool.TakeNote(),
                  "hook spool " + name.string() + " is " + why +
                      ": not read and not written; the hooks still owed are kept in " + fresh);
        ASSERT_EQ(spool.Write(runs), "");
        // The second write must reuse the numbered file, not take the next number or raise another
        // note.
        ASSERT_EQ(spool.Write(runs), "");
        EXPECT_EQ(spool.TakeNote(), "");  // said once
        EXPECT_EQ(spool.Path(), fresh);

        struct stat after {};
        ASSERT_EQ(::lstat(name.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(ReadWhole(outside), "precious\n");
        // The next start finds the runs.
        HookSpool next(Folder());
        EXPECT_EQ(next.Read(), runs);
        // Writing no runs removes the numbered file, so the next occupant starts with nothing
        // owed.
        ASSERT_EQ(next.Write({}), "");
        EXPECT_FALSE(fs::exists(fresh));
        fs::remove(name);
    }
}

TEST_F(HookSpoolTest, RunsKeptUnderAnotherNameMoveBackWhenTheNameIsFree) {
    const fs::path name = dir / "calls" / HookSpool::kName;
    fs::create_symlink(dir / "elsewhere", name);
    HookSpool first(Folder());
    // Nothing was read first, so Write has to notice the link by itself. The link's target doesn't
    // exist, and writing through would create it.
    ASSERT_EQ(first.Write({{"a.wav", "{}", 0}}), "");
    fs::remove(name);

    HookSpool second(Folder());
    EXPECT_EQ(second.Read(), (std::vector<SpooledRun>{{"a.wav", "{}", 0}}));
    // The move happens on this write, which also removes the numbered file.
    ASSERT_EQ(second.Write({{"a.wav", "{}", 0}, {"b.wav", "{}", 0}}), "");
    EXPECT_EQ(second.Path(), name.string());
    EXPECT_FALSE(fs::exists(dir / "calls" / ".tessaly-hooks-1.jsonl"));
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    EXPECT_EQ(HookSpool(Folder()).Read().size(), 2u);
}

}  // namespace
