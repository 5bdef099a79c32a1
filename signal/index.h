// SPDX-License-Identifier: GPL-3.0-or-later
// The transmission index: NAME.jsonl beside the log, one JSON object per
// transmission, written when its log line is. It gives what the log's whole
// seconds cannot: each transmission's exact slice of the data chunk, its
// start to the millisecond with its zone, and its levels, for scripts and for
// cutting the recording into one file per transmission.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/fileio.h"
#include "platform/mmtypes.h"
#include "signal/transmission.h"

// What every object of one recording shares.
struct IndexContext {
    WAVEFORMATEX capture{};  // the format the gate sees; frames are counted in it
    std::vector<uint8_t> recordFormat;  // the file's format record when a codec writes it; empty for PCM
    std::string source;  // the input, as the user named it
};

// The index object of one transmission, on one line without its line end.
// `logLine` is the log's line without CR LF; `suffix` its channel label.
std::string FormatIndexObject(const Transmission& transmission, const char* suffix, const std::string& logLine,
                              const IndexContext& context);

// `text` as a JSON string, quotes included, appended to `out`. Always valid
// UTF-8: each byte that is not part of a well-formed sequence becomes U+FFFD.
void AppendJsonString(std::string& out, const std::string& text);
// Whether every byte of `text` is part of a well-formed UTF-8 sequence, so
// that AppendJsonString keeps it as it is.
bool IsWellFormedUtf8(const std::string& text);

// "8000 Hz mono 16-bit": the capture format as the index names it.
std::string DescribeCaptureFormat(const WAVEFORMATEX& format);
// ISO 8601 with milliseconds: local with its offset ("...T05:06:07.250+01:00")
// or UTC ("...T04:06:07.250Z").
std::string IsoLocalTime(int64_t epochMs);
std::string IsoUtcTime(int64_t epochMs);

// The input named in each object; set before the recording opens.
void SetIndexSource(const std::string& source);

// One recording's index file.
struct TransmissionIndex {
    File file;
    bool open = false;
    IndexContext context;
};

// The window's recording's index: a part of its recording session
// (capture/session.h). The functions without an index act on it.
TransmissionIndex& WindowIndex();

// Opens the index of the recording being opened (the setting
// `TransmissionIndex` may turn it off). A file that cannot be created is
// said once, with the system's reason; the recording goes on without it.
// `capture` is the format the gate sees; `recordFormat` the file's format
// record when a codec writes it, empty for PCM.
void OpenTransmissionIndex(const std::string& indexPath, const WAVEFORMATEX& capture,
                           const std::vector<uint8_t>& recordFormat);
void OpenTransmissionIndex(TransmissionIndex& index, const std::string& indexPath, const WAVEFORMATEX& capture,
                           const std::vector<uint8_t>& recordFormat);
void CloseTransmissionIndex();
void CloseTransmissionIndex(TransmissionIndex& index);

// Told of each transmission once its object is made (whether or not an
// index file is open): the live split's way in. nullptr to stop.
using TransmissionListener = void (*)(const Transmission& transmission, const std::string& object,
                                      const std::string& logLine, void* context);
void SetTransmissionListener(TransmissionListener listener, void* context);

// The transmission's object in this index's context.
std::string IndexObject(const TransmissionIndex& index, const Transmission& transmission, const char* suffix,
                        const std::string& logLine);
// Tells the listener, when there is one, of a transmission and its object.
void TellTransmissionListener(const Transmission& transmission, const std::string& object, const std::string& logLine);

// Appends the transmission's object to the open index, unasked (a lost
// line is traced), and tells the listener. The recording lists its
// transmissions with ListTransmission (output/recording.h), which keeps the
// index and the log in step.
void IndexTransmission(const Transmission& transmission, const char* suffix, const std::string& logLine);
void IndexTransmission(TransmissionIndex& index, const Transmission& transmission, const char* suffix,
                       const std::string& logLine);
