// SPDX-License-Identifier: GPL-3.0-or-later
// One copy of the window per user. The first copy listens on a local socket
// named from the hidden window's class and title; a second copy finds it
// there, asks it to come forward and ends. The same socket carries the
// hidden window's messages from other programs of the same user, one name
// a line: FILTER_READY and FILTER_CLOSED. BUFFER_RETURNED names a buffer by
// its address, which only this process may do, so it is never taken from
// the socket.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Outcome { First, OtherRaised };

    SingleInstance();
    ~SingleInstance() override;

    // The socket: in $XDG_RUNTIME_DIR when that is this user's folder, else
    // in a folder of the temporary folder that only this user may enter
    // (made 0700 when missing). Empty, with the reason in *problem, when
    // that folder is someone else's or open to others.
    static QString SocketPath(QString* problem = nullptr);

    // Asks a running copy of this user to come forward, or else starts
    // listening (a socket left behind by a copy that crashed is replaced).
    // A socket that is not this user's is never talked to or replaced: the
    // window then starts as the first copy, without a socket.
    Outcome FindOrListen();

    // Called when another copy asks this one to come forward.
    std::function<void()> onRaise;

private:
    struct Client;

    bool Listen(const QByteArray& path);
    void OnNewConnection();
    void OnReadable(Client* client);
    void OnLine(const QByteArray& line);
    void Drop(Client* client);

    // A plain Unix socket rather than Qt's local server: that would bring
    // in the network library and what it links (Kerberos, a proxy
    // resolver), near two megabytes resident for one socket.
    int listenFd_ = -1;
    QByteArray listenPath_;  // removed when the window ends
    QSocketNotifier* listener_ = nullptr;  // a child
    std::vector<std::unique_ptr<Client>> clients_;  // connections held open now
};
