// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/size_guard.h"

#include <algorithm>
#include <cstring>

#include "capture/session.h"
#include "platform/current.h"
#include "platform/prompts.h"
#include "platform/window.h"
#include "settings/trace.h"

namespace {

constexpr uint64_t kMillisecondsPerSecond = 1000;
// At least this much output per input byte is assumed while a codec converts.
constexpr uint64_t kMinCodecOutputFactor = 2;

// How many output bytes a codec can make of one input byte: its byte rate over
// the capture's, rounded up, plus one for block padding. A PCM conversion to a
// higher rate or more bits grows the audio (8000 Hz 8-bit to 48000 Hz 16-bit
// makes twelve bytes of one).
uint64_t CodecOutputFactor(const RecordingSession& session) {
    const RecordingState& recording = session.output;
    const uint64_t captureRate = session.recorder.captureFormat.nAvgBytesPerSec;
    if (recording.format.size() < sizeof(WAVEFORMATEX) || captureRate == 0) return kMinCodecOutputFactor;
    WAVEFORMATEX target;
    std::memcpy(&target, recording.format.data(), sizeof target);
    const uint64_t factor = (target.nAvgBytesPerSec + captureRate - 1) / captureRate + 1;
    return std::max(factor, kMinCodecOutputFactor);
}

}  // namespace

FileLimitState& FileLimit() {
    static FileLimitState limit;
    return Current<FileLimitState>::Or(limit);
}

uint64_t WorstCaseGrowthBytes(const RecordingSession& session, uint32_t bufferBytes) {
    const RecordingGate& gate = session.gate;
    const WAVEFORMATEX& format = session.recorder.captureFormat;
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
    if (session.output.conversionStream != nullptr) growth *= CodecOutputFactor(session);
    return growth;
}

uint64_t WorstCaseGrowthBytes(uint32_t bufferBytes) { return WorstCaseGrowthBytes(WindowSession(), bufferBytes); }

bool RoomForBuffer(const RecordingSession& session, uint64_t maxFileBytes, uint32_t bufferBytes) {
    const RecordingState& recording = session.output;
    const int32_t state = session.recorder.state;
    if ((state != kRecorderReady && state != kRecorderRecording) || !recording.file.IsOpen()) return true;
    // Strictly below: the data chunk's pad byte must fit as well.
    return recording.file.Length() + WorstCaseGrowthBytes(session, bufferBytes) < maxFileBytes;
}

bool RoomForBuffer(uint32_t bufferBytes) {
    return RoomForBuffer(WindowSession(), FileLimit().maxFileBytes, bufferBytes);
}

void FileSizeGuard(WAVEHDR& hdr) { FileSizeGuard(WindowSession(), FileLimit().maxFileBytes, hdr); }

void FileSizeGuard(const RecordingSession& session, uint64_t maxFileBytes, WAVEHDR& hdr) {
    if (RoomForBuffer(session, maxFileBytes, hdr.dwBytesRecorded)) return;
    TraceLine("FileSizeGuard: no room for %u more bytes, buffer skipped\n", hdr.dwBytesRecorded);
    hdr.dwBytesRecorded = 0;
    if (session.recorder.state != kRecorderRecording) return;
    if (StatusWindowPort* w = StatusWindow()) w->SendCommand(IDC_STOP);
    MessageBoxRequest box;
    box.text = kFileSizeLimitMessage;
    box.icon = BoxIcon::Warning;
    box.ownedByStatusWindow = true;
    CurrentPrompts().MessageBox(box);
}
