#include "app/ui/InstanceLink.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>
#include <QTimer>

#include <cerrno>
#include <climits>
#include <memory>
#include <utility>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ui {

namespace {

constexpr int kWaitMs = 1000;

// A folder only this user can enter: the session's runtime folder, else one
// of our own under /tmp. Empty when neither is safe (a link, another owner,
// other people's access): the program then runs without the link.
QString PrivateFolder() {
    const auto ours = [](const QByteArray& path) {
        struct stat st {};
        return lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
               (st.st_mode & 077) == 0;
    };
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && runtime.startsWith('/') && ours(runtime)) return QString::fromLocal8Bit(runtime);
    const QByteArray own = "/tmp/zconverter-" + QByteArray::number(getuid());
    if (mkdir(own.constData(), 0700) != 0 && errno != EEXIST) return {};
    return ours(own) ? QString::fromLocal8Bit(own) : QString();
}

// The user at the other end of a local socket; -1 when unknown.
long PeerUser(qintptr descriptor) {
    struct ucred cred {};
    socklen_t size = sizeof cred;
    if (descriptor < 0 || getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
        return -1;
    return static_cast<long>(cred.uid);
}

// Reads one start's message as it arrives: paths within the bounds are kept,
// the others only counted, so a message of any size costs little memory.
class TMessageReader {
public:
    void Feed(const QByteArray& data) {
        qsizetype from = 0;
        for (qsizetype end; (end = data.indexOf('\0', from)) >= 0; from = end + 1) {
            if (FOverlong) {
                FOverlong = false;
                ++FMessage.Refused;
                continue;
            }
            FPiece.append(data.constData() + from, end - from);
            Take(std::exchange(FPiece, {}));
        }
        if (FOverlong) return;
        FPiece.append(data.constData() + from, data.size() - from);
        if (FPiece.size() >= PATH_MAX) {
            FOverlong = true;
            FPiece.clear();
        }
    }
    // A last piece without its zero byte was cut short: refused, not guessed at.
    TLinkMessage Finish() {
        if (!FPiece.isEmpty() || FOverlong) ++FMessage.Refused;
        return std::move(FMessage);
    }
    bool Dropped = false;  // the sender took too long: nothing is taken

private:
    void Take(const QByteArray& path) {
        if (path.isEmpty()) return;
        // Once the bounds are reached everything after is refused, so what is
        // taken is the message's beginning, in order.
        FFull = FFull || FMessage.Paths.size() >= kLinkMostPaths || FBytes + path.size() + 1 > kLinkMostBytes;
        if (FFull || path.size() >= PATH_MAX) {
            ++FMessage.Refused;
            return;
        }
        FBytes += path.size() + 1;
        FMessage.Paths << path;
    }

    TLinkMessage FMessage;
    QByteArray FPiece;      // the path being received
    qint64 FBytes = 0;      // bytes taken, zero bytes included
    bool FOverlong = false; // the piece is past the longest path: skipped to its end
    bool FFull = false;
};

} // namespace

QString InstanceLinkName(const QString& configFolder) {
    const QString folder = PrivateFolder();
    if (folder.isEmpty()) return {};
    const QByteArray hash =
        QCryptographicHash::hash(QDir::cleanPath(configFolder).toUtf8(), QCryptographicHash::Sha1).toHex().left(12);
    return folder + "/zconverter-" + QString::fromLatin1(hash);
}

bool HandToRunningInstance(const QString& name, const QByteArrayList& paths) {
    if (name.isEmpty()) return false;
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(kWaitMs)) return false;
    // Only a window of this user gets the names of this user's files.
    if (PeerUser(socket.socketDescriptor()) != static_cast<long>(getuid())) return false;
    // Absolute paths, each ended by a zero byte (a name may hold a line end);
    // the end of the stream ends the message. Bytes as the command line had
    // them: a name need not be UTF-8.
    QByteArray here;
    if (char folder[PATH_MAX]; getcwd(folder, sizeof folder)) here = folder;
    if (!here.endsWith('/')) here += '/';
    QByteArray message;
    for (const QByteArray& path : paths)
        if (!path.isEmpty()) message += (path.startsWith('/') ? path : here + path) + '\0';
    socket.write(message);
    while (socket.bytesToWrite() > 0)
        if (!socket.waitForBytesWritten(kWaitMs)) return false;
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(kWaitMs);
    return true;
}

TInstanceLink::TInstanceLink(const QString& name, std::function<void(const TLinkMessage&)> onMessage)
    : FOnMessage(std::move(onMessage)) {
    if (name.isEmpty()) return;
    FServer.setSocketOptions(QLocalServer::UserAccessOption);
    if (!FServer.listen(name)) {
        // A name left by a program that crashed: nobody answers on it.
        QLocalSocket probe;
        probe.connectToServer(name);
        if (probe.waitForConnected(200)) return;
        QLocalServer::removeServer(name);
        FServer.listen(name);
    }
    connect(&FServer, &QLocalServer::newConnection, this, [this] { Accept(); });
}

void TInstanceLink::Accept() {
    while (QLocalSocket* socket = FServer.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (PeerUser(socket->socketDescriptor()) != static_cast<long>(getuid())) {
            socket->abort();
            continue;
        }
        // A sender that never finishes is dropped; one that sends too much
        // is read to its end, its paths past the bounds counted and let go.
        auto reader = std::make_shared<TMessageReader>();
        QTimer::singleShot(5000, socket, [socket, reader] {
            reader->Dropped = true;
            socket->abort();
        });
        connect(socket, &QLocalSocket::readyRead, socket, [socket, reader] { reader->Feed(socket->readAll()); });
        // The whole message is there once the sender closed its end.
        connect(socket, &QLocalSocket::readChannelFinished, this, [this, socket, reader] {
            reader->Feed(socket->readAll());
            if (reader->Dropped) return;
            reader->Dropped = true;  // delivered once
            if (FOnMessage) FOnMessage(reader->Finish());
        });
    }
}

} // namespace ui
