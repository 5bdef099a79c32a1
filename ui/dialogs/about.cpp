// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/dialogs/about.h"

#include <QDesktopServices>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "resources/about_template.h"
#include "resources/status_template.h"
#include "settings/settings.h"
#include "settings/trace.h"
#include "ui/dialogs/version_info.h"
#include "ui/icons.h"

namespace {
// Builds the modal About box and runs it. The constructor creates the controls from a template,
// then fills in the icon, the version line and the web address, which it reads from the settings
// once and keeps for the button. A click on the button opens that address if IsWebPageAddress
// accepts it; a left press that reaches the box itself ends it through done(), since reject() does
// nothing.
constexpr int kAboutResult = 1;
}  // namespace

bool IsWebPageAddress(const QUrl& url) {
    // An address typed without a scheme is refused too, as its scheme is empty.
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
        !url.host().isEmpty();
}

AboutBox::AboutBox(QWidget* owner, const std::string& productVersion)
    : QDialog(owner, Qt::Dialog | Qt::FramelessWindowHint) {
    setModal(true);
    auto* body = new QWidget(this);
    controls_ = BuildControls(body, kAboutTemplate);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(body);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // A modal frame around the box, since it has no title bar.
    setStyleSheet(QStringLiteral("AboutBox { border: 2px outset palette(mid); }"));

    if (auto* icon = static_cast<QLabel*>(Control(IDC_ABOUT_ICON))) {
        icon->setPixmap(LoadProgramIcon(IDI_IDLE).pixmap(icon->size()));
    }
    const std::string versionLine = std::string(kProductName) + " " + productVersion;
    static_cast<QLabel*>(Control(IDC_ABOUT_VERSION))->setText(QString::fromStdString(versionLine));

    webPage_ = ReadSetting(kKeyWebPage);
    auto* button = static_cast<QPushButton*>(Control(IDC_ABOUT_WEB_PAGE));
    button->setText(QString::fromStdString(webPage_));
    // A dialog's buttons are auto-default unless told otherwise, and Enter would then press this
    // one.
    button->setAutoDefault(false);
    button->setDefault(false);
    connect(button, &QPushButton::clicked, this, &AboutBox::OnWebPageButton);
    // Set during construction, so a caller replaces it on the finished box.
    openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

void AboutBox::OnWebPageButton() {
    // Strict parsing makes a malformed address invalid instead of repairing it, so the check below
    // refuses it.
    const QUrl url(QString::fromStdString(webPage_), QUrl::StrictMode);
    if (!IsWebPageAddress(url)) {
        TraceLine("Web page address refused: '%s'\n", webPage_.c_str());
        return;
    }
    // A browser that does not start is not reported.
    if (openUrl) openUrl(url);
}

// Accepting without calling QDialog keeps Escape and Enter from their usual effect there.
void AboutBox::keyPressEvent(QKeyEvent* event) { event->accept(); }

void AboutBox::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        done(kAboutResult);
        return;
    }
    QDialog::mousePressEvent(event);
}

int RunAbout(QWidget* owner) {
    AboutBox box(owner, ProgramVersionInfo().GetProductVersion());
    box.exec();
    return kAboutResult;
}
