// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/open.h"

#include <unistd.h>

#include <cstring>

#include "capture/recorder_state.h"
#include "output/recording.h"
#include "platform/prompts.h"

namespace {

// The capture format as a complete format record, without extra bytes.
WAVEFORMATEX SourceFormatRecord(const WAVEFORMATEX& capture) {
    WAVEFORMATEX source = capture;
    source.cbSize = 0;
    return source;
}

}  // namespace

int ChooseRecordingFile(std::string* path, size_t size, const char* initialDirectory, const char* filter) {
    SaveFileRequest request;
    request.title = "Save Waveform File As";
    request.filterName = filter;
    request.filterPattern = "*.WAV";
    request.defaultExtension = "WAV";
    request.initialDirectory = initialDirectory;
    std::string chosen;
    if (!CurrentPrompts().ChooseSaveFile(request, &chosen)) return 0;
    if (size > 0 && chosen.size() > size - 1) chosen.resize(size - 1);
    *path = chosen;
    return 1;
}

int OpenRecording(const std::string& recordingPath) {
    RecordingState& recording = Recording();
    if (CreateRecordingFile(recording, recordingPath) != 0) return 1;

    // Without a conversion stream the file declares the audio as captured.
    const WAVEFORMATEX source = SourceFormatRecord(Recorder().captureFormat);
    recording.format.assign(sizeof source, 0);
    std::memcpy(recording.format.data(), &source, sizeof source);
    recording.conversionStream = nullptr;

    if (const FileCause cause = WriteRecordingHeader(recording); cause != kCauseNone) {
        // Nothing has been recorded into it yet: leave no broken file behind.
        recording.file.Close();
        ::unlink(recordingPath.c_str());
        recording.format.clear();
        MessageBoxRequest box;
        box.text = "Can't open output file: '" + recordingPath + "'";
        box.caption = "File Open Error";
        box.icon = BoxIcon::Warning;
        box.ownedByStatusWindow = true;
        CurrentPrompts().MessageBox(box);
        return 1;
    }
    CreateTransmissionLog(recording, Recorder().logPath);
    return 0;
}
