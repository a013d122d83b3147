/*
 * Serves the local socket, admits one peer at a time and cuts its byte stream into frames. Listen
 * must succeed before a peer can arrive; OnNewConnection checks the peer and resets the parsing
 * state, and OnReadyRead then emits one message for each complete frame. A frame over the limit is
 * counted down in skipLeft_ instead of being stored. Slots may drop the peer during a signal, so
 * the parser looks at peer_ again after each one.
 */
#include "client/core/ipc_transport.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>

#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

#include "client/common/app_path.hpp"

namespace talvane::core {

bool PeerUidAllowed(uid_t peer, uid_t self) { return peer == self || peer == 0; }

QByteArray EncodeFrame(const QByteArray& payload) {
  QByteArray frame;
  frame.reserve(4 + payload.size());
  auto n = static_cast<uint32_t>(payload.size());
  // The lowest byte goes first: a payload of 300 bytes starts with 2C 01 00 00.
  for (int i = 0; i < 4; ++i) frame.append(static_cast<char>((n >> (8 * i)) & 0xFF));
  frame.append(payload);
  return frame;
}

std::optional<std::string> LeadingReplyId(std::string_view head) {
  constexpr std::string_view kStart = R"({"id":")";
  // The match is byte for byte: a space after the colon or another first key gives none.
  if (!head.starts_with(kStart)) return std::nullopt;
  head.remove_prefix(kStart.size());
  // Request ids are the method, "#", digits and letters: no escapes.
  const size_t end = head.find_first_of("\"\\");
  // The head may be cut off inside the id, and then no closing quote is found. A backslash before
  // the quote also gives none, rather than an id that is only partly decoded.
  if (end == std::string_view::npos || head[end] != '"') return std::nullopt;
  return std::string(head.substr(0, end));
}

std::string PipePath() {
  static const std::string path = [] {
    std::random_device rd;
    int n = std::uniform_int_distribution<int>(0, 9999)(rd);
    return AppPath::PrivateTempDir() + "/TalvaneCore_" + std::to_string(n) + ".sock";
  }();
  return path;
}

IpcTransport::IpcTransport(std::string path, QObject* parent) : QObject(parent), path_(std::move(path)) {}

IpcTransport::~IpcTransport() { Close(); }

bool IpcTransport::Listen(std::string& error) {
  if (server_ != nullptr) return true;
  // A socket file left by an earlier run of this process id is stale.
  std::error_code ec;
  // Listening on a path that still exists would fail. The error code is ignored because a missing
  // file is the normal case, and a file that cannot be removed shows as a failed listen.
  std::filesystem::remove(path_, ec);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(QString::fromStdString(path_))) {
    error = server_->errorString().toStdString();
    // Leaves server_ null after a failure, so that a later Listen tries again instead of returning
    // true at once.
    delete server_;
    server_ = nullptr;
    return false;
  }
  connect(server_, &QLocalServer::newConnection, this, &IpcTransport::OnNewConnection);
  return true;
}

void IpcTransport::OnNewConnection() {
  while (QLocalSocket* s = server_->nextPendingConnection()) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The call's result must be tested before the uid: cred starts zeroed, and uid 0 is root,
    // which is allowed.
    bool ok = ::getsockopt(static_cast<int>(s->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
              PeerUidAllowed(cred.uid, ::geteuid());
    if (!ok) {
      Q_EMIT error(QStringLiteral("refused a pipe peer of another user"));
      s->abort();
      s->deleteLater();
      continue;
    }
    if (peer_ != nullptr) {
      // One core at a time; a second one is turned away.
      Q_EMIT error(QStringLiteral("refused a second pipe peer"));
      s->abort();
      s->deleteLater();
      continue;
    }
    peer_ = s;
    buffer_.clear();
    skipLeft_ = 0;
    skipHead_.clear();
    connect(s, &QLocalSocket::readyRead, this, &IpcTransport::OnReadyRead);
    connect(s, &QLocalSocket::disconnected, this, &IpcTransport::OnPeerGone);
    Q_EMIT connected();
    // Bytes that came before readyRead was connected may bring no further signal, so they are read
    // here, after connected() has told the listeners of the peer.
    if (s->bytesAvailable() > 0) OnReadyRead();
  }
}

void IpcTransport::OnReadyRead() {
  if (peer_ == nullptr) return;
  buffer_.append(peer_->readAll());
  // The offset moves past each consumed frame and the buffer is cut once at the end, which spares
  // moving the remaining bytes for every frame.
  qsizetype at = 0;
  for (;;) {
    if (skipLeft_ > 0) {
      if (!SkipArrived(at)) break;
      if (peer_ == nullptr) return;
      continue;
    }
    if (buffer_.size() - at < 4) break;
    // Read as unsigned, or a byte of 0x80 and above would be sign-extended and spoil the length.
    const auto* h = reinterpret_cast<const unsigned char*>(buffer_.constData() + at);
    uint32_t n = uint32_t(h[0]) | uint32_t(h[1]) << 8 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 24;
    if (n > kMaxFrameSize) {
      // The frame's bytes go as they come; the frames after it still count.
      Q_EMIT error(QStringLiteral("frame of %1 bytes exceeds the limit; skipped").arg(n));
      at += 4;
      skipSize_ = skipLeft_ = n;
      skipHead_.clear();
      continue;
    }
    // An incomplete frame stays in the buffer with its header, which is read again when more bytes
    // come.
    if (buffer_.size() - at - 4 < static_cast<qsizetype>(n)) break;
    QByteArray payload = buffer_.mid(at + 4, n);
    at += 4 + static_cast<qsizetype>(n);
    Q_EMIT message(payload);
    // A slot that dropped the peer has also cleared buffer_, so the offset no longer fits it.
    if (peer_ == nullptr) return;
  }
  buffer_.remove(0, at);
}

bool IpcTransport::SkipArrived(qsizetype& at) {
  // With 600 bytes left to skip, an empty head and 500 buffered, all 500 go to the head and 100
  // stay to come. Those then add only 12 to the head, which stops at 512, and end the frame.
  const auto n = static_cast<qsizetype>(std::min<quint64>(skipLeft_, static_cast<quint64>(buffer_.size() - at)));
  if (skipHead_.size() < kSkippedHeadBytes)
    skipHead_.append(buffer_.constData() + at, std::min(n, kSkippedHeadBytes - skipHead_.size()));
  at += n;
  skipLeft_ -= static_cast<quint64>(n);
  if (skipLeft_ > 0) return false;
  // The head is taken out before the signal, since a slot may drop the peer and reset the skipping
  // state.
  const QByteArray head = std::exchange(skipHead_, QByteArray());
  Q_EMIT oversized(skipSize_, head);
  return true;
}

void IpcTransport::OnPeerGone() {
  if (peer_ == nullptr) return;
  QLocalSocket* s = peer_;
  // Cleared before anything is emitted, so a second call returns at the top and each connection
  // ends in one disconnected(). DropPeer relies on this, as abort() may already have led here
  // through the socket's own signal.
  peer_ = nullptr;
  buffer_.clear();
  skipLeft_ = 0;
  skipHead_.clear();
  s->disconnect(this);
  s->deleteLater();
  Q_EMIT disconnected();
}

void IpcTransport::Send(const QByteArray& message) {
  if (peer_ == nullptr) return;
  peer_->write(EncodeFrame(message));
}

void IpcTransport::DropPeer() {
  if (peer_ == nullptr) return;
  peer_->abort();
  OnPeerGone();
}

void IpcTransport::Close() {
  // The peer goes first: Qt makes it a child of the server, so deleting the server would destroy
  // it while peer_ still pointed to it.
  DropPeer();
  if (server_ != nullptr) {
    server_->close();
    delete server_;
    server_ = nullptr;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
}

}  // namespace talvane::core
