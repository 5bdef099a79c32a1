// SPDX-License-Identifier: GPL-3.0-or-later
// One transmission as a file of its own: the exact PCM slice as WAV, or
// encoded as FLAC, MP3 or Opus through FFmpeg with its start, duration and
// log line as tags; named by its local start time so that names sort in
// time order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/mmtypes.h"

enum class SplitFormat { Wav, Flac, Mp3, Opus };

// "wav", "flac", "mp3" or "opus"; false for anything else.
bool ParseSplitFormat(const std::string& name, SplitFormat* format);
const char* SplitExtension(SplitFormat format);
// Why files of this format cannot be written here, in one line: FLAC, MP3
// and Opus need FFmpeg's libraries. Empty when they can.
std::string SplitFormatUnavailable(SplitFormat format);

struct TransmissionTags {
    std::string start;  // local ISO 8601
    std::string duration;  // seconds
    std::string log;  // the log line
    std::string album;  // the recording's name
};

// The recording's name without folder or extension: the files' album.
std::string RecordingName(const std::string& recordingPath);
// "2026-03-04 05:06:09, 4.000 s": the title a transmission file is tagged with.
std::string TransmissionTitle(const TransmissionTags& tags);

// "20260304-050609": the local start time of a transmission.
std::string TransmissionBaseName(int64_t epochMs);

// The path in `dir` for `base` whose audio file (with `extension`) and
// .json are both free: base.ext, else base_02.ext, base_03.ext, ... so that
// a second's transmissions sort after its first in their order.
std::string FreeTransmissionPath(const std::string& dir, const std::string& base, const char* extension);
// The .json beside a transmission file.
std::string JsonPathFor(const std::string& audioPath);

// Reads `count` frames of the transmission, from its frame `first`, into
// *out; empty on success, else what went wrong.
using FrameReader = std::function<std::string(uint64_t first, uint64_t count, std::vector<uint8_t>* out)>;

// How a finished file takes its name: only while the name is free, or in
// place of what is there (the user asked for it).
enum class Placement { New, Replace };
// Whether the file is on the disk before it takes its name: a split's
// files are, since a rerun goes on from what it finds named; a scratch
// file, or one whose audio the recording keeps as it is made, need not
// wait for the disk. The names themselves reach the disk with the folder
// (SyncFolder).
enum class Durability { Cached, Synced };

// Writes `frames` frames of PCM in `pcm` (8-bit unsigned or 16-bit), read a
// part at a time (a transmission may last hours), to `path`: the file is
// made under a hidden name (ParseTemporaryName) and given its own only when
// complete, with Placement::New never over another file. Empty on success,
// else what went wrong (nothing is left behind then, the hidden file
// included).
std::string WriteTransmissionFile(const std::string& path, SplitFormat format, const WAVEFORMATEX& pcm, uint64_t frames,
                                  const FrameReader& read, const TransmissionTags& tags,
                                  Placement placement = Placement::New, Durability durability = Durability::Cached);
// Waits until the names made in `folder` are on the disk. A folder that
// can't be synced is no failed write: its files are in place, and at worst
// a crash takes a name away and the next split writes that file again.
void SyncFolder(const std::string& folder);
// The hidden name a file is written under in its folder until it is
// whole: ".tessaly-PID-COUNT-NAME", NAME being the file's own. True when
// `name` is one, with the writer's process id and the file's name.
bool ParseTemporaryName(const std::string& name, long* writer, std::string* target);
// Whether `name` is one that a split gives a transmission's file or its
// .json: "20260304-050609", then "_02" and up, "_L" or "_R", an extension.
bool IsTransmissionFileName(const std::string& name);
// The header of the WAV file a PCM slice of `frames` frames gets: format,
// the tags as a LIST/INFO chunk (title, album, comment), and the data
// chunk's head; the file is this header, the frames, and one zero byte when
// their byte count is odd. False when the slice is too large for a WAV file.
bool TransmissionWavHeader(const WAVEFORMATEX& pcm, uint64_t frames, const TransmissionTags& tags,
                           std::vector<uint8_t>* header);
// With the channels kept apart, a stereo transmission's channels that get
// a file of their own; kChannelsTogether for one file of all of them.
constexpr int kChannelsTogether = -1;
constexpr int kLeftChannel = 0;
constexpr int kRightChannel = 1;
// "Left", "Right" (the index's channel field) as a channel, else together.
int ChannelNamed(const std::string& name);
// "_L", "_R", or "" for together: what goes before the extension.
const char* ChannelSuffix(int channel);
// The channels of a stereo slice that spoke: the one the squelch opened on
// (`opened`, or together when not known), and the other as well when its
// peak comes close to that one's. Reads the slice once.
std::string SpeakingChannels(const WAVEFORMATEX& stereo, uint64_t frames, const FrameReader& read, int opened,
                             std::vector<int>* channels);
// Keeps only `channel` of the interleaved stereo frames in *frames.
void TakeChannel(const WAVEFORMATEX& stereo, int channel, std::vector<uint8_t>* frames);
// The mono format of one channel of `stereo`.
WAVEFORMATEX OneChannelFormat(const WAVEFORMATEX& stereo);

// Writes a small text file the same way.
std::string WriteTextFile(const std::string& path, const std::string& text, Placement placement,
                          Durability durability = Durability::Cached);
inline std::string WriteTextFileNew(const std::string& path, const std::string& text) {
    return WriteTextFile(path, text, Placement::New);
}
