/*
 * Keeps a second start from running beside the first, by a file lock and by a local socket. A
 * start first tries to reach a running client on the socket and sends its arguments as a JSON
 * array; if nobody answers, it becomes the listener itself. The listener collects the bytes of a
 * connection until the other side disconnects, then parses them and emits the arguments. The lock
 * and the socket share no state here, so the caller has to use both.
 */
#include "client/app/single_instance.hpp"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "client/models/common_print.hpp"

namespace talvane::app {

bool SingleInstanceLock::Acquire() {
  if (fd_ >= 0) return true;
  // O_CLOEXEC keeps programs started by the client from inheriting the descriptor; one that did
  // would hold the lock after the client had ended.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // LOCK_NB makes a taken lock fail at once instead of waiting for the other process to end.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void SingleInstanceLock::ReleaseSync() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

std::string InstanceSocketDir() {
  std::string dir;
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt != nullptr && *rt != '\0') {
    dir = std::string(rt) + "/talvane";
  } else {
    dir = "/tmp/talvane-" + std::to_string(::getuid());
  }
  // A folder that already exists is accepted here, since the check below decides whether it may be
  // used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("cannot make " + dir);
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a folder is refused. Mode 0700 passes; 0750
  // does not, as 0750 & 077 leaves 050.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0)
    throw std::runtime_error(dir + " is not a private folder of this user");
  return dir;
}

InstanceActivation::InstanceActivation(std::string socketDir, QObject* parent)
    : QObject(parent), dir_(std::move(socketDir)) {}

InstanceActivation::~InstanceActivation() = default;

bool InstanceActivation::Activate(const QStringList& arguments) {
  try {
    if (dir_.empty()) dir_ = InstanceSocketDir();
    // The hand-over must come before Listen, which removes the socket file and would cut a running
    // client off from later starts.
    if (HandOver(arguments)) return false;
    Listen();
  } catch (const std::exception& e) {
    // Start-up goes on as the first instance; the lock file still guards.
    CommonPrint::Instance().Log(std::string("instance activation failed: ") + e.what(), LogLevel::kWarning);
  }
  return true;
}

bool InstanceActivation::HandOver(const QStringList& arguments) {
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(SocketPath()), QIODevice::WriteOnly);
  if (!socket.waitForConnected(1000)) return false;
  const QByteArray message = QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact);
  // The same limit as on the receiving side, which aborts at 16384 bytes; 16383 is the longest
  // message that gets through.
  if (message.size() >= kMaxMessage) throw std::runtime_error("arguments too long to hand over");
  socket.write(message);
  if (!socket.waitForBytesWritten(1000)) return false;
  // Closing the connection marks the end of the message, as the receiver parses on disconnect. It
  // may be closed at once, and then there is nothing to wait for.
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(1000);
  return true;
}

void InstanceActivation::Listen() {
  const QString path = QString::fromStdString(SocketPath());
  // Nobody answered on it, so a socket file left there is stale.
  QLocalServer::removeServer(path);
  server_ = new QLocalServer(this);
  // Has to be set before listen, which creates the socket with these access rights.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(path)) throw std::runtime_error("cannot listen on " + path.toStdString());
  connect(server_, &QLocalServer::newConnection, this, [this] {
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QLocalSocket* s = server_->nextPendingConnection()) {
      // Shared by the two handlers of this connection and freed by the disconnect handler.
      auto* buffer = new QByteArray;
      connect(s, &QLocalSocket::readyRead, s, [s, buffer] {
        buffer->append(s->readAll());
        if (buffer->size() >= kMaxMessage) s->abort();
      });
      connect(s, &QLocalSocket::disconnected, this, [this, s, buffer] {
        buffer->append(s->readAll());
        QStringList args;
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(*buffer, &error);
        // An aborted message also arrives here, and its size rules it out even if the part
        // received were to parse.
        const bool ok = buffer->size() < kMaxMessage && error.error == QJsonParseError::NoError && doc.isArray();
        delete buffer;
        // The socket is still emitting its signal, so it must not be deleted on the spot.
        s->deleteLater();
        if (!ok) return;
        // An element that is not a string becomes an empty one, so the later arguments keep their
        // positions.
        for (const auto& v : doc.array()) args.push_back(v.toString());
        Q_EMIT argumentsReceived(args);
      });
    }
  });
}

}  // namespace talvane::app
