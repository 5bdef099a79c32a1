// SPDX-License-Identifier: GPL-3.0-or-later
// The waveform-audio input service: one device API in front of several
// sources. "default" is the system's default input (PortAudio), "demo" a
// built-in simulated scanner feed, "file:PATH" a PCM WAV file.
//
// Behaviour the program relies on: buffers are filled and given back in the
// order queued, each with its byte count and marked done; stop gives back
// the buffer being filled with what it holds; reset gives back every queued
// buffer; WIM_OPEN, WIM_DATA and WIM_CLOSE reach the callback on the
// device's own thread, or, for a source served on the caller's thread (see
// SetWaveInCallerServed and SetWaveInScheduler), inside the call that
// opens, starts, queues a header to, stops, resets, closes or serves the
// device.
//
// A file or demo source read flat out (not paced in real time) fills the
// queued buffers in runs, so that its thread is not woken for every one:
// once it has run dry it goes on when half as many headers are queued as
// the most the program has queued at once, or as soon as every buffer it gave
// back has been answered by a waveInAddBuffer. A program that answers each
// buffer it gets back with a new one, as ours does, is never kept waiting.
// A paced source and a sound card hand over each buffer as it is filled.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/mmtypes.h"

struct WaveInDevice;
using HWAVEIN = WaveInDevice*;

// Called on the device's thread. param1 is the WAVEHDR* for WIM_DATA.
using WaveInCallback = void (*)(HWAVEIN device, uint32_t message, uintptr_t instance, uintptr_t param1,
                                uintptr_t param2);

inline constexpr uint32_t WAVE_MAPPER = 0xFFFFFFFFu;
inline constexpr uint32_t kMaxErrorText = 256;

struct WAVEINCAPS {
    char szPname[32];
    uint32_t dwFormats;
    uint16_t wChannels;
};

// Chooses the source that the next waveInOpen (and waveInGetDevCaps) uses:
// "default", "device:NAME" or "device:INDEX", "demo" or "file:PATH".
// Returns false for an unknown kind.
bool SetWaveInSource(const std::string& source);
// A sound input that "device:INDEX" or "device:NAME" can choose.
struct CaptureDevice {
    int index;
    std::string name;
    std::string hostApi;
    int inputChannels;
    double defaultRate;  // samples per second
    bool isDefault;  // what "default" records from
};
// The inputs the sound system offers; an error when it cannot be started.
Result<std::vector<CaptureDevice>> ListCaptureDevices();

// The file that a "file:PATH" source reads; empty for any other source.
std::string WaveInSourceFile();
// A file or demo source opened after this ends its input after exactly this
// many frames (0: no limit). A live source is not limited here.
void SetWaveInFrameLimit(uint64_t frames);
// How long the demo feed runs before it ends like a file, in seconds.
double WaveInDemoSeconds();
// Paces the file and demo sources at the capture rate instead of as fast as
// buffers are queued.
void SetWaveInRealtime(bool realtime);
// A file or demo source opened after this that is not paced is served on
// the thread that drives it: waveInStart and each waveInAddBuffer fill the
// queued headers at once and give them back through the callback, in order,
// before they return; the end callback comes the same way, after the last
// buffer. Waking a device thread for every buffer costs more than filling
// it. A paced or live source keeps its device thread.
void SetWaveInCallerServed(bool callerServed);
// Asks the program's loop to call WaveInServeDue(device) on the caller's
// thread once `due` (steady clock) has come; a later request replaces an
// earlier one.
using WaveInScheduler = void (*)(HWAVEIN device, std::chrono::steady_clock::time_point due);
// A paced file or demo source opened while a scheduler is set has no device
// thread either: it is served on the caller's thread, which wakes once per
// buffer, when the buffer's audio is due, instead of the device thread and
// then the loop waking for it. Each buffer is filled whole at its due time
// and given back through the callback at once, as the device thread would;
// a stop takes what is due by then. nullptr: paced sources get a device
// thread again.
void SetWaveInScheduler(WaveInScheduler scheduler);
// Fills and gives back, in order, every queued buffer of a paced source
// served on the caller's thread whose audio is due by now, then asks the
// scheduler for the next. A handle that is no longer open is ignored.
void WaveInServeDue(HWAVEIN device);
// Called on the device's thread once a source has given back its last
// (partial) buffer: the input has ended, by running out (a file, the demo
// feed, a frame limit) or, with `failed`, because the input failed (a device
// that went away, a file that can no longer be read). nullptr to clear.
using WaveInEndCallback = void (*)(uintptr_t context, bool failed);
void SetWaveInEndCallback(WaveInEndCallback callback, uintptr_t context);
// Why the last input that failed did so, in the device's own words ("" when
// none has failed since the last waveInOpen).
std::string WaveInInputFailure();

MMRESULT waveInGetDevCaps(uint32_t deviceId, WAVEINCAPS* caps);
MMRESULT waveInOpen(HWAVEIN* device, uint32_t deviceId, const WAVEFORMATEX* format, WaveInCallback callback,
                    uintptr_t instance);
MMRESULT waveInPrepareHeader(HWAVEIN device, WAVEHDR* hdr);
MMRESULT waveInUnprepareHeader(HWAVEIN device, WAVEHDR* hdr);
MMRESULT waveInAddBuffer(HWAVEIN device, WAVEHDR* hdr);
MMRESULT waveInStart(HWAVEIN device);
MMRESULT waveInStop(HWAVEIN device);
MMRESULT waveInReset(HWAVEIN device);
MMRESULT waveInClose(HWAVEIN device);
// The text for an error number, cut to size characters (terminator included).
MMRESULT waveInGetErrorText(MMRESULT error, char* text, uint32_t size);
// The text of the last failure of waveInOpen beyond its number (for
// example why a file source was refused), or "" when there is none.
std::string WaveInLastErrorDetail();

// Result of waveInGetErrorText for a number it does not know.
inline constexpr MMRESULT MMSYSERR_BADERRNUM = 9;

// Reads only the header of a PCM WAV file and gives its format (a plain PCM
// record, cbSize 0) so that a caller can capture in the file's own format.
// A failure's message is "not a PCM WAV file: PATH: REASON".
// What the probe learns: the format, and more for a caller that asks.
struct WaveInFileInfo {
    WAVEFORMATEX format{};  // as delivered
    std::string conversion;  // "24-bit PCM read as 16-bit" for wider samples; empty when read as stored
    uint64_t frames = 0;  // frames the source will deliver
    bool hasOrigination = false;  // a Broadcast Wave "bext" chunk with a valid origination date and time
    std::tm origination{};  // that date and time, the recorder's local time (tm_isdst -1)
    // A bext chunk whose stamp is no date and time (2026-02-30, 25:00): what
    // it says, so that the user learns why it was not taken. Empty otherwise.
    std::string unusableOrigination;
};
// A file of wider samples (24 or 32-bit integers, 32-bit float) is given as
// 16-bit, and the conversion says so.
Result<WaveInFileInfo> WaveInProbeFile(const std::string& path);
