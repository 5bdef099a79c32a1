// SPDX-License-Identifier: GPL-3.0-or-later
// What the engine asks of the program's windows, as plain interfaces, so that
// the engine builds and is tested without any window. The Recorder Status
// window and the Log Display window implement them; the headless command has
// its own status port.
#pragma once

#include <string>

// Control and command ids the engine names.
inline constexpr int IDC_RECORD = 1000;  // Record button / command
inline constexpr int IDC_STOP = 1007;  // Stop button / command
inline constexpr int IDC_SQUELCH_BAR = 1019;
inline constexpr int IDC_OFFSET_LEFT = 1097;
inline constexpr int IDC_OFFSET_RIGHT = 1098;
inline constexpr int IDM_OPEN = 40005;
inline constexpr int IDM_CLOSE = 40006;

class StatusWindowPort {
public:
    virtual ~StatusWindowPort() = default;
    // WM_COMMAND posted: acted on once the current processing has finished.
    virtual void PostCommand(int commandId) = 0;
    // WM_COMMAND sent: acted on before the call returns.
    virtual void SendCommand(int commandId) = 0;
    // SetDlgItemInt on a static control.
    virtual void SetItemInt(int controlId, int value, bool isSigned) = 0;
    // A repaint request for a control's area (the squelch bar, for one).
    virtual void InvalidateControl(int controlId) = 0;
    virtual void SetTitle(const std::string& title) = 0;
    virtual void EnableControl(int controlId, bool enabled) = 0;
    virtual void EnableMenuItem(int commandId, bool enabled) = 0;
    // Called after the filled buffers in hand have all been handled (the
    // frame counts have moved): a window brings its clocks up to date here
    // instead of waking on a timer.
    virtual void BuffersHandled() {}
    // Whether what is measured on every buffer only to be shown (the DC
    // offsets left after the correction, the level meter) is shown at all:
    // each costs a pass over the buffer.
    virtual bool ShowsDcOffsets() const { return true; }
    virtual bool ShowsMeter() const { return true; }
};

class LogWindowPort {
public:
    virtual ~LogWindowPort() = default;
    virtual void AddLine(const char* line) = 0;  // LOG_ADD_LINE, sent
    virtual void Clear() = 0;  // LOG_CLEAR, sent
};

// The process-wide handles; none (nullptr) while the window does not exist.
StatusWindowPort* StatusWindow();
void SetStatusWindow(StatusWindowPort* window);
LogWindowPort* LogWindow();
void SetLogWindow(LogWindowPort* window);
