// SPDX-License-Identifier: GPL-3.0-or-later
// The ground for tests of opening a recording as the program does: an
// 8000 Hz mono 16-bit capture, tape.LOG in the test's folder and the settings
// there too. A fixture installs its own prompts after SetUp.
#pragma once

#include <optional>

#include "signal/recorder_state.h"
#include "config_home.h"
#include "output/open.h"
#include "output/recording.h"
#include "signal/index.h"
#include "platform/mmtypes.h"
#include "writer_test_support.h"

namespace writer_test {

class OpenTestBase : public WriterTestBase {
protected:
    void SetUp() override {
        WriterTestBase::SetUp();
        configHome_.emplace(PathIn("config"));
        recorder_.captureFormat = MakePcmFormat(8000, 1, 16);
        recorder_.logPath = PathIn("tape.LOG");
    }
    void TearDown() override {
        if (recording_.file.IsOpen()) CloseRecording(recording_);
        CloseTransmissionIndex(index_);
        configHome_.reset();
        WriterTestBase::TearDown();
    }

    // Opens the test's own recording.
    Error Open(const std::string& path) { return OpenRecording(recorder_, recording_, index_, path); }

    RecorderState recorder_;
    RecordingState recording_;
    TransmissionIndex index_;

private:
    std::optional<ScopedConfigHome> configHome_;
};

}  // namespace writer_test
