// SPDX-License-Identifier: GPL-3.0-or-later
// The Options window: compression, squelch delay, anti-clipping, the beep
// tone and the input the window records from. It reads the settings file
// when it opens and writes back to it; the squelch delay is committed as soon
// as its field loses the focus, the three boxes and the input only on OK.
#pragma once

#include <QDialog>

#include <cstdint>
#include <limits>

#include "settings/settings.h"
#include "ui/template_builder.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

// The shortest squelch delay that editing the field accepts.
inline constexpr uint32_t kMinSquelchDelayMs = kSquelchDelayTimeMsMinimum;
// The longest: the settings file reads a larger number back as this one, so
// a larger entry is stored as it and the gate, the file and the field agree.
inline constexpr uint32_t kMaxSquelchDelayMs = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
// Its ten digits are all the field takes.
inline constexpr int kSquelchDelayDigits = std::numeric_limits<uint32_t>::digits10 + 1;

class OptionsWindow : public QDialog {
    Q_OBJECT
public:
    explicit OptionsWindow(QWidget* owner);
    ~OptionsWindow() override;

    QWidget* Control(int controlId) const { return controls_.Find(controlId); }
    QLineEdit* DelayField() const { return delay_; }
    QComboBox* InputList() const { return input_; }

    // The delay field has lost the keyboard focus.
    void OnDelayFieldLeft();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Initialise();
    void FillInputList();
    void OnOk();

    BuiltControls controls_;
    QLineEdit* delay_ = nullptr;
    QComboBox* input_ = nullptr;
};

// Runs the window modally: 1 after OK, 2 after Cancel.
int RunOptions(QWidget* owner);
