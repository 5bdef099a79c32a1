// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/recording.h"

#include <cstdio>
#include <cstring>

#include "platform/prompts.h"
#include "platform/window.h"
#include "settings/trace.h"
#include "signal/translog.h"

namespace {

constexpr const char* kRecordingWriteFailure = "I/O Error %d during recording file write.";
constexpr const char* kRecordingFinishFailure = "I/O Error %d while finishing the recording file.";

constexpr const char* kOpenFailureCaption = "File Open Error";
constexpr size_t kFormatRecordBytes = sizeof(WAVEFORMATEX);   // 18, extra-size field included
constexpr size_t kExtraSizeOffset = offsetof(WAVEFORMATEX, cbSize);

std::string WithCause(const char* format, int cause) {
    char text[128];
    std::snprintf(text, sizeof text, format, cause);
    return text;
}

void ShowFinishFailure(FileCause cause) {
    MessageBoxRequest request;
    request.text = WithCause(kRecordingFinishFailure, cause);
    request.caption = kDefaultErrorCaption;
    request.icon = BoxIcon::Error;
    request.ownedByStatusWindow = true;
    CurrentPrompts().MessageBox(request);
}

}  // namespace

RecordingState& Recording() {
    static RecordingState recording;
    return recording;
}

bool WriteOrAskUser(const std::function<FileCause()>& write, const char* failureFormat, BoxAnswer* answerOut) {
    for (;;) {
        FileCause cause = write();
        if (cause == kCauseNone) return true;

        MessageBoxRequest request;
        request.text = WithCause(failureFormat, cause);
        request.caption = kDefaultErrorCaption;
        request.buttons = BoxButtons::AbortRetryIgnore;
        request.ownedByStatusWindow = true;
        BoxAnswer answer = CurrentPrompts().MessageBox(request);
        if (answerOut != nullptr) *answerOut = answer;
        if (answer == BoxAnswer::Retry) continue;
        if (answer == BoxAnswer::Abort) {
            // Posted, not sent: the recording is paused and closed once the
            // buffer being processed now is finished with.
            if (StatusWindowPort* status = StatusWindow()) {
                status->PostCommand(IDC_STOP);
                status->PostCommand(IDM_CLOSE);
            }
        }
        return false;
    }
}

void WriteToRecordFile(RecordingState& recording, const uint8_t* block, uint32_t count) {
    if (count == 0) return;
    if (recording.conversionStream != nullptr) {
        // COMPRESSION: convert the block through the conversion stream
        // (whole codec blocks, output of 2 x count bytes) and write what the
        // conversion reports as used. Nothing can open a stream until the
        // compression layer exists.
        return;
    }
    // A failed write leaves nothing of the block in the file, so Retry
    // writes it exactly once and Ignore / Abort drop it cleanly.
    const auto write = [&] { return recording.file.Write(block, count); };
    if (recording.writeAborted) {
        // The user has given up on this file and the close is on its way;
        // the blocks still in the pipeline are written if they can be, but
        // asking again for each of them would only bury the first message.
        if (FileCause cause = write(); cause != kCauseNone)
            TraceLine("WriteToRecordFile: block of %u bytes lost, cause %d\n", count, static_cast<int>(cause));
        return;
    }
    BoxAnswer answer = BoxAnswer::Ok;
    if (!WriteOrAskUser(write, kRecordingWriteFailure, &answer) && answer == BoxAnswer::Abort)
        recording.writeAborted = true;
}

void WriteToRecordFile(const uint8_t* block, uint32_t count) {
    WriteToRecordFile(Recording(), block, count);
}

void CloseRecording(RecordingState& recording) {
    recording.format.clear();
    recording.format.shrink_to_fit();
    if (recording.conversionStream != nullptr) {
        // COMPRESSION: close the conversion stream here.
        recording.conversionStream = nullptr;
    }
    if (recording.file.IsOpen()) {
        // Every step runs even when one fails: the file and the log are
        // closed in any case, and the user hears that the sizes may be wrong.
        FileCause first = recording.file.Ascend(recording.dataChunk);
        FileCause cause = recording.file.Ascend(recording.riffChunk);
        if (first == kCauseNone) first = cause;
        cause = recording.file.Close();
        if (first == kCauseNone) first = cause;
        if (first != kCauseNone) ShowFinishFailure(first);
    }
    recording.riffChunk = {};
    recording.fmtChunk = {};
    recording.dataChunk = {};
    recording.writeAborted = false;
    recording.log.Close();
}

void CloseRecording() { CloseRecording(Recording()); }

int CreateRecordingFile(RecordingState& recording, const std::string& path) {
    if (recording.file.Open(path) == kCauseNone) return 0;
    MessageBoxRequest request;
    request.text = "Can't open output file: '" + path + "'";
    request.caption = kOpenFailureCaption;
    request.icon = BoxIcon::Warning;
    request.ownedByStatusWindow = true;
    CurrentPrompts().MessageBox(request);
    return 1;
}

FileCause WriteRecordingHeader(RecordingState& recording) {
    if (recording.format.size() < kFormatRecordBytes) return kCauseGeneric;
    uint16_t extraBytes = 0;
    std::memcpy(&extraBytes, recording.format.data() + kExtraSizeOffset, sizeof extraBytes);
    size_t recordBytes = kFormatRecordBytes + extraBytes;
    // A record that claims more extra bytes than its block holds is not written.
    if (recordBytes > recording.format.size()) return kCauseGeneric;

    RiffWriter& file = recording.file;
    recording.riffChunk = {};
    recording.riffChunk.id = StringToFourCC("RIFF");
    recording.riffChunk.formType = StringToFourCC("WAVE");
    FileCause cause = file.CreateChunk(recording.riffChunk, ChunkKind::Riff);
    if (cause != kCauseNone) return cause;

    recording.fmtChunk = {};
    recording.fmtChunk.id = StringToFourCC("fmt");
    if ((cause = file.CreateChunk(recording.fmtChunk, ChunkKind::Plain)) != kCauseNone) return cause;
    cause = file.Write(recording.format.data(), static_cast<uint32_t>(recordBytes));
    if (cause != kCauseNone) return cause;
    if ((cause = file.Ascend(recording.fmtChunk)) != kCauseNone) return cause;

    recording.dataChunk = {};
    recording.dataChunk.id = StringToFourCC("data");
    return file.CreateChunk(recording.dataChunk, ChunkKind::Plain);
}

void CreateTransmissionLog(RecordingState& recording, const std::string& logPath) {
    const size_t headerBytes = std::strlen(kLogHeader);
    WriteOrAskUser(
        [&] {
            recording.log.Close();
            // A log that cannot be created reports the creation's own cause.
            FileCause cause = recording.log.Create(logPath, FileShare::DenyWrite);
            if (cause != kCauseNone) return cause;
            cause = recording.log.Write(kLogHeader, headerBytes);
            if (cause == kCauseNone) recording.log.Flush();
            return cause;
        },
        kLogWriteFailure);
}
