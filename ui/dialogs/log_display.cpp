// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/dialogs/log_display.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QListWidget>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "signal/recorder_state.h"
#include "platform/fileio.h"
#include "platform/prompts.h"
#include "platform/window.h"
#include "resources/log_template.h"
#include "settings/settings.h"
#include "settings/trace.h"

namespace {

// Lines shorter than this hold no more than their ending.
constexpr size_t kShortestLogLine = 4;
// The selected entry's text as traced, terminator included.
constexpr size_t kSelectedTextBytes = 256;

// The "\r\n" (or what is left of it) that ends a line of the log.
void CutLineEnding(std::string& line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}

// Shown over the Log Display, which is on screen by then.
void ShowLoadMessage(const char* text, const char* caption) {
    MessageBoxRequest box;
    box.text = text;
    box.caption = caption;
    box.ownedByLogWindow = true;
    CurrentPrompts().MessageBox(box);
}

// A place's top-left corner kept on the screen along one axis, as far as the
// window's length allows: a window longer than the screen keeps its start
// (its title bar) on it.
int KeptOnScreen(int start, int length, int screenStart, int screenLength) {
    return std::max(screenStart, std::min(start, screenStart + screenLength - length));
}

// The part of a window at `place` that the screen shows.
int VisibleArea(const QRect& place, const QRect& screen) {
    const QRect shown = place.intersected(screen);
    return shown.isEmpty() ? 0 : shown.width() * shown.height();
}

}  // namespace

size_t ReadLine(File& file, char* buffer, size_t capacity) {
    if (capacity == 0) return 0;
    size_t count = 0;
    bool sawNewline = false;
    while (count < capacity) {
        char byte = 0;
        size_t got = 0;
        if (file.Read(&byte, 1, &got) != kCauseNone || got == 0) break;
        buffer[count++] = byte;
        if (byte == '\n') {
            sawNewline = true;
            break;
        }
    }
    if (count == capacity && !sawNewline) {
        buffer[capacity - 1] = '\0';
        return capacity;
    }
    // An empty line, or nothing left in the file.
    if (count == 0 || (sawNewline && count == 1)) {
        buffer[0] = '\0';
        return 0;
    }
    // A last line that the end of the file cuts off is kept as it stands.
    buffer[count] = '\0';
    return count;
}

int LoadLogDisplay(LogDisplayWindow* window, int listId) {
    auto* list = qobject_cast<QListWidget*>(window->Control(listId));
    const std::string& path = Recorder().logPath;
    File file;
    if (path.empty() || file.OpenRead(path) != kCauseNone) return 1;

    list->clear();
    std::error_code error;
    if (std::filesystem::file_size(path, error) == 0 && !error) {
        ShowLoadMessage("Log file is empty.", kDefaultErrorCaption);
        file.Close();
        return 1;
    }

    char line[kLogLineBufferBytes];
    ReadLine(file, line, sizeof line);  // the header line
    ReadLine(file, line, sizeof line);  // the line of dashes
    while (ReadLine(file, line, sizeof line) != 0) {
        std::string entry = line;
        CutLineEnding(entry);
        const int before = list->count();
        list->addItem(QString::fromLatin1(entry.data(), static_cast<qsizetype>(entry.size())));
        if (list->count() != before + 1) {
            ShowLoadMessage("LB_ADDSTRING return code error. Use debugger to view error code: rc.", "Listbox Error");
        }
    }
    file.Close();
    return 0;
}

LogDisplayWindow::LogDisplayWindow()
    : QDialog(nullptr,
              Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                  Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint) {
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);
    setWindowTitle(QString::fromUtf8(kLogDisplayTemplate.caption));
    auto* body = new QWidget(this);
    controls_ = BuildControls(body, kLogDisplayTemplate);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(body);
    layout->setSizeConstraint(QLayout::SetFixedSize);  // neither maximised nor sized

    list_ = static_cast<QListWidget*>(Control(IDC_LOG_LIST));
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    noAutoscroll_ = static_cast<QCheckBox*>(Control(IDC_LOG_NO_AUTOSCROLL));

    noAutoscroll_->setChecked(Settings().LogScroll != 0);
    connect(noAutoscroll_, &QCheckBox::toggled, this, [](bool checked) { Settings().LogScroll = checked ? 1 : 0; });
    connect(list_, &QListWidget::currentRowChanged, this, [this] {
        if (!selectingNewLine_) OnSelectionChanged();
    });
}

LogDisplayWindow::~LogDisplayWindow() {
    Settings().LogScroll = noAutoscroll_->isChecked() ? 1 : 0;
    if (LogWindow() == this) SetLogWindow(nullptr);
}

void LogDisplayWindow::AddLine(const char* text) {
    char line[kLogLineBufferBytes] = {};
    std::strncpy(line, text, sizeof line - 1);
    std::string entry = line;
    if (entry.size() < kShortestLogLine) return;
    CutLineEnding(entry);
    const int before = list_->count();
    list_->addItem(QString::fromLatin1(entry.data(), static_cast<qsizetype>(entry.size())));
    if (list_->count() != before + 1 || Settings().LogScroll != 0) return;
    selectingNewLine_ = true;
    list_->setCurrentRow(list_->count() - 1);
    list_->scrollToItem(list_->item(list_->count() - 1));
    selectingNewLine_ = false;
}

void LogDisplayWindow::Clear() { list_->clear(); }

void LogDisplayWindow::OnSelectionChanged() {
    const QListWidgetItem* item = list_->currentItem();
    std::string text = item ? item->text().toStdString() : std::string();
    if (text.size() > kSelectedTextBytes - 1) text.resize(kSelectedTextBytes - 1);
    TraceLine("LBN_SELCHANGE:\n");
    TraceLine("Sel Chng:'%s'\n", text.c_str());
}

void LogDisplayWindow::closeEvent(QCloseEvent* event) {
    event->accept();  // deleted on close: the destructor releases the handle
}

// Escape does not close this window: only its close box does.
void LogDisplayWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

QPoint PlaceBesideStatusWindow(const QRect& statusFrame, const QSize& size, const QRect& screen) {
    const int top = KeptOnScreen(statusFrame.top(), size.height(), screen.top(), screen.height());
    const int left = KeptOnScreen(statusFrame.left(), size.width(), screen.left(), screen.width());
    // In order of preference; each touches the status window's frame on one
    // side and so never covers it.
    const QRect places[] = {
        QRect(QPoint(statusFrame.right() + 1, top), size),
        QRect(QPoint(statusFrame.left() - size.width(), top), size),
        QRect(QPoint(left, statusFrame.bottom() + 1), size),
    };
    const QRect* best = &places[0];
    for (const QRect& place : places) {
        if (screen.contains(place)) return place.topLeft();
        if (VisibleArea(place, screen) > VisibleArea(*best, screen)) best = &place;
    }
    return best->topLeft();
}

void ShowLogDisplay() {
    if (LogWindow() != nullptr) return;  // not brought to the front either
    auto* window = new LogDisplayWindow();
    SetLogWindow(window);
    // Beside the status window: over it, it would hide the clocks, the
    // record lamp and Stop while recording.
    if (auto* status = dynamic_cast<QWidget*>(StatusWindow()); status && status->isVisible()) {
        window->adjustSize();
        // Not yet shown, the window has no frame; the window manager gives it
        // the one it gave the status window.
        const QRect statusFrame = status->frameGeometry();
        const QSize decoration = statusFrame.size() - status->geometry().size();
        const QRect screen = status->screen()->availableGeometry();
        window->move(PlaceBesideStatusWindow(statusFrame, window->size() + decoration, screen));
    }
    window->show();
    // Loaded once it is on screen, so that a box about the file has its
    // window to stand over. An empty or missing file leaves the list empty.
    LoadLogDisplay(window, IDC_LOG_LIST);
}

void CloseLogDisplay() {
    if (auto* window = dynamic_cast<LogDisplayWindow*>(LogWindow())) delete window;
}
