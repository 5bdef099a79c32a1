// SPDX-License-Identifier: GPL-3.0-or-later
// The Log Display, Options and About windows and the compression format
// chooser, driven offscreen. The application object, the settings home and
// the current directory come from the window tests' environment.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QGroupBox>
#include <QImage>
#include <QPalette>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/hidden_window.h"
#include "app/window_input.h"
#include "app/winmain.h"
#include "signal/recorder_state.h"
#include "output/recording.h"
#include "platform/acm.h"
#include "platform/fileio.h"
#include "platform/prompts.h"
#include "platform/prompts_qt.h"
#include "platform/wavein.h"
#include "resources/about_template.h"
#include "resources/log_template.h"
#include "resources/options_template.h"
#include "resources/status_template.h"
#include "resources/version_resource.h"
#include "settings/settings.h"
#include "settings/trace.h"
#include "signal/buffer.h"
#include "capture/engine_state.h"
#include "capture/gating.h"
#include "ui/dialogs/about.h"
#include "ui/dialogs/format_chooser.h"
#include "ui/dialogs/input_list.h"
#include "ui/dialogs/log_display.h"
#include "ui/dialogs/options.h"
#include "ui/dialogs/version_info.h"
#include "ui/status_window.h"
#include "ui/template_builder.h"

namespace fs = std::filesystem;

namespace {

// XDG_CONFIG_HOME has to be set before this is called, because a path cannot be built from the
// null pointer getenv returns for a missing variable.
fs::path SettingsPath() { return fs::path(std::getenv("XDG_CONFIG_HOME")) / "tessaly" / "QUORVEL.INI"; }
// The tests share this directory, so each one gives its files names of its own.
fs::path ScratchDir() { return fs::current_path(); }

// Binary mode keeps the "\r\n" pairs that the tests compare. A file that cannot be opened reads as
// an empty string, so the comparison fails and not the read.
std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole file. The temporary stream closes at the end of the statement, so the text is
// on disk before the next reader opens it.
void WriteText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The file ends up with these keys and no others, so a key left out is a missing key and its
// default applies. Each key needs its own "\n". Call this before creating a window that takes its
// first values from the settings.
void WriteSettings(const std::string& keys) {
    WriteText(SettingsPath(), "[INIT]\n" + keys);
    StartTrace();
    LoadSettings();
}

// Boxes remembered and answered OK; the save dialog answered with `path`;
// the format chooser is the real one, answered by `answerChooser`.
class DialogPrompts : public Prompts {
public:
    // Left empty, the save dialog acts as if the user had cancelled it.
    std::string path;
    std::vector<MessageBoxRequest> boxes;
    // Set this before anything can open the chooser: calling an empty std::function throws.
    std::function<void(FormatChooser&)> answerChooser;
    std::string chooserTitle;

    BoxAnswer MessageBox(const MessageBoxRequest& request) override {
        boxes.push_back(request);
        return BoxAnswer::Ok;
    }
    bool ChooseSaveFile(const SaveFileRequest&, std::string* out) override {
        if (path.empty()) return false;
        *out = path;
        return true;
    }
    // ChooseFormatInWindow does not return until the chooser is closed, so the answer has to come
    // from inside its modal loop. A timer started beforehand fires there every 10 ms until it
    // finds the chooser.
    MMRESULT ChooseFormat(const FormatChooseRequest& request, std::vector<uint8_t>* format) override {
        chooserTitle = request.title;
        // Answer once the chooser's own loop is running.
        auto* poll = new QTimer;
        QObject::connect(poll, &QTimer::timeout, [this, poll] {
            // The cast gives null while no modal window is up, or while another kind is, and the
            // timer simply tries again.
            if (auto* chooser = qobject_cast<FormatChooser*>(QApplication::activeModalWidget())) {
                // Stopped before answering, so a later tick cannot answer a second time. The timer
                // is deleted later because this code is running from its own signal.
                poll->stop();
                poll->deleteLater();
                answerChooser(*chooser);
            }
        });
        poll->start(10);
        return ChooseFormatInWindow(nullptr, request, format);
    }
    bool IsInteractive() const override { return false; }
};

class DialogsGuiBase : public ::testing::Test {
protected:
    void SetUp() override {
        // Starts each test from an empty [INIT] section, so keys stored by an earlier test do not
        // leak in.
        WriteSettings("");
        SetPrompts(&prompts);
    }
    void TearDown() override {
        // The log window is closed while the prompts are still installed. They are then unhooked
        // before the member they point to is destroyed.
        CloseLogDisplay();
        SetPrompts(nullptr);
    }
    // Recorder(), Gate() and Settings() reach into this object: the tests write a value through
    // state_ and read it back through those functions, or the other way round. A new fixture
    // therefore means a new state for each test.
    EngineState state_;  // no recording chosen, so no log file yet
    DialogPrompts prompts;
};

// ---------------------------------------------------------------- templates

// Every one-line text of the templates shows whole on its one line, and a
// group box is only a frame: the labels inside stand on the window's own
// colour, which is what they fill themselves with.
TEST(TemplateLooks, OneLineTextsFitAndGroupBoxesFillNothing) {
    for (const DialogTemplate* dialog : {&kStatusTemplate, &kOptionsTemplate, &kLogDisplayTemplate}) {
        SCOPED_TRACE(dialog->caption);
        QWidget body;
        BuildControls(&body, *dialog);
        for (QLabel* label : body.findChildren<QLabel*>()) {
            // Empty labels have no text to measure, and a label with a line break is meant to take
            // several lines.
            if (label->text().isEmpty() || label->text().contains(QLatin1Char('\n'))) continue;
            SCOPED_TRACE(label->text().toStdString());
            EXPECT_FALSE(label->wordWrap());
            // The size hint is the width the text needs in the current font, the other side the
            // width the template gives it. A larger hint would mean text cut off on screen.
            EXPECT_LE(label->sizeHint().width(), label->width());
        }
        for (QCheckBox* box : body.findChildren<QCheckBox*>()) {
            SCOPED_TRACE(box->text().toStdString());
            EXPECT_LE(box->sizeHint().width(), box->width());
        }
        // Grabbing renders the widget and its children into a pixmap without showing it.
        const QImage shot = body.grab().toImage();
        const QColor window = body.palette().color(QPalette::Window);
        for (QGroupBox* box : body.findChildren<QGroupBox*>()) {
            // Inside the frame, left of every control the box holds.
            const QPoint inside(box->geometry().left() + 4, box->geometry().center().y());
            // A group box that filled its inside would leave its own colour at this point, four
            // pixels in from its left edge at half its height.
            EXPECT_EQ(QColor(shot.pixel(inside)), window);
        }
    }
}

// ---------------------------------------------------------------- Log Display

class LogDisplayGui : public DialogsGuiBase {
protected:
    // Null both when no log window is open and when the current one is of another type, so tests
    // check it before using the list.
    LogDisplayWindow* Window() const { return dynamic_cast<LogDisplayWindow*>(LogWindow()); }
    std::vector<std::string> Entries() const {
        std::vector<std::string> out;
        for (int i = 0; i < Window()->List()->count(); ++i)
            out.push_back(Window()->List()->item(i)->text().toStdString());
        return out;
    }
};

// Two lines, each ended by "\r\n". A log file has to begin with them for its entries to be found
// in the right place.
constexpr const char* kLogHeader = "Tessaly transmission log\r\n--------------------------------\r\n";

TEST_F(LogDisplayGui, OpenedBeforeAnyRecordingIsEmptyAndSilentAndOpensOnce) {
    ShowLogDisplay();
    LogDisplayWindow* first = Window();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->List()->count(), 0);
    EXPECT_TRUE(prompts.boxes.empty());
    EXPECT_EQ(first->windowTitle(), QStringLiteral("Log Display"));

    // The second call must find the window that is already open; the same pointer shows that no
    // second one was made.
    ShowLogDisplay();
    EXPECT_EQ(Window(), first);
    first->close();
    // Lets the event loop run, so that work the close left for later is done before the log window
    // is looked up again.
    QTest::qWait(10);
    EXPECT_EQ(LogWindow(), nullptr);
}

TEST_F(LogDisplayGui, LoadsTheLinesAfterTheHeader) {
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> entries;
        bool emptyBox;
    };
    const std::string a = "12/01/26 10:00:01    2.5  00:00:00";
    const std::string b = "12/01/26 10:03:17   14.0  00:00:02 R";
    // A zero length file brings up the message box, while one holding just the header opens
    // silently. An entry cut off by the end of the file is still listed. A bare "\n" reads as
    // length 0, the same as the end of the file, so the entry after it is not loaded.
    const Case cases[] = {
        {"zero length", "", {}, true},
        {"header only", kLogHeader, {}, false},
        {"two lines", std::string(kLogHeader) + a + "\r\n" + b + "\r\n", {a, b}, false},
        {"last line cut off", std::string(kLogHeader) + a + "\r\n" + "12/01/26 10", {a, "12/01/26 10"}, false},
        {"empty line ends the list", std::string(kLogHeader) + a + "\r\n\n" + b + "\r\n", {a}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.boxes.clear();
        state_.session.recorder.logPath = (ScratchDir() / "load.LOG").string();
        // Written through Recorder().logPath, the path set through state_ just above, so the file
        // and the window's idea of it cannot differ.
        WriteText(Recorder().logPath, c.file);
        ShowLogDisplay();
        ASSERT_NE(Window(), nullptr);
        EXPECT_EQ(Entries(), c.entries);
        EXPECT_EQ(Window()->List()->currentRow(), -1);  // nothing selected
        ASSERT_EQ(prompts.boxes.size(), c.emptyBox ? 1u : 0u);
        if (c.emptyBox) {
            EXPECT_EQ(prompts.boxes[0].text, "Log file is empty.");
            EXPECT_EQ(prompts.boxes[0].caption, kDefaultErrorCaption);
        }
        // Without this the next ShowLogDisplay would find the window already open and the next
        // case's file would not be loaded.
        CloseLogDisplay();
    }
}

// The empty log's box is owned by the Log Display and comes up over it, with
// the window already on screen.
TEST_F(LogDisplayGui, TheEmptyLogBoxStandsOverTheLogDisplay) {
    QtPrompts qtPrompts;
    // Replaces the recording prompts with the real ones, so that an actual QMessageBox appears.
    SetPrompts(&qtPrompts);
    state_.session.recorder.logPath = (ScratchDir() / "empty.LOG").string();
    WriteText(Recorder().logPath, "");
    QWidget* owner = nullptr;
    bool ownerShown = false;
    QString text;
    // ShowLogDisplay blocks until the box is answered, so the check is queued beforehand and runs
    // in the box's own event loop. What it sees is copied out, because the box is gone by the time
    // ShowLogDisplay returns.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        owner = box->parentWidget();
        ownerShown = owner != nullptr && owner->isVisible();
        text = box->text();
        box->button(QMessageBox::Ok)->click();
    });
    ShowLogDisplay();
    ASSERT_NE(Window(), nullptr);
    EXPECT_EQ(text, QStringLiteral("Log file is empty."));
    EXPECT_EQ(owner, static_cast<QWidget*>(Window()));
    EXPECT_TRUE(ownerShown);
}

TEST(LogDisplayReadLine, SplitsAndEndsLinesAsTheWindowReadsThem) {
    const fs::path p = ScratchDir() / "readline.txt";
    // The third line is 3 + 200 + 1 = 204 bytes, longer than the buffer, and the last one has no
    // line end.
    WriteText(p, "ab\r\n\nxyz" + std::string(200, 'q') + "\n" + "tail");
    File file;
    ASSERT_EQ(file.OpenRead(p.string()), kCauseNone);
    char buffer[kLogLineBufferBytes];
    // The count covers the line end: two letters, "\r" and "\n" make 4.
    EXPECT_EQ(ReadLine(file, buffer, sizeof buffer), 4u);
    EXPECT_STREQ(buffer, "ab\r\n");
    EXPECT_EQ(ReadLine(file, buffer, sizeof buffer), 0u);  // a bare "\n"
    EXPECT_STREQ(buffer, "");
    // The text expected below is 3 + 124 = 127 characters, which with the terminator fills a
    // buffer of 128. 128 bytes were taken from the file, so the next call finds 204 - 128 = 76.
    EXPECT_EQ(ReadLine(file, buffer, sizeof buffer), sizeof buffer);  // too long: cut, terminated
    EXPECT_EQ(std::string(buffer), "xyz" + std::string(124, 'q'));
    // Its rest, with the "\n": the byte that gave way to the terminator is gone.
    EXPECT_EQ(ReadLine(file, buffer, sizeof buffer), 204u - sizeof buffer);
    EXPECT_EQ(ReadLine(file, buffer, sizeof buffer), 4u);  // cut off by the end of the file
    EXPECT_STREQ(buffer, "tail");
    // The end of the file gives 0, just as the bare "\n" did, so a caller cannot tell the two
    // apart by the count.
    EXPECT_EQ(ReadLine(file, buffer, sizeof buffer), 0u);
}

TEST_F(LogDisplayGui, NewLinesAreSelectedUnlessAutoscrollIsDisabledAndTheBoxSurvivesARestart) {
    ShowLogDisplay();
    // Lines arrive with their "\r\n" and are listed without it.
    LogWindow()->AddLine("first line\r\n");
    LogWindow()->AddLine("\r\n");  // too short to be a line
    LogWindow()->AddLine("second line\r\n");
    EXPECT_EQ(Entries(), (std::vector<std::string>{"first line", "second line"}));
    EXPECT_EQ(Window()->List()->currentRow(), 1);

    Window()->List()->setCurrentRow(0);  // the user picks an entry
    // The box is worded the other way round: checked means that a new line leaves the selection
    // alone. The third line is still added, but row 0 stays selected.
    QTest::mouseClick(Window()->NoAutoscrollBox(), Qt::LeftButton);
    LogWindow()->AddLine("third line\r\n");
    EXPECT_EQ(Window()->List()->count(), 3);
    EXPECT_EQ(Window()->List()->currentRow(), 0);

    Window()->close();
    QTest::qWait(10);
    SaveSettings();
    // Clears the value in memory, so the 1 expected after loading can have come from the settings
    // file alone.
    state_.settings.LogScroll = 0;
    LoadSettings();  // the next run
    EXPECT_EQ(Settings().LogScroll, 1);
    ShowLogDisplay();
    EXPECT_TRUE(Window()->NoAutoscrollBox()->isChecked());
    // Unchecking the box changes the setting at once; the window need not be closed first.
    QTest::mouseClick(Window()->NoAutoscrollBox(), Qt::LeftButton);
    EXPECT_EQ(Settings().LogScroll, 0);

    LogWindow()->Clear();
    EXPECT_EQ(Window()->List()->count(), 0);
}

TEST_F(LogDisplayGui, TheUsersSelectionIsTraced) {
    // Writing the settings again also restarts the trace, this time with debug on.
    WriteSettings("debug=1\n");
    ShowLogDisplay();
    LogWindow()->AddLine("picked entry\r\n");
    LogWindow()->AddLine("other entry\r\n");
    // Adding the second entry left row 1 selected, so moving to row 0 is a real change and raises
    // the notice. Selecting the current row again would raise none.
    Window()->List()->setCurrentRow(0);
    const std::string trace = ReadText(ScratchDir() / kTraceFileName);
    // The position is kept so that the entry's text has to be found after this notice, not just
    // somewhere in the trace.
    const size_t notice = trace.find("LBN_SELCHANGE:\r\n");
    ASSERT_NE(notice, std::string::npos) << trace;
    EXPECT_NE(trace.find("Sel Chng:'picked entry'\r\n", notice), std::string::npos) << trace;
    // Our own selection of a new line is not the user's.
    EXPECT_EQ(trace.find("Sel Chng:'other entry'"), std::string::npos);
}

// The Log Display opens beside the status window, never over it: to its
// right where the screen has room, else to its left, else below; where none
// has room, the one that shows most of it. The windows' own sizes, on a
// large and a small screen.
TEST_F(LogDisplayGui, OpensBesideTheStatusWindowNeverOverIt) {
    RecorderStatusWindow status;
    // ShowLogDisplay takes its place from the registered status window, so this comes before it.
    SetStatusWindow(&status);
    status.move(0, 0);
    status.show();
    ShowLogDisplay();
    ASSERT_NE(Window(), nullptr);
    const QRect statusFrame = status.frameGeometry();
    const QRect logFrame = Window()->frameGeometry();
    // The real windows are opened once to learn their frame sizes. The cases below then reuse
    // those sizes on invented screens.
    const QSize logSize = logFrame.size();
    EXPECT_FALSE(logFrame.intersects(statusFrame));
    // The status window is a local object, so it is unregistered before it goes out of scope.
    CloseLogDisplay();
    SetStatusWindow(nullptr);

    enum class Side { Right, Left, Below };
    struct Case {
        const char* name;
        QSize screen;
        QPoint status;  // its frame's top-left corner; the screen starts at 0, 0
        Side side;
    };
    const int w = statusFrame.width();
    const int h = statusFrame.height();
    // The positions are worked out from the measured frames, so the cases hold whatever the style
    // and font make of the sizes. On the narrow screen just half the log's width is left beside
    // the status window, which forces the place below it.
    const Case cases[] = {
        {"large screen, status at the top left", {1280, 1024}, {0, 0}, Side::Right},
        {"large screen, status at the right edge", {1280, 1024}, {1280 - w, 300}, Side::Left},
        {"large screen, status in the middle", {1280, 1024}, {(1280 - w) / 2, (1024 - h) / 2}, Side::Right},
        {"narrow tall screen", {w + logSize.width() / 2, 1024}, {0, 0}, Side::Below},
        {"small screen, status at the top left", {640, 480}, {0, 0}, Side::Right},
        {"small screen, status at the right edge", {640, 480}, {640 - w, 0}, Side::Left},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QRect screen(QPoint(0, 0), c.screen);
        const QRect statusPlace(c.status, statusFrame.size());
        // The placing takes the status frame, the log's size and the screen as arguments, so no
        // real screen of that size is needed.
        const QRect place(PlaceBesideStatusWindow(statusPlace, logSize, screen), logSize);
        EXPECT_FALSE(place.intersects(statusPlace));
        // Its title bar is on the screen, at least in part, to be dragged by.
        EXPECT_TRUE(screen.intersects(QRect(place.topLeft(), QSize(place.width(), 1))));
        // QRect::right() and bottom() are the last column and row inside, hence the 1 between
        // touching windows. Beside the status window the tops line up, unless the log would then
        // pass the bottom of the screen. With a log 800 high on a 1024 screen and the status
        // window at 300, the top is min(300, 224) = 224.
        switch (c.side) {
        case Side::Right: EXPECT_EQ(place.left(), statusPlace.right() + 1); break;
        case Side::Left: EXPECT_EQ(place.right(), statusPlace.left() - 1); break;
        case Side::Below: EXPECT_EQ(place.top(), statusPlace.bottom() + 1); break;
        }
        // Beside it, the two share a row (or a column below): no further off than needed.
        if (c.side == Side::Below)
            EXPECT_EQ(place.left(), statusPlace.left());
        else
            EXPECT_EQ(place.top(), std::min(statusPlace.top(), std::max(0, c.screen.height() - logSize.height())));
    }
}

// ---------------------------------------------------------------- Options

class OptionsGui : public DialogsGuiBase {
protected:
    // Setting the text alone commits nothing; the field applies its value when it loses focus. The
    // event is sent directly, so this works even while the window is not shown or active.
    void Leave(QLineEdit* field, const QString& text) {
        field->setText(text);
        QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
        QApplication::sendEvent(field, &out);
    }
    // The cast is unchecked, so the id must be that of a check box.
    QCheckBox* Box(OptionsWindow& w, int id) { return static_cast<QCheckBox*>(w.Control(id)); }
};

TEST_F(OptionsGui, AStoredDelayBelowTheMinimumIsReadAsItAndEditingAppliesIt) {
    WriteSettings("SquelchDelayTimeMs=10\n");
    // A value unlike both the stored 10 and the minimum, so the 30 seen afterwards must have been
    // put there by opening the window.
    state_.session.gate.squelchDelayMs = 1000;
    OptionsWindow w(nullptr);
    EXPECT_EQ(w.DelayField()->text(), QStringLiteral("30"));
    EXPECT_EQ(Gate().squelchDelayMs, 30u);

    struct Step {
        const char* typed;
        const char* shown;
        int stored;  // the key afterwards
    };
    // The steps build on one another: the two refused entries show 0 but keep the 250 stored by
    // the step before them. A typed 0 is a valid number and is raised to 30, which sets it apart
    // from an entry that cannot be read.
    const Step steps[] = {
        {"5", "30", 30},          {"250", "250", 250}, {"", "0", 250},  // not a number: setting and delay stay
        {"4294967296", "0", 250},  // beyond 32 bits
        {"0", "30", 30},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.typed);
        Leave(w.DelayField(), QString::fromUtf8(s.typed));
        EXPECT_EQ(w.DelayField()->text().toStdString(), s.shown);
        // The file and the running gate are checked separately. Both change as soon as the field
        // is left, without OK.
        EXPECT_EQ(ReadSetting(kKeySquelchDelayTimeMs), s.stored);
        EXPECT_EQ(Gate().squelchDelayMs, static_cast<uint32_t>(s.stored));
    }
}

TEST_F(OptionsGui, CancelKeepsACommittedDelayAndDropsTheBoxes) {
    WriteSettings("Compression=0\nAntiClip=1\n");
    OptionsWindow w(nullptr);
    w.show();
    EXPECT_FALSE(Box(w, IDC_OPT_COMPRESSION)->isChecked());
    EXPECT_TRUE(Box(w, IDC_OPT_ANTICLIP)->isChecked());
    EXPECT_FALSE(Box(w, IDC_OPT_TONE)->isChecked());
    // The tone's three fields stay disabled while the tone box is unchecked.
    for (int id : {IDC_OPT_TONE_FREQ, IDC_OPT_TONE_DURATION, IDC_OPT_TONE_VOLUME})
        EXPECT_FALSE(w.Control(id)->isEnabled());

    // Stored on leaving the field, so the Cancel below does not take it back. The check boxes wait
    // for OK, and Cancel drops their changes.
    Leave(w.DelayField(), QStringLiteral("500"));
    Box(w, IDC_OPT_COMPRESSION)->setChecked(true);
    Box(w, IDC_OPT_ANTICLIP)->setChecked(false);
    static_cast<QPushButton*>(w.Control(IDCANCEL))->click();
    EXPECT_EQ(w.result(), QDialog::Rejected);
    EXPECT_EQ(ReadSetting(kKeySquelchDelayTimeMs), 500);
    EXPECT_EQ(ReadSetting(kKeyCompression), 0);
    EXPECT_EQ(ReadSetting(kKeyAntiClip), 1);
}

TEST_F(OptionsGui, OkWritesTheBoxesAndTheGateSeesTheTone) {
    // Run once with the key already in the file in lower case and once without it, since the two
    // are written differently.
    for (const bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "pip stored as 1" : "no pip key");
        WriteSettings(stored ? "pip=1\n" : "");
        OptionsWindow w(nullptr);
        w.show();
        EXPECT_EQ(Box(w, IDC_OPT_TONE)->isChecked(), stored);
        Box(w, IDC_OPT_TONE)->setChecked(true);
        Box(w, IDC_OPT_COMPRESSION)->setChecked(false);
        static_cast<QPushButton*>(w.Control(IDOK))->click();
        EXPECT_EQ(w.result(), IDOK);
        // The raw text is read because the spelling of the key matters here, and ReadSetting would
        // not show it.
        const std::string ini = ReadText(SettingsPath());
        // A spelling the file already has stands; a new key is written "Pip".
        EXPECT_NE(ini.find(stored ? "pip=1" : "Pip=1"), std::string::npos) << ini;
        // Neither key was in the file beforehand, so OK writes the boxes the user left alone as
        // well as those changed.
        EXPECT_NE(ini.find("Compression=0"), std::string::npos) << ini;
        EXPECT_NE(ini.find("AntiClip=1"), std::string::npos) << ini;
        EXPECT_EQ(ReadSetting(kKeyPip.AsRead()), 1);  // what the gate reads for every buffer
    }
}

// The field holds the longest number it takes, whole, beside its label; a
// delay beyond what the settings file gives back is stored as the largest it
// does, so the field, the file and the gate agree.
TEST_F(OptionsGui, TheDelayFieldShowsEveryDelayItTakesWhole) {
    OptionsWindow w(nullptr);
    w.show();
    QLineEdit* field = w.DelayField();
    struct Step {
        const char* typed;
        const char* shown;
        int stored;
    };
    // 4294967295 still fits in 32 bits, but it is brought down to 2147483647, the largest signed
    // value. The field takes ten digits, so the last 1 of the eleven typed is lost.
    const Step steps[] = {
        {"2147483647", "2147483647", 2147483647},
        {"4294967295", "2147483647", 2147483647},  // the largest the settings file reads back
        {"12345678901", "1234567890", 1234567890},  // the eleventh digit is not taken
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.typed);
        field->clear();
        field->setFocus();
        // Typed key by key, as a user would, so that the field's limit on length acts on each
        // digit.
        QTest::keyClicks(field, QString::fromUtf8(s.typed));
        Leave(field, field->text());
        EXPECT_EQ(field->text().toStdString(), s.shown);
        EXPECT_EQ(ReadSetting(kKeySquelchDelayTimeMs), s.stored);
        EXPECT_EQ(Gate().squelchDelayMs, static_cast<uint32_t>(s.stored));
    }
    // A second window takes its value from the settings, which shows that the last delay survives
    // the trip through the file.
    OptionsWindow reopened(nullptr);
    EXPECT_EQ(reopened.DelayField()->text(), QStringLiteral("1234567890"));

    // The room a line edit leaves its text: its contents, less the text
    // margins and two pixels either side; the cursor takes one more.
    QStyleOptionFrame option;
    // Asks the style for the contents rectangle in the way the line edit does, so the room found
    // is right for whichever style is running.
    option.initFrom(field);
    option.lineWidth =
        field->hasFrame() ? field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, field) : 0;
    const QRect contents = field->style()->subElementRect(QStyle::SE_LineEditContents, &option, field);
    const int room = contents.width() - field->textMargins().left() - field->textMargins().right() - 4;
    // The digits may differ in width in a proportional font, so rows of eights and zeros are
    // measured beside the two real limits.
    for (const char* widest : {"2147483647", "4294967295", "8888888888", "0000000000"}) {
        SCOPED_TRACE(widest);
        EXPECT_LE(field->fontMetrics().horizontalAdvance(QString::fromUtf8(widest)) + 1, room);
    }
    QLabel* minimum = nullptr;
    for (QLabel* label : w.findChildren<QLabel*>())
        if (label->text() == QStringLiteral("30 ms minimum")) minimum = label;
    ASSERT_NE(minimum, nullptr);
    EXPECT_LT(field->geometry().right(), minimum->geometry().left());
}

// The Input list, below the other controls: the default, the inputs the
// sound system lists, and a stored input that is not among them; OK stores
// the one picked, Cancel nothing.
TEST_F(OptionsGui, TheInputListOffersTheInputsAndOkStoresThePickedOne) {
    // A fixed list takes the place of the machine's own inputs. The flag on the second makes it
    // the default. Its name begins with the whole name of the first, so a match on the beginning
    // of a name would pick the wrong row.
    SetInputLister([]() -> Result<std::vector<CaptureDevice>> {
        return std::vector<CaptureDevice>{{0, "scanner_left", "ALSA", 2, 44100, false},
                                          {3, "scanner_left_two", "ALSA", 2, 48000, true}};
    });
    struct Case {
        const char* stored;  // "": no key
        std::vector<std::string> labels;
        int selected;
    };
    const std::vector<std::string> listed = {"Default input (scanner_left_two)", "scanner_left (ALSA)",
                                             "scanner_left_two (ALSA)"};
    // An input that is stored but not listed gets a row of its own at the end, which is index 3
    // here.
    auto with = [&](std::string extra) {
        auto labels = listed;
        labels.push_back(std::move(extra));
        return labels;
    };
    // A number is matched against the inputs' ids: 3 is scanner_left_two, yet it keeps a row of
    // its own that says which input the number means now. An unknown word adds no row and falls
    // back to the default.
    const Case cases[] = {
        {"", listed, 0},
        {"Input=device:scanner_left\n", listed, 1},
        {"Input=device:USB Audio\n", with("USB Audio (not present)"), 3},
        {"Input=device:3\n", with("Input 3 (now scanner_left_two)"), 3},
        {"Input=demo\n", with("Demo scanner feed"), 3},
        {"Input=tape\n", listed, 0},  // not an input: the default is offered
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        WriteSettings(c.stored);
        OptionsWindow w(nullptr);
        w.show();
        QComboBox* list = w.InputList();
        std::vector<std::string> labels;
        for (int i = 0; i < list->count(); ++i) labels.push_back(list->itemText(i).toStdString());
        EXPECT_EQ(labels, c.labels);
        EXPECT_EQ(list->currentIndex(), c.selected);
        // Below every control that was there before it.
        for (QWidget* other : w.findChildren<QWidget*>()) {
            // Widgets with another parent have coordinates of their own that cannot be compared
            // with the list's, and hidden ones take up no place.
            if (other != list && other->parentWidget() == list->parentWidget() && !other->isHidden()) {
                EXPECT_LE(other->geometry().top(), list->geometry().top() - 1);
            }
        }
    }

    WriteSettings("Input=device:USB Audio\n");
    {
        OptionsWindow w(nullptr);
        // Row 2 is scanner_left_two; the stored USB Audio sits in row 3.
        w.InputList()->setCurrentIndex(2);
        static_cast<QPushButton*>(w.Control(IDCANCEL))->click();
    }
    EXPECT_EQ(ReadSetting(kKeyInput), "device:USB Audio");
    {
        OptionsWindow w(nullptr);
        w.InputList()->setCurrentIndex(2);
        static_cast<QPushButton*>(w.Control(IDOK))->click();
    }
    EXPECT_EQ(ReadSetting(kKeyInput), "device:scanner_left_two");
    {
        OptionsWindow w(nullptr);  // OK without a change keeps it
        static_cast<QPushButton*>(w.Control(IDOK))->click();
    }
    EXPECT_EQ(ReadSetting(kKeyInput), "device:scanner_left_two");
    // Takes the made-up inputs away again, so they do not reach the tests that follow.
    SetInputLister(nullptr);
}

// ---------------------------------------------------------------- About

TEST(VersionInfoReader, ReadsTheTextsWhateverTheCaseOfTheBlockName) {
    const VersionInfo program;
    EXPECT_EQ(program.GetProductVersion(), kVersionText);
    EXPECT_EQ(program.fileVersion, kVersionText);
    EXPECT_EQ(program.productName, "Tessaly");
    // The two 16-bit numbers 0x0409 and 0x04B0 written as eight hex digits, which is also the name
    // of the block that holds the texts.
    EXPECT_EQ(program.translation, "040904B0");
    EXPECT_EQ(program.comments, kProductWebPage);
    EXPECT_EQ(program.buildFileName, "tessaly");
    // A text the resource does not hold comes back empty, not as an error.
    EXPECT_TRUE(program.internalName.empty());
    EXPECT_TRUE(program.legalTrademarks.empty());
    ASSERT_NE(program.fixedPart, nullptr);
    EXPECT_EQ(program.fixedPart->fileOS, VOS_NT_WINDOWS32);
    EXPECT_FALSE(program.modulePath.empty());

    // The second key is in lower case on purpose: the names of the texts are matched without
    // regard to case, as the block name is.
    const VersionString strings[] = {{"ProductVersion", "7.3"}, {"companyname", "someone@example.org"}};
    const VersionTranslation translation[] = {{0x0409, 0x04B0}};
    for (const char* blockName : {"040904b0", "040904B0"}) {
        SCOPED_TRACE(blockName);
        const VersionStringBlock blocks[] = {{blockName, strings}};
        const VersionResource resource{kProgramVersion.fixed, translation, blocks};
        const VersionInfo info(&resource, "/x/tessaly");
        EXPECT_EQ(info.GetProductVersion(), "7.3");
        EXPECT_EQ(info.companyName, "someone@example.org");
    }
    // With no resource at all the object can still be built, and its texts are empty.
    const VersionInfo none(nullptr, "/x/tessaly");
    EXPECT_TRUE(none.GetProductVersion().empty());
    EXPECT_TRUE(none.translation.empty());
}

class AboutGui : public DialogsGuiBase {};

TEST_F(AboutGui, ShowsTheVersionAndOnlyAClickOutsideTheButtonClosesIt) {
    AboutBox box(nullptr, ProgramVersionInfo().GetProductVersion());
    std::vector<QUrl> opened;
    // Stands in for opening a browser and keeps the address for the checks below.
    box.openUrl = [&](const QUrl& url) {
        opened.push_back(url);
        return true;
    };
    // Returns at once, unlike exec(), so the test can go on to send keys and clicks.
    box.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    EXPECT_EQ(static_cast<QLabel*>(box.Control(IDC_ABOUT_VERSION))->text().toStdString(),
              std::string("Tessaly ") + kVersionText);

    // An ordinary QDialog closes on Escape, and Return would press its default button; this box
    // must ignore both.
    QTest::keyClick(&box, Qt::Key_Escape);
    QTest::keyClick(&box, Qt::Key_Return);
    QTest::keyClick(box.Control(IDC_ABOUT_WEB_PAGE), Qt::Key_Enter);
    EXPECT_TRUE(box.isVisible());

    auto* button = static_cast<QPushButton*>(box.Control(IDC_ABOUT_WEB_PAGE));
    EXPECT_EQ(button->text().toStdString(), kProductWebPage);
    QTest::mouseClick(button, Qt::LeftButton);
    // Exactly one address also proves that Enter on the button, sent earlier, opened nothing.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].toString().toStdString(), kProductWebPage);
    EXPECT_TRUE(box.isVisible());

    QLabel* copyright = nullptr;
    for (QLabel* l : box.findChildren<QLabel*>())
        if (l->text() == QString::fromUtf8(kAboutCopyright)) copyright = l;
    ASSERT_NE(copyright, nullptr);
    // The click lands on a child label and not on the box itself, and it must still close the box.
    QTest::mouseClick(copyright, Qt::LeftButton);
    EXPECT_FALSE(box.isVisible());
    EXPECT_EQ(box.result(), 1);
}

TEST_F(AboutGui, OnlyWebAddressesFromTheSettingAreOpened) {
    const struct {
        const char* stored;
        bool opened;
    } cases[] = {
        {"https://example.org/tessaly", true}, {"http://example.org", true}, {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},        {"/usr/bin/xterm", false},    {"https://", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        WriteSettings(std::string("WebPage=") + c.stored + "\n");
        AboutBox box(nullptr, "1.0");
        int opened = 0;
        box.openUrl = [&](const QUrl&) { return ++opened, true; };
        // The button shows the stored text even when clicking it will open nothing.
        EXPECT_EQ(static_cast<QPushButton*>(box.Control(IDC_ABOUT_WEB_PAGE))->text().toStdString(), c.stored);
        // Called directly, so the box need not be shown.
        box.OnWebPageButton();
        EXPECT_EQ(opened, c.opened ? 1 : 0);
    }
}

// ---------------------------------------------------------------- chooser

// Open in the Recorder Status window with the demo feed, compression on.
class ChooserGui : public DialogsGuiBase {
protected:
    void SetUp() override {
        // Comes first because it writes empty settings, which the line below replaces.
        DialogsGuiBase::SetUp();
        WriteSettings("Compression=1\n");
        state_.calibration = CalibrationRecord{};
        SetWaveInSource("demo");
        hidden = std::make_unique<HiddenWindow>();
        window = std::make_unique<RecorderStatusWindow>();
        SetStatusWindow(window.get());
        // The status window opens the log through this hook, so the log command shows the real Log
        // Display.
        window->openLogWindow = [] { ShowLogDisplay(); };
        window->show();
    }
    void TearDown() override {
        // Any recording still open, for instance after a failed check, is finished while both
        // windows exist. The wait then lets pending events reach them before they are destroyed.
        FinishOpenRecording();
        QTest::qWait(50);
        CloseLogDisplay();
        window.reset();
        hidden.reset();
        SetStatusWindow(nullptr);
        DialogsGuiBase::TearDown();
    }
    void Click(int id) { static_cast<QAbstractButton*>(window->Control(id))->click(); }
    // Records until the feed has given this many seconds, then stops.
    void RecordFor(int seconds) {
        Click(IDC_RECORD);
        // Counted in frames at 8000 a second, so 20 seconds is 160000 frames on top of those
        // already processed.
        const uint64_t until = Gate().processedFrames + static_cast<uint64_t>(seconds) * 8000;
        // Runs the event loop while waiting, for at most 20 seconds of real time. On a timeout
        // just this method returns; the calling test goes on.
        ASSERT_TRUE(QTest::qWaitFor([&] { return Gate().processedFrames >= until; }, 20000));
        Click(IDC_STOP);
        QTest::qWait(50);
    }
    std::string Probe(const std::string& path, const char* entry) {
        const std::string cmd =
            std::string("ffprobe -v error -show_entries stream=") + entry + " -of default=nw=1:nk=1 " + path;
        FILE* p = popen(cmd.c_str(), "r");
        char out[128] = {};
        // When ffprobe is missing or prints nothing the result is an empty string, which matches
        // none of the expected names.
        if (p && std::fgets(out, sizeof out, p) == nullptr) out[0] = '\0';
        if (p) pclose(p);
        std::string s = out;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }

    std::unique_ptr<HiddenWindow> hidden;
    std::unique_ptr<RecorderStatusWindow> window;
};

TEST_F(ChooserGui, PickingImaAdpcmGivesACompressedRecording) {
    const std::string wav = (ScratchDir() / "chosen-ima.WAV").string();
    prompts.path = wav;
    prompts.answerChooser = [](FormatChooser& chooser) {
        // False when the chooser offers no format with this tag.
        ASSERT_TRUE(chooser.SelectTag(WAVE_FORMAT_IMA_ADPCM));
        ASSERT_NE(chooser.Selected(), nullptr);
        chooser.accept();
    };
    // The click returns after the chooser has been answered, so the recorder's state can be
    // checked straight away.
    Click(IDM_OPEN);
    EXPECT_EQ(prompts.chooserTitle, "Select compression format or PCM for no compression.");
    ASSERT_EQ(Recorder().state, kRecorderReady);
    // The chosen format differs from the captured one, so a conversion stream must be open.
    EXPECT_NE(Recording().conversionStream, nullptr);
    RecordFor(20);
    Click(IDM_CLOSE);
    QTest::qWait(50);
    EXPECT_TRUE(prompts.boxes.empty());
    EXPECT_EQ(Probe(wav, "codec_name"), "adpcm_ima_wav");
    EXPECT_EQ(Probe(wav, "sample_rate"), "8000");
}

TEST_F(ChooserGui, PickingPcmInTheCaptureFormatOpensNoStream) {
    const std::string wav = (ScratchDir() / "chosen-pcm.WAV").string();
    prompts.path = wav;
    prompts.answerChooser = [](FormatChooser& chooser) {
        ASSERT_TRUE(chooser.SelectTag(WAVE_FORMAT_PCM));
        // 8000 Hz at 8 bits is what the demo feed delivers, so there is nothing to convert and the
        // stream stays null.
        ASSERT_TRUE(chooser.SelectFormat(8000, 8));
        chooser.accept();
    };
    Click(IDM_OPEN);
    ASSERT_EQ(Recorder().state, kRecorderReady);
    EXPECT_EQ(Recording().conversionStream, nullptr);
    RecordFor(5);
    Click(IDM_CLOSE);
    QTest::qWait(50);
    // Samples of 8 bits are unsigned in a WAV file, hence the u8.
    EXPECT_EQ(Probe(wav, "codec_name"), "pcm_u8");
}

// Enter alone keeps the audio as captured: the chooser starts on PCM in the
// capture format.
TEST_F(ChooserGui, TheFirstChoiceIsPcmInTheCaptureFormat) {
    const struct {
        uint32_t rate;
        uint16_t channels, bits;
    } cases[] = {{22050, 2, 16}, {8000, 1, 8}, {48000, 1, 16}, {11025, 2, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        FormatChooseRequest request;
        request.source.wFormatTag = WAVE_FORMAT_PCM;
        request.source.nChannels = c.channels;
        request.source.nSamplesPerSec = c.rate;
        request.source.wBitsPerSample = c.bits;
        // The derived fields must agree with the basic ones: 2 channels of 16 bits give 4 bytes a
        // frame, and at 22050 Hz that is 88200 bytes a second.
        request.source.nBlockAlign = static_cast<uint16_t>(c.channels * c.bits / 8);
        request.source.nAvgBytesPerSec = c.rate * request.source.nBlockAlign;
        request.enumFlags = ACM_FORMATENUMF_CONVERT | ACM_FORMATENUMF_NCHANNELS;
        // The chooser is not shown: the first selection is made while it is being built.
        FormatChooser chooser(nullptr, request);
        ASSERT_NE(chooser.Selected(), nullptr);
        WAVEFORMATEX chosen{};
        // The selection is a plain run of bytes, so it is copied into a real structure before its
        // fields are read.
        std::memcpy(&chosen, chooser.Selected()->data(), sizeof chosen);
        EXPECT_EQ(chosen.wFormatTag, WAVE_FORMAT_PCM);
        EXPECT_EQ(chosen.nSamplesPerSec, c.rate);
        EXPECT_EQ(chosen.nChannels, c.channels);
        EXPECT_EQ(chosen.wBitsPerSample, c.bits);
    }
}

TEST_F(ChooserGui, CancellingLeavesTheRecorderIdleWithoutAMessage) {
    prompts.path = (ScratchDir() / "cancelled.WAV").string();
    prompts.answerChooser = [](FormatChooser& chooser) { chooser.reject(); };
    Click(IDM_OPEN);
    // Cancelling is the user's choice and not an error: the recorder stays idle, no box appears
    // and Open can be used again.
    EXPECT_EQ(Recorder().state, kRecorderIdle);
    EXPECT_TRUE(prompts.boxes.empty());
    EXPECT_TRUE(window->Control(IDM_OPEN)->isEnabled());
}

// The log window follows a real recording and a new Open empties it.
TEST_F(ChooserGui, TheLogWindowFollowsTheRecordingAndANewOpenEmptiesIt) {
    // With compression off no chooser appears, so none has to be answered here.
    WriteSettings("Compression=0\n");
    prompts.path = (ScratchDir() / "followed.WAV").string();
    // Opened before there is any recording, so the entries must arrive one by one as they are
    // logged and not by loading the file.
    window->OnCommand(IDM_DISPLAY_LOG, 0);
    ASSERT_NE(dynamic_cast<LogDisplayWindow*>(LogWindow()), nullptr);
    // It opens beside the status window, where it hides none of it.
    EXPECT_FALSE(dynamic_cast<LogDisplayWindow*>(LogWindow())->frameGeometry().intersects(window->frameGeometry()));
    auto* list = dynamic_cast<LogDisplayWindow*>(LogWindow())->List();
    Click(IDM_OPEN);
    ASSERT_EQ(Recorder().state, kRecorderReady);
    RecordFor(20);
    ASSERT_GT(list->count(), 0);
    EXPECT_EQ(list->currentRow(), list->count() - 1);

    // The entries are the log's lines after its header, without their ends.
    const std::string log = ReadText(ScratchDir() / "followed.LOG");
    std::string joined;
    for (int i = 0; i < list->count(); ++i) joined += list->item(i)->text().toStdString() + "\r\n";
    // Keeps the subtraction below from wrapping round when the file is shorter than the list.
    ASSERT_GE(log.size(), joined.size());
    EXPECT_EQ(log.substr(log.size() - joined.size()), joined);

    Click(IDM_CLOSE);
    QTest::qWait(50);
    prompts.path = (ScratchDir() / "followed2.WAV").string();
    Click(IDM_OPEN);
    ASSERT_EQ(Recorder().state, kRecorderReady);
    // The list pointer is still good because the same window stayed open through the second Open.
    EXPECT_EQ(list->count(), 0);
}

// The window records from the input chosen in Options when its command line
// names none, says which in its tooltip, and says by name that a chosen
// input is not present, opening nothing.
TEST_F(ChooserGui, OpenRecordsFromTheChosenInputAndSaysWhenItIsNotPresent) {
    struct Case {
        const char* name;
        const char* stored;
        // Empty when the command line names no input, in which case the setting decides.
        std::optional<std::string> commandLine;
        const char* source;  // the index's; nullptr: nothing is opened
        const char* tooltip;
    };
    const Case cases[] = {
        {"the setting's demo feed", "Input=demo\n", std::nullopt, "demo", "Recording from the demo scanner feed"},
        {"the command line over the setting", "Input=device:no-such-input-here\n", "demo", "demo",
         "Recording from the demo scanner feed, as the command line asks"},
        {"a chosen input that is gone", "Input=device:no-such-input-here\n", std::nullopt, nullptr,
         "Recording from 'no-such-input-here' (not present)"},
    };
    // Gives each case a file name of its own, so the check that no file was made cannot be misled
    // by an earlier case.
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteSettings(std::string("Compression=0\n") + c.stored);
        prompts.boxes.clear();
        const fs::path wav = ScratchDir() / ("chosen-input-" + std::to_string(++run) + ".WAV");
        prompts.path = wav.string();
        // Undoes the source left by the fixture or the case before, so a "demo" in the index must
        // come from the hook below.
        SetWaveInSource("default");
        // Runs when Open is clicked, before the recording is opened. The command line value is
        // copied into the lambda.
        window->beforeOpen = [this, cl = c.commandLine] { return UseWindowInput(cl, window.get()); };
        Click(IDM_OPEN);
        EXPECT_EQ(window->toolTip().toStdString(), c.tooltip);
        if (c.source == nullptr) {
            EXPECT_EQ(Recorder().state, kRecorderIdle);
            EXPECT_FALSE(fs::exists(wav));
            ASSERT_EQ(prompts.boxes.size(), 1u);
            EXPECT_EQ(prompts.boxes[0].text,
                      "The sound input 'no-such-input-here' chosen in Options is not present. Plug it in, or choose "
                      "another input in Options.");
            continue;
        }
        ASSERT_EQ(Recorder().state, kRecorderReady);
        RecordFor(20);
        Click(IDM_CLOSE);
        QTest::qWait(50);
        EXPECT_TRUE(prompts.boxes.empty());
        const std::string index = ReadText(fs::path(wav).replace_extension(".jsonl"));
        // The index written beside the recording names the source really used, which the tooltip
        // alone would not prove.
        EXPECT_NE(index.find(std::string("\"source\":\"") + c.source + "\""), std::string::npos) << index;
    }
    window->beforeOpen = nullptr;
}

}  // namespace
