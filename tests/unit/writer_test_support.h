// SPDX-License-Identifier: GPL-3.0-or-later
// Shared pieces for the recording-file and transmission-log tests: scripted
// message boxes, recording window ports, temporary folders and a real device
// fault put behind an open descriptor.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/prompts.h"
#include "platform/window.h"

namespace writer_test {

// Answers OK boxes with Ok and the others from a script, and keeps every
// request; onBox runs before each answer (to clear a fault before a Retry, say).
class ScriptedPrompts : public Prompts {
public:
    BoxAnswer MessageBox(const MessageBoxRequest& request) override {
        requests.push_back(request);
        if (onBox) onBox();
        if (request.buttons == BoxButtons::Ok) return BoxAnswer::Ok;
        if (answers.empty()) {
            ADD_FAILURE() << "unexpected message box: " << request.text;
            return BoxAnswer::Ignore;
        }
        BoxAnswer answer = answers.front();
        answers.pop_front();
        return answer;
    }
    bool IsInteractive() const override { return false; }

    std::deque<BoxAnswer> answers;
    std::vector<MessageBoxRequest> requests;
    std::function<void()> onBox;
};

class RecordingStatusWindow : public StatusWindowPort {
public:
    void PostCommand(int commandId) override { posted.push_back(commandId); }
    void SendCommand(int commandId) override { sent.push_back(commandId); }
    void SetItemInt(int, int, bool) override {}
    void InvalidateControl(int) override {}
    void SetTitle(const std::string&) override {}
    void EnableControl(int, bool) override {}
    void EnableMenuItem(int, bool) override {}

    std::vector<int> posted;
    std::vector<int> sent;
};

class RecordingLogWindow : public LogWindowPort {
public:
    void AddLine(const char* line) override { lines.emplace_back(line); }
    void Clear() override { ++clears; }

    std::vector<std::string> lines;
    int clears = 0;
};

// Installs the fakes for one test and takes them away again.
class WriterTestBase : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tessaly-writer-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        SetPrompts(&prompts);
        SetStatusWindow(&status);
    }
    void TearDown() override {
        SetLogWindow(nullptr);
        SetStatusWindow(nullptr);
        SetPrompts(nullptr);
        std::filesystem::remove_all(dir);
    }
    std::string PathIn(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
    ScriptedPrompts prompts;
    RecordingStatusWindow status;
};

inline std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string ReadText(const std::string& path) {
    std::vector<uint8_t> bytes = ReadAll(path);
    return {bytes.begin(), bytes.end()};
}

inline uint32_t Le32At(const std::vector<uint8_t>& bytes, size_t at) {
    return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
        uint32_t{bytes[at + 3]} << 24;
}

inline std::string TagAt(const std::vector<uint8_t>& bytes, size_t at) {
    return {bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + 4)};
}

// The descriptor of this process that has `path` open, or -1.
inline int DescriptorOf(const std::string& path) {
    std::error_code error;
    const auto wanted = std::filesystem::canonical(path, error);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code linkError;
        auto target = std::filesystem::read_symlink(entry.path(), linkError);
        if (!linkError && target == wanted) return std::atoi(entry.path().filename().c_str());
    }
    return -1;
}

// Puts /dev/full behind an open descriptor, so every write through it fails
// with "no space" as on a full disk, and puts the file back on Clear. Works
// for every user, root included.
class DiskFullFault {
public:
    explicit DiskFullFault(int fd) : fd_(fd) {
        saved_ = dup(fd_);
        int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        EXPECT_GE(saved_, 0);
        EXPECT_GE(full, 0);
        EXPECT_GE(dup2(full, fd_), 0);
        close(full);
    }
    ~DiskFullFault() { Clear(); }
    DiskFullFault(const DiskFullFault&) = delete;
    DiskFullFault& operator=(const DiskFullFault&) = delete;

    void Clear() {
        if (saved_ < 0) return;
        // When the owner has closed the descriptor meanwhile, only the saved
        // copy is dropped: restoring it would leave a stray descriptor.
        if (fcntl(fd_, F_GETFD) != -1) dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }

private:
    int fd_;
    int saved_ = -1;
};

}  // namespace writer_test
