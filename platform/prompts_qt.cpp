// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/prompts_qt.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>

#include "platform/window.h"

namespace {

// BoxIcon::None leaves the switch and gets NoIcon from the final return, as would a value outside
// the enumerators.
QMessageBox::Icon IconOf(BoxIcon icon) {
    switch (icon) {
    case BoxIcon::Information: return QMessageBox::Information;
    case BoxIcon::Warning: return QMessageBox::Warning;
    case BoxIcon::Error: return QMessageBox::Critical;
    case BoxIcon::None: break;
    }
    return QMessageBox::NoIcon;
}

}  // namespace

// Blocks in a nested event loop until the box is answered, so other events can run before this
// returns. The box shows request.text; request.line is left to prompts that have no window.
BoxAnswer QtPrompts::MessageBox(const MessageBoxRequest& request) {
    QWidget* parent = nullptr;
    // The status window wins if both owner flags are set. owner_ turns null once its widget is
    // destroyed, and the box then has no parent and becomes application modal.
    if (request.ownedByStatusWindow)
        parent = owner_.data();
    else if (request.ownedByLogWindow)
        parent = dynamic_cast<QWidget*>(LogWindow());
    QMessageBox box(IconOf(request.icon), QString::fromStdString(request.caption), QString::fromStdString(request.text),
                    QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);  // paths and error texts are shown as they are
    // Without an owner the box still stops the whole program until answered.
    box.setWindowModality(request.taskModal || !parent ? Qt::ApplicationModal : Qt::WindowModal);
    if (request.buttons == BoxButtons::AbortRetryIgnore) {
        box.setStandardButtons(QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore);
        // Enter picks Abort, so a stray key press neither repeats the failing operation nor skips
        // past it.
        box.setDefaultButton(QMessageBox::Abort);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
    }
    switch (box.exec()) {
    case QMessageBox::Abort: return BoxAnswer::Abort;
    case QMessageBox::Retry: return BoxAnswer::Retry;
    case QMessageBox::Ignore: return BoxAnswer::Ignore;
    default: return BoxAnswer::Ok;
    }
}

// Writes *path only on the way to returning true; a cancelled dialog leaves it as it was.
bool QtPrompts::ChooseSaveFile(const SaveFileRequest& request, std::string* path) {
    const QString directory =
        request.initialDirectory.empty() ? QDir::currentPath() : QString::fromStdString(request.initialDirectory);
    // Built once, outside the loop, so that answering No below brings back the same dialog instead
    // of a fresh one.
    QFileDialog dialog(owner_.data(), QString::fromStdString(request.title), directory);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(QString::fromStdString(request.filterName));
    // Qt adds the suffix before selectedFiles() reports the name: with "WAV", a typed "take1"
    // comes back as "take1.WAV", and the replace question is asked about that full name.
    dialog.setDefaultSuffix(QString::fromStdString(request.defaultExtension));
    // Ask before replacing: the dialog itself, or the caller's question,
    // which can name the other files replaced with the chosen one.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, static_cast<bool>(request.replaceQuestion));
    dialog.setOption(QFileDialog::ReadOnly, false);
    dialog.setWindowModality(Qt::WindowModal);
    for (;;) {
        if (dialog.exec() != QDialog::Accepted) return false;
        const QStringList chosen = dialog.selectedFiles();
        if (chosen.isEmpty()) return false;
        const std::string chosenPath = QDir::toNativeSeparators(chosen.first()).toStdString();
        // Calling an unset std::function would throw, hence the test. The empty text then skips
        // the box, the dialog having asked its own question already.
        const std::string question = request.replaceQuestion ? request.replaceQuestion(chosenPath) : std::string();
        if (!question.empty()) {
            QMessageBox box(QMessageBox::Warning, dialog.windowTitle(), QString::fromStdString(question),
                            QMessageBox::Yes | QMessageBox::No, &dialog);
            box.setTextFormat(Qt::PlainText);
            box.setDefaultButton(QMessageBox::No);
            if (box.exec() != QMessageBox::Yes) continue;  // back to the dialog, as its own question does
        }
        *path = chosenPath;
        return true;
    }
}

// With no chooser registered, the base class answers ACMERR_CANCELED and leaves the format buffer
// untouched.
MMRESULT QtPrompts::ChooseFormat(const FormatChooseRequest& request, std::vector<uint8_t>* format) {
    if (!chooser_) return Prompts::ChooseFormat(request, format);
    return chooser_(owner_.data(), request, format);
}
