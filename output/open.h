// SPDX-License-Identifier: GPL-3.0-or-later
// Opening a recording: the file chooser, then the recording file with its
// header chunks and the transmission log with its header.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/mmtypes.h"

struct RecorderState;
struct RecordingState;
struct TransmissionIndex;

// The recording path without its last four characters, followed by ".LOG".
std::string LogPathFor(const std::string& recordingPath);
// The same with ".jsonl": the transmission index.
std::string IndexPathFor(const std::string& recordingPath);

// 1 with the chosen path, 0 when cancelled or when the path is longer than
// size - 1 characters (refused with a message, never cut).
int ChooseRecordingFile(std::string* path, size_t size, const char* initialDirectory, const char* filter);

// What the save dialog asks before `recordingPath` is used: the first of
// the recording, its log and its index that exists, named as replaced, then
// one more line naming the others that exist; empty when none does.
std::string ReplaceQuestion(const std::string& recordingPath);

// 0 on success with the recording state set up; 1 on failure with nothing
// left open by this step (the failure has been shown).
int OpenRecording(const std::string& recordingPath);
// The same for a given recording, in the recorder's capture format, with its
// log at the recorder's log path and its index beside it. A failure has been
// shown; its message is the text shown (empty when the user cancelled).
Error OpenRecording(const RecorderState& recorder, RecordingState& recording, TransmissionIndex& index,
                    const std::string& recordingPath);

// The Compression value that OpenRecording uses in place of the setting;
// empty: the setting. The headless command sets it in memory only.
std::optional<int>& CompressionOverride();

// The text of a failed stream opening that precedes "Compression not
// enabled."; empty for a result without one.
const char* StreamOpenMessage(MMRESULT result);
