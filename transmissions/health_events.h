// SPDX-License-Identifier: GPL-3.0-or-later
// The health of an unattended recording: a small fixed set of events that
// someone looking after the recorder wants to hear of at once (the input
// failed, nothing has been heard for too long, the squelch seems stuck, the
// input is dead, the disk could not be kept free). Raising one is cheap and
// safe from anywhere on the loop's thread; what happens then (a line on
// stderr, a line in NAME.events.jsonl, the user's program) is the business of
// the command that installed the handler. Without a handler (the window)
// nothing happens.
//
// The alerts are measured in the audio's own time (frames through the gate),
// so a file input shows them as a sound card would, only faster.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum class HealthEvent {
    InputFailed,  // the input ended by a failure
    Silence,  // no transmission for the silence alert's duration
    OpenTooLong,  // one transmission open longer than the open alert's duration: a stuck squelch
    InputDead,  // digital silence or one constant level for the dead alert's duration
    RetentionShort,  // retention deleted all it may and the disk is still short of its target
    DiskPaused,  // the disk-full guard stopped the recording
};

// The event's name in lines, in the events file and in TESSALY_EVENT.
const char* HealthEventName(HealthEvent event);

using HealthEventHandler = std::function<void(HealthEvent event, const std::string& detail)>;
// Installs what raising an event does; an empty handler turns events off.
void SetHealthEventHandler(HealthEventHandler handler);
// Raises an event now, with a one-line detail in the user's words.
void RaiseHealthEvent(HealthEvent event, const std::string& detail);

// NAME.events.jsonl beside NAME.WAV (the recording's last four characters
// replaced, as for the log and the index).
std::string EventsPathFor(const std::string& recordingPath);
// Which recording an event is of: its path and the input it records (as
// the index's `source`), so that a program hearing from several recorders
// can tell them apart.
struct EventOrigin {
    std::string recording;
    std::string source;
};
// One event as one JSON line (without its line end): time, event, detail,
// recording, source.
std::string HealthEventJson(const std::string& isoTime, HealthEvent event, const std::string& detail,
                            const EventOrigin& origin);
// Appends the line and its line end to the file, created when missing, and
// closes it, so each event is on disk when it is raised. Empty on success,
// else the system's reason.
std::string AppendEventLine(const std::string& path, const std::string& line);

// "90s", "10m", "2h", "1d" or plain seconds ("45", "2.5"); false for
// anything else, zero or negative.
bool ParseAlertDuration(const char* text, double* seconds);
// The duration as the user would write it: "90s", "10m", "2h", "1h30m".
std::string DescribeAlertDuration(double seconds);

// Which alerts are on; 0 seconds is off.
struct HealthAlerts {
    double silenceSeconds = 0;
    double openSeconds = 0;
    double deadSeconds = 0;
};

// True when every frame of the buffer is the same as its first (digital
// silence, or one constant level); *frame gets that frame's first four bytes.
bool FramesAreConstant(const uint8_t* data, uint32_t bytes, uint32_t frameBytes, uint32_t* frame);

// Watches the gate buffer by buffer and says when an alert is due. Each alert
// is raised once per stretch: silence again only after a transmission, a
// stuck squelch again only after it closed, a dead input again only after it
// came back.
class HealthWatch {
public:
    struct Alarm {
        HealthEvent event;
        std::string detail;
    };
    struct BufferFacts {
        uint64_t processedFrames = 0;  // through the gate so far, this buffer included
        int transmissions = 0;  // log lines so far
        bool transmissionOpen = false;  // the gate is open (or holding) after this buffer
        bool constant = false;  // every frame of this buffer was the same
        uint32_t constantFrame = 0;  // that frame, when constant
    };
    HealthWatch(HealthAlerts alerts, uint32_t framesPerSecond);
    std::vector<Alarm> AfterBuffer(const BufferFacts& facts);

private:
    HealthAlerts alerts_;
    double framesPerSecond_;
    uint64_t lastProcessed_ = 0;
    int lastTransmissions_ = 0;
    uint64_t quietSince_ = 0;  // frame since which no transmission has been heard
    bool silenceSaid_ = false;
    bool wasOpen_ = false;
    uint64_t openSince_ = 0;
    bool openSaid_ = false;
    bool flat_ = false;  // the buffers since flatSince_ were all this one frame
    uint32_t flatFrame_ = 0;
    uint64_t flatSince_ = 0;
    bool deadSaid_ = false;
};
