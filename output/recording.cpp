// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/recording.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/acm.h"
#include "platform/prompts.h"
#include "platform/window.h"
#include "settings/trace.h"
#include "signal/index.h"
#include "signal/recorder_state.h"
#include "signal/translog.h"

namespace {

constexpr const char* kRecordingWriteFailure = "I/O Error %d during recording file write.";
constexpr const char* kRecordingFinishFailure = "I/O Error %d while finishing the recording file.";
constexpr const char* kIndexWriteFailure = "I/O Error %d during index file write.";

constexpr const char* kOpenFailureCaption = "File Open Error";
constexpr size_t kFormatRecordBytes = sizeof(WAVEFORMATEX);  // 18, extra-size field included
constexpr size_t kExtraSizeOffset = offsetof(WAVEFORMATEX, cbSize);

std::string WithCause(const char* format, int cause) {
    char text[128];
    std::snprintf(text, sizeof text, format, cause);
    return text;
}

const char* StreamHeaderMessage(MMRESULT result) {
    switch (result) {
    case MMSYSERR_INVALHANDLE: return "Error in WriteToRecordFile: MMSYSERR_INVALHANDLE";
    case MMSYSERR_NOMEM: return "Error in WriteToRecordFile: MMSYSERR_NOMEM";
    case MMSYSERR_INVALFLAG: return "Error in WriteToRecordFile: MMSYSERR_INVALFLAG";
    case MMSYSERR_INVALPARAM: return "Error in WriteToRecordFile: MMSYSERR_INVALPARAM";
    case ACMERR_NOTPOSSIBLE: return "Error in WriteToRecordFile: ACMERR_NOTPOSSIBLE";
    case ACMERR_BUSY: return "Error in WriteToRecordFile: ACMERR_BUSY";
    case ACMERR_UNPREPARED: return "Error in WriteToRecordFile: ACMERR_UNPREPARED";
    case ACMERR_CANCELED: return "Error in WriteToRecordFile: ACMERR_CANCELED";
    default: return "Error in WriteToRecordFile: Unknown";
    }
}

void ShowStreamHeaderFailure(MMRESULT result) {
    MessageBoxRequest request;
    request.text = StreamHeaderMessage(result);
    CurrentPrompts().MessageBox(request);
}

// Abort / Retry / Ignore about a failed block, owned by the Recorder Status
// window; Abort posts Stop and then Close to it. `line`: the failure with
// its file and reason, for a terminal.
BoxAnswer AskAboutFailure(const std::string& text, const std::string& line = {}) {
    MessageBoxRequest request;
    request.text = text;
    request.line = line;
    request.caption = kDefaultErrorCaption;
    request.buttons = BoxButtons::AbortRetryIgnore;
    request.ownedByStatusWindow = true;
    BoxAnswer answer = CurrentPrompts().MessageBox(request);
    if (answer == BoxAnswer::Abort) {
        // Posted, not sent: the recording is paused and closed once the
        // buffer being processed now is finished with.
        if (StatusWindowPort* status = StatusWindow()) {
            status->PostCommand(IDC_STOP);
            status->PostCommand(IDM_CLOSE);
        }
    }
    return answer;
}

// Whether the block leaves the disk above the guard's margin; when it does
// not, the guard may make room, or it stops the recording and says why.
bool RoomForBlock(RecordingState& recording, uint32_t count) {
    if (RoomFor(recording.room, recording.file.Descriptor(), count)) return true;
    if (recording.noRoom && recording.noRoom(count)) return true;
    TraceLine("WriteToRecordFile: no room for %u bytes above the disk's margin, block left out\n", count);
    return false;
}

// Appends bytes to the data chunk. A failed write asks once per recording:
// after an Abort the close is on its way, and asking again for each block
// still in the pipeline would only bury the first message.
bool WriteBytes(RecordingState& recording, const uint8_t* bytes, uint32_t count) {
    if (!RoomForBlock(recording, count)) return false;
    // A failed write leaves nothing of the block in the file, so Retry
    // writes it exactly once and Ignore / Abort drop it cleanly.
    const auto write = [&] { return recording.file.Write(bytes, count); };
    if (recording.writeAborted) {
        const Error error = write();
        if (error.ok()) return true;
        TraceLine("WriteToRecordFile: block of %u bytes lost, cause %d\n", count, static_cast<int>(error.cause));
        return false;
    }
    BoxAnswer answer = BoxAnswer::Ok;
    if (WriteOrAskUser(write, kRecordingWriteFailure, recording.file.Path(), &answer)) return true;
    if (answer == BoxAnswer::Abort) recording.writeAborted = true;
    return false;
}

// Runs a prepared conversion. A failure loses the block as a failed write
// does and is asked about in the same way, once per recording; Retry
// converts again only while the stream has taken none of the block, since
// it cannot take the same bytes twice without doubling them.
bool Convert(RecordingState& recording, ACMSTREAMHEADER& header, uint32_t flags) {
    for (;;) {
        const MMRESULT result = acmStreamConvert(recording.conversionStream, &header, flags);
        if (result == MMSYSERR_NOERROR) return true;
        if (recording.writeAborted) {
            TraceLine("WriteToRecordFile: conversion of %u bytes failed, %u\n", header.cbSrcLength, result);
            return false;
        }
        const BoxAnswer answer = AskAboutFailure(StreamHeaderMessage(result));
        if (answer == BoxAnswer::Retry && header.cbSrcLengthUsed == 0) continue;
        if (answer == BoxAnswer::Abort) recording.writeAborted = true;
        return false;
    }
}

// Converts the block through the recording's stream and appends what comes
// out. The stream keeps source bytes short of a whole codec block for the
// next call; `flags` with ACM_STREAMCONVERTF_END writes them out too.
bool ConvertAndWrite(RecordingState& recording, const uint8_t* block, uint32_t count, uint32_t flags) {
    AcmStream* stream = recording.conversionStream;
    // Sized by what the stream says this input can give (a rate or sample
    // size change can give many times the input), kept for the recording.
    uint32_t needed = 0;
    if (MMRESULT result = acmStreamSize(stream, count, &needed, ACM_STREAMSIZEF_SOURCE); result != MMSYSERR_NOERROR) {
        ShowStreamHeaderFailure(result);
        return false;
    }
    if (recording.conversionOutput.size() < needed) recording.conversionOutput.resize(needed);

    ACMSTREAMHEADER header{};
    header.cbStruct = sizeof header;
    // The stream only reads the source.
    header.pbSrc = const_cast<uint8_t*>(block);
    header.cbSrcLength = count;
    header.pbDst = recording.conversionOutput.data();
    header.cbDstLength = static_cast<uint32_t>(recording.conversionOutput.size());
    if (MMRESULT result = acmStreamPrepareHeader(stream, &header, 0); result != MMSYSERR_NOERROR) {
        // An unprepared header converts nothing: the block is lost.
        ShowStreamHeaderFailure(result);
        return false;
    }
    const bool converted = Convert(recording, header, flags);
    acmStreamUnprepareHeader(stream, &header, 0);
    if (!converted) return false;
    if (header.cbDstLengthUsed == 0) return true;
    return WriteBytes(recording, recording.conversionOutput.data(), header.cbDstLengthUsed);
}

void ShowFinishFailure(const std::string& path, const Error& error) {
    MessageBoxRequest request;
    request.text = WithCause(kRecordingFinishFailure, error.cause);
    request.line = "can't finish '" + path + "': " + Reason(error) + "; its sizes may not match its audio";
    request.caption = kDefaultErrorCaption;
    request.icon = BoxIcon::Error;
    request.ownedByStatusWindow = true;
    CurrentPrompts().MessageBox(request);
}

}  // namespace

std::string CantWrite(const std::string& path, const Error& error) {
    if (!error.message.empty()) return error.message;
    return "can't write '" + path + "': " + Reason(error);
}

bool WriteOrAskUser(const std::function<Error()>& write, const char* failureFormat, const std::string& path,
                    BoxAnswer* answerOut) {
    for (;;) {
        const Error error = write();
        if (error.ok()) return true;
        BoxAnswer answer = AskAboutFailure(WithCause(failureFormat, error.cause), CantWrite(path, error));
        if (answerOut != nullptr) *answerOut = answer;
        if (answer != BoxAnswer::Retry) return false;
    }
}

bool WriteToRecordFile(RecordingState& recording, const uint8_t* block, uint32_t count) {
    if (count == 0) return true;
    if (recording.conversionStream != nullptr)
        return ConvertAndWrite(recording, block, count, ACM_STREAMCONVERTF_BLOCKALIGN);
    return WriteBytes(recording, block, count);
}

bool WriteToRecordFile(const uint8_t* block, uint32_t count) { return WriteToRecordFile(Recording(), block, count); }

RecordHeldBack RecordFileHeldBack(RecordingState& recording) {
    RecordHeldBack held;
    if (recording.conversionStream == nullptr) return held;
    held.converts = true;
    AcmHeldBack stream;
    if (AcmStreamHeldBack(recording.conversionStream, &stream) == MMSYSERR_NOERROR) {
        held.frames = stream.frames;
        held.framesToNextBlock = stream.framesToNextBlock;
    }
    return held;
}

RecordHeldBack RecordFileHeldBack() { return RecordFileHeldBack(Recording()); }

void CloseRecording(RecordingState& recording) {
    recording.format.clear();
    recording.format.shrink_to_fit();
    if (recording.conversionStream != nullptr) {
        // What the stream holds back is audio too: it goes into the data
        // chunk before the chunk is finished.
        if (recording.file.IsOpen())
            ConvertAndWrite(recording, nullptr, 0, ACM_STREAMCONVERTF_BLOCKALIGN | ACM_STREAMCONVERTF_END);
        acmStreamClose(recording.conversionStream, 0);
        recording.conversionStream = nullptr;
    }
    recording.conversionOutput.clear();
    recording.conversionOutput.shrink_to_fit();
    if (recording.file.IsOpen()) {
        // Every step runs even when one fails: the file and the log are
        // closed in any case, and the user hears that the sizes may be wrong.
        Error first = recording.file.Ascend(recording.dataChunk);
        Error error = recording.file.Ascend(recording.riffChunk);
        if (first.ok()) first = error;
        error = recording.file.Close();
        if (first.ok()) first = error;
        if (first.failed()) ShowFinishFailure(recording.file.Path(), first);
        recording.lastCloseClean = first.ok();
    }
    recording.riffChunk = {};
    recording.fmtChunk = {};
    recording.dataChunk = {};
    recording.writeAborted = false;
    recording.owed.clear();
    recording.lastListingFailure.clear();
    recording.lastListingFailureSaid = false;
    // Lines are synced now and then while recording; the last ones here.
    // A failed sync loses no line: the close below still hands them all over.
    if (recording.log.IsOpen()) static_cast<void>(recording.log.Flush());
    recording.log.Close();
}

void CloseRecording() {
    SettleOwedListings(Recording(), WindowIndex());
    CloseRecording(Recording());
}

Error CreateRecordingFile(RecordingState& recording, const std::string& path) {
    Error error = recording.file.Open(path);
    recording.room = {};
    if (error.ok()) return {};
    MessageBoxRequest request;
    request.line = "can't create '" + path + "': " + Reason(error);
    error.message = "Can't open output file: '" + path + "'";
    request.text = error.message;
    request.caption = kOpenFailureCaption;
    request.icon = BoxIcon::Warning;
    request.ownedByStatusWindow = true;
    CurrentPrompts().MessageBox(request);
    return error;
}

Error WriteRecordingHeader(RecordingState& recording) {
    if (recording.format.size() < kFormatRecordBytes) return Failure(kCauseGeneric);
    uint16_t extraBytes = 0;
    std::memcpy(&extraBytes, recording.format.data() + kExtraSizeOffset, sizeof extraBytes);
    size_t recordBytes = kFormatRecordBytes + extraBytes;
    // A record that claims more extra bytes than its block holds is not written.
    if (recordBytes > recording.format.size()) return Failure(kCauseGeneric);

    RiffWriter& file = recording.file;
    recording.riffChunk = {};
    recording.riffChunk.id = StringToFourCC("RIFF");
    recording.riffChunk.formType = StringToFourCC("WAVE");
    Error error = file.CreateChunk(recording.riffChunk, ChunkKind::Riff);
    if (error.failed()) return error;

    recording.fmtChunk = {};
    recording.fmtChunk.id = StringToFourCC("fmt");
    if ((error = file.CreateChunk(recording.fmtChunk, ChunkKind::Plain)).failed()) return error;
    error = file.Write(recording.format.data(), static_cast<uint32_t>(recordBytes));
    if (error.failed()) return error;
    if ((error = file.Ascend(recording.fmtChunk)).failed()) return error;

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
            Error error = recording.log.Create(logPath, FileShare::DenyWrite);
            if (error.failed()) {
                error.message = "can't create '" + logPath + "': " + Reason(error);
                return error;
            }
            error = recording.log.Write(kLogHeader, headerBytes);
            // The header is written; its sync is only a head start.
            if (error.ok()) static_cast<void>(recording.log.Flush());
            return error;
        },
        kLogWriteFailure, logPath);
}

namespace {

constexpr const char* kLineEnd = "\r\n";

// The log reaches the disk at least as often as the recording does.
void SyncNowAndThen(File& log) {
    static std::chrono::steady_clock::time_point lastSync{};
    const auto now = std::chrono::steady_clock::now();
    if (lastSync != std::chrono::steady_clock::time_point{} && now - lastSync < RiffWriter::kSyncInterval) return;
    lastSync = now;
    // Durability only: the line is written, a later sync or the close catches up.
    static_cast<void>(log.Flush());
}

}  // namespace

namespace {

// One listing, written to the index and then to the log; when the log
// can't take its line, the index's object is taken back again. Empty, or
// the failure with the box's text for it and the file that failed.
struct ListingFailure {
    Error error;
    const char* format = nullptr;
    std::string path;
};

ListingFailure WriteListing(File& log, TransmissionIndex& index, RecordingState::Listing& listing) {
    ListingFailure failure;
    uint64_t indexLength = 0;
    const bool toIndex = index.open && !listing.inIndex;
    if (toIndex) {
        const Result<uint64_t> length = index.file.Length();
        Error error = length.error();
        if (length.ok()) {
            indexLength = length.value();
            const std::string object = listing.object + "\n";
            error = index.file.Write(object.data(), object.size());
        }
        if (error.failed()) return {error, kIndexWriteFailure, index.file.Path()};
    }
    const std::string record = listing.logLine + kLineEnd;
    if (Error error = log.Write(record.data(), record.size()); error.failed()) {
        failure = {error, kLogWriteFailure, log.Path()};
        if (toIndex) {
            if (const Error cut = index.file.CutTo(indexLength); cut.failed()) {
                // Rare (a cut only frees space; an append-only file refuses
                // it): the index lists one more than the log until the log
                // takes its line, which is said rather than hidden.
                listing.inIndex = true;
                failure.error.message = CantWrite(log.Path(), error) + "; the index '" + index.file.Path() +
                    "' lists its transmission all the same (" + Reason(cut) + ")";
            }
        }
        return failure;
    }
    // Written at once, a line survives the program crashing. Pushing it to
    // the disk itself waits for the device, so that is done on the audio's
    // cadence: a file gated offline closes thousands of transmissions a
    // second. The close syncs the rest.
    SyncNowAndThen(log);
    return failure;
}

// Writes what is owed, oldest first, until one fails; `ask`: a failure asks
// Abort / Retry / Ignore. True when nothing is owed any more.
bool WriteOwedListings(RecordingState& recording, TransmissionIndex& index, bool ask) {
    while (!recording.owed.empty()) {
        RecordingState::Listing& listing = recording.owed.front();
        for (;;) {
            ListingFailure failure = WriteListing(recording.log, index, listing);
            if (failure.error.ok()) break;
            const std::string why = CantWrite(failure.path, failure.error);
            if (why != recording.lastListingFailure) recording.lastListingFailureSaid = false;
            recording.lastListingFailure = why;
            if (!ask) {
                TraceLine("WriteLogLine: line not written, cause %d\n", static_cast<int>(failure.error.cause));
                return false;
            }
            const BoxAnswer answer = AskAboutFailure(WithCause(failure.format, failure.error.cause), why);
            recording.lastListingFailureSaid = true;
            if (answer == BoxAnswer::Retry) continue;
            if (answer == BoxAnswer::Abort) recording.writeAborted = true;
            return false;
        }
        if (LogWindowPort* window = LogWindow()) window->AddLine(listing.logLine.c_str());
        recording.owed.pop_front();
    }
    recording.lastListingFailure.clear();
    recording.lastListingFailureSaid = false;
    return true;
}

}  // namespace

void ListTransmission(RecordingState& recording, TransmissionIndex& index, uint32_t samplesPerSec,
                      const Transmission& transmission, const char* suffix) {
    RecordingState::Listing listing;
    listing.logLine = FormatLogLine(transmission, samplesPerSec, suffix);
    listing.object = IndexObject(index, transmission, suffix, listing.logLine);
    recording.owed.push_back(listing);
    // Once the user has given up on this recording, its close is on its
    // way: one question per lost recording is enough.
    WriteOwedListings(recording, index, !recording.writeAborted);
    // Listed or not, its audio is in the file: the live split and its hook
    // hear of it, after the files that list it when they could.
    TellTransmissionListener(transmission, listing.object, listing.logLine);
}

void WriteLogLine(const Transmission& transmission, const char* suffix) {
    ListTransmission(Recording(), WindowIndex(), Recorder().captureFormat.nSamplesPerSec, transmission, suffix);
}

void SettleOwedListings(RecordingState& recording, TransmissionIndex& index) {
    if (recording.owed.empty() || WriteOwedListings(recording, index, false)) return;
    const size_t count = recording.owed.size();
    const std::string which = count == 1 ? "transmission" : std::to_string(count) + " transmissions";
    MessageBoxRequest box;
    box.text = "The last " + which + " could not be written to the log" + (index.open ? " or the index." : ".");
    // The reason, unless the question about the failure has said it.
    box.line = "the last " + which + (count == 1 ? " is " : " are ") +
        (index.open ? "in neither '" + recording.log.Path() + "' nor '" + index.file.Path() + "'"
                    : "not in '" + recording.log.Path() + "'");
    if (!recording.lastListingFailureSaid) box.line = recording.lastListingFailure + "; " + box.line;
    box.caption = kDefaultErrorCaption;
    box.icon = BoxIcon::Warning;
    box.ownedByStatusWindow = true;
    CurrentPrompts().MessageBox(box);
    recording.owed.clear();
}
