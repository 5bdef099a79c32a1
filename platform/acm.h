// SPDX-License-Identifier: GPL-3.0-or-later
// The audio compression manager, built on FFmpeg: the format records that it
// offers for a PCM source, their enumeration for the format chooser, and
// conversion streams from a PCM source to one of those formats.
//
// A stream keeps what does not fill a whole codec block (and what the
// resampler and the encoder hold back) for the next conversion, so a run of
// conversions loses nothing; a conversion with ACM_STREAMCONVERTF_END writes
// out the rest, padded with silence to a whole block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/mmtypes.h"

inline constexpr uint16_t WAVE_FORMAT_ADPCM = 0x0002;
inline constexpr uint16_t WAVE_FORMAT_ALAW = 0x0006;
inline constexpr uint16_t WAVE_FORMAT_MULAW = 0x0007;
inline constexpr uint16_t WAVE_FORMAT_IMA_ADPCM = 0x0011;
inline constexpr uint16_t WAVE_FORMAT_GSM610 = 0x0031;
inline constexpr uint16_t WAVE_FORMAT_MPEGLAYER3 = 0x0055;

inline constexpr uint32_t ACM_METRIC_MAX_SIZE_FORMAT = 50;

// Restrictions of the format enumeration.
inline constexpr uint32_t ACM_FORMATENUMF_NCHANNELS = 0x00020000;  // same channels as the reference
inline constexpr uint32_t ACM_FORMATENUMF_CONVERT = 0x00100000;  // the reference converts to it

inline constexpr uint32_t ACM_STREAMOPENF_QUERY = 0x00000001;
inline constexpr uint32_t ACM_STREAMOPENF_NONREALTIME = 0x00000004;

inline constexpr uint32_t ACM_STREAMSIZEF_SOURCE = 0x00000000;

inline constexpr uint32_t ACM_STREAMCONVERTF_BLOCKALIGN = 0x00000004;
inline constexpr uint32_t ACM_STREAMCONVERTF_START = 0x00000010;
inline constexpr uint32_t ACM_STREAMCONVERTF_END = 0x00000020;

inline constexpr uint32_t ACMSTREAMHEADER_STATUSF_DONE = 0x00010000;
inline constexpr uint32_t ACMSTREAMHEADER_STATUSF_PREPARED = 0x00020000;

// One conversion's buffers. cbStruct must be sizeof(ACMSTREAMHEADER): the
// 84 bytes of the 32-bit platform do not hold for our pointer widths, so the
// check is against our own layout.
struct ACMSTREAMHEADER {
    uint32_t cbStruct = 0;
    uint32_t fdwStatus = 0;  // ACMSTREAMHEADER_STATUSF_*
    uintptr_t dwUser = 0;
    uint8_t* pbSrc = nullptr;
    uint32_t cbSrcLength = 0;
    uint32_t cbSrcLengthUsed = 0;  // set by the conversion
    uintptr_t dwSrcUser = 0;
    uint8_t* pbDst = nullptr;
    uint32_t cbDstLength = 0;
    uint32_t cbDstLengthUsed = 0;  // set by the conversion
    uintptr_t dwDstUser = 0;
    uint32_t dwReservedDriver[10] = {};
};

// An open conversion stream; its insides are the layer's own.
struct AcmStream;

// One format on offer: its command-line name, its chooser text and the
// complete format record (18 bytes + extra bytes) as it goes into a file.
struct AcmFormatDetails {
    std::string name;  // "ima-adpcm", "pcm-22050-16", ...
    std::string description;  // "IMA ADPCM, 8.000 kHz, 4 Bit, Mono, 4 KB/s"
    std::vector<uint8_t> format;
    uint16_t FormatTag() const;
};

struct AcmFormatTagDetails {
    uint16_t formatTag;
    std::string name;  // "IMA ADPCM"
};

// ACM_METRIC_MAX_SIZE_FORMAT: the size of the largest format record, into a
// uint32_t. `object` must be null.
MMRESULT acmMetrics(const void* object, uint32_t metric, void* output);

// The format tags and the formats on offer for `reference` (a PCM record),
// restricted by ACM_FORMATENUMF_* flags; formatTag 0 lists every tag.
MMRESULT acmFormatTagEnum(const WAVEFORMATEX& reference, uint32_t flags, std::vector<AcmFormatTagDetails>* tags);
MMRESULT acmFormatEnum(const WAVEFORMATEX& reference, uint32_t flags, uint16_t formatTag,
                       std::vector<AcmFormatDetails>* formats);

// Every format name the layer knows, whatever the source.
std::vector<std::string> AcmFormatNames();
// The named format's record for `source` (codecs at the source's rate and
// channels, PCM names at their own rate and bits). False for an unknown
// name. The record may be one the source can't be converted to; opening a
// stream to it says so.
bool AcmFormatByName(const std::string& name, const WAVEFORMATEX& source, std::vector<uint8_t>* format);
// Copies a record into a chooser's destination block without growing it:
// ACMERR_NOTPOSSIBLE when the block is too small.
MMRESULT AcmCopyFormatToBlock(const std::vector<uint8_t>& format, std::vector<uint8_t>* block);

// Opens a stream from `source` (PCM) to `destination`, which must be one of
// the formats on offer for the source with the same channels:
// ACMERR_NOTPOSSIBLE otherwise. driver and filter must be null; callback and
// instance are unused. ACM_STREAMOPENF_QUERY only checks.
MMRESULT acmStreamOpen(AcmStream** stream, const void* driver, const WAVEFORMATEX* source,
                       const WAVEFORMATEX* destination, const void* filter, uintptr_t callback, uintptr_t instance,
                       uint32_t flags);
MMRESULT acmStreamClose(AcmStream* stream, uint32_t flags);

// The destination bytes that a conversion of `inputBytes` source bytes may
// need at most, counting what the stream holds back from earlier calls and
// what the end of the stream writes out.
MMRESULT acmStreamSize(AcmStream* stream, uint32_t inputBytes, uint32_t* outputBytes, uint32_t flags);

MMRESULT acmStreamPrepareHeader(AcmStream* stream, ACMSTREAMHEADER* header, uint32_t flags);
// Takes every source byte (cbSrcLengthUsed = cbSrcLength) and writes whole
// codec blocks; the rest waits for the next call. With
// ACM_STREAMCONVERTF_END the rest is written out as well. A destination
// smaller than acmStreamSize asks for is refused (MMSYSERR_INVALPARAM)
// before anything is taken.
MMRESULT acmStreamConvert(AcmStream* stream, ACMSTREAMHEADER* header, uint32_t flags);
MMRESULT acmStreamUnprepareHeader(AcmStream* stream, ACMSTREAMHEADER* header, uint32_t flags);

// What a stream holds back of the source it was given: frames whose coded
// form is not all out yet (the rest of an unfinished block, an MP3 encoder's
// look-ahead, the resampler's filter), and the frames of silence that would
// finish the block it is on. Both 0 when everything given is out in full.
struct AcmHeldBack {
    uint64_t frames = 0;
    uint64_t framesToNextBlock = 0;
};
MMRESULT AcmStreamHeldBack(AcmStream* stream, AcmHeldBack* held);

// The samples at the start of a stream coded to `coded` that carry none of
// the source: an MP3 encoder's start-up delay, which decoders give out as
// silence ahead of the audio. 0 for every other format.
uint32_t AcmStartDelayFrames(const WAVEFORMATEX& coded);
