// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/single_instance.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QLockFile>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
// A peer sends a line or two and goes; more connections than this at once,
// or one silent for longer, is not a peer of ours and costs descriptors.
constexpr int kMaxClients = 8;
constexpr int kIdleTimeoutMs = 2000;
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kOthersAccessMask = 077;

// Only a program of the same user may talk to the window, and the window
// talks only to a copy of the same user.
bool PeerIsThisUser(const QLocalSocket& socket) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == getuid();
}

// Empty when the folder is a real folder of this user's that nobody else
// may enter; else why not.
QString PrivateFolderProblem(const QByteArray& folder) {
    struct stat st {};
    if (lstat(folder.constData(), &st) != 0) return QString::fromLocal8Bit(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return QStringLiteral("it is not a folder");
    if (st.st_uid != getuid()) return QStringLiteral("it belongs to user %1").arg(st.st_uid);
    if ((st.st_mode & kOthersAccessMask) != 0)
        return QStringLiteral("others may use it (mode %1)").arg(st.st_mode & 07777, 4, 8, QChar('0'));
    return {};
}

}  // namespace

SingleInstance::~SingleInstance() {
    // The sockets go with the server, after this object's own members.
    for (QLocalSocket* socket : server_.findChildren<QLocalSocket*>()) socket->disconnect(this);
}

QString SingleInstance::SocketPath(QString* problem) {
    const QString name = QStringLiteral("tessaly-%1-%2-%3").arg(kClassName, kWindowTitle).arg(getuid());
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        struct stat st {};
        const QByteArray folder = QFile::encodeName(runtime);
        if (stat(folder.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid())
            return runtime + QLatin1Char('/') + name;
    }
    // The temporary folder is shared: our own folder in it keeps others
    // from taking the socket's name first.
    const QString folder = QDir::tempPath() + QStringLiteral("/tessaly-%1").arg(getuid());
    const QByteArray encoded = QFile::encodeName(folder);
    if (mkdir(encoded.constData(), kPrivateFolderMode) != 0 && errno != EEXIST) {
        if (problem) *problem = folder + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
        return {};
    }
    if (const QString why = PrivateFolderProblem(encoded); !why.isEmpty()) {
        if (problem) *problem = folder + QStringLiteral(": ") + why;
        return {};
    }
    return folder + QLatin1Char('/') + name;
}

SingleInstance::Outcome SingleInstance::FindOrListen() {
    QString problem;
    const QString path = SocketPath(&problem);
    if (path.isEmpty()) {
        TraceLine("Single-instance socket not used: %s\n", problem.toUtf8().constData());
        return Outcome::First;
    }
    // Two copies started together must not both decide they are the first.
    QLockFile lock(path + QStringLiteral(".lock"));
    lock.tryLock(kLockTimeoutMs);

    const QByteArray encoded = QFile::encodeName(path);
    struct stat st {};
    if (lstat(encoded.constData(), &st) == 0 && (!S_ISSOCK(st.st_mode) || st.st_uid != getuid())) {
        TraceLine("Single-instance socket not used: %s is not a socket of this user\n", encoded.constData());
        return Outcome::First;
    }

    QLocalSocket other;
    other.connectToServer(path);
    if (other.waitForConnected(kConnectTimeoutMs)) {
        if (!PeerIsThisUser(other)) {
            TraceLine("Single-instance socket not used: %s is served by another user\n", encoded.constData());
            other.abort();
            return Outcome::First;
        }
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

void SingleInstance::Drop(QLocalSocket* socket) {
    if (socket->property("dropped").toBool()) return;
    socket->setProperty("dropped", true);
    --clients_;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void SingleInstance::OnNewConnection() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        if (clients_ >= kMaxClients || !PeerIsThisUser(*socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++clients_;
        auto* idle = new QTimer(socket);
        idle->setSingleShot(true);
        connect(idle, &QTimer::timeout, this, [this, socket] { Drop(socket); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] { Drop(socket); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, idle] {
            idle->start(kIdleTimeoutMs);
            while (socket->canReadLine()) OnLine(socket->readLine(kMaxLineBytes).trimmed());
            if (socket->bytesAvailable() > kMaxLineBytes) Drop(socket);
        });
        idle->start(kIdleTimeoutMs);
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
