// SPDX-License-Identifier: GPL-3.0-or-later
// Where the transmission runs still owed to the user's program are kept
// across restarts: DIR/.tessaly-hooks.jsonl in the split folder, one JSON
// object a line ({"file": NAME, "object": TEXT, "tries": N}), rewritten whole
// and atomically whenever the set changes, so that a crash or a reboot loses
// none. An entry names only a file of that folder, never a program.
//
// Names are bytes: a name (or an object) that is not UTF-8 is written as
// "file_hex" ("object_hex"), its bytes in hexadecimal, in place of the plain
// field, so that it comes back as the same bytes. Both forms are read.
//
// A spool is only ever a regular file of the folder owned by the user.
// Whatever else is at the name (a symbolic link, a file of another user, a
// FIFO) is not read, not written through and not replaced: the runs go to
// the first free name of .tessaly-hooks-1.jsonl to -9.jsonl instead, which
// the next start reads as well.
#pragma once

#include <string>
#include <vector>

struct SpooledRun {
    std::string name;  // a file of the folder, as bytes
    std::string object;  // its index object
    int tries = 0;  // runs that failed so far
    friend bool operator==(const SpooledRun&, const SpooledRun&) = default;
};

class HookSpool {
public:
    static constexpr const char* kName = ".tessaly-hooks.jsonl";

    explicit HookSpool(std::string folder);

    // The runs held by the folder's spools, in order, each name once. Only
    // the plain names of files are taken; whether they are still there is
    // the caller's business.
    std::vector<SpooledRun> Read();
    // Keeps `runs`, in place of what was kept (the spool is removed when
    // there are none). Empty on success, else the line to say, with the
    // path and the system's reason.
    std::string Write(const std::vector<SpooledRun>& runs);
    // Where the runs are kept: empty when no name in the folder can take them
    // (they are then kept in memory only).
    std::string Path() const;
    // What the user must hear about the spool's names since the last call
    // (a name that is not ours, where the runs go instead); said once each.
    std::string TakeNote();

private:
    std::string PathOf(const std::string& name) const { return folder_ + "/" + name; }
    void Choose();
    void RemoveOthers();

    std::string folder_;
    bool chosen_ = false;
    std::string name_;  // where the runs go; empty when no name can take them
    std::vector<std::string> kept_;  // names this run read runs from or wrote them to
    std::vector<std::string> refusalsSaid_;  // "name: why" of each refusal said
    std::string note_;
};
