// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/status_window.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QPainter>
#include <QPaintEvent>
#include <QSlider>
#include <QWheelEvent>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>

#include "signal/queue.h"
#include "capture/recorder.h"
#include "signal/recorder_state.h"
#include "platform/profile.h"
#include "resources/status_template.h"
#include "settings/settings.h"
#include "settings/trace.h"
#include "signal/bcdtime.h"
#include "signal/buffer.h"
#include "capture/gating.h"
#include "ui/freespace.h"
#include "ui/icons.h"
#include "ui/status_displays.h"

namespace {

constexpr int kSquelchMin = 0;
constexpr int kSquelchMax = 100;
constexpr int kSquelchPageSize = 10;
constexpr int kSquelchTickEvery = 10;
// Rates that no row of the list offers fall back to the first row's.
constexpr int kFallbackSampleRate = 8000;
// The platform's shortest timer period; a request below it is raised to it.
constexpr int kShortestTimerMs = 10;
// The window sleeps until something it shows can change. The clocks show
// whole seconds, so the display wakes just after each second of the wall
// clock (the slack keeps it from waking a hair early and seeing the old
// second); the frame counts move only as buffers arrive, and the clocks
// follow them then. The free space is measured on that second while not
// recording, and as buffers arrive, at most every kFreeSpaceInterval, while
// recording, as the disk-full guard needs.
constexpr int kSecondMs = 1000;
constexpr int kAfterSecondSlackMs = 2;
// Numbers the signal path shows for every buffer (the offsets: 23 times a
// second at 48 kHz stereo 16-bit) reach the screen at most this often. Each
// change costs a paint and a flush to the display server, many times the
// buffer's own handling, and no one reads a number changing faster. While
// recording they go out with the graph's column, in the same paint.
constexpr auto kReadoutRefresh = std::chrono::milliseconds(250);
// A wheel turn has ended when no notch has come for this long; the band it
// showed goes with it, as after a key is released.
constexpr auto kWheelScrollEnd = std::chrono::milliseconds(250);
// A number as SetDlgItemInt writes it: signed, or its bits read unsigned.
QString NumberText(int value, bool isSigned) {
    return isSigned ? QString::number(value) : QString::number(static_cast<uint32_t>(value));
}

constexpr int kPlaceholders[] = {IDC_LEVEL_GRAPH,   IDC_RECORD_LAMP,    IDC_SQUELCH_BAR,
                                 IDC_CLOCK_ELAPSED, IDC_CLOCK_RECORDED, IDC_CLOCK_TIME};

// The window's client area: controls as children, the drawn areas painted
// over its background.
class StatusBody : public QWidget, public RepaintTarget {
public:
    using QWidget::QWidget;
    std::function<void(const QRect&)> paintOver;
    void RequestRepaint(const RECT& rect) override { update(ToQRect(rect)); }

protected:
    void paintEvent(QPaintEvent* event) override {
        if (paintOver) paintOver(event->rect());
    }
};

}  // namespace

RecorderStatusWindow::RecorderStatusWindow()
    : QMainWindow(nullptr,
                  Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                      Qt::WindowMinimizeButtonHint) {
    setWindowTitle(QString::fromUtf8(kStatusTemplate.caption));
    auto* body = new StatusBody(this);
    body->paintOver = [this](const QRect& r) { PaintDrawnAreas(r); };
    body_ = body;
    setCentralWidget(body_);
    controls_ = BuildControls(body_, kStatusTemplate);
    menuItems_ = BuildMenu(menuBar(), kStatusMenu);
    layout()->setSizeConstraint(QLayout::SetFixedSize);  // a modal frame: no sizing
    rateList_ = static_cast<QComboBox*>(Control(IDC_SAMPLE_RATE));
    slider_ = static_cast<QSlider*>(Control(IDC_SQUELCH_SLIDER));
    freeSpace_ = static_cast<QLabel*>(Control(IDC_FREE_SPACE));
    beep = [] { QApplication::beep(); };
    slider_->installEventFilter(this);
    ConnectControls();
    Initialise();
    // No position of its own: the window manager places it where it can be
    // seen and dragged, frame and title bar included.
}

RecorderStatusWindow::~RecorderStatusWindow() { Destroy(); }

void RecorderStatusWindow::ConnectControls() {
    for (const auto& [id, action] : menuItems_) {
        const int commandId = id;
        connect(action, &QAction::triggered, this, [this, commandId] { OnCommand(commandId, 0); });
    }
    for (int id : {IDM_OPEN, IDC_RECORD, IDC_STOP, IDM_CLOSE, IDM_EXIT, IDC_MONO, IDC_STEREO, IDC_8BIT, IDC_16BIT,
                   IDC_DC_OFF, IDC_DC_CAL, IDC_DC_LOCK}) {
        auto* button = static_cast<QAbstractButton*>(Control(id));
        connect(button, &QAbstractButton::clicked, this, [this, id] { OnCommand(id, 0); });
    }
    // Only a change the user makes is a command; the list's own setup is not.
    connect(rateList_, &QComboBox::activated, this, [this] { OnCommand(IDC_SAMPLE_RATE, kListSelectionChanged); });
    connect(slider_, &QAbstractSlider::actionTriggered, this, [this](int action) {
        switch (action) {
        case QAbstractSlider::SliderSingleStepSub: OnSlider(kSliderLineLeft); break;
        case QAbstractSlider::SliderSingleStepAdd: OnSlider(kSliderLineRight); break;
        case QAbstractSlider::SliderPageStepSub: OnSlider(kSliderPageLeft); break;
        case QAbstractSlider::SliderPageStepAdd: OnSlider(kSliderPageRight); break;
        case QAbstractSlider::SliderMove: OnSlider(kSliderThumbTrack); break;
        case QAbstractSlider::SliderToMinimum: OnSlider(kSliderHome); break;
        case QAbstractSlider::SliderToMaximum: OnSlider(kSliderEnd); break;
        default: break;
        }
    });
    connect(slider_, &QAbstractSlider::sliderReleased, this, [this] { OnSlider(kSliderThumbReleased); });
    wheelEnd_.setSingleShot(true);
    wheelEnd_.setInterval(kWheelScrollEnd);
    connect(&wheelEnd_, &QTimer::timeout, this, [this] {
        if (!slider_->isSliderDown()) OnSlider(kSliderEndScroll);
    });
    connect(&scrollTimer_, &QTimer::timeout, this, &RecorderStatusWindow::OnScrollTimer);
    connect(&displayTimer_, &QTimer::timeout, this, &RecorderStatusWindow::OnDisplayTimer);
    readoutTimer_.setSingleShot(true);
    connect(&readoutTimer_, &QTimer::timeout, this, &RecorderStatusWindow::RefreshReadouts);
}

void RecorderStatusWindow::Initialise() {
    // The placeholders' rectangles, taken once: the drawn areas.
    for (int id : kPlaceholders) drawnAreas_[id] = Control(id)->geometry();
    CreateStatusDisplays(static_cast<StatusBody*>(body_), TakeDisplayAreas(body_));
    SetIcon(IDI_IDLE);

    MainGroup& settings = Settings();
    // The scroll timer runs only while recording (Record starts it); the
    // display timer's first tick comes at once, then one a second.
    scrollTimer_.setInterval(std::max(settings.ScrollTime, kShortestTimerMs));
    displayTimer_.setSingleShot(true);
    displayTimer_.setTimerType(Qt::PreciseTimer);
    displayTimer_.start(0);

    slider_->setRange(kSquelchMin, kSquelchMax);
    slider_->setPageStep(kSquelchPageSize);
    slider_->setTickInterval(kSquelchTickEvery);
    // The stored level stands as it is, even beyond the slider's range,
    // until the slider is moved.
    SetSquelchSlider(settings.Squelch);
    ShowSquelchLevel(settings.Squelch);

    setWindowTitle(QStringLiteral("Recorder Idle"));

    FillSampleRateList();
    const int row = rateList_->findData(settings.SampleRate);
    if (row >= 0) {
        rateList_->setCurrentIndex(row);
    } else {
        rateList_->setCurrentIndex(0);
        settings.SampleRate = kFallbackSampleRate;
    }

    static_cast<QAbstractButton*>(Control(settings.AudioResolution == 0 ? IDC_8BIT : IDC_16BIT))->setChecked(true);
    static_cast<QAbstractButton*>(Control(settings.AudioChannels == 0 ? IDC_MONO : IDC_STEREO))->setChecked(true);

    // A missing or damaged record leaves the preset one (mode Off).
    GetPrivateProfileStruct(kSectionCalibration, kKeyCalibration, &Calibration(), sizeof(CalibrationRecord),
                            kSettingsFile);
    // A hand-edited record may name any control as its mode: only the three
    // mode buttons are checked, and the record is kept as it stands.
    const int32_t mode = Calibration().mode;
    if (IsDcMode(mode)) static_cast<QAbstractButton*>(Control(mode))->setChecked(true);
}

void RecorderStatusWindow::FillSampleRateList() {
    rateList_->clear();
    for (const SampleRateRow& row : kSampleRates) rateList_->addItem(QString::fromUtf8(row.text), row.rateHz);
    rateList_->setCurrentIndex(0);
}

void RecorderStatusWindow::SetSquelchSlider(int position) { slider_->setValue(position); }

int RecorderStatusWindow::GetSquelchSlider() const { return slider_->sliderPosition(); }

QAction* RecorderStatusWindow::MenuItem(int commandId) const {
    const auto it = menuItems_.find(commandId);
    return it == menuItems_.end() ? nullptr : it->second;
}

QRect RecorderStatusWindow::ControlRect(int controlId) const {
    const auto it = drawnAreas_.find(controlId);
    if (it != drawnAreas_.end()) return it->second;
    QWidget* w = Control(controlId);
    return w ? w->geometry() : QRect();
}

bool RecorderStatusWindow::ButtonEnabled(int controlId) const {
    QWidget* w = Control(controlId);
    return w && w->isEnabledTo(body_);
}

bool RecorderStatusWindow::MenuItemEnabled(int commandId) const {
    QAction* a = MenuItem(commandId);
    return a && a->isEnabled();
}

void RecorderStatusWindow::SetIcon(int iconId) {
    if (iconId == iconId_) return;
    iconId_ = iconId;
    icon_ = LoadProgramIcon(iconId);
    setWindowIcon(icon_);
}

void RecorderStatusWindow::ShowSquelchLevel(int level) {
    // The user is moving the slider: shown at once.
    SetLabelText(IDC_SQUELCH_VALUE, QString::number(level));
}

void RecorderStatusWindow::SetLabelText(int controlId, const QString& text) {
    auto* label = qobject_cast<QLabel*>(Control(controlId));
    if (label && label->text() != text) label->setText(text);
}

void RecorderStatusWindow::RefreshReadouts() {
    lastReadoutRefresh_ = std::chrono::steady_clock::now();
    for (PendingReadout& r : pendingReadouts_) {
        if (!r.pending) continue;
        r.pending = false;
        SetLabelText(r.controlId, NumberText(r.value, r.isSigned));
    }
}

void RecorderStatusWindow::SaveCalibration() {
    WritePrivateProfileStruct(kSectionCalibration, kKeyCalibration, &Calibration(), sizeof(CalibrationRecord),
                              kSettingsFile);
}

void RecorderStatusWindow::OnCommand(int commandId, int notification) {
    if (destroyed_) return;
    MainGroup& settings = Settings();
    switch (commandId) {
    case IDM_OPEN:
        if (!MenuItemEnabled(IDM_OPEN)) return;
        TraceLine("Open-Record Menu Command\n");
        if (beforeOpen && !beforeOpen()) return;
        OpenRecorder(FreeBufferQueue());
        ShowCounts();
        ShowFreeSpace();  // the readout turns to the new folder's time left
        return;
    case IDC_RECORD:
        if (!ButtonEnabled(IDC_RECORD)) return;
        TraceLine("Record Button Detected\n");
        StartRecorder();
        SetIcon(IDI_RECORDING);
        InvalidateControl(IDC_RECORD_LAMP);
        if (Recorder().state == kRecorderRecording) scrollTimer_.start();
        return;
    case IDC_STOP:
        if (!ButtonEnabled(IDC_STOP)) return;
        TraceLine("Stop Button Detected\n");
        StopRecorder();
        SetIcon(IDI_IDLE);
        InvalidateControl(IDC_RECORD_LAMP);
        if (Recorder().state != kRecorderRecording) scrollTimer_.stop();
        ShowCounts();
        return;
    case IDM_CLOSE:
        if (!MenuItemEnabled(IDM_CLOSE)) return;
        TraceLine("Close-Record Menu Command\n");
        CloseRecorder(FreeBufferQueue());
        InvalidateControl(IDC_RECORD_LAMP);
        ShowCounts();
        ShowFreeSpace();
        return;
    case IDM_EXIT:
        if (!ButtonEnabled(IDM_EXIT)) return;
        if (exitProgram) exitProgram();
        return;
    case IDM_DISPLAY_LOG:
        if (openLogWindow) openLogWindow();
        return;
    case IDM_OPTIONS:
        if (runOptions) runOptions();
        return;
    case IDM_ABOUT:
        if (runAbout) runAbout();
        return;
    case IDM_FOCUS_SQUELCH:
        slider_->setFocus(Qt::ShortcutFocusReason);
        if (beep) beep();
        return;
    case IDM_FOCUS_RATE:
        rateList_->setFocus(Qt::ShortcutFocusReason);
        if (beep) beep();
        return;
    case IDC_SAMPLE_RATE:
        if (notification != kListSelectionChanged) return;
        settings.SampleRate = rateList_->currentData().toInt();
        return;
    case IDC_MONO:
    case IDC_STEREO: settings.AudioChannels = commandId == IDC_STEREO ? 1 : 0; return;
    case IDC_8BIT:
    case IDC_16BIT: settings.AudioResolution = commandId == IDC_16BIT ? 1 : 0; return;
    case IDC_DC_OFF:
    case IDC_DC_CAL:
    case IDC_DC_LOCK:
        Calibration().mode = commandId;
        SaveCalibration();
        return;
    default: return;  // among them 1009, the P key's
    }
}

void RecorderStatusWindow::OnSlider(int code) {
    if (destroyed_) return;
    switch (code) {
    case kSliderLineLeft:
    case kSliderLineRight:
    case kSliderPageLeft:
    case kSliderPageRight:
    case kSliderThumbTrack:
        display_.showBand = true;
        SetSquelchBandShown(true);
        Settings().Squelch = GetSquelchSlider();
        ShowSquelchLevel(Settings().Squelch);
        InvalidateControl(IDC_SQUELCH_BAR);
        // The band lies over the whole graph: paint it with the bar, now.
        body_->repaint(QRegion(ControlRect(IDC_SQUELCH_BAR)) + ControlRect(IDC_LEVEL_GRAPH));
        return;
    case kSliderThumbReleased:
    case kSliderEndScroll:
        display_.showBand = false;
        SetSquelchBandShown(false);
        return;
    case kSliderHome:
        Settings().Squelch = kSquelchMin;
        ShowSquelchLevel(kSquelchMin);
        return;
    case kSliderEnd:
        Settings().Squelch = kSquelchMax;
        ShowSquelchLevel(kSquelchMax);
        return;
    default: return;
    }
}

void RecorderStatusWindow::OnScrollTimer() {
    if (serveDueBuffers) serveDueBuffers();
    if (Recorder().state != kRecorderRecording) {
        scrollTimer_.stop();  // the graph stands still until the next Record
        return;
    }
    RefreshReadouts();
    OnScrollTimerTick();
}

void RecorderStatusWindow::OnDisplayTimer() {
    if (destroyed_) return;
    ShowCounts();
    // While recording the buffers bring the measurements.
    if (Recorder().state != kRecorderRecording) ShowFreeSpace();
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const auto intoSecond = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % kSecondMs;
    displayTimer_.start(static_cast<int>(kSecondMs - intoSecond) + kAfterSecondSlackMs);
}

void RecorderStatusWindow::BuffersHandled() {
    if (destroyed_) return;
    ShowCounts();
    FollowAutoSquelch();
    if (Recorder().state != kRecorderRecording) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastFreeSpaceMeasured_ >= kFreeSpaceInterval) ShowFreeSpace();
}

// With the automatic squelch, the band, the slider and its digits show where
// its threshold is; the setting under the slider is left as it is.
void RecorderStatusWindow::FollowAutoSquelch() {
    const bool following = ReadSettingEveryBuffer(kKeySquelchAuto) != 0 && Recorder().state == kRecorderRecording;
    const int percent = FollowAutoSquelchBand(following, Gate().AutoReading().thresholdDb);
    if (slider_->isSliderDown()) return;
    if (slider_->value() != percent) SetSquelchSlider(percent);
    if (!following) {
        ShowSquelchLevel(percent);
        return;
    }
    SetLabelText(IDC_SQUELCH_VALUE, AutoSquelchDigits(Gate().AutoReading().thresholdDb));
}

void RecorderStatusWindow::ShowCounts() {
    const uint32_t rate = Recorder().captureFormat.nSamplesPerSec;
    const RecordingGate& gate = Gate();
    uint32_t elapsed = 0;
    uint32_t recorded = 0;
    uint32_t timeOfDay = 0;
    BcdTimeFromCount(gate.processedFrames, rate, &elapsed);
    BcdTimeFromCount(gate.writtenFrames, rate, &recorded);
    GetBcdTimeOfDay(&timeOfDay);
    display_.elapsedBcd = elapsed;
    display_.recordedBcd = recorded;
    display_.timeOfDayBcd = timeOfDay;
    // The clocks repaint only the digits that changed.
    SetDisplayClocks(elapsed, recorded, timeOfDay);
}

void RecorderStatusWindow::ShowFreeSpace() {
    lastFreeSpaceMeasured_ = std::chrono::steady_clock::now();
    const std::string text = MeasureFreeSpaceReadout();
    if (text == freeSpaceText_) return;
    freeSpaceText_ = text;
    freeSpace_->setText(QString::fromStdString(text));
}

void RecorderStatusWindow::PostCommand(int commandId) {
    QMetaObject::invokeMethod(
        this, [this, commandId] { OnCommand(commandId, 0); }, Qt::QueuedConnection);
}

void RecorderStatusWindow::SetItemInt(int controlId, int value, bool isSigned) {
    // Every buffer sets the two offsets: a control that holds a slot is known
    // to be a label, and is not looked up again.
    const auto holdsSlot = [&](const PendingReadout& r) { return r.controlId == controlId; };
    const bool known = std::any_of(std::begin(pendingReadouts_), std::end(pendingReadouts_), holdsSlot);
    if (!known && !qobject_cast<QLabel*>(Control(controlId))) return;
    for (PendingReadout& r : pendingReadouts_) {
        if (r.controlId == controlId || r.controlId == 0) {
            r = {controlId, value, isSigned, true};
            // While recording the graph's next column brings it; otherwise
            // one wake-up shows whatever was set until then.
            if (Recorder().state != kRecorderRecording && !readoutTimer_.isActive()) {
                const auto since = std::chrono::steady_clock::now() - lastReadoutRefresh_;
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kReadoutRefresh - since);
                readoutTimer_.start(static_cast<int>(std::max<int64_t>(0, wait.count())));
            }
            return;
        }
    }
    // More numbers than slots: shown at once.
    SetLabelText(controlId, NumberText(value, isSigned));
}

void RecorderStatusWindow::InvalidateControl(int controlId) {
    const QRect r = ControlRect(controlId);
    if (!r.isEmpty()) body_->update(r);
}

void RecorderStatusWindow::SetTitle(const std::string& title) { setWindowTitle(QString::fromStdString(title)); }

void RecorderStatusWindow::EnableControl(int controlId, bool enabled) {
    if (QWidget* w = Control(controlId)) w->setEnabled(enabled);
}

void RecorderStatusWindow::EnableMenuItem(int commandId, bool enabled) {
    if (QAction* a = MenuItem(commandId)) a->setEnabled(enabled);
}

void RecorderStatusWindow::closeEvent(QCloseEvent* event) {
    // The window is never closed by the platform: only Exit ends it, and
    // only while no recording is open.
    event->ignore();
    if (!destroyed_ && ButtonEnabled(IDM_EXIT) && exitProgram) exitProgram();
}

bool RecorderStatusWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched != slider_) return QMainWindow::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::KeyPress:
        // The trackbar's keys: Up and PageUp lower the position, as Left
        // does; Down and PageDown raise it.
        switch (static_cast<QKeyEvent*>(event)->key()) {
        case Qt::Key_Up: slider_->triggerAction(QAbstractSlider::SliderSingleStepSub); return true;
        case Qt::Key_Down: slider_->triggerAction(QAbstractSlider::SliderSingleStepAdd); return true;
        case Qt::Key_PageUp: slider_->triggerAction(QAbstractSlider::SliderPageStepSub); return true;
        case Qt::Key_PageDown: slider_->triggerAction(QAbstractSlider::SliderPageStepAdd); return true;
        default: break;
        }
        break;
    case QEvent::KeyRelease:
    case QEvent::MouseButtonRelease:
        // The end of a keyboard or page scroll; a released thumb has its own code.
        if (!slider_->isSliderDown()) OnSlider(kSliderEndScroll);
        break;
    case QEvent::Wheel:
        // A wheel has no release: the scroll ends when the notches stop.
        if (static_cast<QWheelEvent*>(event)->phase() == Qt::ScrollEnd)
            QTimer::singleShot(0, this, [this] { OnSlider(kSliderEndScroll); });
        else
            wheelEnd_.start();
        break;
    default: break;
    }
    return QMainWindow::eventFilter(watched, event);
}

void RecorderStatusWindow::PaintDrawnAreas(const QRect& updateRect) {
    if (destroyed_) return;
    QPainter p(body_);
    PaintStatusDisplays(p, FromQRect(updateRect));
}

void RecorderStatusWindow::Destroy() {
    if (destroyed_) return;
    destroyed_ = true;
    TraceLine("WM_DESTROY (DLG)\n");
    DestroyStatusDisplays();
    scrollTimer_.stop();
    displayTimer_.stop();
    readoutTimer_.stop();
    wheelEnd_.stop();
    if (StatusWindow() == this) SetStatusWindow(nullptr);
    hide();
}

bool StatusAccelerators::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
    // Modal windows and dropped-down menus run loops of their own, which
    // translate no accelerators: the keys are theirs until they close.
    if (QApplication::activeModalWidget() != nullptr || QApplication::activePopupWidget() != nullptr ||
        window_->IsDestroyed())
        return false;
    const int command = TranslateAccelerator(kStatusAccelerators, *static_cast<QKeyEvent*>(event));
    if (command == 0) return false;
    window_->OnCommand(command, 1);
    TraceLine("Accelerator Translated. HWND = %08X\n",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(watched) & 0xFFFFFFFFu));
    return true;
}
