// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/fileio.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kNewFileMode = 0666;  // narrowed by the user's umask

bool IsRegularFile(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// POSIX says ENOENT both for a missing file and for a missing directory on
// the way to it. The user needs to hear which: a missing directory is a bad
// path, as the cause table has it.
FileCause CauseForMissing(const std::string& path) {
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return path.empty() ? kCauseBadPath : kCauseFileNotFound;
    const std::string directory = slash == 0 ? "/" : path.substr(0, slash);
    struct stat st {};
    if (stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return kCauseFileNotFound;
    return kCauseBadPath;
}

Error FailureOfOpen(int err, const std::string& path) {
    Error error = FailureFromErrno(err);
    if (err == ENOENT) error.cause = CauseForMissing(path);
    return error;
}

}  // namespace

FileCause CauseFromErrno(int err) {
    switch (err) {
    case 0: return kCauseNone;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return kCauseDiskFull;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return kCauseAccessDenied;
    case ENOENT: return kCauseFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return kCauseBadPath;
    case EMFILE:
    case ENFILE: return kCauseTooManyOpenFiles;
    case EWOULDBLOCK:  // another holder of the file's lock (== EAGAIN)
    case ETXTBSY: return kCauseSharingViolation;
    case EIO: return kCauseHardIo;
    case ESPIPE: return kCauseBadSeek;
    case EBADF: return kCauseInvalidFile;
    default: return kCauseGeneric;
    }
}

Error FailureFromErrno(int err) {
    Error error(err == 0 ? kCauseGeneric : CauseFromErrno(err));
    error.systemError = err;
    return error;
}

File::~File() { Close(); }

Error File::Create(const std::string& path, FileShare share) {
    Close();
    // Opened without O_TRUNC: the file may be held by another writer, whose
    // content must not be cut before we know we may have it.
    path_ = path;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kNewFileMode);
    if (fd < 0) return FailureOfOpen(errno, path);

    if (share == FileShare::DenyWrite) {
        int rc;
        do rc = flock(fd, LOCK_EX | LOCK_NB);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            const int err = errno;
            close(fd);
            return FailureFromErrno(err);
        }
    }
    // Devices and pipes have no length to cut.
    if (IsRegularFile(fd) && ftruncate(fd, 0) != 0) {
        const int err = errno;
        close(fd);
        return FailureFromErrno(err);
    }
    fd_ = fd;
    holdsWriteLock_ = share == FileShare::DenyWrite;
    return kCauseNone;
}

Error File::OpenRead(const std::string& path) {
    Close();
    // No lock: the log is read while its recording still appends to it.
    path_ = path;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FailureOfOpen(errno, path);
    fd_ = fd;
    holdsWriteLock_ = false;
    return kCauseNone;
}

Error File::Write(const void* data, size_t count) {
    if (fd_ < 0) return kCauseInvalidFile;

    struct stat st {};
    const bool regular = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    // A file deleted while open still takes writes, into nothing anyone can
    // ever read: that is a failed write, not a success.
    if (regular && st.st_nlink == 0) return FailureFromErrno(ENOENT);

    // A failed write may be retried by the caller with the same bytes; when
    // we are the file's only writer, cut off any part that did get written
    // so that a retry does not leave a fragment before the full copy.
    // (Appending, so the end is where this write starts.)
    off_t startSize = -1;
    if (holdsWriteLock_ && regular) startSize = st.st_size;

    const char* next = static_cast<const char*>(data);
    size_t left = count;
    while (left > 0) {
        const ssize_t written = write(fd_, next, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A write that takes nothing has found no room.
            Error error = FailureFromErrno(written < 0 ? errno : ENOSPC);
            if (startSize >= 0 && left != count) {
                [[maybe_unused]] const int rc = ftruncate(fd_, startSize);
            }
            return error;
        }
        next += written;
        left -= static_cast<size_t>(written);
    }
    return kCauseNone;
}

Error File::Read(void* data, size_t count, size_t* got) {
    *got = 0;
    if (fd_ < 0) return kCauseInvalidFile;
    ssize_t n;
    do n = read(fd_, data, count);
    while (n < 0 && errno == EINTR);
    if (n < 0) return FailureFromErrno(errno);
    *got = static_cast<size_t>(n);
    return kCauseNone;
}

Error File::Flush() {
    if (fd_ < 0) return kCauseInvalidFile;
    if (!synced_) return kCauseNone;
    // Writes go straight to the system; flushing means reaching the disk.
    // Devices and pipes that cannot be synced have nothing to flush.
    if (fdatasync(fd_) != 0 && errno != EINVAL && errno != EROFS) return FailureFromErrno(errno);
    return kCauseNone;
}

Result<uint64_t> File::Length() const {
    if (fd_ < 0) return Error(kCauseInvalidFile);
    struct stat st {};
    if (fstat(fd_, &st) != 0) return FailureFromErrno(errno);
    return static_cast<uint64_t>(st.st_size);
}

Error File::CutTo(uint64_t length) {
    if (fd_ < 0) return kCauseInvalidFile;
    // Another writer's lines may lie past `length`: only ours are cut.
    if (!holdsWriteLock_) return kCauseAccessDenied;
    if (ftruncate(fd_, static_cast<off_t>(length)) != 0) return FailureFromErrno(errno);
    return kCauseNone;
}

void File::Close() {
    if (fd_ < 0) return;
    close(fd_);  // also releases the lock
    fd_ = -1;
    holdsWriteLock_ = false;
}

PathKind KindOfPath(const std::string& path) {
    struct stat st {};
    // Nothing to be seen there (or no right to look): the open says why.
    if (stat(path.c_str(), &st) != 0) return PathKind::Missing;
    return S_ISREG(st.st_mode) ? PathKind::RegularFile : PathKind::Other;
}

bool IsSameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool IsLockedByWriter(const std::string& path) {
    // Opened for reading only: asking must not create or change anything.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int rc;
    do rc = flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    const bool held = rc != 0 && errno == EWOULDBLOCK;
    close(fd);  // also lets go of the lock taken just now
    return held;
}

bool IsSymbolicLink(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool RemoveSymbolicLink(const std::string& path) { return !IsSymbolicLink(path) || unlink(path.c_str()) == 0; }
