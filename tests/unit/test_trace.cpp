// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/trace.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config_home.h"
#include "platform/profile.h"
#include "settings/settings.h"

namespace fs = std::filesystem;

namespace {

// Tests a diagnostic trace that writes time-stamped lines ending in CR LF to a file. Tests drive a
// Trace object through Start and this printf-style helper, or the process-wide trace through
// StartTrace and TraceLine, then read the file back and split it into lines. The fixture gives
// each test its own temporary directory. Most tests read while the trace is still open, so they
// also require a line to be in the file once the call that wrote it returns.
void Write(Trace& trace, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The format attribute sits on a separate declaration because GCC rejects it on a function
// definition.
void Write(Trace& trace, const char* format, ...) {
    va_list args;
    va_start(args, format);
    trace.Line(format, args);
    va_end(args);
}

// A last line without CR LF comes back with a marker appended, so comparisons fail instead of
// passing over the missing ending. Empty text gives no lines.
std::vector<std::string> CrLfLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            lines.push_back(text.substr(pos) + "<no CR LF>");
            break;
        }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

// "HH:MM:SS: " at the start of a line.
bool StartsWithStamp(const std::string& line) {
    if (line.size() < 10) return false;
    auto digits = [&](size_t at) {
        return std::isdigit(static_cast<unsigned char>(line[at])) &&
            std::isdigit(static_cast<unsigned char>(line[at + 1]));
    };
    // The digit checks come first, so short-circuiting keeps std::stoi from throwing on
    // non-numeric text. Seconds may reach 60, which allows for a leap second.
    return digits(0) && line[2] == ':' && digits(3) && line[5] == ':' && digits(6) && line.compare(8, 2, ": ") == 0 &&
        std::stoi(line.substr(0, 2)) < 24 && std::stoi(line.substr(3, 2)) < 60 && std::stoi(line.substr(6, 2)) < 61;
}

class DiagnosticTrace : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tessaly-trace-XXXXXX";
        // mkdtemp replaces the X's in place, so pattern must be a writable array.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        // Only the path is set here. The file doesn't exist until a test or a trace creates it.
        file_ = root_ / kTraceFileName;
    }
    void TearDown() override { fs::remove_all(root_); }
    std::string FileText() const {
        // Binary mode keeps CR LF as written.
        std::ifstream in(file_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path root_;
    fs::path file_;
};

TEST_F(DiagnosticTrace, StartEmptiesFileAndWritesFirstLine) {
    std::ofstream(file_) << "old run\n";
    Trace trace;
    trace.Start(true, file_.c_str());
    ASSERT_TRUE(trace.IsOn());
    auto lines = CrLfLines(FileText());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(StartsWithStamp(lines[0])) << lines[0];
    EXPECT_EQ(lines[0].substr(10), "****Trace file started.");
}

TEST_F(DiagnosticTrace, LineShapes) {
    Trace trace;
    trace.Start(true, file_.c_str());
    Write(trace, "\n");
    Write(trace, "%s\n", std::string(300, 'x').c_str());
    Write(trace, "Calling waveInStart() = %d\n", 0);
    Write(trace, "no line feed");
    auto lines = CrLfLines(FileText());
    ASSERT_EQ(lines.size(), 5u);
    // Only this line's stamp is checked whole; the clock may tick before later lines, so those are
    // compared from offset 10.
    const std::string stamp = lines[1].substr(0, 10);
    EXPECT_TRUE(StartsWithStamp(stamp)) << stamp;
    EXPECT_EQ(lines[1], stamp);  // "\n" alone: only the stamp, the colon and the space
    // The 300 characters are cut to 244: 10 for the stamp plus 244 make 254, or 256 in the file
    // with CR LF.
    EXPECT_EQ(lines[2].size(), 254u);
    EXPECT_EQ(lines[2].substr(10), std::string(244, 'x'));
    EXPECT_EQ(lines[3].substr(10), "Calling waveInStart() = 0");
    EXPECT_EQ(lines[4].substr(10), "no line fee");  // the last character always gives way
}

TEST_F(DiagnosticTrace, OffWritesNothingAndDoesNotTouchFile) {
    Trace trace;
    trace.Start(false, file_.c_str());
    Write(trace, "hello\n");
    EXPECT_FALSE(trace.IsOn());
    EXPECT_FALSE(fs::exists(file_));

    std::ofstream(file_) << "kept\n";
    trace.Start(false, file_.c_str());
    EXPECT_EQ(FileText(), "kept\n");
}

TEST_F(DiagnosticTrace, StartTraceFollowsDebugSetting) {
    ScopedConfigHome configHome(root_);
    fs::path savedCwd = fs::current_path();
    // StartTrace is given no path, and its output is expected at file_, so the working directory
    // must be root_ while it runs.
    fs::current_path(root_);

    std::ofstream(file_) << "previous\n";
    StartTrace();  // debug missing
    EXPECT_FALSE(ProcessTrace().IsOn());
    EXPECT_EQ(FileText(), "previous\n");

    ASSERT_TRUE(WritePrivateProfileString(kSectionInit, kKeyDebug.name, "0", kSettingsFile));
    StartTrace();
    EXPECT_FALSE(ProcessTrace().IsOn());
    EXPECT_EQ(FileText(), "previous\n");

    ASSERT_TRUE(WritePrivateProfileString(kSectionInit, kKeyDebug.name, "1", kSettingsFile));
    StartTrace();
    EXPECT_TRUE(ProcessTrace().IsOn());
    TraceLine("Calling %s()\n", "waveInOpen");
    ProcessTrace().Start(false, nullptr);  // closes the file; no other test traces into it
    auto lines = CrLfLines(FileText());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(10), "****Trace file started.");
    EXPECT_EQ(lines[1].substr(10), "Calling waveInOpen()");

    // Leaves root_ before TearDown deletes it.
    fs::current_path(savedCwd);
}

TEST_F(DiagnosticTrace, SecondCopyNeitherEmptiesNorWritesTheFile) {
    Trace first;
    first.Start(true, file_.c_str());
    Write(first, "first copy\n");
    Trace second;
    second.Start(true, file_.c_str());
    // The first trace still has the file open, so the second must stay off. The first trace's two
    // lines surviving shows that the failed Start emptied nothing.
    EXPECT_FALSE(second.IsOn());
    Write(second, "second copy\n");
    auto lines = CrLfLines(FileText());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].substr(10), "first copy");
}

TEST_F(DiagnosticTrace, FailedWriteOrOpenSwitchesOff) {
    Trace full;
    // Opening succeeds here, but Start writes a first line itself, so the failure already shows
    // when Start returns.
    full.Start(true, "/dev/full");  // every write fails with "no space"
    EXPECT_FALSE(full.IsOn());
    Trace nowhere;
    nowhere.Start(true, (root_ / "missing-dir" / kTraceFileName).c_str());
    EXPECT_FALSE(nowhere.IsOn());
}

TEST_F(DiagnosticTrace, LinesFromTwoThreadsNeverMix) {
    Trace trace;
    trace.Start(true, file_.c_str());
    constexpr int kLinesPerThread = 2000;
    // 120 letters, a space and at most four digits make 125 characters, well under the 244 at
    // which a line is cut.
    const std::string a(120, 'a');
    const std::string b(120, 'b');
    auto writer = [&](const std::string& body) {
        for (int i = 0; i < kLinesPerThread; ++i) Write(trace, "%s %d\n", body.c_str(), i);
    };
    std::thread ta(writer, a);
    std::thread tb(writer, b);
    ta.join();
    tb.join();
    auto lines = CrLfLines(FileText());
    ASSERT_EQ(lines.size(), 1u + 2 * kLinesPerThread);
    // Next number expected from each thread. The threads may interleave freely, but each one's
    // lines must appear whole and in order, with none lost or repeated.
    std::vector<int> next(2, 0);
    // Starts at 1 to skip the line that Start wrote.
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string body = lines[i].substr(10);
        const size_t which = body[0] == 'a' ? 0 : 1;
        EXPECT_EQ(body, (which ? b : a) + " " + std::to_string(next[which]++)) << "line " << i;
    }
}

}  // namespace
