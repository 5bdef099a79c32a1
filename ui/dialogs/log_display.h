// SPDX-License-Identifier: GPL-3.0-or-later
// The Log Display window: the current recording's transmission log as a
// list that follows new transmissions. Modeless, at most one at a time; while
// it exists it is the process-wide log window that the log writer feeds.
#pragma once

#include <QDialog>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <cstddef>

#include "platform/window.h"
#include "ui/template_builder.h"

class File;
class QCheckBox;
class QListWidget;

// The longest line the window reads or receives, with its terminator.
inline constexpr size_t kLogLineBufferBytes = 128;

class LogDisplayWindow : public QDialog, public LogWindowPort {
    Q_OBJECT
public:
    LogDisplayWindow();
    ~LogDisplayWindow() override;

    // LOG_ADD_LINE: the line as the writer wrote it, with its "\r\n".
    void AddLine(const char* line) override;
    // LOG_CLEAR: a new recording was opened.
    void Clear() override;

    QListWidget* List() const { return list_; }
    QCheckBox* NoAutoscrollBox() const { return noAutoscroll_; }
    QWidget* Control(int controlId) const { return controls_.Find(controlId); }

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void OnSelectionChanged();

    BuiltControls controls_;
    QListWidget* list_ = nullptr;
    QCheckBox* noAutoscroll_ = nullptr;
    bool selectingNewLine_ = false;  // our own selection is not the user's
};

// Where a window of frame size `size` goes beside the status window's frame
// on a screen's free area: to its right where the screen has room, else to
// its left, else below it; where none has room, the one of them that shows
// most of it. Never over the status window. The top-left corner of its frame.
QPoint PlaceBesideStatusWindow(const QRect& statusFrame, const QSize& size, const QRect& screen);

// Opens the window unless one is open already (then nothing happens), beside
// the status window when that is on screen.
void ShowLogDisplay();
// Destroys the open window, if any, as its close box does.
void CloseLogDisplay();

// Fills the list from the current log file: 0 when it was read, 1 when it
// cannot be opened or is empty.
int LoadLogDisplay(LogDisplayWindow* window, int listId);

// Reads the next line of an open file into buffer (terminated): its length
// with the "\n"; 0 for an empty line or the end of the file; capacity when the
// line did not fit (the last byte then holds the terminator).
size_t ReadLine(File& file, char* buffer, size_t capacity);
