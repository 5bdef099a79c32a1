// SPDX-License-Identifier: GPL-3.0-or-later
// `record --split DIR`: each transmission as a file of its own in DIR as soon
// as its log line is written, with its index object beside it, handed to the
// transmission hook when there is one. DIR may name its folders by the
// transmission's start time (calls/%Y/%m/%d).
//
// The audio comes from a copy of what the gate hands to the recording file,
// taken before any codec: kept in an unnamed file in DIR (never in memory,
// since one transmission may last hours) and emptied whenever every frame
// in it belongs to a transmission already written out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "transmissions/transmission_file.h"
#include "transmissions/transmission_queue.h"

struct Transmission;

class LiveSplit {
public:
    using Report = std::function<void(const std::string& line)>;
    // `separate`: a stereo transmission as a mono file of each channel that spoke.
    LiveSplit(std::string folder, SplitFormat format, TransmissionQueue* hook, Report report, bool separate = false);
    // Transmissions shorter than this (kerchunks) get no file and no hook
    // run; the recording keeps them all the same.
    void LeaveOutShorterThan(double seconds) { minSeconds_ = seconds; }
    // Lists each file written in the split list of the rotation pattern, so
    // that retention deletes it with its recording.
    void ListFilesFor(std::string pattern) { pattern_ = std::move(pattern); }
    ~LiveSplit();
    LiveSplit(const LiveSplit&) = delete;
    LiveSplit& operator=(const LiveSplit&) = delete;

    // Makes the folder (for the audio's time now) and its parents when they
    // are missing and the copy's file in it, then joins the gate's output.
    // Empty on success, else why not.
    std::string Start();
    // Leaves the gate's output alone again.
    void Stop();
    // The recording moved on to a new file: positions count from its start
    // again, and nothing kept from the last file belongs to a transmission
    // still to come (a file changes only while the squelch is closed).
    void NewFile();

private:
    static bool TapBlock(const uint8_t* block, uint32_t count);
    static void OnTransmission(const Transmission& transmission, const std::string& object, const std::string& logLine,
                               void* context);
    void Append(const uint8_t* block, uint32_t count);
    void Write(const Transmission& transmission, const std::string& object, const std::string& logLine);
    // One file of the transmission (one channel of it, or all); empty or why not.
    std::string WriteOne(const Transmission& transmission, const std::string& object, const TransmissionTags& tags,
                         int channel, std::string* path);
    // Reads the transmission's frames back from the copy.
    FrameReader SpoolReader(const Transmission& transmission) const;
    // Starts the copy over at `end` once every frame before it is written out.
    void DropWrittenOut(uint64_t end);

    static constexpr uint64_t kMaxTailBytes = 1 << 20;

    // Lists the files just written, saying once when that fails.
    void List(const std::vector<std::string>& files);

    std::string folder_;  // as given: may hold time conversions
    std::string spoolFolder_;  // where the copy is kept
    SplitFormat format_;
    TransmissionQueue* hook_;
    Report report_;
    bool separate_;
    double minSeconds_ = 0;
    std::string pattern_;  // the rotation pattern whose split list is kept; empty for none
    bool listFailedSaid_ = false;
    int spool_ = -1;
    uint64_t spoolStartFrame_ = 0;  // the data chunk's frame at the copy's first byte
    uint64_t spoolFrames_ = 0;
    bool spoolFailed_ = false;  // a block could not be kept: later slices would be off
    bool (*previousWriter_)(const uint8_t*, uint32_t) = nullptr;
};
