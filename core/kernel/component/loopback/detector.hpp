// The loopback detector of a direct outbound, and the one the proxy
// outbounds share: it remembers the local endpoints of the outbounds' own
// connections and sockets and refuses a connection or datagram that comes
// from one of them, which means the kernel has reached itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/common/xsync/map.hpp"
#include "core/kernel/constant/metadata.hpp"

namespace ostrel::loopback {

const Error& ErrRejectLoopback();  // "reject loopback connection"

// DISABLE_LOOPBACK_DETECTOR, read once: direct outbounds are then built
// without a detector.
bool DetectorDisabled();

// The outbounds a flow left by, in order, before it came back into one of
// our listeners. The trail of a connection many flows share (a session, a
// carrier, a QUIC socket) is the union of the flows' trails, grown as more
// flows take it.
class Trail {
 public:
  Trail() = default;
  explicit Trail(std::string outbound) : outbounds_{std::move(outbound)}, hops_(1) {}
  // incoming (none for a flow from outside) followed by outbound.
  static std::shared_ptr<Trail> After(const Trail* incoming, std::string outbound);
  // The flow left by this outbound before.
  bool Passed(std::string_view outbound) const;
  // The number of our own outbounds the flow has passed.
  std::size_t Hops() const;
  // Takes in the outbounds of a flow that goes on by this trail's connection.
  void Merge(const Trail& incoming);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> outbounds_;
  std::size_t hops_ = 0;
};
using TrailPtr = std::shared_ptr<Trail>;

// A dial handed the trail its connection is to carry: the shared one of a
// session many flows will take, which the session's own dial, coming from
// no flow, cannot tell.
ContextPtr WithTrail(const ContextPtr& ctx, TrailPtr trail);
// That trail; none when the dial was handed none.
TrailPtr CarriedTrail(const ContextPtr& ctx);

// The most of our own outbounds a flow may pass; a chain longer than this
// is taken for a loop of a shape the trails do not show.
inline constexpr std::size_t kMaxHops = 8;

// What a detector knows of a flow's source.
struct Source {
  // The flow comes from a connection or socket of our own outbounds.
  bool ours = false;
  // Their trail; none when the connection was entered without one.
  TrailPtr trail;
};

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
  std::shared_ptr<xsync::Map<std::string, TrailPtr>> map_;
  std::string key_;
  std::atomic<bool> forgotten_{false};
};

class Detector {
 public:
  Detector();

  // The endpoints of conn, remembered with the trail of the flows it
  // carries until the entry forgets them; empty when they cannot be taken.
  Entry Enter(const net::Conn& conn, TrailPtr trail = nullptr);

  // The connection wrapped so that closing it forgets its local endpoint;
  // unchanged when that endpoint cannot be taken.
  net::ConnPtr NewConn(net::ConnPtr conn, TrailPtr trail = nullptr);
  net::PacketConnPtr NewPacketConn(net::PacketConnPtr conn);
  // A UDP socket that carries an outbound's streams to serverPort (QUIC and
  // the like), remembered while it lives: a stream that comes in over UDP
  // from this machine, from the socket's port to serverPort, is one of the
  // outbound's own. The socket is not wrapped, so the batched paths that
  // look for the plain socket keep it.
  void RememberServerSocket(const net::PacketConnPtr& conn, std::uint16_t serverPort, TrailPtr trail = nullptr);
  // A UDP socket that carries one flow's datagrams, remembered by its local
  // port with the flow's trail while it lives.
  void RememberFlowSocket(const net::PacketConnPtr& conn, TrailPtr trail);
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

  // Where the stream came from: one of the entered streams, or a server
  // socket when it may have come over UDP.
  Source SourceOf(const constant::Metadata& metadata) const;
  // The same for a datagram, which may also come from a flow socket.
  Source PacketSourceOf(const constant::Metadata& metadata) const;
  // "reject loopback connection to: host:port" when a flow from source,
  // about to leave by outbound, would cycle: it left by outbound before, it
  // has passed the most hops, or it is ours without a trail that tells.
  // A flow from outside, or one that goes on along a chain, passes.
  static Error CheckRoute(const Source& source, std::string_view outbound, const constant::Metadata& metadata);

 private:
  struct Socket {
    std::weak_ptr<net::PacketConn> conn;
    TrailPtr trail;
  };
  template <class K>
  void Sweep(xsync::Map<K, Socket>& sockets, std::atomic<std::size_t>& at);

  std::shared_ptr<xsync::Map<std::string, TrailPtr>> connMap_;
  std::shared_ptr<xsync::Map<std::uint16_t, bool>> packetConnMap_;
  // Server sockets by their port and their server's port, flow sockets by
  // their port; the ones gone are swept once a map has doubled.
  xsync::Map<std::uint32_t, Socket> serverSockets_;
  xsync::Map<std::uint16_t, Socket> flowSockets_;
  std::atomic<std::size_t> sweepAt_{64};
  std::atomic<std::size_t> flowSweepAt_{64};
};
using DetectorPtr = std::shared_ptr<Detector>;

DetectorPtr NewDetector();

// The one detector of the sockets every proxy outbound opens towards its
// server (not DIRECT's, which keeps its own); null when the detector is
// disabled. A stream or datagram that comes back into one of our listeners
// from one of them carries the trail of the outbounds it left by: sent to
// one of those again it would dial itself until no descriptor is left;
// sent to another it goes on along a chain.
Detector* ServerSockets();

// The same for an outbound that may have no detector: without one, every
// check passes and nothing is wrapped.
net::ConnPtr NewConn(Detector* d, net::ConnPtr conn, TrailPtr trail = nullptr);
net::PacketConnPtr NewPacketConn(Detector* d, net::PacketConnPtr conn);
void RememberServerSocket(Detector* d, const net::PacketConnPtr& conn, std::uint16_t serverPort,
                          TrailPtr trail = nullptr);
Error CheckConn(const Detector* d, const constant::Metadata& metadata);
Error CheckPacketConn(const Detector* d, const constant::Metadata& metadata);

}  // namespace ostrel::loopback
