// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/hidden_window.h"

#include <QCoreApplication>
#include <QEvent>

#include <atomic>

#include "app/mainwnd.h"
#include "capture/device.h"

namespace {

const QEvent::Type kPostedMessageType = static_cast<QEvent::Type>(QEvent::registerEventType());

struct PostedMessage : QEvent {
    PostedMessage(uint32_t m, uintptr_t w, uintptr_t l) : QEvent(kPostedMessageType), message(m), wParam(w), lParam(l) {}
    uint32_t message;
    uintptr_t wParam;
    uintptr_t lParam;
};

std::atomic<HiddenWindow*> g_instance{nullptr};

}  // namespace

HiddenWindow::HiddenWindow() {
    g_instance.store(this);
    SetHiddenWindowPost(&HiddenWindow::Post);
}

HiddenWindow::~HiddenWindow() {
    SetHiddenWindowPost(nullptr);
    g_instance.store(nullptr);
}

void HiddenWindow::Post(uint32_t message, uintptr_t wParam, uintptr_t lParam) {
    if (HiddenWindow* w = g_instance.load())
        QCoreApplication::postEvent(w, new PostedMessage(message, wParam, lParam));
}

bool HiddenWindow::event(QEvent* e) {
    if (e->type() != kPostedMessageType) return QObject::event(e);
    auto* m = static_cast<PostedMessage*>(e);
    MainWndProc(m->message, m->wParam, m->lParam);
    if (observer_) observer_(m->message, m->wParam, m->lParam);
    return true;
}
