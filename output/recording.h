// SPDX-License-Identifier: GPL-3.0-or-later
// The recording file writer: appends the gate's staged blocks to the data
// chunk of the open recording and finishes the file at close.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "output/disk_guard.h"
#include "platform/fileio.h"
#include "platform/mmtypes.h"
#include "platform/prompts.h"
#include "platform/riff.h"
#include "signal/transmission.h"

struct TransmissionIndex;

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

    // What the disk can take above the disk-full guard's margin: no block
    // goes below it.
    DiskRoom room;
    // Called when a block finds no room above the margin, with the block's
    // size: the guard may make room (true: the block fits now) or stop the
    // recording and say why. Unset: the block is left out unsaid.
    std::function<bool(uint64_t bytes)> noRoom;
    bool roomStopAsked = false;  // the guard has stopped this recording since it last started

    // A transmission's line in the log and object in the index. The two
    // list the same transmissions: each pair goes to both files or to
    // neither, in order, and one that neither could take yet waits here.
    struct Listing {
        std::string logLine;  // without CR LF
        std::string object;  // without its line end
        bool inIndex = false;  // the index could not take its object back: only the log's line is owed
    };
    std::deque<Listing> owed;
    std::string lastListingFailure;  // why the first of `owed` could not be written: a file and the reason
    bool lastListingFailureSaid = false;  // the user was asked about it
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

// Lists the transmission: its object in the index (when one is open) and
// its line (signal/translog.h) in the log, both or neither. The index's
// listener then hears of it, listed or not: its audio is in the file. A
// pair that can't be written asks Abort / Retry / Ignore (no more once the
// user has given up on the recording); it is kept and written before the
// next one, so that neither file ever skips a transmission the other lists.
// Each line written goes to the Log Display window when open.
void ListTransmission(RecordingState& recording, TransmissionIndex& index, uint32_t samplesPerSec,
                      const Transmission& transmission, const char* suffix);

// The window's recording: ListTransmission with the window's index, at the
// capture format's rate.
void WriteLogLine(const Transmission& transmission, const char* suffix);

// Writes the transmissions still owed to the log and the index, unasked, and
// says how many could not be (the close comes next): neither file lists them.
void SettleOwedListings(RecordingState& recording, TransmissionIndex& index);

// Writes out what the conversion stream still holds (padded to a whole codec
// block), closes the stream, finishes the chunk sizes, closes the recording
// file and the transmission log. The window's (without a state) settles the
// listings still owed first, with its index.
void CloseRecording();
void CloseRecording(RecordingState& recording);

// Steps of opening a recording, in the order OpenRecording runs them.

// Creates (replacing) the recording file. A failure is shown ("Can't open
// output file", on a terminal with the system's reason) and returned with
// that text.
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
// the Recorder Status window, and on a terminal "can't write 'PATH': " with
// the system's reason (or the failure's own message when it has one); Abort
// posts Stop and then Close to it. Returns true when the write went through;
// *answer (when given) is the user's last answer.
bool WriteOrAskUser(const std::function<Error()>& write, const char* failureFormat, const std::string& path,
                    BoxAnswer* answer = nullptr);

// "can't write 'PATH': REASON", the failure's own message when it has one.
std::string CantWrite(const std::string& path, const Error& error);
