// SPDX-License-Identifier: GPL-3.0-or-later
// The hidden window: a QObject on the loop's thread that receives posted
// messages in the order they were posted and hands each to MainWndProc.
#pragma once

#include <QObject>

#include <cstdint>
#include <functional>

class HiddenWindow : public QObject {
    Q_OBJECT
public:
    // Called after every message, with what MainWndProc returned (-1: not its own).
    using Observer = std::function<void(uint32_t message, uintptr_t wParam, uintptr_t lParam)>;

    HiddenWindow();
    ~HiddenWindow() override;

    // Thread-safe; the device's thread posts through it.
    static void Post(uint32_t message, uintptr_t wParam, uintptr_t lParam);

    void SetObserver(Observer observer) { observer_ = std::move(observer); }

protected:
    bool event(QEvent* e) override;

private:
    Observer observer_;
};
