// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/single_instance.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLockFile>

#include <sys/socket.h>
#include <unistd.h>

#include "app/hidden_window.h"
#include "app/messages.h"
#include "settings/trace.h"

namespace {

constexpr const char* kClassName = "ulvoClass";
constexpr const char* kWindowTitle = "UlvoMainWindow";
constexpr int kConnectTimeoutMs = 1000;
constexpr int kLockTimeoutMs = 5000;
// A line longer than this is no message of ours.
constexpr qint64 kMaxLineBytes = 64;

// Only a program of the same user may talk to the window.
bool PeerIsThisUser(const QLocalSocket& socket) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == getuid();
}

}  // namespace

QString SingleInstance::SocketPath() {
    QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) folder = QDir::tempPath();
    return QStringLiteral("%1/tessaly-%2-%3-%4").arg(folder, kClassName, kWindowTitle).arg(getuid());
}

SingleInstance::Outcome SingleInstance::FindOrListen() {
    const QString path = SocketPath();
    // Two copies started together must not both decide they are the first.
    QLockFile lock(path + QStringLiteral(".lock"));
    lock.tryLock(kLockTimeoutMs);

    QLocalSocket other;
    other.connectToServer(path);
    if (other.waitForConnected(kConnectTimeoutMs)) {
        other.write("RAISE\n");
        other.waitForBytesWritten(kConnectTimeoutMs);
        other.disconnectFromServer();
        return Outcome::OtherRaised;
    }

    // Nobody answers: whatever is at the path was left by a copy that ended.
    QLocalServer::removeServer(path);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(path)) {
        TraceLine("Single-instance socket not available: %s\n", server_.errorString().toUtf8().constData());
        return Outcome::First;
    }
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::OnNewConnection);
    return Outcome::First;
}

void SingleInstance::OnNewConnection() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!PeerIsThisUser(*socket)) {
            socket->abort();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            while (socket->canReadLine()) OnLine(socket->readLine(kMaxLineBytes).trimmed());
            if (socket->bytesAvailable() > kMaxLineBytes) socket->abort();
        });
    }
}

void SingleInstance::OnLine(const QByteArray& line) {
    if (line == "RAISE") {
        TraceLine("Asked to come forward by another copy.\n");
        if (onRaise) onRaise();
    } else if (line == "FILTER_READY") {
        HiddenWindow::Post(FILTER_READY, 0, 0);
    } else if (line == "FILTER_CLOSED") {
        HiddenWindow::Post(FILTER_CLOSED, 0, 0);
    }
    // Anything else, BUFFER_RETURNED among it, is not taken from outside.
}
