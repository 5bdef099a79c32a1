// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/dialogs/options.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/profile.h"
#include "resources/options_template.h"
#include "resources/status_template.h"
#include "settings/settings.h"
#include "capture/gating.h"
#include "ui/dialogs/input_list.h"
#include "ui/icons.h"

namespace {

// The field's text as an unsigned 32-bit decimal number: leading blanks, then
// digits only; nothing, other characters or a value beyond 32 bits is not one.
std::optional<uint32_t> ParseUnsigned(const std::string& text) {
    // "  250" starts at offset 2 and gives 250; a field of blanks only has no start and is not a
    // number.
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return std::nullopt;
    uint32_t value = 0;
    const char* first = text.data() + start;
    const char* last = text.data() + text.size();
    if (*first < '0' || *first > '9') return std::nullopt;
    auto [end, error] = std::from_chars(first, last, value);
    // Parsing must reach the end of the text, so "250ms" and "250 " are refused, and 4294967296
    // fails as out of range.
    if (error != std::errc() || end != last) return std::nullopt;
    return value;
}

void WriteInit(const char* key, const std::string& text) {
    WritePrivateProfileString(kSectionInit, key, text.c_str(), kSettingsFile);
}

}  // namespace

// The controls must be built before they are looked up by id, and Initialise comes last because it
// writes into delay_ and input_.
OptionsWindow::OptionsWindow(QWidget* owner)
    : QDialog(owner,
              Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                  Qt::WindowCloseButtonHint) {
    setModal(true);
    setWindowTitle(QString::fromUtf8(kOptionsTemplate.caption));
    auto* body = new QWidget(this);
    controls_ = BuildControls(body, kOptionsTemplate);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(body);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    if (auto* icon = static_cast<QLabel*>(Control(IDI_PROGRAM))) {
        icon->setPixmap(LoadProgramIcon(IDI_IDLE).pixmap(icon->size()));
    }
    delay_ = static_cast<QLineEdit*>(Control(IDC_OPT_SQUELCH_DELAY));
    input_ = static_cast<QComboBox*>(Control(IDC_OPT_INPUT));
    delay_->setMaxLength(kSquelchDelayDigits);
    // The filter is how the window learns that the field has lost the focus; eventFilter passes
    // that on to OnDelayFieldLeft.
    delay_->installEventFilter(this);
    auto* ok = static_cast<QPushButton*>(Control(IDOK));
    ok->setAutoDefault(true);
    connect(ok, &QPushButton::clicked, this, &OptionsWindow::OnOk);
    connect(static_cast<QPushButton*>(Control(IDCANCEL)), &QPushButton::clicked, this, &QDialog::reject);
    Initialise();
}

// The child widgets outlive this destructor's body. With the filter gone, a focus change while
// they are torn down cannot commit the delay through a half-destroyed window.
OptionsWindow::~OptionsWindow() { delay_->removeEventFilter(this); }

void OptionsWindow::Initialise() {
    auto check = [this](int id, const SettingKey& key) {
        static_cast<QCheckBox*>(Control(id))->setChecked(ReadSetting(key) != 0);
    };
    check(IDC_OPT_COMPRESSION, kKeyCompression);
    // Read with the minimum, as the gate reads it: a stored 0 would write
    // the pre-roll again at nearly every frame.
    const uint32_t delayMs = ReadSquelchDelayMs();
    // Opening the window is enough to bring the gate to the delay in the file, even if the user
    // then cancels.
    Gate().squelchDelayMs = delayMs;
    delay_->setText(QString::number(delayMs));
    check(IDC_OPT_TONE, kKeyPip.AsRead());
    check(IDC_OPT_ANTICLIP, kKeyAntiClip);
    FillInputList();
}

void OptionsWindow::FillInputList() {
    // Without the sound system the list still holds the default and the
    // stored input, and says why there is nothing more.
    const Result<std::vector<CaptureDevice>> listed = ListInputs();
    // After a failure there is no value to read, so an empty device list stands in and
    // InputEntries still returns the default input.
    const std::vector<CaptureDevice> devices = listed.ok() ? listed.value() : std::vector<CaptureDevice>{};
    const std::string stored = ReadSetting(kKeyInput);
    for (const InputEntry& entry : InputEntries(devices, stored))
        input_->addItem(QString::fromStdString(entry.label), QString::fromStdString(entry.source));
    // Looked up by source, not by label. A stored value that InputEntries did not take, such as a
    // "file:" one, is not found, so row 0, the default input, is shown and OK writes that.
    const int row = input_->findData(QString::fromStdString(stored));
    input_->setCurrentIndex(row >= 0 ? row : 0);
    if (listed.failed()) input_->setToolTip(QString::fromStdString("No other inputs: " + listed.error().message));
}

void OptionsWindow::OnDelayFieldLeft() {
    const std::optional<uint32_t> typed = ParseUnsigned(delay_->text().toStdString());
    uint32_t shown = 0;  // what an entry that is not a number becomes
    // A number goes to the gate, the file and the field alike: 3000000000 is stored as 2147483647.
    // Text that is not a number, 9999999999 included as it exceeds 32 bits, changes only the
    // field, to 0; the gate and the file keep their delay. Leaving the field again then reads that
    // 0 as a number and clamps it to the minimum.
    if (typed) {
        shown = std::clamp(*typed, kMinSquelchDelayMs, kMaxSquelchDelayMs);
        Gate().squelchDelayMs = shown;
        WriteInit(kKeySquelchDelayTimeMs.name, std::to_string(shown));
    }
    delay_->setText(QString::number(shown));
}

bool OptionsWindow::eventFilter(QObject* watched, QEvent* event) {
    // The event is not swallowed here: it goes on to the base class after the delay is committed.
    if (watched == delay_ && event->type() == QEvent::FocusOut) OnDelayFieldLeft();
    return QDialog::eventFilter(watched, event);
}

// The delay is not written here, as OnDelayFieldLeft commits it. Cancel therefore discards the
// boxes and the input, but not a delay already committed.
void OptionsWindow::OnOk() {
    auto write = [this](int id, const SettingKey& key) {
        WriteInit(key.name, static_cast<QCheckBox*>(Control(id))->isChecked() ? "1" : "0");
    };
    write(IDC_OPT_COMPRESSION, kKeyCompression);
    write(IDC_OPT_TONE, kKeyPip.AsWritten());
    write(IDC_OPT_ANTICLIP, kKeyAntiClip);
    // The entry's data is the source string that FillInputList attached, so the file gets
    // "device:NAME" and not the label.
    WriteInit(kKeyInput.name, input_->currentData().toString().toStdString());
    done(IDOK);
}

int RunOptions(QWidget* owner) {
    OptionsWindow window(owner);
    // Cancel, Escape and the close box end exec() with QDialog::Rejected, which is 0, so anything
    // but IDOK is turned into IDCANCEL.
    return window.exec() == IDOK ? IDOK : IDCANCEL;
}
