// The device's UDP side over the kernel's packet sockets: in connect mode
// one socket for one server address, whose other senders are ignored;
// otherwise one unconnected socket for every peer. A socket is opened at the
// first use and again after a read fails. It also rewrites the three
// reserved bytes after the message type: outgoing ones from a per-endpoint
// table (or the default), incoming ones to zero.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/transport/wireguard/device.hpp"

namespace ostrel::net {
class UdpConn;
}

namespace ostrel::transport::wireguard {

using Reserved = std::array<std::uint8_t, 3>;

class PacketBind final : public Bind {
 public:
  // Opens a socket; given the connect address in connect mode.
  using Opener = std::function<Task<errors::Result<net::PacketConnPtr>>(std::optional<net::Addr> connectTo)>;
  // Failures while the bind is open, with their context ("connect to
  // server", "read packet").
  using ErrorHandler = std::function<void(const Error&)>;

  PacketBind(Opener open, ErrorHandler onError, bool connectMode, Reserved defaultReserved, bool reservedOn);

  Task<errors::Result<Datagram>> Receive() override;
  // On the system's own UDP socket: several datagrams per call (recvmmsg),
  // each copied out of the bind's slots into a buffer of its own size.
  Task<Error> ReceiveBatch(std::vector<Datagram>& out) override;
  Task<Error> Send(buf::Buffer datagram, net::Addr to) override;
  // On the system's own UDP socket: several datagrams per call (sendmmsg);
  // after a datagram that had to wait for room or failed, the rest go on
  // batched.
  Task<Error> SendBatch(std::vector<std::pair<buf::Buffer, net::Addr>>& datagrams) override;
  void Close() override;
  bool Closed() const override;

  // Connect mode: the server address; a new one replaces the socket.
  void SetConnectAddr(net::Addr a);
  // The reserved bytes of one endpoint; Clear empties the table.
  void SetReserved(const net::Addr& endpoint, Reserved r);
  void ClearReserved();
  void SetReservedOn(bool on);

 private:
  Task<errors::Result<net::PacketConnPtr>> Socket();
  void Drop(const net::PacketConnPtr& s);
  // Writes the reserved bytes into an outgoing datagram.
  void Stamp(buf::Buffer& d, const net::Addr& to, bool on,
             const std::shared_ptr<const std::map<std::string, Reserved>>& table) const;
  // Sends from datagrams[next] on without waiting; the index of the first
  // not sent.
  std::size_t SendMany(net::UdpConn& udp, std::vector<std::pair<buf::Buffer, net::Addr>>& datagrams, std::size_t next);
  // A read failed: the socket goes and the failure is reported.
  Error ReadFailed(const net::PacketConnPtr& s, const Error& err);

  Opener open_;
  ErrorHandler onError_;
  const bool connectMode_;
  const Reserved default_;
  mutable std::mutex mu_;
  bool closed_ = false;
  bool reservedOn_;
  std::optional<net::Addr> connectAddr_;
  net::PacketConnPtr sock_;
  // The batched receive's slots, made at its first use; one receive task
  // reads at a time.
  std::vector<std::byte> slots_;
  // Replaced whole on every change, so that sends read it without the lock.
  std::shared_ptr<const std::map<std::string, Reserved>> table_ = std::make_shared<std::map<std::string, Reserved>>();
};

}  // namespace ostrel::transport::wireguard
