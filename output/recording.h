// SPDX-License-Identifier: GPL-3.0-or-later
// The recording file writer: appends the gate's staged blocks to the data
// chunk of the open recording and finishes the file at close.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/fileio.h"
#include "platform/mmtypes.h"
#include "platform/prompts.h"
#include "platform/riff.h"
#include "signal/transmission.h"

// A compression manager stream; defined by the compression layer.
struct AcmStream;

// The open recording: lives from OpenRecording to CloseRecording.
struct RecordingState {
    RiffWriter file;
    RiffChunk riffChunk;
    RiffChunk fmtChunk;
    RiffChunk dataChunk;  // the current chunk while the file is open
    std::vector<uint8_t> format;  // recording format record, sized to the largest format
    AcmStream* conversionStream = nullptr;  // none: the audio is written as captured
    std::vector<uint8_t> conversionOutput;  // the stream's output block, grown to what it asks for
    File log;  // the transmission log beside the recording
    bool writeAborted = false;  // the user chose Abort on a failed write (file or log): close is on its way
    bool lastCloseClean = false;  // the last file closed got its sizes and was closed without a fault
};

// The window's recording: a part of its recording session (capture/session.h).
RecordingState& Recording();

// Appends the block (capture-format bytes) to the data chunk, converted when
// a conversion stream is open. A count of 0 writes nothing. A failed write
// or conversion asks Abort / Retry / Ignore, once per recording. False when
// the block did not reach the file: it is lost, and what follows it in the
// file comes that much earlier.
bool WriteToRecordFile(const uint8_t* block, uint32_t count);
bool WriteToRecordFile(RecordingState& recording, const uint8_t* block, uint32_t count);

// Capture-format frames given to the recording that its file does not hold
// in full yet: a codec keeps the end of an unfinished block, an MP3 encoder
// a look-ahead besides. `framesToNextBlock`: the frames of silence that would
// finish the block. `converts`: whether a codec stands between at all; when
// it does not, nothing is ever held back.
struct RecordHeldBack {
    bool converts = false;
    uint64_t frames = 0;
    uint64_t framesToNextBlock = 0;
};
RecordHeldBack RecordFileHeldBack();
RecordHeldBack RecordFileHeldBack(RecordingState& recording);

// Formats the transmission's line (signal/translog.h), appends it to the
// given log and hands it to the Log Display window when open. With `aborted`
// set (the user has given up on this recording) a failed write asks no more;
// an Abort answered here sets it.
void WriteLogLine(File& log, uint32_t samplesPerSec, const Transmission& transmission, const char* suffix,
                  bool* aborted = nullptr);

// The window's recording: the transmission's line (sample rate from the
// capture format) goes to its log and the Log Display window when open, and
// its object to the index.
void WriteLogLine(const Transmission& transmission, const char* suffix);

// Writes out what the conversion stream still holds (padded to a whole codec
// block), closes the stream, finishes the chunk sizes, closes the recording
// file and the transmission log.
void CloseRecording();
void CloseRecording(RecordingState& recording);

// Steps of opening a recording, in the order OpenRecording runs them.

// Creates (replacing) the recording file. A failure is shown ("Can't open
// output file") and returned with that text.
Error CreateRecordingFile(RecordingState& recording, const std::string& path);

// Writes the RIFF "WAVE" header, the "fmt " chunk holding the first
// 18 + extra size bytes of recording.format, and opens the "data" chunk.
// A failure carries the cause of the first failed step and no text (the
// caller says what could not be opened); the file is unusable then.
Error WriteRecordingHeader(RecordingState& recording);

// Creates the transmission log (truncating) with others denied write access
// and writes its header; a failure asks Abort / Retry / Ignore, where Retry
// repeats both the creation and the header.
void CreateTransmissionLog(RecordingState& recording, const std::string& logPath);

// Runs `write` until it succeeds or the user gives up. A failure shows
// failureFormat (with %d for the cause) with Abort / Retry / Ignore, owned by
// the Recorder Status window; Abort posts Stop and then Close to it.
// Returns true when the write went through; *answer (when given) is the
// user's last answer.
bool WriteOrAskUser(const std::function<Error()>& write, const char* failureFormat, BoxAnswer* answer = nullptr);
