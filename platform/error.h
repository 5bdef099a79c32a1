// SPDX-License-Identifier: GPL-3.0-or-later
// How the engine's own functions fail: they return an Error (or a Result
// holding the value or the Error), never an exception or a success number,
// and the caller checks it where the call is made. The cause lets a caller
// decide (disk full, not found, ...); the message is the one line a user
// sees, or empty where only the caller knows what was being done and words
// it from the cause. The Windows-shaped calls (waveIn*, acm*, MMRESULT and
// the numbered returns the program's own procedures answer with) keep their
// numbers at that boundary and are thin wrappers over these.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <utility>

// The cause numbers of a failed file operation; also the cause of any other
// failure, most often kCauseGeneric.
enum FileCause : int {
    kCauseNone = 0,
    kCauseGeneric = 1,
    kCauseFileNotFound = 2,
    kCauseBadPath = 3,
    kCauseTooManyOpenFiles = 4,
    kCauseAccessDenied = 5,
    kCauseInvalidFile = 6,
    kCauseRemoveCurrentDir = 7,
    kCauseDirectoryFull = 8,
    kCauseBadSeek = 9,
    kCauseHardIo = 10,
    kCauseSharingViolation = 11,
    kCauseLockViolation = 12,
    kCauseDiskFull = 13,
    kCauseEndOfFile = 14,
};

// Success is the default value; a failure always has a cause. A bare cause
// is an Error without text, as the file layer gives it.
struct [[nodiscard]] Error {
    FileCause cause = kCauseNone;
    // The errno of the system call that failed: the reason in the system's
    // own words. 0 when the system gave none (a short read, a bad header).
    int systemError = 0;
    std::string message;  // the line the user sees; empty on success

    Error() = default;
    Error(FileCause why) : cause(why) {}

    bool ok() const { return cause == kCauseNone; }
    bool failed() const { return cause != kCauseNone; }
    // Callers that decide by the cause compare with it directly.
    friend bool operator==(const Error& error, FileCause wanted) { return error.cause == wanted; }
};

// A failure; kCauseNone is taken as kCauseGeneric, so that a failure can
// never read as success.
inline Error Failure(FileCause cause, std::string message = {}) {
    Error error(cause == kCauseNone ? kCauseGeneric : cause);
    error.message = std::move(message);
    return error;
}
inline Error Failure(std::string message) { return Failure(kCauseGeneric, std::move(message)); }

// Why it failed, for a message that names what was being done: the
// system's words for its errno, else the error's own text.
inline std::string Reason(const Error& error) {
    if (error.systemError != 0) return std::strerror(error.systemError);
    if (!error.message.empty()) return error.message;
    if (error.cause == kCauseInvalidFile) return "the file is not open";
    return "failed (cause " + std::to_string(static_cast<int>(error.cause)) + ")";
}

// The value of a call that succeeded, or why it failed.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(std::move(error)) {
        if (error_.ok()) error_.cause = kCauseGeneric;  // no value: never a success
    }

    bool ok() const { return value_.has_value(); }
    bool failed() const { return !ok(); }
    // Only after ok().
    const T& value() const& { return *value_; }
    T& value() & { return *value_; }
    T&& value() && { return std::move(*value_); }
    // Success (an empty Error) when ok().
    const Error& error() const { return error_; }

private:
    std::optional<T> value_;
    Error error_;
};
