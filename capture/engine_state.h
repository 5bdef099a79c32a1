// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's state in one record: the window's recording session, the
// calibration, the meter, the settings, where the gate's output goes, the
// device handle and the file size limit. While a record lives, its objects
// are the ones the accessors return (Recorder(), Gate(), Settings(), Meter(),
// SquelchSinks(), WaveInHandle(), ...); when it ends, the ones before it are
// back (platform/current.h). The program makes one at start; a test makes a
// fresh one in its fixture and sets what it needs in its fields. Made and
// ended only while no device thread runs.
#pragma once

#include "capture/gating.h"
#include "capture/recbuff.h"
#include "capture/session.h"
#include "capture/size_guard.h"
#include "output/recording.h"
#include "platform/current.h"
#include "platform/wavein.h"
#include "settings/settings.h"
#include "signal/buffer.h"

class EngineState {
public:
    EngineState() {
        // The session's gate was made before these sinks were current.
        session.gate.sinks = &sinks;
        session.gate.heldBack = &heldBack;
    }
    EngineState(const EngineState&) = delete;
    EngineState& operator=(const EngineState&) = delete;

    MainGroup settings;
    CalibrationRecord calibration;  // mode Off until the settings file's record is read
    MeterRange meter;
    GateSinks sinks{WriteToRecordFile, WriteLogLine};
    HeldBackReader heldBack = RecordFileHeldBack;
    HWAVEIN device = nullptr;
    FileLimitState fileLimit;
    RecordingSession session;

private:
    Current<MainGroup>::Scope settingsScope_{settings};
    Current<CalibrationRecord>::Scope calibrationScope_{calibration};
    Current<MeterRange>::Scope meterScope_{meter};
    Current<GateSinks>::Scope sinksScope_{sinks};
    Current<HeldBackReader>::Scope heldBackScope_{heldBack};
    Current<HWAVEIN>::Scope deviceScope_{device};
    Current<FileLimitState>::Scope fileLimitScope_{fileLimit};
    Current<RecordingSession>::Scope sessionScope_{session};
};
