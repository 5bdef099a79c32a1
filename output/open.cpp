// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/open.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "signal/recorder_state.h"
#include "output/recording.h"
#include "platform/acm.h"
#include "platform/fileio.h"
#include "platform/prompts.h"
#include "settings/settings.h"
#include "signal/index.h"

namespace {

constexpr const char* kChooserTitle = "Select compression format or PCM for no compression.";
constexpr const char* kCompressionNotEnabled = "Compression not enabled.";
constexpr int kCompressionOff = 0;
constexpr int kCompressionOn = 1;

// The capture format as a complete format record, without extra bytes.
WAVEFORMATEX SourceFormatRecord(const WAVEFORMATEX& capture) {
    WAVEFORMATEX source = capture;
    source.cbSize = 0;
    return source;
}

// The chooser's text for a failed choice; null: no message. It shares the
// stream's texts but for a record that does not fit.
const char* ChooserMessage(MMRESULT result) {
    if (result == ACMERR_NOTPOSSIBLE)
        return "The buffer identified by the pwfx member of the ACMFORMATCHOOSE structure is too small to contain "
               "the selected format.";
    const char* text = StreamOpenMessage(result);
    return *text != '\0' ? text : nullptr;
}

}  // namespace

const char* StreamOpenMessage(MMRESULT result) {
    switch (result) {
    case MMSYSERR_INVALHANDLE: return "The specified handle is invalid.";
    case MMSYSERR_NODRIVER: return "A suitable driver is not available to provide valid format selections.";
    case MMSYSERR_NOMEM: return "The system is unable to allocate resources.";
    case MMSYSERR_INVALFLAG: return "At least one flag is invalid.";
    case MMSYSERR_INVALPARAM: return "At least one parameter is invalid.";
    case ACMERR_NOTPOSSIBLE: return "The requested operation cannot be performed.";
    default: return "";
    }
}

namespace {

void ShowStatusBox(const std::string& text, const std::string& caption) {
    MessageBoxRequest box;
    box.text = text;
    box.caption = caption;
    box.ownedByStatusWindow = true;
    CurrentPrompts().MessageBox(box);
}

// `line`: what could not be done, with the system's reason.
Error ShowCantOpen(const std::string& path, const Error& why, const std::string& line) {
    MessageBoxRequest box;
    box.text = "Can't open output file: '" + path + "'";
    box.line = line;
    box.caption = "File Open Error";
    box.icon = BoxIcon::Warning;
    box.ownedByStatusWindow = true;
    CurrentPrompts().MessageBox(box);
    Error error = Failure(why.cause, box.text);
    error.systemError = why.systemError;
    return error;
}

// The files this recording makes beside the recording file.
std::vector<std::string> CompanionPaths(const std::string& recordingPath) {
    std::vector<std::string> paths{LogPathFor(recordingPath)};
    if (ReadSetting(kKeyTransmissionIndex) != 0) paths.push_back(IndexPathFor(recordingPath));
    return paths;
}

// A symbolic link at a path the recording replaces is replaced itself, its
// target never written: the link may lead anywhere, to another recording
// too. A link to a device or a FIFO stays, and is refused as that file
// itself would be. Empty when every link is gone, else the path whose link
// stayed, with *why the system's reason.
std::string RemoveLinksAt(const std::string& recordingPath, Error* why) {
    std::vector<std::string> paths = CompanionPaths(recordingPath);
    paths.insert(paths.begin(), recordingPath);
    for (const std::string& path : paths) {
        if (KindOfPath(path) == PathKind::Other || RemoveSymbolicLink(path)) continue;
        *why = FailureFromErrno(errno);
        return path;
    }
    return {};
}

void SetFormatToSource(std::vector<uint8_t>& format, const WAVEFORMATEX& source) {
    std::fill(format.begin(), format.end(), 0);
    std::memcpy(format.data(), &source, sizeof source);
}

}  // namespace

std::optional<int>& CompressionOverride() {
    static std::optional<int> value;
    return value;
}

namespace {

// A name that is taken, by a file or by a link (even one to nothing).
bool NameTaken(const std::string& path) { return KindOfPath(path) != PathKind::Missing || IsSymbolicLink(path); }

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string ReplaceQuestion(const std::string& recordingPath) {
    struct Named {
        const char* what;
        std::string path;
    };
    std::vector<Named> taken;
    if (NameTaken(recordingPath)) taken.push_back({"recording", recordingPath});
    const std::vector<std::string> companions = CompanionPaths(recordingPath);
    for (size_t i = 0; i < companions.size(); ++i)
        if (NameTaken(companions[i])) taken.push_back({i == 0 ? "log" : "index", companions[i]});
    if (taken.empty()) return {};
    std::string text = BaseName(taken[0].path) + " already exists.\nDo you want to replace it?";
    if (taken.size() == 1) return text;
    text += "\nThe ";
    for (size_t i = 1; i < taken.size(); ++i) {
        if (i > 1) text += " and the ";
        text += std::string(taken[i].what) + " " + BaseName(taken[i].path);
    }
    text += taken.size() == 2 ? " beside it is replaced too." : " beside it are replaced too.";
    return text;
}

int ChooseRecordingFile(std::string* path, size_t size, const char* initialDirectory, const char* filter) {
    SaveFileRequest request;
    request.replaceQuestion = ReplaceQuestion;
    request.title = "Save Waveform File As";
    request.filterName = filter;
    request.filterPattern = "*.WAV";
    request.defaultExtension = "WAV";
    request.initialDirectory = initialDirectory;
    std::string chosen;
    if (!CurrentPrompts().ChooseSaveFile(request, &chosen)) return 0;
    // A path that does not fit is refused, never cut: a cut path names
    // another file, perhaps one that exists.
    if (size > 0 && chosen.size() > size - 1) {
        MessageBoxRequest box;
        box.text = "The path is too long (" + std::to_string(chosen.size()) + " characters, at most " +
            std::to_string(size - 1) + "): '" + chosen + "'";
        box.caption = "File Open Error";
        box.icon = BoxIcon::Warning;
        box.ownedByStatusWindow = true;
        CurrentPrompts().MessageBox(box);
        return 0;
    }
    *path = chosen;
    return 1;
}

int OpenRecording(const std::string& recordingPath) {
    return OpenRecording(Recorder(), Recording(), WindowIndex(), recordingPath).ok() ? 0 : 1;
}

Error OpenRecording(const RecorderState& recorder, RecordingState& recording, TransmissionIndex& index,
                    const std::string& recordingPath) {
    recording.conversionStream = nullptr;
    // The format is settled before the file is touched: an existing file
    // that the user agreed to replace stays as it is until the recording
    // really opens, so a cancelled chooser (or a signal while it is shown)
    // costs nothing.
    uint32_t formatBlockBytes = 0;
    if (MMRESULT result = acmMetrics(nullptr, ACM_METRIC_MAX_SIZE_FORMAT, &formatBlockBytes);
        result != MMSYSERR_NOERROR) {
        char text[96];
        std::snprintf(text, sizeof text, "Error %d from acmMetrics(ACM_METRIC_MAX_SIZE_FORMAT). Tell author.",
                      static_cast<int>(result));
        ShowStatusBox(text, kDefaultErrorCaption);
        return Failure(text);
    }
    // Never smaller than a plain record, so the source always fits.
    recording.format.assign(std::max<size_t>(formatBlockBytes, sizeof(WAVEFORMATEX)), 0);
    const WAVEFORMATEX source = SourceFormatRecord(recorder.captureFormat);

    const int compression = CompressionOverride().value_or(ReadSetting(kKeyCompression));
    if (compression == kCompressionOff) {
        SetFormatToSource(recording.format, source);
    } else {
        FormatChooseRequest request;
        request.title = kChooserTitle;
        request.source = source;
        request.enumFlags = ACM_FORMATENUMF_CONVERT | ACM_FORMATENUMF_NCHANNELS;
        const size_t blockBytes = recording.format.size();
        MMRESULT result = CurrentPrompts().ChooseFormat(request, &recording.format);
        // A chooser that grew the block broke its contract: the record did not fit.
        if (result == MMSYSERR_NOERROR && recording.format.size() != blockBytes) result = ACMERR_NOTPOSSIBLE;
        if (result != MMSYSERR_NOERROR) {
            const char* text = ChooserMessage(result);
            if (text != nullptr) ShowStatusBox(text, "");
            recording.format.clear();
            return Failure(text != nullptr ? text : "");
        }
    }

    if (compression == kCompressionOn && std::memcmp(recording.format.data(), &source, sizeof source) != 0) {
        const auto* chosen = reinterpret_cast<const WAVEFORMATEX*>(recording.format.data());
        MMRESULT result = acmStreamOpen(&recording.conversionStream, nullptr, &source, chosen, nullptr, 0, 0,
                                        ACM_STREAMOPENF_NONREALTIME);
        if (result != MMSYSERR_NOERROR) {
            recording.conversionStream = nullptr;
            ShowStatusBox(std::string(StreamOpenMessage(result)) + kCompressionNotEnabled, "");
        }
    }
    // Without a stream the file declares the audio as captured.
    if (recording.conversionStream == nullptr) SetFormatToSource(recording.format, source);

    const auto forgetFormat = [&] {
        recording.format.clear();
        if (recording.conversionStream != nullptr) acmStreamClose(recording.conversionStream, 0);
        recording.conversionStream = nullptr;
    };
    Error why;
    if (const std::string linked = RemoveLinksAt(recordingPath, &why); !linked.empty()) {
        forgetFormat();
        return ShowCantOpen(linked, why, "can't replace the link '" + linked + "': " + Reason(why));
    }
    if (Error error = CreateRecordingFile(recording, recordingPath); error.failed()) {
        forgetFormat();
        return error;
    }
    if (const Error error = WriteRecordingHeader(recording); error.failed()) {
        // Nothing has been recorded into it yet: a file this open created
        // goes again; anything else at the path is left where it is.
        recording.file.CloseAndRemoveIfCreated(recordingPath);
        forgetFormat();
        return ShowCantOpen(recordingPath, error, CantWrite(recordingPath, error));
    }
    CreateTransmissionLog(recording, recorder.logPath);
    OpenTransmissionIndex(index, IndexPathFor(recordingPath), recorder.captureFormat,
                          recording.conversionStream != nullptr ? recording.format : std::vector<uint8_t>{});
    return {};
}

std::string LogPathFor(const std::string& recordingPath) {
    const size_t kept = recordingPath.size() >= 4 ? recordingPath.size() - 4 : 0;
    return recordingPath.substr(0, kept) + ".LOG";
}

std::string IndexPathFor(const std::string& recordingPath) {
    const size_t kept = recordingPath.size() >= 4 ? recordingPath.size() - 4 : 0;
    return recordingPath.substr(0, kept) + ".jsonl";
}
