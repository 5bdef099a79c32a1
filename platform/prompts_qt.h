// SPDX-License-Identifier: GPL-3.0-or-later
// Message boxes, the save-file dialog and the format chooser in Qt, for the window.
#pragma once

#include <QPointer>
#include <QWidget>

#include "platform/prompts.h"

class QtPrompts : public Prompts {
public:
    // Runs a format chooser modally over `owner`; the result as ChooseFormat's.
    using FormatChooserWindow = MMRESULT (*)(QWidget* owner, const FormatChooseRequest& request,
                                             std::vector<uint8_t>* format);

    // The window that owns the boxes that ask for an owner.
    void SetOwner(QWidget* owner) { owner_ = owner; }
    // The chooser dialog belongs to the window layer, which registers it
    // here; without one, choosing a format is cancelled.
    void SetFormatChooser(FormatChooserWindow chooser) { chooser_ = chooser; }

    BoxAnswer MessageBox(const MessageBoxRequest& request) override;
    bool ChooseSaveFile(const SaveFileRequest& request, std::string* path) override;
    MMRESULT ChooseFormat(const FormatChooseRequest& request, std::vector<uint8_t>* format) override;
    bool IsInteractive() const override { return true; }

private:
    QPointer<QWidget> owner_;
    FormatChooserWindow chooser_ = nullptr;
};
