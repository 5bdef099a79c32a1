// SPDX-License-Identifier: GPL-3.0-or-later
// The About box: the program's name and version, a button that opens the
// maker's web page, and the support and copyright lines. A click anywhere
// outside the button closes it; no key does.
#pragma once

#include <QDialog>

#include <functional>

#include "ui/template_builder.h"

class QUrl;

// Only web addresses are handed to the browser: the address is a setting,
// so whatever else stands there (a file, a program's scheme) is refused.
bool IsWebPageAddress(const QUrl& url);

class AboutBox : public QDialog {
    Q_OBJECT
public:
    AboutBox(QWidget* owner, const std::string& productVersion);

    QWidget* Control(int controlId) const { return controls_.Find(controlId); }

    // Opens an address in the user's browser; QDesktopServices unless replaced.
    std::function<bool(const QUrl&)> openUrl;

    void OnWebPageButton();

public slots:
    void reject() override {}  // Escape and the like: the box stays

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    BuiltControls controls_;
    std::string webPage_;
};

// Runs the box modally with the program's version; the result is always 1.
int RunAbout(QWidget* owner);
