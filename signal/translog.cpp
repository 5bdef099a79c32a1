// SPDX-License-Identifier: GPL-3.0-or-later
#include "signal/translog.h"

#include <chrono>
#include <cstdio>

#include "capture/recorder_state.h"
#include "output/recording.h"
#include "platform/riff.h"
#include "platform/window.h"
#include "settings/trace.h"
#include "signal/bcdtime.h"
#include "signal/index.h"

namespace {

constexpr const char* kLineEnd = "\r\n";

uint32_t BcdByte(uint32_t bcd, int index) { return (bcd >> (8 * index)) & 0xFF; }

}  // namespace

std::string FormatLogLine(const Transmission& transmission, uint32_t samplesPerSec, const char* suffix) {
    uint32_t relative = 0;
    BcdTimeFromCount(transmission.startPosition, samplesPerSec, &relative);
    double durationSeconds = static_cast<double>(transmission.frameCount) / static_cast<double>(samplesPerSec);
    const LocalTime& start = transmission.startTime;

    char fields[128];
    std::snprintf(fields, sizeof fields, "%04d/%02d/%02d,   %02d:%02d:%02d,    %08.1f,    %02X:%02X:%02X", start.year,
                  start.month, start.day, start.hour, start.minute, start.second, durationSeconds, BcdByte(relative, 2),
                  BcdByte(relative, 1), BcdByte(relative, 0));
    std::string line = fields;
    if (suffix != nullptr) line += suffix;
    return line;
}

namespace {

// The log reaches the disk at least as often as the recording does.
void SyncNowAndThen(File& log) {
    static std::chrono::steady_clock::time_point lastSync{};
    const auto now = std::chrono::steady_clock::now();
    if (lastSync != std::chrono::steady_clock::time_point{} && now - lastSync < RiffWriter::kSyncInterval) return;
    lastSync = now;
    log.Flush();
}

}  // namespace

void WriteLogLine(File& log, uint32_t samplesPerSec, const Transmission& transmission, const char* suffix,
                  bool* aborted) {
    const std::string line = FormatLogLine(transmission, samplesPerSec, suffix);
    const std::string record = line + kLineEnd;
    const auto write = [&] {
        FileCause cause = log.Write(record.data(), record.size());
        // Written at once, a line survives the program crashing. Pushing it
        // to the disk itself waits for the device, so that is done on the
        // audio's cadence: a file gated offline closes thousands of
        // transmissions a second. The close syncs the rest.
        if (cause == kCauseNone) SyncNowAndThen(log);
        return cause;
    };
    bool written = false;
    if (aborted != nullptr && *aborted) {
        // The close is on its way: one question per lost recording is enough.
        const FileCause cause = write();
        written = cause == kCauseNone;
        if (!written) TraceLine("WriteLogLine: line lost, cause %d\n", static_cast<int>(cause));
    } else {
        BoxAnswer answer = BoxAnswer::Ok;
        written = WriteOrAskUser(write, kLogWriteFailure, &answer);
        if (!written && answer == BoxAnswer::Abort && aborted != nullptr) *aborted = true;
    }
    if (written) {
        if (LogWindowPort* window = LogWindow()) window->AddLine(line.c_str());
    }
}

void WriteLogLine(const Transmission& transmission, const char* suffix) {
    RecordingState& recording = Recording();
    const uint32_t rate = Recorder().captureFormat.nSamplesPerSec;
    WriteLogLine(recording.log, rate, transmission, suffix, &recording.writeAborted);
    // The audio is in the file whether or not its log line could be
    // written, so the index lists it either way.
    IndexTransmission(transmission, suffix, FormatLogLine(transmission, rate, suffix));
}
