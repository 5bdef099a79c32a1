// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/single_instance.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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
constexpr qsizetype kMaxLineBytes = 64;
// A peer sends a line or two and goes; more connections than this at once,
// or one silent for longer, is not a peer of ours and costs descriptors.
constexpr size_t kMaxClients = 8;
constexpr int kIdleTimeoutMs = 2000;
// Connections waiting to be taken, beyond which a connect is refused.
constexpr int kListenBacklog = 50;
constexpr size_t kReadChunkBytes = 256;
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kSocketMode = 0600;
constexpr mode_t kOthersAccessMask = 077;
constexpr int kMsPerSecond = 1000;
constexpr int kUsPerMs = 1000;

// Only a program of the same user may talk to the window, and the window
// talks only to a copy of the same user.
bool PeerIsThisUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == getuid();
}

// The socket's address; false when the path does not fit in one.
bool SocketAddress(const QByteArray& path, sockaddr_un* address) {
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    if (static_cast<size_t>(path.size()) >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.constData(), static_cast<size_t>(path.size()));
    return true;
}

// A connection to a copy listening at `path`, or -1 when none answers
// within kConnectTimeoutMs.
int ConnectTo(const QByteArray& path) {
    sockaddr_un address{};
    if (!SocketAddress(path, &address)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A connect waits while the listener's backlog is full: not for ever.
    const timeval timeout{kConnectTimeoutMs / kMsPerSecond, (kConnectTimeoutMs % kMsPerSecond) * kUsPerMs};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const char* text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::send(fd, text, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text += n;
        left -= static_cast<size_t>(n);
    }
    return true;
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

// One connection from another program: its descriptor, its notifier, the
// timer that ends it when it goes silent, and a line not yet complete.
struct SingleInstance::Client {
    int fd = -1;
    QSocketNotifier* notifier = nullptr;  // children of the SingleInstance
    QTimer* idle = nullptr;
    QByteArray pending;
};

SingleInstance::SingleInstance() = default;

SingleInstance::~SingleInstance() {
    while (!clients_.empty()) Drop(clients_.back().get());
    if (listenFd_ < 0) return;
    delete listener_;  // before its descriptor closes
    ::close(listenFd_);
    // The socket goes with the window, as a local server's does.
    ::unlink(listenPath_.constData());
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

    if (const int other = ConnectTo(encoded); other >= 0) {
        if (!PeerIsThisUser(other)) {
            TraceLine("Single-instance socket not used: %s is served by another user\n", encoded.constData());
            ::close(other);
            return Outcome::First;
        }
        SendAll(other, "RAISE\n");
        ::close(other);
        return Outcome::OtherRaised;
    }

    // Nobody answers: whatever is at the path was left by a copy that ended.
    ::unlink(encoded.constData());
    if (!Listen(encoded)) TraceLine("Single-instance socket not available: %s\n", std::strerror(errno));
    return Outcome::First;
}

bool SingleInstance::Listen(const QByteArray& path) {
    sockaddr_un address{};
    if (!SocketAddress(path, &address)) {
        errno = ENAMETOOLONG;
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.constData(), kSocketMode) != 0 || ::listen(fd, kListenBacklog) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return false;
    }
    listenFd_ = fd;
    listenPath_ = path;
    listener_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(listener_, &QSocketNotifier::activated, this, &SingleInstance::OnNewConnection);
    return true;
}

void SingleInstance::Drop(Client* client) {
    const auto it =
        std::find_if(clients_.begin(), clients_.end(), [client](const auto& held) { return held.get() == client; });
    if (it == clients_.end()) return;
    // Called from the notifier's or the timer's own signal: they go later.
    client->notifier->setEnabled(false);
    client->notifier->disconnect(this);
    client->notifier->deleteLater();
    client->idle->stop();
    client->idle->disconnect(this);
    client->idle->deleteLater();
    ::close(client->fd);
    clients_.erase(it);
}

void SingleInstance::OnNewConnection() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // none left waiting
        }
        if (clients_.size() >= kMaxClients || !PeerIsThisUser(fd)) {
            ::close(fd);
            continue;
        }
        auto client = std::make_unique<Client>();
        Client* c = client.get();
        c->fd = fd;
        c->notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        c->idle = new QTimer(this);
        c->idle->setSingleShot(true);
        connect(c->idle, &QTimer::timeout, this, [this, c] { Drop(c); });
        connect(c->notifier, &QSocketNotifier::activated, this, [this, c] { OnReadable(c); });
        clients_.push_back(std::move(client));
        c->idle->start(kIdleTimeoutMs);
    }
}

void SingleInstance::OnReadable(Client* client) {
    client->idle->start(kIdleTimeoutMs);
    bool ended = false;
    for (;;) {
        char chunk[kReadChunkBytes];
        const ssize_t n = ::read(client->fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
        client->pending.append(chunk, n);
        // Only whole lines are messages; a line too long for one is not ours.
        for (qsizetype end = client->pending.indexOf('\n'); end >= 0; end = client->pending.indexOf('\n')) {
            if (end >= kMaxLineBytes) {
                Drop(client);
                return;
            }
            const QByteArray line = client->pending.left(end).trimmed();
            client->pending.remove(0, end + 1);
            OnLine(line);
        }
        if (client->pending.size() > kMaxLineBytes) {
            Drop(client);
            return;
        }
    }
    if (ended) Drop(client);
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
