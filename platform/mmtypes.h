// SPDX-License-Identifier: GPL-3.0-or-later
// Records, flags and result numbers of the multimedia services that the
// platform layer stands in for. Layouts are the ones other programs expect
// (the format record is written as it is into a WAV "fmt " chunk).
#pragma once

#include <cstdint>

using MMRESULT = uint32_t;

// Result numbers shared by the waveform-input and compression services.
inline constexpr MMRESULT MMSYSERR_NOERROR = 0;
inline constexpr MMRESULT MMSYSERR_ERROR = 1;
inline constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
inline constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
inline constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
inline constexpr MMRESULT MMSYSERR_NODRIVER = 6;
inline constexpr MMRESULT MMSYSERR_NOMEM = 7;
inline constexpr MMRESULT MMSYSERR_NOTSUPPORTED = 8;
inline constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
inline constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
inline constexpr MMRESULT WAVERR_BADFORMAT = 32;
inline constexpr MMRESULT WAVERR_STILLPLAYING = 33;
inline constexpr MMRESULT WAVERR_UNPREPARED = 34;
inline constexpr MMRESULT ACMERR_NOTPOSSIBLE = 512;
inline constexpr MMRESULT ACMERR_BUSY = 513;
inline constexpr MMRESULT ACMERR_UNPREPARED = 514;
inline constexpr MMRESULT ACMERR_CANCELED = 515;

inline constexpr uint16_t WAVE_FORMAT_PCM = 1;

#pragma pack(push, 1)
// The waveform format record: 18 bytes, then cbSize codec-specific bytes.
struct WAVEFORMATEX {
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;  // bytes per frame (PCM) or per codec block
    uint16_t wBitsPerSample;
    uint16_t cbSize;  // extra bytes that follow
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);

// The capture header that the device sees for one buffer.
struct WAVEHDR {
    uint8_t* lpData = nullptr;
    uint32_t dwBufferLength = 0;
    uint32_t dwBytesRecorded = 0;  // set by the device when it gives the buffer back
    uintptr_t dwUser = 0;  // the record buffer that owns this header
    uint32_t dwFlags = 0;  // WHDR_* below
    uint32_t dwLoops = 0;
    WAVEHDR* lpNext = nullptr;  // the device's own link
    uintptr_t reserved = 0;
};

inline constexpr uint32_t WHDR_DONE = 0x01;
inline constexpr uint32_t WHDR_PREPARED = 0x02;
inline constexpr uint32_t WHDR_INQUEUE = 0x10;

// Device notices; the posted messages to the hidden window carry the same numbers.
inline constexpr uint32_t WIM_OPEN = 0x3BE;
inline constexpr uint32_t WIM_CLOSE = 0x3BF;
inline constexpr uint32_t WIM_DATA = 0x3C0;
inline constexpr uint32_t MM_WIM_OPEN = WIM_OPEN;
inline constexpr uint32_t MM_WIM_CLOSE = WIM_CLOSE;
inline constexpr uint32_t MM_WIM_DATA = WIM_DATA;

// A PCM capture format from its three parameters.
inline WAVEFORMATEX MakePcmFormat(uint32_t samplesPerSec, uint16_t channels, uint16_t bitsPerSample) {
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = samplesPerSec;
    f.wBitsPerSample = bitsPerSample;
    f.nBlockAlign = static_cast<uint16_t>(channels * (bitsPerSample / 8));
    f.nAvgBytesPerSec = samplesPerSec * f.nBlockAlign;
    f.cbSize = 0;
    return f;
}
