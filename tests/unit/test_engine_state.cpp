// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/engine_state.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/current.h"
#include "ui/freespace.h"

namespace {

// Where each accessor points now, in one order.
std::vector<const void*> Accessed() {
    return {&WindowSession(), &Recorder(),        &Recording(),    &Gate(),
            &WindowIndex(),   &Calibration(),     &Meter(),        &Settings(),
            &SquelchSinks(),  &SquelchHeldBack(), &WaveInHandle(), &FileLimit()};
}

// The same objects of one state.
std::vector<const void*> PartsOf(EngineState& state) {
    return {&state.session,       &state.session.recorder, &state.session.output, &state.session.gate,
            &state.session.index, &state.calibration,      &state.meter,          &state.settings,
            &state.sinks,         &state.heldBack,         &state.device,         &state.fileLimit};
}

TEST(EngineState, AccessorsReachTheInnermostStateAndGetThePreviousBack) {
    const std::vector<const void*> before = Accessed();
    {
        EngineState outer;
        EXPECT_EQ(Accessed(), PartsOf(outer));
        {
            EngineState inner;
            EXPECT_EQ(Accessed(), PartsOf(inner));
        }
        EXPECT_EQ(Accessed(), PartsOf(outer));
    }
    EXPECT_EQ(Accessed(), before);
}

// The gate sends its blocks and asks what is held back through the sinks of
// its own state, also when a test gives it a fresh gate.
TEST(EngineState, TheSessionsGateUsesItsOwnStatesSinks) {
    EngineState state;
    EXPECT_EQ(state.session.gate.sinks, &state.sinks);
    EXPECT_EQ(state.session.gate.heldBack, &state.heldBack);
    state.session.gate = RecordingGate{};
    EXPECT_EQ(state.session.gate.sinks, &state.sinks);
    EXPECT_EQ(state.session.gate.heldBack, &state.heldBack);
}

// A fresh state starts as the program does.
TEST(EngineState, StartsIdleWithTheDefaults) {
    EngineState state;
    EXPECT_EQ(Recorder().state, kRecorderIdle);
    EXPECT_EQ(Calibration().mode, kDcModeOff);
    EXPECT_EQ(Settings().Squelch, kKeySquelch.defaultValue);
    const BlockWriter toFile = WriteToRecordFile;
    const LogLineWriter toLog = WriteLogLine;
    const HeldBackReader fromFile = RecordFileHeldBack;
    EXPECT_EQ(SquelchSinks().writeBlock, toFile);
    EXPECT_EQ(SquelchSinks().writeLogLine, toLog);
    EXPECT_EQ(SquelchHeldBack(), fromFile);
    EXPECT_EQ(WaveInHandle(), nullptr);
    EXPECT_EQ(FileLimit().maxFileBytes, kRiffMaxFileBytes);
}

TEST(EngineState, AFreshObjectIsCurrentForItsLifetime) {
    FreeSpaceState* before = &FreeSpace();
    {
        Fresh<FreeSpaceState> freeSpace;
        EXPECT_EQ(&FreeSpace(), &*freeSpace);
        EXPECT_EQ(FreeSpace().freeFraction, 1.0);
    }
    EXPECT_EQ(&FreeSpace(), before);
}

}  // namespace
