// SPDX-License-Identifier: GPL-3.0-or-later
#include "transmissions/health_events.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/numbers.h"
#include "signal/index.h"

namespace {

// Names health events, passes them to one installed handler, writes them as JSON lines, and
// decides when the time-based alerts are due. HealthWatch only returns alarms; raising them is
// left to its caller. It measures time in processed frames and carries its state from one
// AfterBuffer call to the next, so buffers must be reported in order with a frame count that does
// not go back. Durations are parsed to seconds on the way in and put back into words for the alarm
// texts.
constexpr double kSecondsPerMinute = 60;
constexpr double kSecondsPerHour = 60 * kSecondsPerMinute;
constexpr double kSecondsPerDay = 24 * kSecondsPerHour;
constexpr size_t kRecordingSuffixLength = 4;  // ".WAV"

// A function-local static is built on first use, so a handler can be installed even during static
// initialisation.
HealthEventHandler& Handler() {
    static HealthEventHandler handler;
    return handler;
}

}  // namespace

const char* HealthEventName(HealthEvent event) {
    switch (event) {
    case HealthEvent::InputFailed: return "input-failed";
    case HealthEvent::Silence: return "silence";
    case HealthEvent::OpenTooLong: return "open-too-long";
    case HealthEvent::InputDead: return "input-dead";
    case HealthEvent::RetentionShort: return "retention-short";
    case HealthEvent::DiskPaused: return "disk-paused";
    }
    return "unknown";
}

void SetHealthEventHandler(HealthEventHandler handler) { Handler() = std::move(handler); }

void RaiseHealthEvent(HealthEvent event, const std::string& detail) {
    // Calling an empty std::function would throw, hence the test.
    if (Handler()) Handler()(event, detail);
}

std::string EventsPathFor(const std::string& recordingPath) {
    // The last four characters go whatever they are: "a/b.WAV" gives "a/b.events.jsonl". A path
    // shorter than four leaves just ".events.jsonl".
    const size_t kept =
        recordingPath.size() >= kRecordingSuffixLength ? recordingPath.size() - kRecordingSuffixLength : 0;
    return recordingPath.substr(0, kept) + ".events.jsonl";
}

std::string HealthEventJson(const std::string& isoTime, HealthEvent event, const std::string& detail,
                            const EventOrigin& origin) {
    std::string out = "{\"time\":";
    AppendJsonString(out, isoTime);
    out += ",\"event\":";
    AppendJsonString(out, HealthEventName(event));
    out += ",\"detail\":";
    AppendJsonString(out, detail);
    out += ",\"recording\":";
    AppendJsonString(out, origin.recording);
    out += ",\"source\":";
    AppendJsonString(out, origin.source);
    out += '}';
    return out;
}

std::string AppendEventLine(const std::string& path, const std::string& line) {
    // The events file is ours beside the recording: a link put in its place
    // is not followed to write elsewhere, and a FIFO (opened without waiting
    // for a reader) or a device is not written at all.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    // O_NOFOLLOW makes a link as the last path component fail here, and O_NONBLOCK does the same
    // for a FIFO without a reader.
    if (fd < 0) return std::strerror(errno);
    struct stat st {};
    // Looks at the opened descriptor, not the path, so the answer holds for the very file written
    // below. A FIFO that does have a reader is caught here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return "not a regular file";
    }
    const std::string text = line + '\n';
    size_t done = 0;
    std::string problem;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A signal before anything was written is no failure; a short write simply continues from
        // done.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            problem = n < 0 ? std::strerror(errno) : "nothing written";
            break;
        }
        done += static_cast<size_t>(n);
    }
    // An earlier write error is kept, as it says more than the close.
    if (::close(fd) != 0 && problem.empty()) problem = std::strerror(errno);
    return problem;
}

bool ParseAlertDuration(const char* text, double* seconds) {
    double value = 0;
    std::string_view rest;
    // Written as !(value > 0) so that a NaN would fail too.
    if (!ParseDecimalPrefix(text, &value, &rest) || !(value > 0)) return false;
    double unit = 1;
    // The whole remainder must match, in lower case: "1.5h" gives 5400, while "10min" and "10M"
    // are refused. The output is left untouched on failure.
    const std::string suffix(rest);
    if (suffix == "s" || suffix.empty()) {
        unit = 1;
    } else if (suffix == "m") {
        unit = kSecondsPerMinute;
    } else if (suffix == "h") {
        unit = kSecondsPerHour;
    } else if (suffix == "d") {
        unit = kSecondsPerDay;
    } else {
        return false;
    }
    // A duration has no sign.
    if (text[0] == '+' || text[0] == '-') return false;
    *seconds = value * unit;
    return true;
}

std::string DescribeAlertDuration(double seconds) {
    const auto whole = static_cast<long long>(std::llround(seconds));
    // Fractions and anything under a minute stay in seconds: 2.5 gives "2.5s" and 45 gives "45s".
    // Larger whole values are split, so 90 gives "1m30s" and a day gives "24h".
    if (std::fabs(seconds - static_cast<double>(whole)) > 1e-9 || whole < 60) {
        char text[32];
        std::snprintf(text, sizeof text, "%gs", seconds);
        return text;
    }
    const long long hours = whole / 3600, minutes = whole % 3600 / 60, rest = whole % 60;
    std::string out;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (minutes > 0) out += std::to_string(minutes) + "m";
    if (rest > 0) out += std::to_string(rest) + "s";
    return out;
}

bool FramesAreConstant(const uint8_t* data, uint32_t bytes, uint32_t frameBytes, uint32_t* frame) {
    // A frame must fit the four bytes of the result, and at least one whole frame is needed to
    // compare with.
    if (frameBytes == 0 || frameBytes > sizeof *frame || bytes < frameBytes) return false;
    // Stops at the last whole frame; leftover bytes are not compared.
    for (uint32_t at = frameBytes; at + frameBytes <= bytes; at += frameBytes)
        if (std::memcmp(data + at, data, frameBytes) != 0) return false;
    *frame = 0;
    // A shorter frame leaves the remaining bytes zero, so equal frames from different buffers
    // compare equal.
    std::memcpy(frame, data, frameBytes);
    return true;
}

HealthWatch::HealthWatch(HealthAlerts alerts, uint32_t framesPerSecond)
    : alerts_(alerts), framesPerSecond_(framesPerSecond) {}

std::vector<HealthWatch::Alarm> HealthWatch::AfterBuffer(const BufferFacts& facts) {
    std::vector<Alarm> alarms;
    const uint64_t now = facts.processedFrames;
    const auto lasted = [&](uint64_t since, double seconds) {
        // Zero seconds switches an alert off. At 8000 frames a second, a 10 s alert is due once
        // 80000 frames have passed.
        return seconds > 0 && static_cast<double>(now - since) >= seconds * framesPerSecond_;
    };

    // A transmission heard (open now, or opened and closed within the buffer)
    // starts the quiet stretch over.
    if (facts.transmissionOpen || facts.transmissions != lastTransmissions_) {
        // Moves along with every buffer in which something was heard, so the quiet stretch counts
        // from the end of the last such buffer.
        quietSince_ = now;
        silenceSaid_ = false;
    } else if (!silenceSaid_ && lasted(quietSince_, alerts_.silenceSeconds)) {
        silenceSaid_ = true;
        alarms.push_back(
            {HealthEvent::Silence, "no transmission for " + DescribeAlertDuration(alerts_.silenceSeconds)});
    }
    lastTransmissions_ = facts.transmissions;

    if (!facts.transmissionOpen) {
        wasOpen_ = false;
        openSaid_ = false;
    } else {
        // lastProcessed_ still holds the end of the previous buffer, so the opening is dated to
        // the start of this one and the whole buffer counts.
        if (!wasOpen_) openSince_ = lastProcessed_;
        wasOpen_ = true;
        if (!openSaid_ && lasted(openSince_, alerts_.openSeconds)) {
            openSaid_ = true;
            alarms.push_back({HealthEvent::OpenTooLong,
                              "a transmission has been open for " + DescribeAlertDuration(alerts_.openSeconds) +
                                  ": is the squelch stuck open?"});
        }
    }

    if (!facts.constant) {
        flat_ = false;
        deadSaid_ = false;
    } else {
        // A jump from one constant level to another starts a new stretch, which can raise its own
        // alarm.
        if (!flat_ || facts.constantFrame != flatFrame_) {
            flatSince_ = lastProcessed_;
            flatFrame_ = facts.constantFrame;
            deadSaid_ = false;
        }
        flat_ = true;
        if (!deadSaid_ && lasted(flatSince_, alerts_.deadSeconds)) {
            deadSaid_ = true;
            alarms.push_back({HealthEvent::InputDead,
                              "the input has been flat (digital silence or one constant level) for " +
                                  DescribeAlertDuration(alerts_.deadSeconds)});
        }
    }
    // Must stay after the checks above, which use the old value as the start of this buffer.
    lastProcessed_ = now;
    return alarms;
}
