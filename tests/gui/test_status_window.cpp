// SPDX-License-Identifier: GPL-3.0-or-later
// The Recorder Status window driven as a user would: buttons, keys and the
// slider, with the demo feed as the sound input and the dialogs answered here.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <QWindow>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/hidden_window.h"
#include "app/winmain.h"
#include "signal/recorder_state.h"
#include "platform/profile.h"
#include "platform/prompts_qt.h"
#include "platform/wavein.h"
#include "resources/status_template.h"
#include "settings/settings.h"
#include "settings/trace.h"
#include "signal/bcdtime.h"
#include "signal/buffer.h"
#include "capture/engine_state.h"
#include "capture/gating.h"
#include "ui/status_window.h"

namespace fs = std::filesystem;

namespace {

// One QApplication and one scratch folder (settings home and current
// directory, so the trace lands there) for the whole run.
class GuiEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // A death test runs this program again as its child, which dies
        // without tearing down: the child works in its parent's folder, and
        // the parent removes it.
        if (const char* parents = std::getenv(kFolderVariable)) {
            dir = parents;
        } else {
            char pattern[] = "/tmp/tessaly-gui-XXXXXX";
            dir = mkdtemp(pattern);
            owned = true;
            setenv(kFolderVariable, dir.c_str(), 1);
        }
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        fs::create_directories(dir / "config" / "tessaly");
        fs::current_path(dir);
        static int argc = 1;
        static char name[] = "gui_tests";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override {
        app.reset();
        fs::current_path("/");
        if (owned) fs::remove_all(dir);
    }
    static constexpr const char* kFolderVariable = "TESSALY_GUI_TEST_FOLDER";
    static inline fs::path dir;
    bool owned = false;
    std::unique_ptr<QApplication> app;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

// The save dialog answered with a fixed path, the format chooser with the
// capture format itself (no compression); boxes remembered and answered OK.
class AnsweringPrompts : public Prompts {
public:
    std::string path;
    std::vector<std::string> boxes;
    std::vector<std::string> captions;
    BoxAnswer MessageBox(const MessageBoxRequest& request) override {
        boxes.push_back(request.text);
        captions.push_back(request.caption);
        return BoxAnswer::Ok;
    }
    bool ChooseSaveFile(const SaveFileRequest& request, std::string* out) override {
        lastTitle = request.title;
        if (path.empty()) return false;
        *out = path;
        return true;
    }
    MMRESULT ChooseFormat(const FormatChooseRequest& request, std::vector<uint8_t>* format) override {
        if (format->size() < sizeof request.source) return ACMERR_NOTPOSSIBLE;
        std::memcpy(format->data(), &request.source, sizeof request.source);
        return MMSYSERR_NOERROR;
    }
    bool IsInteractive() const override { return false; }
    std::string lastTitle;
};

class CapturedLog : public LogWindowPort {
public:
    std::vector<std::string> lines;
    void AddLine(const char* line) override {
        std::string s = line;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        lines.push_back(s);
    }
    void Clear() override { lines.clear(); }
};

int g_quitCalls = 0;
void RecordQuit(int) { ++g_quitCalls; }

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class StatusWindowGui : public ::testing::Test {
protected:
    void SetUp() override { WriteSettings("debug=1\n"); }

    void WriteSettings(const std::string& keys) {
        std::ofstream(GuiEnvironment::dir / "config" / "tessaly" / "QUORVEL.INI") << "[INIT]\n" << keys;
        StartTrace();
        LoadSettings();
    }

    // Start-up as the program does it, from the preset calibration on.
    void Open() {
        state_.calibration = CalibrationRecord{};
        SetWaveInSource("demo");
        SetPrompts(&prompts);
        SetLogWindow(&log);
        SetProgramQuit(RecordQuit);
        g_quitCalls = 0;
        hidden = std::make_unique<HiddenWindow>();
        window = std::make_unique<RecorderStatusWindow>();
        window->exitProgram = ExitProgram;
        SetStatusWindow(window.get());
        accelerators = std::make_unique<StatusAccelerators>(window.get());
        qApp->installEventFilter(accelerators.get());
        window->show();
    }

    void TearDown() override {
        FinishOpenRecording();
        QTest::qWait(50);
        if (accelerators) qApp->removeEventFilter(accelerators.get());
        accelerators.reset();
        window.reset();
        hidden.reset();
        SetStatusWindow(nullptr);
        SetLogWindow(nullptr);
        SetPrompts(nullptr);
        SetProgramQuit(nullptr);
    }

    QAbstractButton* Button(int id) const { return static_cast<QAbstractButton*>(window->Control(id)); }
    QString Text(int id) const { return static_cast<QLabel*>(window->Control(id))->text(); }
    std::string Trace() const { return ReadFile(GuiEnvironment::dir / kTraceFileName); }
    void Key(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window.get(), key, mods);
    }
    bool WaitFor(const std::function<bool()>& done, int timeoutMs = 20000) { return QTest::qWaitFor(done, timeoutMs); }

    EngineState state_;  // the engine's state as at the program's start
    AnsweringPrompts prompts;
    CapturedLog log;
    std::unique_ptr<HiddenWindow> hidden;
    std::unique_ptr<RecorderStatusWindow> window;
    std::unique_ptr<StatusAccelerators> accelerators;
};

// Frames in a recording as sox reads them; -1 if sox cannot.
long SoxSamples(const std::string& wav) {
    const std::string cmd = "soxi -s " + wav;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    long samples = -1;
    if (std::fscanf(p, "%ld", &samples) != 1) samples = -1;
    pclose(p);
    return samples;
}

// The controls of each recorder state, and the title.
struct Expected {
    const char* step;
    bool exit, record, stop, open, close, rateList, menuOpen, menuClose;
    std::string title;
};

void ExpectControls(const RecorderStatusWindow& w, const Expected& e) {
    SCOPED_TRACE(e.step);
    auto on = [&](int id) { return w.Control(id)->isEnabled(); };
    EXPECT_EQ(on(IDM_EXIT), e.exit);
    EXPECT_EQ(on(IDC_RECORD), e.record);
    EXPECT_EQ(on(IDC_STOP), e.stop);
    EXPECT_EQ(on(IDM_OPEN), e.open);
    EXPECT_EQ(on(IDM_CLOSE), e.close);
    EXPECT_EQ(on(IDC_SAMPLE_RATE), e.rateList);
    EXPECT_EQ(w.MenuItem(IDM_OPEN)->isEnabled(), e.menuOpen);
    EXPECT_EQ(w.MenuItem(IDM_CLOSE)->isEnabled(), e.menuClose);
    EXPECT_EQ(w.windowTitle().toStdString(), e.title);
}

TEST_F(StatusWindowGui, OpenRecordStopRecordStopCloseMakesOneRecordingWithItsLog) {
    Open();
    const std::string wav = (GuiEnvironment::dir / "cycle.WAV").string();
    const std::string logPath = (GuiEnvironment::dir / "cycle.LOG").string();
    prompts.path = wav;

    const Expected idle{"start", true, false, false, true, false, true, true, false, "Recorder Idle"};
    const Expected ready{"open", false, true, false, false, true, false, false, true, "Ready - " + wav};
    const Expected recording{"record", false, false, true, false, false, false, false, false, "Recording - " + wav};
    const Expected paused{"stop", false, true, false, false, true, false, false, true, "Paused - " + wav};
    ExpectControls(*window, idle);
    EXPECT_EQ(window->CurrentIconId(), IDI_IDLE);

    Button(IDM_OPEN)->click();
    EXPECT_EQ(prompts.lastTitle, "Save Waveform File As");
    ExpectControls(*window, ready);

    for (int cycle = 0; cycle < 2; ++cycle) {
        Button(IDC_RECORD)->click();
        ExpectControls(*window, recording);
        EXPECT_EQ(window->CurrentIconId(), IDI_RECORDING);
        // Twenty seconds of the feed hold a transmission or two.
        const uint64_t until = Gate().processedFrames + 20 * 8000;
        ASSERT_TRUE(WaitFor([&] { return Gate().processedFrames >= until; }));
        Button(IDC_STOP)->click();
        ExpectControls(*window, paused);
        EXPECT_EQ(window->CurrentIconId(), IDI_IDLE);
        QTest::qWait(50);  // the buffer the stop gave back
    }
    const uint64_t written = Gate().writtenFrames;
    Button(IDM_CLOSE)->click();
    ExpectControls(*window, idle);
    QTest::qWait(50);

    // Python's wave module reads what we wrote: every staged frame is there.
    const std::string cmd =
        "python3 -c \"import wave,sys; w=wave.open(sys.argv[1]); "
        "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())\" " +
        wav;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    unsigned channels = 0, width = 0, rate = 0, frames = 0;
    ASSERT_EQ(std::fscanf(p, "%u %u %u %u", &channels, &width, &rate, &frames), 4);
    pclose(p);
    EXPECT_EQ(channels, 1u);
    EXPECT_EQ(width, 1u);
    EXPECT_EQ(rate, 8000u);
    EXPECT_EQ(frames, written);
    EXPECT_GT(frames, 0u);

    // The log holds the lines the log window was given, after its header.
    ASSERT_FALSE(log.lines.empty());
    std::string expected;
    for (const std::string& line : log.lines) expected += line + "\r\n";
    const std::string logText = ReadFile(logPath);
    ASSERT_GE(logText.size(), expected.size());
    EXPECT_EQ(logText.substr(logText.size() - expected.size()), expected);
}

// An 8000 Hz 8-bit mono WAV of this many seconds of a steady tone.
void WriteToneWav(const fs::path& path, int seconds) {
    const uint32_t frames = static_cast<uint32_t>(seconds) * 8000;
    std::string data(frames, '\x80');
    for (uint32_t i = 0; i < frames; ++i) data[i] = static_cast<char>(i % 16 < 8 ? 0x30 : 0xD0);
    const auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    std::ofstream out(path, std::ios::binary);
    out << "RIFF" << le32(36 + frames) << "WAVEfmt " << le32(16) << std::string("\x01\x00\x01\x00", 4) << le32(8000)
        << le32(8000) << std::string("\x01\x00\x08\x00", 4) << "data" << le32(frames) << data;
}

// The end of a file input stops the recording as Stop would; a file that
// fails while it is read says why in the platform's box, then stops too.
TEST_F(StatusWindowGui, TheInputsEndOrFailureStopsTheRecording) {
    WriteSettings("debug=1\nSampleRate=8000\nAudioChannels=0\nAudioResolution=0\n");
    const fs::path feed = GuiEnvironment::dir / "input.wav";
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "fails" : "ends");
        WriteToneWav(feed, 3);
        Open();
        ConnectInputEnd(*hidden);
        SetWaveInSource("file:" + feed.string());
        const std::string wav = (GuiEnvironment::dir / (fails ? "failed.WAV" : "ended.WAV")).string();
        prompts.path = wav;
        prompts.boxes.clear();
        prompts.captions.clear();
        Button(IDM_OPEN)->click();
        ASSERT_EQ(Recorder().state, kRecorderReady);
        // Open has the file open but has read none of its samples.
        if (fails) fs::resize_file(feed, 44);
        Button(IDC_RECORD)->click();
        ASSERT_TRUE(WaitFor([&] { return Recorder().state != kRecorderRecording; }));
        EXPECT_EQ(window->windowTitle().toStdString(), "Paused - " + wav);
        EXPECT_TRUE(Button(IDC_RECORD)->isEnabled());
        EXPECT_FALSE(Button(IDC_STOP)->isEnabled());
        if (fails) {
            ASSERT_EQ(prompts.captions.size(), 1u);
            EXPECT_EQ(prompts.captions[0], "MM System Error");
            EXPECT_NE(prompts.boxes[0].find("shrank while being read"), std::string::npos) << prompts.boxes[0];
            EXPECT_NE(Trace().find("Message Text = '" + prompts.boxes[0] + "'"), std::string::npos);
        } else {
            EXPECT_TRUE(prompts.boxes.empty());
            EXPECT_EQ(Gate().processedFrames, 3u * 8000);
            // Nothing more will come: Record again stops again at once.
            QTest::qWait(50);
            Button(IDC_RECORD)->click();
            ASSERT_TRUE(WaitFor([&] { return Recorder().state != kRecorderRecording; }));
            EXPECT_FALSE(Button(IDC_STOP)->isEnabled());
        }
        TearDown();
    }
    SetWaveInEndCallback(nullptr, 0);
}

// The window wakes only for what it shows: the graph's timer runs while
// recording, and the clocks follow the frame counts as buffers and commands
// move them, without waiting for a tick.
TEST_F(StatusWindowGui, TheGraphTimerRunsOnlyWhileRecordingAndTheClocksFollowTheCounts) {
    Open();
    prompts.path = (GuiEnvironment::dir / "clocks.WAV").string();
    EXPECT_FALSE(window->ScrollTimerRunning());
    Button(IDM_OPEN)->click();
    EXPECT_FALSE(window->ScrollTimerRunning());
    Button(IDC_RECORD)->click();
    EXPECT_TRUE(window->ScrollTimerRunning());
    ASSERT_TRUE(WaitFor([&] { return Gate().processedFrames >= 3 * 8000; }));
    ASSERT_TRUE(WaitFor([&] { return window->Display().elapsedBcd >= 0x000002; }));
    Button(IDC_STOP)->click();
    EXPECT_FALSE(window->ScrollTimerRunning());
    uint32_t shown = 0;
    BcdTimeFromCount(static_cast<uint32_t>(Gate().processedFrames), 8000, &shown);
    EXPECT_EQ(window->Display().elapsedBcd, shown);
    QTest::qWait(50);
    Button(IDM_CLOSE)->click();
    EXPECT_EQ(window->Display().elapsedBcd, 0u);
    EXPECT_EQ(window->Display().recordedBcd, 0u);
}

TEST_F(StatusWindowGui, KeysOfDisabledCommandsDoNothing) {
    Open();
    prompts.path = (GuiEnvironment::dir / "keys.WAV").string();
    Key(Qt::Key_R);
    Key(Qt::Key_S);
    Key(Qt::Key_C);
    Key(Qt::Key_P);
    EXPECT_EQ(Recorder().state, kRecorderIdle);
    std::string trace = Trace();
    EXPECT_EQ(trace.find("Record Button Detected"), std::string::npos);
    EXPECT_EQ(trace.find("Stop Button Detected"), std::string::npos);
    EXPECT_EQ(trace.find("Close-Record Menu Command"), std::string::npos);
    EXPECT_NE(trace.find("Accelerator Translated. HWND = "), std::string::npos);

    Key(Qt::Key_O);
    ASSERT_EQ(Recorder().state, kRecorderReady);
    Key(Qt::Key_S);  // Stop is disabled while Ready
    Key(Qt::Key_X);  // so is Exit
    Key(Qt::Key_O);  // and Open
    EXPECT_EQ(Recorder().state, kRecorderReady);
    EXPECT_EQ(g_quitCalls, 0);
    EXPECT_FALSE(window->IsDestroyed());
    trace = Trace();
    EXPECT_EQ(trace.find("Stop Button Detected"), std::string::npos);
    EXPECT_EQ(trace.find("Open-Record Menu Command"), trace.rfind("Open-Record Menu Command"));

    Key(Qt::Key_R);
    EXPECT_EQ(Recorder().state, kRecorderRecording);
    // A closing request from the window system is refused while recording.
    window->close();
    EXPECT_FALSE(window->IsDestroyed());
    Key(Qt::Key_S);
    EXPECT_EQ(Recorder().state, kRecorderReady);
    Key(Qt::Key_C);
    EXPECT_EQ(Recorder().state, kRecorderIdle);

    // Shift, Ctrl or Alt with a letter is no accelerator of the table.
    Key(Qt::Key_X, Qt::ShiftModifier);
    EXPECT_FALSE(window->IsDestroyed());
    Key(Qt::Key_X);
    EXPECT_TRUE(window->IsDestroyed());
    EXPECT_EQ(StatusWindow(), nullptr);
    QTest::qWait(20);
    EXPECT_EQ(g_quitCalls, 1);
    trace = Trace();
    EXPECT_LT(trace.find("Program Termination Started"), trace.find("WM_DESTROY (DLG)"));
}

// A dropped-down menu has the keys to itself; accelerators wait until it closes.
TEST_F(StatusWindowGui, NoAcceleratorWhileAMenuIsDroppedDown) {
    Open();
    int logOpened = 0;
    window->openLogWindow = [&] { ++logOpened; };
    auto* file = qobject_cast<QMenu*>(window->MenuItem(IDM_OPEN)->parent());
    ASSERT_NE(file, nullptr);
    file->popup(window->mapToGlobal(QPoint(0, 0)));
    ASSERT_TRUE(WaitFor([&] { return QApplication::activePopupWidget() == file; }));
    QTest::keyClick(file, Qt::Key_D);
    EXPECT_EQ(logOpened, 0);
    file->close();
    ASSERT_TRUE(WaitFor([&] { return QApplication::activePopupWidget() == nullptr; }));
    Key(Qt::Key_D);
    EXPECT_EQ(logOpened, 1);
}

TEST_F(StatusWindowGui, SystemCloseWhileIdleEndsTheProgram) {
    Open();
    window->close();
    EXPECT_TRUE(window->IsDestroyed());
    QTest::qWait(20);
    EXPECT_EQ(g_quitCalls, 1);
}

TEST_F(StatusWindowGui, FocusKeysMoveFocusAndBeep) {
    Open();
    QApplication::setActiveWindow(window.get());
    int beeps = 0;
    window->beep = [&] { ++beeps; };
    Key(Qt::Key_Q);
    EXPECT_EQ(QApplication::focusWidget(), window->Control(IDC_SQUELCH_SLIDER));
    Key(Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(QApplication::focusWidget(), window->Control(IDC_SAMPLE_RATE));
    EXPECT_EQ(beeps, 2);
}

TEST_F(StatusWindowGui, StoredValuesOutsideTheControlsRanges) {
    WriteSettings("debug=1\nSampleRate=16000\nSquelch=150\nAudioResolution=2\nAudioChannels=1\n");
    Open();
    auto* list = static_cast<QComboBox*>(window->Control(IDC_SAMPLE_RATE));
    ASSERT_EQ(list->count(), 6);
    EXPECT_EQ(list->itemText(4), "44,100");
    EXPECT_EQ(list->currentText(), "8,000");
    EXPECT_EQ(Settings().SampleRate, 8000);
    EXPECT_TRUE(Button(IDC_16BIT)->isChecked());
    EXPECT_TRUE(Button(IDC_STEREO)->isChecked());
    EXPECT_EQ(Settings().AudioResolution, 2);  // until a button is clicked

    // 150 stays until the slider moves; then the slider's range holds.
    EXPECT_EQ(Text(IDC_SQUELCH_VALUE), "150");
    EXPECT_EQ(Settings().Squelch, 150);
    auto* slider = static_cast<QSlider*>(window->Control(IDC_SQUELCH_SLIDER));
    EXPECT_EQ(slider->value(), 100);
    slider->setFocus();
    QTest::keyClick(slider, Qt::Key_Left);
    EXPECT_EQ(Settings().Squelch, 99);
    EXPECT_EQ(Text(IDC_SQUELCH_VALUE), "99");
    QTest::keyClick(slider, Qt::Key_Home);
    EXPECT_EQ(Settings().Squelch, 0);
    EXPECT_EQ(Text(IDC_SQUELCH_VALUE), "0");

    Button(IDC_8BIT)->click();
    EXPECT_EQ(Settings().AudioResolution, 0);
    list->setCurrentIndex(4);
    emit list->activated(4);
    EXPECT_EQ(Settings().SampleRate, 44100);

    // What the exit saves.
    list->setCurrentIndex(0);
    emit list->activated(0);
    SaveSettings();
    EXPECT_EQ(GetPrivateProfileInt(kSectionInit, "SampleRate", -1, kSettingsFile), 8000);
    EXPECT_EQ(GetPrivateProfileInt(kSectionInit, "Squelch", -1, kSettingsFile), 0);
}

// The slider's keys move it as the trackbar does: Up and PageUp lower the
// level like Left; Down and PageDown raise it. The band shows while a key
// is down and goes when it is released.
TEST_F(StatusWindowGui, SliderKeysMoveAsTheTrackbarDoes) {
    WriteSettings("debug=1\nSquelch=50\n");
    Open();
    auto* slider = static_cast<QSlider*>(window->Control(IDC_SQUELCH_SLIDER));
    const struct {
        Qt::Key key;
        int level;
    } cases[] = {{Qt::Key_Left, 49}, {Qt::Key_Right, 51},  {Qt::Key_Up, 49},
                 {Qt::Key_Down, 51}, {Qt::Key_PageUp, 40}, {Qt::Key_PageDown, 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        window->SetSquelchSlider(50);
        QTest::keyPress(slider, c.key);
        EXPECT_EQ(Settings().Squelch, c.level);
        EXPECT_EQ(Text(IDC_SQUELCH_VALUE).toInt(), c.level);
        EXPECT_TRUE(window->Display().showBand);
        QTest::keyRelease(slider, c.key);
        EXPECT_FALSE(window->Display().showBand);
    }
}

// A wheel turn has no release: its band still ends after the last notch.
TEST_F(StatusWindowGui, AWheelTurnOverTheSliderEndsItsBand) {
    WriteSettings("debug=1\nSquelch=50\n");
    Open();
    auto* slider = static_cast<QSlider*>(window->Control(IDC_SQUELCH_SLIDER));
    const QPointF centre = slider->rect().center();
    for (int notch = 0; notch < 3; ++notch) {
        QWheelEvent wheel(centre, slider->mapToGlobal(centre), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(slider, &wheel);
    }
    EXPECT_NE(Settings().Squelch, 50);
    EXPECT_TRUE(window->Display().showBand);
    EXPECT_TRUE(WaitFor([&] { return !window->Display().showBand; }, 5000));
}

TEST_F(StatusWindowGui, CalibrationModeSurvivesARestart) {
    Open();
    EXPECT_TRUE(Button(IDC_DC_OFF)->isChecked());
    state_.calibration.leftOffset = 321;  // as measured in a run
    Button(IDC_DC_LOCK)->click();
    EXPECT_EQ(Calibration().mode, kDcModeLock);
    TearDown();

    Open();  // presets mode Off, then the window loads the stored record
    EXPECT_TRUE(Button(IDC_DC_LOCK)->isChecked());
    EXPECT_FALSE(Button(IDC_DC_OFF)->isChecked());
    EXPECT_EQ(Calibration().mode, kDcModeLock);
    EXPECT_EQ(Calibration().leftOffset, 321);
}

// A record with a good checksum may still name a mode that is no mode
// button (a hand-edited file): no button is checked and the record stays.
TEST_F(StatusWindowGui, AStoredModeThatIsNoModeButtonChecksNothing) {
    for (int32_t stored : {IDC_FREE_SPACE, IDC_SQUELCH_SLIDER, 0}) {
        SCOPED_TRACE(stored);
        CalibrationRecord record{};
        record.mode = stored;
        record.leftOffset = 7;
        ASSERT_TRUE(
            WritePrivateProfileStruct(kSectionCalibration, kKeyCalibration, &record, sizeof record, kSettingsFile));
        Open();
        for (int id : {IDC_DC_OFF, IDC_DC_CAL, IDC_DC_LOCK}) EXPECT_FALSE(Button(id)->isChecked()) << id;
        EXPECT_EQ(Calibration().mode, stored);
        EXPECT_EQ(Calibration().leftOffset, 7);
        TearDown();
    }
}

// A press lands on the control drawn at that place, also inside a group box:
// the box is only a frame behind what it holds.
TEST_F(StatusWindowGui, APressOnAControlReachesIt) {
    Open();
    QWindow* screenWindow = window->windowHandle();
    ASSERT_NE(screenWindow, nullptr);
    const auto centreOf = [&](int id) {
        QWidget* w = window->Control(id);
        return w->mapTo(window.get(), w->rect().center());
    };
    for (int id : {IDC_DC_LOCK, IDC_DC_CAL, IDC_DC_OFF, IDC_STEREO, IDC_MONO, IDC_16BIT, IDC_8BIT}) {
        SCOPED_TRACE(id);
        QTest::mouseClick(screenWindow, Qt::LeftButton, {}, centreOf(id));
        EXPECT_TRUE(Button(id)->isChecked());
    }
    EXPECT_EQ(Calibration().mode, kDcModeOff);
    QTest::mouseClick(screenWindow, Qt::LeftButton, {}, centreOf(IDC_DC_LOCK));
    EXPECT_EQ(Calibration().mode, kDcModeLock);
    for (int id : {IDC_SQUELCH_SLIDER, IDC_SAMPLE_RATE, IDM_OPEN, IDM_EXIT}) {
        SCOPED_TRACE(id);
        QWidget* hit = window->childAt(centreOf(id));
        EXPECT_TRUE(hit == window->Control(id) || window->Control(id)->isAncestorOf(hit));
    }
}

// Offsets arrive with every buffer; the labels show the latest of them on the
// next refresh rather than painting each one.
TEST_F(StatusWindowGui, OffsetsShowTheLatestValueSet) {
    Open();
    EXPECT_TRUE(Text(IDC_OFFSET_LEFT).isEmpty());
    for (int value : {5, -3, -27}) {
        window->SetItemInt(IDC_OFFSET_LEFT, value, true);
        window->SetItemInt(IDC_OFFSET_RIGHT, -value, true);
    }
    window->SetItemInt(IDC_OFFSET_RIGHT, -1, false);
    EXPECT_TRUE(WaitFor([&] { return Text(IDC_OFFSET_LEFT) == "-27"; }, 1000)) << Text(IDC_OFFSET_LEFT).toStdString();
    EXPECT_EQ(Text(IDC_OFFSET_RIGHT), "4294967295");
}

TEST_F(StatusWindowGui, FreeSpaceReadoutAndClocksFollowTheTimer) {
    Open();
    ASSERT_TRUE(WaitFor([&] { return !Text(IDC_FREE_SPACE).isEmpty(); }));
    EXPECT_TRUE(Text(IDC_FREE_SPACE).endsWith(" Percent") || Text(IDC_FREE_SPACE).contains(" Hrs "))
        << Text(IDC_FREE_SPACE).toStdString();
    ASSERT_TRUE(WaitFor([&] { return window->Display().timeOfDayBcd != 0; }));
}

TEST_F(StatusWindowGui, ALoopEndedWithARecordingOpenKeepsItsAudio) {
    Open();
    const std::string wav = (GuiEnvironment::dir / "kept.WAV").string();
    prompts.path = wav;
    Button(IDM_OPEN)->click();
    Button(IDC_RECORD)->click();
    ASSERT_TRUE(WaitFor([&] { return Gate().writtenFrames > 8000; }));
    const uint64_t staged = Gate().writtenFrames;
    FinishOpenRecording();
    EXPECT_EQ(Recorder().state, kRecorderIdle);
    const long samples = SoxSamples(wav);
    ASSERT_GE(samples, 0);
    EXPECT_GE(samples, static_cast<long>(staged));  // all staged audio, and what came in since
}

// Abort after a failed write posts Stop and Close together. The buffer the
// stop gives back is handled before the close: its audio goes into this
// recording, and nothing stays staged for the next one.
TEST_F(StatusWindowGui, StopAndClosePostedTogetherKeepTheStopsBufferInTheRecording) {
    WriteSettings("debug=1\nSquelch=0\n");  // every frame is loud: every buffer stages audio
    Open();
    const std::string wav = (GuiEnvironment::dir / "aborted.WAV").string();
    prompts.path = wav;
    Button(IDM_OPEN)->click();
    Button(IDC_RECORD)->click();
    ASSERT_TRUE(WaitFor([&] { return Gate().writtenFrames > 8000; }));
    const uint64_t before = Gate().writtenFrames;
    window->PostCommand(IDC_STOP);
    window->PostCommand(IDM_CLOSE);
    ASSERT_TRUE(WaitFor([&] { return Recorder().state == kRecorderIdle; }));
    QTest::qWait(100);  // anything still on its way
    EXPECT_EQ(Gate().stagedBytes, 0u);
    EXPECT_EQ(Gate().writtenFrames, 0u);
    const long samples = SoxSamples(wav);
    ASSERT_GE(samples, 0);
    EXPECT_GE(samples, static_cast<long>(before));
}

TEST(QtPromptsGui, AbortRetryIgnoreBoxShowsItsCaptionAndReturnsTheAnswer) {
    QtPrompts prompts;
    MessageBoxRequest request;
    request.text = "I/O Error 28 during log file write.";
    request.caption = "Log File Error";
    request.icon = BoxIcon::Warning;
    request.buttons = BoxButtons::AbortRetryIgnore;
    QString seenTitle;
    QMessageBox::Icon seenIcon = QMessageBox::NoIcon;
    int buttonCount = 0;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        seenTitle = box->windowTitle();
        seenIcon = box->icon();
        buttonCount = static_cast<int>(box->buttons().size());
        box->button(QMessageBox::Retry)->click();
    });
    EXPECT_EQ(prompts.MessageBox(request), BoxAnswer::Retry);
    EXPECT_EQ(seenTitle, "Log File Error");
    EXPECT_EQ(seenIcon, QMessageBox::Warning);
    EXPECT_EQ(buttonCount, 3);
}

// With a question of the caller's, the save dialog asks it in place of its
// own, with the chosen path, and goes back to the choice on No.
TEST(QtPromptsGui, SaveDialogAsksTheCallersQuestionAndGoesBackOnNo) {
    char pattern[] = "/tmp/tessaly-save-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string chosen = dir + "/tape.WAV";
    std::ofstream(chosen) << "an earlier recording";
    QtPrompts prompts;
    SaveFileRequest request;
    request.title = "Save Waveform File As";
    request.filterName = "Waveform Files (*.WAV)";
    request.defaultExtension = "WAV";
    request.initialDirectory = dir;
    std::vector<std::string> askedAbout;
    request.replaceQuestion = [&](const std::string& path) {
        askedAbout.push_back(path);
        return "tape.WAV already exists.\nDo you want to replace it?\nThe log tape.LOG beside it is replaced too.";
    };
    // Choose, answer No; choose again, answer Yes. A third showing of the
    // dialog means the answers went unheard: it is cancelled, to fail.
    std::vector<QString> questions;
    int dialogsSeen = 0;
    // The showing already answered: on a busy machine the next tick can come
    // before the queued accept has been handled, and must not count it again.
    QFileDialog* answered = nullptr;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        QFileDialog* dialog = nullptr;
        for (QWidget* w : QApplication::allWidgets()) {
            if (!w->isVisible()) continue;
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                if (box->property("answered").toBool()) return;
                box->setProperty("answered", true);
                answered = nullptr;  // the dialog's accept was heard
                questions.push_back(box->text());
                // Queued: a box opened by the answer must not run inside this tick.
                QAbstractButton* answer = box->button(questions.size() == 1 ? QMessageBox::No : QMessageBox::Yes);
                QMetaObject::invokeMethod(answer, &QAbstractButton::click, Qt::QueuedConnection);
                return;
            }
            if (auto* d = qobject_cast<QFileDialog*>(w)) dialog = d;
        }
        if (dialog == nullptr || dialog == answered) return;
        answered = dialog;
        if (++dialogsSeen > 2) {
            dialog->reject();
            return;
        }
        dialog->selectFile(QString::fromStdString(chosen));
        // The dialog's own accept, as its Save button; queued, as above.
        QMetaObject::invokeMethod(static_cast<QDialog*>(dialog), &QDialog::accept, Qt::QueuedConnection);
    });
    driver.start(10);
    std::string path;
    ASSERT_TRUE(prompts.ChooseSaveFile(request, &path));
    driver.stop();
    EXPECT_EQ(path, chosen);
    EXPECT_EQ(dialogsSeen, 2);
    ASSERT_EQ(questions.size(), 2u);
    EXPECT_EQ(questions[0].toStdString(),
              "tape.WAV already exists.\nDo you want to replace it?\nThe log tape.LOG beside it is replaced too.");
    EXPECT_EQ(askedAbout, std::vector<std::string>(2, chosen));
    std::filesystem::remove_all(dir);
}

// The chooser dialog comes from the window layer: the prompts run the one
// registered with them, over their owner, and cancel without one.
TEST(QtPromptsGui, FormatChoiceRunsTheRegisteredChooserOverTheOwner) {
    static QWidget* seenOwner = nullptr;
    QWidget owner;
    QtPrompts prompts;
    prompts.SetOwner(&owner);
    FormatChooseRequest request;
    std::vector<uint8_t> format(sizeof(WAVEFORMATEX));
    EXPECT_EQ(prompts.ChooseFormat(request, &format), ACMERR_CANCELED);
    prompts.SetFormatChooser([](QWidget* o, const FormatChooseRequest&, std::vector<uint8_t>* f) -> MMRESULT {
        seenOwner = o;
        (*f)[0] = 0x11;
        return MMSYSERR_NOERROR;
    });
    EXPECT_EQ(prompts.ChooseFormat(request, &format), MMSYSERR_NOERROR);
    EXPECT_EQ(seenOwner, &owner);
    EXPECT_EQ(format[0], 0x11);
}

}  // namespace
