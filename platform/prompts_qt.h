// SPDX-License-Identifier: GPL-3.0-or-later
// Message boxes, the save-file dialog and the format chooser in Qt, for the window.
#pragma once

#include <QPointer>
#include <QWidget>

#include "platform/prompts.h"

class QtPrompts : public Prompts {
public:
    // The window that owns the boxes that ask for an owner.
    void SetOwner(QWidget* owner) { owner_ = owner; }

    BoxAnswer MessageBox(const MessageBoxRequest& request) override;
    bool ChooseSaveFile(const SaveFileRequest& request, std::string* path) override;
    MMRESULT ChooseFormat(const FormatChooseRequest& request, std::vector<uint8_t>* format) override;
    bool IsInteractive() const override { return true; }

private:
    QPointer<QWidget> owner_;
};
