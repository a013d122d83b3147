// The client's end of the pipe to TalvaneCore: a Unix stream socket served in
// a private 0700 folder. One core at a time may connect, and only a process
// of our own user (or root, for a core the helper started) is kept. Each
// message travels as one frame: a 4-byte little-endian length, then the
// bytes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include <QtCore/QByteArray>
#include <QtCore/QObject>

class QLocalServer;
class QLocalSocket;

namespace talvane::core {

// The largest frame either side accepts.
inline constexpr uint32_t kMaxFrameSize = 64u << 20;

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
  void error(const QString& text);

 private:
  void OnNewConnection();
  void OnReadyRead();
  void OnPeerGone();

  std::string path_;
  QLocalServer* server_ = nullptr;
  QLocalSocket* peer_ = nullptr;
  QByteArray buffer_;
};

// The socket path for this run: TalvaneCore_<n>.sock in the private folder,
// n drawn once per process from 0 to 9999.
std::string PipePath();

}  // namespace talvane::core
