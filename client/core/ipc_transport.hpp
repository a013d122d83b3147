// The client's end of the pipe to TalvaneCore: a Unix stream socket served in
// a private 0700 folder. One core at a time may connect, and only a process
// of our own user (or root, for a core the helper started) is kept. Each
// message travels as one frame: a 4-byte little-endian length, then the
// bytes. A frame over the limit is skipped as it arrives, never held, and
// the pipe stays up.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <QtCore/QByteArray>
#include <QtCore/QObject>

#include "pipe/frame.hpp"

class QLocalServer;
class QLocalSocket;

namespace talvane::core {

// The largest frame either side accepts.
using pipe::kMaxFrameSize;

// How much of a frame over the limit is kept while the rest is skipped:
// enough for the reply's id, which the core writes first.
inline constexpr qsizetype kSkippedHeadBytes = 512;

// The request id at the start of a reply, as the core writes its replies
// ({"id":"...", ...}); none when the bytes do not begin so.
std::optional<std::string> LeadingReplyId(std::string_view head);

// Whether a peer of this uid may be the core: our own user, or root.
bool PeerUidAllowed(uid_t peer, uid_t self);

// A frame of payload.
QByteArray EncodeFrame(const QByteArray& payload);

class IpcTransport : public QObject {
  Q_OBJECT
 public:
  explicit IpcTransport(std::string path, QObject* parent = nullptr);
  ~IpcTransport() override;

  const std::string& Path() const { return path_; }
  // Starts serving; false with error set when the socket cannot be served.
  bool Listen(std::string& error);
  bool IsConnected() const { return peer_ != nullptr; }
  // Queues one message for the connected core; dropped when none is.
  void Send(const QByteArray& message);
  // Ends the connection (the core sees the end of its stream).
  void DropPeer();
  // Stops serving and removes the socket file.
  void Close();

 Q_SIGNALS:
  void connected();
  void disconnected();
  void message(const QByteArray& payload);
  // A frame over the limit was skipped: its length and its first bytes.
  void oversized(quint64 bytes, const QByteArray& head);
  void error(const QString& text);

 private:
  void OnNewConnection();
  void OnReadyRead();
  void OnPeerGone();
  // Consumes what has come of a frame being skipped from buffer_ at `at`;
  // false while more of it is still to come.
  bool SkipArrived(qsizetype& at);

  std::string path_;
  QLocalServer* server_ = nullptr;
  QLocalSocket* peer_ = nullptr;
  QByteArray buffer_;
  // A frame over the limit whose bytes are skipped as they come.
  quint64 skipSize_ = 0;
  quint64 skipLeft_ = 0;
  QByteArray skipHead_;
};

// The socket path for this run: TalvaneCore_<n>.sock in the private folder,
// n drawn once per process from 0 to 9999.
std::string PipePath();

}  // namespace talvane::core
