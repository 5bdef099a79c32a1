// SPDX-License-Identifier: GPL-3.0-or-later
// File access with numbered failure causes, for the transmission log and the
// Log Display window. Errors are returned as values carrying the cause
// number (platform/error.h), never thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/error.h"

FileCause CauseFromErrno(int err);
// The failure of a system call, with its cause and its errno.
Error FailureFromErrno(int err);

enum class FileShare { DenyNone, DenyWrite };

class File {
public:
    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Creates (truncating) for writing; DenyWrite keeps other writers out.
    Error Create(const std::string& path, FileShare share);
    // Opens an existing file for reading, letting others write.
    Error OpenRead(const std::string& path);
    // Appends all bytes at the end; a short write is a failure.
    Error Write(const void* data, size_t count);
    // Reads up to count bytes; *got is 0 at the end of the file.
    Error Read(void* data, size_t count, size_t* got);
    Error Flush();
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    // The path it was opened at, for messages; kept after Close.
    const std::string& Path() const { return path_; }
    // The file's length now.
    Result<uint64_t> Length() const;
    // Cuts what was appended after `length` away again: a line written to
    // one file of a pair is taken back when the other can't take its own.
    // Only for the file's only writer (Create with DenyWrite).
    Error CutTo(uint64_t length);
    // Whether Flush reaches the disk (the default) or does nothing: output
    // made from a file that is still there can be made again.
    void SetSynced(bool synced) { synced_ = synced; }

private:
    int fd_ = -1;
    std::string path_;
    bool holdsWriteLock_ = false;  // Create with DenyWrite: we are the only writer
    bool synced_ = true;
};

// Checks made on an output path before anything is created or cut.
// Missing also when the path cannot be looked at (too long, no access).
enum class PathKind { Missing, RegularFile, Other };
PathKind KindOfPath(const std::string& path);
// Both paths lead to one existing file (same device and inode), however
// they are spelled.
bool IsSameFile(const std::string& a, const std::string& b);
// Another open holds the file's write lock: a running recording or its log.
bool IsLockedByWriter(const std::string& path);
// The path itself is a symbolic link (whether or not it leads anywhere).
bool IsSymbolicLink(const std::string& path);
// A file about to be replaced at `path` replaces a symbolic link there, never
// the file it leads to: the link is removed, and the new file is made in its
// place. False when a link is there and could not be removed.
bool RemoveSymbolicLink(const std::string& path);
