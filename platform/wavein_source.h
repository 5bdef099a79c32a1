// SPDX-License-Identifier: GPL-3.0-or-later
// The back-end side of the waveform-input service. The front (wavein.cpp)
// checks every argument, owns the header queue and the device thread, and
// asks a source only for bytes. A source never sees a WAVEHDR.
//
// Threading contract: Start and Stop run on the caller's thread while the
// device thread is idle; Read and AtEnd run on the device thread only. The
// two never overlap, so a source needs no locks of its own.
//
// Adding a source: write a WaveInSourceKind (caps + open) and list it in the
// front's table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/mmtypes.h"
#include "platform/wavein.h"

// Part of a buffer for a source to fill.
struct WaveInSpan {
    uint8_t* data;
    uint32_t bytes;
};

class WaveInSource {
public:
    virtual ~WaveInSource() = default;
    virtual MMRESULT Start() { return MMSYSERR_NOERROR; }
    virtual void Stop() {}
    // Copies up to maxBytes (a whole number of frames) of input into dst and
    // returns the bytes copied, always whole frames. A live source may block
    // until that much has been captured, so the front asks for small chunks.
    // Must not allocate: it runs on the device thread.
    virtual uint32_t Read(uint8_t* dst, uint32_t maxBytes) = 0;
    // Fills the spans in order, each a whole number of frames, as Read
    // would one after another, and returns the bytes given in all: a span
    // is full before the next gets any, and less than asked comes only at
    // the input's end. A source that can reads them in one go.
    virtual uint64_t ReadSpans(const WaveInSpan* spans, uint32_t count);
    // True once the input has nothing more to give (end of file, end of the
    // demo feed, a live device that failed).
    virtual bool AtEnd() const = 0;
    // Why the input ended, in the device's own words, when it ended by a
    // failure rather than by running out; nullptr otherwise. The text stays
    // valid as long as the source.
    virtual const char* Failure() const { return nullptr; }
    // A live source is paced by its own clock; the others are paced by the
    // front only when real-time pacing is asked for.
    virtual bool IsLive() const { return false; }
};

struct WaveInSourceKind {
    const char* name;  // "default", "demo", "file"
    const char* prefix;  // what SetWaveInSource matches: "default", "demo", "file:"
    bool takesArgument;  // the text after the prefix is the source's argument
    MMRESULT (*getDevCaps)(const std::string& argument, WAVEINCAPS* caps);
    // Creates the source for an already validated PCM format. On failure
    // returns the result number and sets *detail to the specific reason.
    MMRESULT(*open)
    (const std::string& argument, const WAVEFORMATEX& format, std::unique_ptr<WaveInSource>* source,
     std::string* detail);
};

extern const WaveInSourceKind kWaveInPortAudioSource;
extern const WaveInSourceKind kWaveInDeviceSource;
extern const WaveInSourceKind kWaveInFileSource;
extern const WaveInSourceKind kWaveInDemoSource;

// "8000 Hz, 1 channel, 8 bits": used in refusal texts.
std::string DescribePcmFormat(const WAVEFORMATEX& format);
// Fills a capabilities record for a source that can deliver these formats.
void FillWaveInCaps(WAVEINCAPS* caps, const char* name, uint16_t channels);
