// SPDX-License-Identifier: GPL-3.0-or-later
// The Recorder Status window: the program's main window and the only way the
// user drives the recorder. Built from template 219 with menu 109; commands
// from buttons, menu items and accelerators all arrive at OnCommand.
#pragma once

#include <QMainWindow>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/window.h"
#include "ui/template_builder.h"

class QAction;
class QComboBox;
class QLabel;
class QSlider;

// Trackbar notification codes, as the slider reports them.
enum SliderCode : int {
    kSliderLineLeft = 0,
    kSliderLineRight = 1,
    kSliderPageLeft = 2,
    kSliderPageRight = 3,
    kSliderThumbReleased = 4,
    kSliderThumbTrack = 5,
    kSliderHome = 6,
    kSliderEnd = 7,
    kSliderEndScroll = 8,
};

// The notification code of a list's changed selection.
inline constexpr int kListSelectionChanged = 1;

// What the drawn areas show; painted by the level display and the clocks.
struct StatusDisplay {
    uint32_t elapsedBcd = 0;  // 0x00HHMMSS
    uint32_t recordedBcd = 0;
    uint32_t timeOfDayBcd = 0;
    bool showBand = false;  // the slider is being moved: show the threshold band
};

class RecorderStatusWindow : public QMainWindow, public StatusWindowPort {
    Q_OBJECT
public:
    RecorderStatusWindow();
    ~RecorderStatusWindow() override;

    // StatusWindowPort
    void PostCommand(int commandId) override;
    void SendCommand(int commandId) override { OnCommand(commandId, 0); }
    void SetItemInt(int controlId, int value, bool isSigned) override;
    void InvalidateControl(int controlId) override;
    void SetTitle(const std::string& title) override;
    void EnableControl(int controlId, bool enabled) override;
    void EnableMenuItem(int commandId, bool enabled) override;
    // The frame counts have moved, and while recording the free space is due
    // now and then.
    void BuffersHandled() override;

    // A command from a button, a menu item or an accelerator.
    void OnCommand(int commandId, int notification);
    void OnSlider(int code);
    // Timer work, also callable directly. The display timer ticks just after
    // each second of the wall clock; the scroll timer only while recording.
    void OnScrollTimer();
    void OnDisplayTimer();
    bool ScrollTimerRunning() const { return scrollTimer_.isActive(); }
    // The window's destruction work: trace, timers off, handle released.
    // Runs once; the object itself is deleted by its owner.
    void Destroy();
    bool IsDestroyed() const { return destroyed_; }

    void FillSampleRateList();
    void SetSquelchSlider(int position);
    int GetSquelchSlider() const;

    QWidget* Control(int controlId) const { return controls_.Find(controlId); }
    QAction* MenuItem(int commandId) const;
    // A placeholder's rectangle in the window body's coordinates.
    QRect ControlRect(int controlId) const;
    QWidget* Body() const { return body_; }
    const StatusDisplay& Display() const { return display_; }
    const QIcon& CurrentIcon() const { return icon_; }
    int CurrentIconId() const { return iconId_; }

    // The windows opened from here that live elsewhere; none: nothing happens.
    std::function<void()> openLogWindow;
    std::function<void()> runOptions;
    // Asked before Open takes its first step; false: Open does nothing more
    // (it has told the user why).
    std::function<bool()> beforeOpen;
    std::function<void()> runAbout;
    // Exit, from the button, the menu or the window's close box: the shell
    // that owns the window ends the program.
    std::function<void()> exitProgram;
    // The 1000 Hz, 100 ms beep of the focus keys.
    std::function<void()> beep;
    // Hands the recorder every buffer due by now, so that the graph's column
    // shows the newest; none: the buffers come as they do.
    std::function<void()> serveDueBuffers;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Initialise();
    void ConnectControls();
    bool ButtonEnabled(int controlId) const;
    bool MenuItemEnabled(int commandId) const;
    void SetIcon(int iconId);
    void ShowSquelchLevel(int level);
    void FollowAutoSquelch();
    void SetLabelText(int controlId, const QString& text);
    // Puts the numbers set since the last refresh on screen.
    void RefreshReadouts();
    // The three clocks from the frame counts and the time of day.
    void ShowCounts();
    // Measures the free space and rewrites the readout when its text changed.
    void ShowFreeSpace();
    void SaveCalibration();
    void PaintDrawnAreas(const QRect& updateRect);

    QWidget* body_ = nullptr;
    BuiltControls controls_;
    std::map<int, QAction*> menuItems_;
    std::map<int, QRect> drawnAreas_;
    QComboBox* rateList_ = nullptr;
    QSlider* slider_ = nullptr;
    QLabel* freeSpace_ = nullptr;
    QTimer scrollTimer_;
    QTimer displayTimer_;
    QTimer readoutTimer_;  // shows numbers set while not recording
    QTimer wheelEnd_;  // ends the band shown by a wheel turn
    StatusDisplay display_;
    std::string freeSpaceText_;
    // Numbers set and not yet shown; a slot is taken by the first control
    // that sets one (the two offsets).
    struct PendingReadout {
        int controlId = 0;
        int value = 0;
        bool isSigned = false;
        bool pending = false;
    };
    PendingReadout pendingReadouts_[2];
    std::chrono::steady_clock::time_point lastReadoutRefresh_;
    std::chrono::steady_clock::time_point lastFreeSpaceMeasured_;
    QIcon icon_;
    int iconId_ = 0;
    bool destroyed_ = false;
};

// Translates accelerator table 154 for the status window: installed on the
// application, it turns the table's keys into the window's commands wherever
// the key was pressed, except inside a modal window's loop.
class StatusAccelerators : public QObject {
    Q_OBJECT
public:
    explicit StatusAccelerators(RecorderStatusWindow* window) : window_(window) {}
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    RecorderStatusWindow* window_;
};
