// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/size_guard.h"

#include <algorithm>
#include <cstring>

#include "signal/recorder_state.h"
#include "output/recording.h"
#include "platform/prompts.h"
#include "platform/window.h"
#include "settings/trace.h"
#include "capture/gating.h"

namespace {

constexpr uint64_t kMillisecondsPerSecond = 1000;
// At least this much output per input byte is assumed while a codec converts.
constexpr uint64_t kMinCodecOutputFactor = 2;

// How many output bytes a codec can make of one input byte: its byte rate over
// the capture's, rounded up, plus one for block padding. A PCM conversion to a
// higher rate or more bits grows the audio (8000 Hz 8-bit to 48000 Hz 16-bit
// makes twelve bytes of one).
uint64_t CodecOutputFactor() {
    const RecordingState& recording = Recording();
    const uint64_t captureRate = Recorder().captureFormat.nAvgBytesPerSec;
    if (recording.format.size() < sizeof(WAVEFORMATEX) || captureRate == 0) return kMinCodecOutputFactor;
    WAVEFORMATEX target;
    std::memcpy(&target, recording.format.data(), sizeof target);
    const uint64_t factor = (target.nAvgBytesPerSec + captureRate - 1) / captureRate + 1;
    return std::max(factor, kMinCodecOutputFactor);
}

}  // namespace

FileLimitState& FileLimit() {
    static FileLimitState limit;
    return limit;
}

uint64_t WorstCaseGrowthBytes(uint32_t bufferBytes) {
    const RecordingGate& gate = Gate();
    const WAVEFORMATEX& format = Recorder().captureFormat;
    const uint64_t frameBytes = std::max<uint64_t>(format.nBlockAlign, 1);
    const uint64_t rate = format.nSamplesPerSec;

    const uint64_t frames = bufferBytes / frameBytes;
    // An opening needs the gate closed, which takes a loud frame and then
    // more than the hang time of quiet ones.
    const uint64_t hangFrames = uint64_t{gate.squelchDelayMs} * rate / kMillisecondsPerSecond;
    const uint64_t openings = frames / (hangFrames + 1) + 1;
    const uint64_t toneBytes = (static_cast<uint64_t>(static_cast<double>(rate) * kToneDurationS) + 1) * frameBytes;
    const uint64_t preRollBytes = rate / kMillisecondsPerSecond * kPreRollMs * frameBytes;

    uint64_t growth = uint64_t{gate.stagedBytes} + bufferBytes + openings * (toneBytes + preRollBytes);
    if (Recording().conversionStream != nullptr) growth *= CodecOutputFactor();
    return growth;
}

bool RoomForBuffer(uint32_t bufferBytes) {
    const RecordingState& recording = Recording();
    if (!RecordingIsOpen() || !recording.file.IsOpen()) return true;
    // Strictly below: the data chunk's pad byte must fit as well.
    return recording.file.Length() + WorstCaseGrowthBytes(bufferBytes) < FileLimit().maxFileBytes;
}

void FileSizeGuard(WAVEHDR& hdr) {
    if (RoomForBuffer(hdr.dwBytesRecorded)) return;
    TraceLine("FileSizeGuard: no room for %u more bytes, buffer skipped\n", hdr.dwBytesRecorded);
    hdr.dwBytesRecorded = 0;
    if (Recorder().state != kRecorderRecording) return;
    if (StatusWindowPort* w = StatusWindow()) w->SendCommand(IDC_STOP);
    MessageBoxRequest box;
    box.text = kFileSizeLimitMessage;
    box.icon = BoxIcon::Warning;
    box.ownedByStatusWindow = true;
    CurrentPrompts().MessageBox(box);
}
