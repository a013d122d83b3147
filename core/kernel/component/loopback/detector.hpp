// The loopback detector of a direct outbound, and the one the proxy
// outbounds share: it remembers the local endpoints of the outbounds' own
// connections and sockets and refuses a connection or datagram that comes
// from one of them, which means the kernel has reached itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/xsync/map.hpp"
#include "core/kernel/constant/metadata.hpp"

namespace ostrel::loopback {

const Error& ErrRejectLoopback();  // "reject loopback connection"

// DISABLE_LOOPBACK_DETECTOR, read once: direct outbounds are then built
// without a detector.
bool DetectorDisabled();

// A stream's endpoints in a detector's map until the stream closes. The
// connection wrapper an outbound makes anyway holds it, so a tracked stream
// needs no wrapper of its own. Empty: there is nothing to forget.
class Entry {
 public:
  Entry() = default;
  Entry(Entry&& o) noexcept
      : map_(std::move(o.map_)), key_(std::move(o.key_)), forgotten_(o.forgotten_.load(std::memory_order_relaxed)) {}
  Entry& operator=(Entry&& o) noexcept;
  ~Entry() { Forget(); }
  // The first call takes the endpoints out of the map; later ones do nothing.
  void Forget();
  // Nothing was entered.
  bool Empty() const noexcept { return !map_; }

 private:
  friend class Detector;
  std::shared_ptr<xsync::Map<std::string, bool>> map_;
  std::string key_;
  std::atomic<bool> forgotten_{false};
};

class Detector {
 public:
  Detector();

  // The endpoints of conn, remembered until the entry forgets them; empty
  // when they cannot be taken.
  Entry Enter(const net::Conn& conn);

  // The connection wrapped so that closing it forgets its local endpoint;
  // unchanged when that endpoint cannot be taken.
  net::ConnPtr NewConn(net::ConnPtr conn);
  net::PacketConnPtr NewPacketConn(net::PacketConnPtr conn);
  // A UDP socket that carries an outbound's streams to serverPort (QUIC and
  // the like), remembered while it lives: a stream that comes in over UDP
  // from this machine, from the socket's port to serverPort, is one of the
  // outbound's own. The socket is not wrapped, so the batched paths that
  // look for the plain socket keep it.
  void RememberServerSocket(const net::PacketConnPtr& conn, std::uint16_t serverPort);
  // "reject loopback connection to: host:port" when the inbound stream is
  // one of the outbound's own: its source is the local end of one, and its
  // inbound address or its destination is the remote end of the same one;
  // or, for an inbound kind that may carry streams over UDP, its source is
  // this machine on the port of a server socket and it came in on that
  // socket's server port.
  Error CheckConn(const constant::Metadata& metadata) const;
  // The same for a datagram from this machine whose source port is one of
  // the outbound's packet sockets; the interface snapshot's error otherwise.
  Error CheckPacketConn(const constant::Metadata& metadata) const;

 private:
  std::shared_ptr<xsync::Map<std::string, bool>> connMap_;
  std::shared_ptr<xsync::Map<std::uint16_t, bool>> packetConnMap_;
  // Server sockets by their port and their server's port; the ones gone are
  // swept once the map has doubled.
  xsync::Map<std::uint32_t, std::weak_ptr<net::PacketConn>> serverSockets_;
  std::atomic<std::size_t> sweepAt_{64};
};
using DetectorPtr = std::shared_ptr<Detector>;

DetectorPtr NewDetector();

// The one detector of the sockets every proxy outbound opens towards its
// server (not DIRECT's, which keeps its own); null when the detector is
// disabled. A stream that comes back into one of our listeners from one of
// them and is routed to a proxy outbound again is a route loop, however
// many outbounds it passes, and would dial itself until no descriptor is
// left.
Detector* ServerSockets();

// The same for an outbound that may have no detector: without one, every
// check passes and nothing is wrapped.
net::ConnPtr NewConn(Detector* d, net::ConnPtr conn);
net::PacketConnPtr NewPacketConn(Detector* d, net::PacketConnPtr conn);
void RememberServerSocket(Detector* d, const net::PacketConnPtr& conn, std::uint16_t serverPort);
Error CheckConn(const Detector* d, const constant::Metadata& metadata);
Error CheckPacketConn(const Detector* d, const constant::Metadata& metadata);

}  // namespace ostrel::loopback
