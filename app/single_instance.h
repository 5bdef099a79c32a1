// SPDX-License-Identifier: GPL-3.0-or-later
// One copy of the window per user. The first copy listens on a local socket
// named from the hidden window's class and title; a second copy finds it
// there, asks it to come forward and ends. The same socket carries the
// hidden window's messages from other programs of the same user, one name
// a line: FILTER_READY and FILTER_CLOSED. BUFFER_RETURNED names a buffer by
// its address, which only this process may do, so it is never taken from
// the socket.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <functional>

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Outcome { First, OtherRaised };

    // The socket: in $XDG_RUNTIME_DIR when set, else in the temporary
    // folder, with the user id in the name.
    static QString SocketPath();

    // Asks a running copy to come forward, or else starts listening (a
    // socket left behind by a copy that crashed is replaced).
    Outcome FindOrListen();

    // Called when another copy asks this one to come forward.
    std::function<void()> onRaise;

private:
    void OnNewConnection();
    void OnLine(const QByteArray& line);

    QLocalServer server_;
};
