// SPDX-License-Identifier: GPL-3.0-or-later
// The events file beside a recording: lines are added to a file of its own,
// and nothing put in its place is written through.
#include "transmissions/health_events.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config_home.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EventsFile, LinesAreAddedToAFileOfItsOwn) {
    TempFolder folder("events-file");
    const fs::path events = EventsPathFor((folder.Path() / "rec.WAV").string());
    EXPECT_EQ(events, folder.Path() / "rec.events.jsonl");
    EXPECT_EQ(AppendEventLine(events, "{\"a\":1}"), "");
    EXPECT_EQ(AppendEventLine(events, "{\"b\":2}"), "");
    EXPECT_EQ(ReadAll(events), "{\"a\":1}\n{\"b\":2}\n");
}

// A link at the events file's name, to a file that exists or to one that
// does not yet, is refused with the system's reason, and what it points
// to is neither written nor made.
TEST(EventsFile, ALinkInItsPlaceIsNotWrittenThrough) {
    TempFolder folder("events-link");
    const fs::path events = folder.Path() / "rec.events.jsonl";
    const fs::path victim = folder.Path() / "victim";
    std::ofstream(victim) << "kept\n";
    fs::create_symlink(victim, events);
    EXPECT_NE(AppendEventLine(events, "{}"), "");
    EXPECT_EQ(ReadAll(victim), "kept\n");

    fs::remove(events);
    const fs::path nowhere = folder.Path() / "nowhere";
    fs::create_symlink(nowhere, events);
    EXPECT_NE(AppendEventLine(events, "{}"), "");
    EXPECT_FALSE(fs::exists(nowhere));
}

// Nor is a FIFO, even one that someone reads: what it is given is not kept.
TEST(EventsFile, AFifoInItsPlaceIsNotWritten) {
    TempFolder folder("events-fifo");
    const fs::path events = folder.Path() / "rec.events.jsonl";
    ASSERT_EQ(::mkfifo(events.c_str(), 0600), 0);
    const int reader = ::open(events.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(AppendEventLine(events, "{}"), "not a regular file");
    char byte;
    EXPECT_EQ(::read(reader, &byte, 1), 0);  // nothing written, no writer left
    ::close(reader);
}

}  // namespace
