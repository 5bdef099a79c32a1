// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/recorder.h"

#include <climits>

#include "capture/device.h"
#include "capture/recbuff.h"
#include "signal/recorder_state.h"
#include "output/open.h"
#include "output/recording.h"
#include "platform/fileio.h"
#include "platform/prompts.h"
#include "platform/wavein.h"
#include "platform/window.h"
#include "settings/trace.h"
#include "signal/index.h"
#include "capture/gating.h"

namespace {

inline constexpr int IDC_EXIT = 40003;
inline constexpr int IDC_SAMPLE_RATE_LIST = 1038;
// The platform's own limit: a longer path could not be opened anyway.
inline constexpr size_t kRecordingPathMax = PATH_MAX;

// Which controls are usable in each recorder state.
struct ControlStates {
    bool exit, record, stop, open, close, rateList, menuOpen, menuClose;
};
constexpr ControlStates kReadyControls{false, true, false, false, true, false, false, true};
constexpr ControlStates kRecordingControls{false, false, true, false, false, false, false, false};
constexpr ControlStates kIdleControls{true, false, false, true, false, true, true, false};

void SetControls(const ControlStates& c) {
    StatusWindowPort* w = StatusWindow();
    if (!w) return;
    w->EnableControl(IDC_EXIT, c.exit);
    w->EnableControl(IDC_RECORD, c.record);
    w->EnableControl(IDC_STOP, c.stop);
    w->EnableControl(IDM_OPEN, c.open);
    w->EnableControl(IDM_CLOSE, c.close);
    w->EnableControl(IDC_SAMPLE_RATE_LIST, c.rateList);
    w->EnableMenuItem(IDM_OPEN, c.menuOpen);
    w->EnableMenuItem(IDM_CLOSE, c.menuClose);
}

void SetTitle(const std::string& title) {
    if (StatusWindowPort* w = StatusWindow()) w->SetTitle(title);
}

// Where Record and Stop leave the recorder: its state, the controls, the
// activity and the word the title starts with.
struct RecorderPhase {
    int32_t state;
    ControlStates controls;
    int32_t activity;
    const char* titleWord;
};
constexpr RecorderPhase kRecordingPhase{kRecorderRecording, kRecordingControls, kActivityCapturing, "Recording"};
constexpr RecorderPhase kPausedPhase{kRecorderReady, kReadyControls, kActivityStopped, "Paused"};

void EnterPhase(const RecorderPhase& phase) {
    RecorderState& rec = Recorder();
    rec.state = phase.state;
    SetControls(phase.controls);
    rec.activity = phase.activity;
    SetTitle(std::string(phase.titleWord) + " - " + rec.recordingPath);
}

// A device call that starts or stops capturing; a failure is reported to
// the user and leaves the recorder as it was.
bool CallDevice(const char* name, MMRESULT (*call)(HWAVEIN)) {
    TraceLine("Calling %s()\n", name);
    const MMRESULT result = call(WaveInHandle());
    if (result == MMSYSERR_NOERROR) return true;
    ReportWaveInError(result);
    return false;
}

}  // namespace

WAVEFORMATEX CaptureFormatFromSettings(const MainGroup& settings) {
    const uint16_t channels = settings.AudioChannels != 0 ? 2 : 1;
    const uint16_t bits = settings.AudioResolution != 0 ? 16 : 8;
    return MakePcmFormat(static_cast<uint32_t>(settings.SampleRate), channels, bits);
}

void OpenRecorder(QUEUE& freeQueue) {
    TraceLine("Calling waveInGetDevCaps()\n");
    WAVEINCAPS caps{};
    MMRESULT result = waveInGetDevCaps(WAVE_MAPPER, &caps);
    TraceLine("waveInGetDevCaps result = %d\n", static_cast<int>(result));
    if (result != MMSYSERR_NOERROR) {
        MessageBoxRequest box;
        box.text = "Audio card seems to be missing or not working.";
        box.icon = BoxIcon::Warning;
        box.taskModal = true;
        CurrentPrompts().MessageBox(box);
        return;
    }

    RecorderState& rec = Recorder();
    rec.captureFormat = CaptureFormatFromSettings(Settings());
    if (!OpenWaveIn()) return;

    std::string path;
    if (!ChooseRecordingFile(&path, kRecordingPathMax, "", "Waveform Files (*.WAV)")) {
        CloseWaveIn();
        return;
    }
    rec.recordingPath = path;
    rec.logPath = LogPathFor(path);
    // Recording into the file being read would destroy it as it is read.
    const std::string input = WaveInSourceFile();
    for (const std::string& output : {rec.recordingPath, rec.logPath, IndexPathFor(path)}) {
        const bool isInput = !input.empty() && IsSameFile(output, input);
        // The recording's own lock guards its file; its log and index are
        // checked here, before the recording file is created beside them.
        const bool inUse = output != rec.recordingPath && IsLockedByWriter(output);
        if (!isInput && !inUse) continue;
        MessageBoxRequest box;
        box.text = "'" + output + (isInput ? "' is the input file." : "' is held by another recording.") +
            " Choose another name.";
        box.caption = "File Open Error";
        box.icon = BoxIcon::Warning;
        box.ownedByStatusWindow = true;
        CurrentPrompts().MessageBox(box);
        CloseWaveIn();
        return;
    }

    if (OpenRecording(rec.recordingPath) != 0) {
        CloseWaveIn();
        return;
    }
    if (LogWindowPort* log = LogWindow()) log->Clear();
    SetTitle("Ready - " + rec.recordingPath);

    for (int i = 0; i < kRecordBuffersAtDevice; ++i) AddRecbuff(freeQueue);
    for (int i = 0; i < kSpareRecordBuffers; ++i) PrepareRecbuff(freeQueue);

    rec.state = kRecorderReady;
    SetControls(kReadyControls);
    rec.activity = kActivityNone;
}

void StartRecorder() {
    if (Recorder().state != kRecorderReady) return;
    // A recording started again after the disk-full guard stopped it is
    // stopped again, and told why, when the disk is still short.
    Recording().roomStopAsked = false;
    SquelchInit();
    if (!CallDevice("waveInStart", waveInStart)) return;
    EnterPhase(kRecordingPhase);
}

void StopRecorder() {
    if (Recorder().state != kRecorderRecording) return;
    if (!CallDevice("waveInStop", waveInStop)) return;
    EnterPhase(kPausedPhase);
    // The stop has handed back the buffer it cut short; it holds the last
    // frames of a transmission in progress, so it passes the gate before the
    // gate writes that transmission's line (one transmission, one line).
    DeliverPostedNotices();
    SquelchStop();
}

void CloseRecorder(QUEUE& freeQueue) {
    RecorderState& rec = Recorder();
    DeliverPostedNotices();
    SquelchReset(freeQueue);
    rec.state = kRecorderIdle;
    CloseWaveIn();
    while (freeQueue.GetCount() > 0) FreeRecbuff(RecbuffFromItem(freeQueue.Deq()));
    SetControls(kIdleControls);
    rec.activity = kActivityNone;
    CloseRecording();
    CloseTransmissionIndex();
    SetTitle("Recorder Idle");
}

Error RotateRecording(const std::string& newPath, QUEUE& freeQueue) {
    RecorderState& rec = Recorder();
    if (rec.state != kRecorderRecording || Gate().squelchState != kSquelchClosed)
        return Failure("not recording between transmissions");
    SquelchNewFile();
    CloseRecording();
    rec.recordingPath = newPath;
    rec.logPath = LogPathFor(newPath);
    if (Error error = OpenRecording(rec, Recording(), WindowIndex(), rec.recordingPath); error.failed()) {
        // Nothing is left to record into: stop and close.
        TraceLine("RotateRecording: cannot open %s\n", newPath.c_str());
        StopRecorder();
        CloseRecorder(freeQueue);
        return error;
    }
    TraceLine("RotateRecording: now %s\n", newPath.c_str());
    if (LogWindowPort* log = LogWindow()) log->Clear();
    SetTitle("Recording - " + rec.recordingPath);
    return {};
}
