/*
 * Turns what a protocol server has decoded into tunnel calls with filled-in Metadata. HandleSocket
 * sends reserved names to ParseSpecialFqdn, and the streams inside a mux session come back to
 * HandleSocket with that session's additions. UDP comes in two forms: NewPacketConnection reads a
 * whole session in a loop, while NewPacket takes one datagram at a time; both wrap the data in a
 * packet object that knows its way back to the client. On the stream path and both UDP paths
 * TargetAllowed runs after the additions and before the tunnel is called. The member coroutines
 * hold a shared pointer to the handler, so it must be owned by one.
 */
#include "core/kernel/listener/inbound/bridge.hpp"

#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"
#include "core/kernel/common/utils/mbps.hpp"
#include "core/kernel/common/utils/uuid.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/transport/mux/client.hpp"
#include "core/kernel/listener/inbound/v2ray_sessions.hpp"
#include "core/kernel/listener/inner/inner.hpp"
#include "core/kernel/transport/uot/uot.hpp"

namespace ostrel::listener::inbound {

OSTREL_DESCRIBE(BrutalOptions, f) {
  f.Field("Enabled", &BrutalOptions::Enabled, structure::KeyTags("enabled", structure::kInbound));
  f.Field("Up", &BrutalOptions::Up, structure::KeyTags("up", structure::kInboundOptional));
  f.Field("Down", &BrutalOptions::Down, structure::KeyTags("down", structure::kInboundOptional));
}

OSTREL_DESCRIBE(MuxOption, f) {
  f.Field("Padding", &MuxOption::Padding, structure::KeyTags("padding", structure::kInboundOptional));
  f.Field("Brutal", &MuxOption::Brutal, structure::KeyTags("brutal", structure::kInboundOptionalAlwaysInJson));
}

namespace {

namespace ip = boost::asio::ip;

// The match is exact and case-sensitive. The names must stay in step with the branches of
// ParseSpecialFqdn: one added only here would end there as "not special fqdn" and have its stream
// closed.
bool IsSpecialFqdn(std::string_view host) {
  return host == kMuxDestinationHost || host == kMuxCoolHost || host == transport::uot::kMagicAddressV1 ||
         host == transport::uot::kMagicAddressV2;
}

bool IsLocal(const ip::address& raw) {
  ip::address a = constant::Unmap(raw);
  if (a.is_loopback() || a.is_unspecified()) return true;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return b[0] == 169 && b[1] == 254;
  }
  return a.to_v6().is_link_local();
}

// Compares without regard to case or trailing dots: "LocalHost." becomes "localhost" and matches,
// as does "db.localhost", while "mylocalhost" does not because the suffix needs its dot.
bool IsLocalName(std::string_view host) {
  constexpr std::string_view kLocal = "localhost";
  std::string h(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char above 127 may be.
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h == kLocal || (h.size() > kLocal.size() && h.ends_with(".localhost"));
}

// One datagram of a UDP session; the session's reply writer sits in a slot
// shared by all its packets and is emptied when the session ends.
struct WriterSlot {
  // Guards writer, which the session's end clears while the tunnel may still be replying through
  // earlier packets.
  std::mutex mu;
  net::PacketConnPtr writer;
};

class BridgePacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  BridgePacket(std::shared_ptr<WriterSlot> slot, net::Addr rAddr, net::Addr lAddr, std::vector<std::byte> data)
      : slot_(std::move(slot)), rAddr_(std::move(rAddr)), lAddr_(std::move(lAddr)), data_(std::move(data)) {}
  std::span<const std::byte> Data() const override { return data_; }
  // Swapping with an empty vector frees the memory at once; clear() would keep the capacity.
  // Data() is empty afterwards.
  void Drop() override { std::vector<std::byte>().swap(data_); }
  // The session's client-side address with its connection id, not the listening side, which InAddr
  // gives.
  net::Addr LocalAddr() const override { return rAddr_; }
  net::Addr InAddr() const override { return lAddr_; }
  Task<IoResult> WriteBack(std::span<const std::byte> b, net::Addr addr) override {
    if (!addr.IsValid()) co_return IoResult{0, Error::New("address is invalid")};
    net::PacketConnPtr w;
    {
      // Only the pointer is copied under the lock, which is released before the co_await, so no
      // mutex is held across a suspension. The copy also keeps the connection object alive if the
      // session ends during the write.
      std::lock_guard lk(slot_->mu);
      w = slot_->writer;
    }
    if (!w) co_return IoResult{0, Error::New("writeBack to closed connection")};
    co_return co_await w->WriteTo(b, addr);
  }

 private:
  std::shared_ptr<WriterSlot> slot_;
  net::Addr rAddr_, lAddr_;
  std::vector<std::byte> data_;
};

// One datagram handed over on its own: a writer and a pooled block of its
// own, the writer never emptied.
class BridgeDatagram final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  // payload is a view into block, not a copy, so it may be read only while this object still holds
  // the block.
  BridgeDatagram(PacketWriterPtr writer, net::Addr rAddr, pool::Block block, std::span<const std::byte> payload)
      : writer_(std::move(writer)), rAddr_(std::move(rAddr)), block_(std::move(block)), payload_(payload) {}
  ~BridgeDatagram() override { Drop(); }
  std::span<const std::byte> Data() const override { return payload_; }
  void Drop() override {
    // Only the first caller passes. The destructor calls Drop again after an explicit one, and the
    // block must go back to the pool just once.
    if (dropped_.exchange(true, std::memory_order_acq_rel)) return;
    payload_ = {};
    if (block_.data()) (void)pool::Default().Put(std::move(block_));
  }
  net::Addr LocalAddr() const override { return rAddr_; }
  net::Addr InAddr() const override { return writer_ ? writer_->LocalAddr() : net::Addr(); }
  Task<IoResult> WriteBack(std::span<const std::byte> b, net::Addr addr) override {
    if (!addr.IsValid()) co_return IoResult{0, Error::New("address is invalid")};
    // There is no writer when NewPacket got an empty init or one that returned null.
    if (!writer_) co_return IoResult{0, Error::New("writeBack to closed connection")};
    co_return co_await writer_->WriteTo(b, addr);
  }

 private:
  PacketWriterPtr writer_;
  net::Addr rAddr_;
  pool::Block block_;
  std::span<const std::byte> payload_;
  std::atomic<bool> dropped_{false};
};

net::Addr UdpOf(const net::Addr& a) {
  return a.IsIp() ? net::Addr::Udp(constant::Unmap(a.IpAddr()), a.Port()) : a;
}

}  // namespace

errors::Result<ListenerHandlerPtr> NewProtocolHandler(constant::TunnelPtr tunnel, constant::Type type,
                                                      Additions& additions, std::string_view defaultName,
                                                      const MuxOption& mux) {
  // additions is the caller's own object, so the caller also sees the defaults filled in here.
  if (additions.empty()) additions = {WithInName(std::string(defaultName)), WithSpecialRules("")};
  ListenerConfig hc;
  hc.Tunnel = std::move(tunnel);
  hc.Type = type;
  hc.Additions = additions;
  hc.MuxOption = mux;
  return ListenerHandler::New(std::move(hc));
}

// The rate strings are parsed and checked before the handler is built, so bad brutal options give
// an error and a null handler.
errors::Result<std::shared_ptr<ListenerHandler>> ListenerHandler::New(ListenerConfig config) {
  transport::mux::ServerOptions mo;
  mo.padding = config.MuxOption.Padding;
  mo.brutal.enabled = config.MuxOption.Brutal.Enabled;
  mo.brutal.sendBps = utils::StringToBps(config.MuxOption.Brutal.Up);
  mo.brutal.receiveBps = utils::StringToBps(config.MuxOption.Brutal.Down);
  if (Error e = transport::mux::CheckBrutal(mo.brutal)) return {nullptr, e};
  std::shared_ptr<ListenerHandler> h(new ListenerHandler(std::move(config)));
  h->mux_ = mo;
  h->id_ = utils::NewUUIDV4().String();
  return {h, {}};
}

// The first rule that applies decides: the listener's setting, then a loopback client, then the
// destination itself.
bool ListenerHandler::TargetAllowed(const net::Addr& peer, const constant::Metadata& m) const {
  if (config_.AllowLocalTargets) return true;
  // A client on this host may reach what it could reach anyway.
  if (peer.IsIp() && constant::Unmap(peer.IpAddr()).is_loopback()) return true;
  // With an address present it alone decides; Host is looked at only when there is none.
  if (m.DstIP) return !IsLocal(*m.DstIP);
  return !IsLocalName(m.Host);
}

Task<void> ListenerHandler::HandleSocket(transport::socks5::AddrView target, net::ConnPtr conn, Additions additions) {
  auto self = shared_from_this();
  auto [c, metadata] = NewSocket(target, std::move(conn), config_.Type, config_.Additions);
  // Reserved names are handled before TargetAllowed because they are not real destinations; mux
  // streams and UDP over TCP datagrams are checked one by one later. c is passed as a copy, since
  // it is still needed for closing on an error.
  if (IsSpecialFqdn(metadata->Host)) {
    // The session closes the stream when it ends; a stream that fails
    // before (a short request header) is closed here, unlogged.
    if (Error e = co_await ParseSpecialFqdn(c, metadata->Host, std::move(additions))) c->Close();
    co_return;
  }
  // Applied before the check, so TargetAllowed sees the same metadata the tunnel gets.
  ApplyAdditions(*metadata, additions);
  if (!TargetAllowed(c->RemoteAddr(), *metadata)) {
    log::Warnln("[%s] %s may not reach %s", config_.Type.String(), c->RemoteAddr().String(),
                metadata->RemoteAddress());
    c->Close();
    co_return;
  }
  co_await config_.Tunnel->HandleTCPConn(std::move(c), std::move(metadata));
}

Task<Error> ListenerHandler::ParseSpecialFqdn(net::ConnPtr conn, std::string host, Additions additions) {
  auto self = shared_from_this();
  if (host == kMuxDestinationHost) {
    co_await ServeMux(std::move(conn), std::move(additions));
    co_return Error();
  }
  // Read now, because conn is moved away in the branches below.
  net::Addr peer = conn->RemoteAddr();
  if (host == kMuxCoolHost) {
    co_await ServeMuxCool(self, std::move(conn), std::move(peer), std::move(additions));
    co_return Error();
  }
  net::PacketConnPtr pc;
  if (host == transport::uot::kMagicAddressV1) {
    // Every datagram carries its own destination.
    pc = transport::uot::NewServerConn(std::move(conn), 1);
  } else if (host == transport::uot::kMagicAddressV2) {
    // The request header comes first, on its own.
    auto r = co_await transport::uot::ReadRequest(*conn);
    // conn has not been moved yet, and HandleSocket closes it on this error.
    if (r.err()) co_return Errorf("read UoT request: %w", r.err());
    pc = transport::uot::NewServerConn(std::move(conn), r.value());
  } else {
    co_return Error::New("not special fqdn");
  }
  co_return co_await NewPacketConnection(std::move(pc), std::move(peer), std::move(additions));
}

Task<void> ListenerHandler::ServeMux(net::ConnPtr conn, Additions additions) {
  auto self = shared_from_this();
  auto inner = std::make_shared<const Additions>(std::move(additions));
  // Each inner stream comes back here with the session's additions.
  transport::mux::StreamHandler handler = [self, inner](net::ConnPtr stream, std::vector<std::uint8_t> socksAddr) -> Task<void> {
    // The lambda returns the task of a static function instead of being a coroutine itself. The
    // arguments are then copied into that coroutine's frame; a coroutine lambda would reach its
    // captures through the closure object, which might be gone by then.
    return HandleInner(self, inner, std::move(stream), std::move(socksAddr));
  };
  // UDP sessions of the inner streams belong to the session's client.
  net::Addr peer = conn->RemoteAddr();
  transport::mux::PacketHandler packets = [self, inner, peer](net::PacketConnPtr pc) -> Task<void> {
    return HandleInnerPacket(self, inner, peer, std::move(pc));
  };
  // conn is passed as a copy because it is closed below, whatever the result.
  Error e = co_await transport::mux::ServeConn(conn, std::move(handler), mux_, std::move(packets));
  if (e && !ShouldIgnorePacketError(e)) NewError(e);
  conn->Close();
}

Task<void> ListenerHandler::HandleInner(std::shared_ptr<ListenerHandler> self,
                                        std::shared_ptr<const Additions> additions, net::ConnPtr stream,
                                        std::vector<std::uint8_t> socksAddr) {
  if (Error e = co_await transport::mux::AcceptStream(*stream)) {
    stream->Close();
    co_return;
  }
  // socksAddr lives in this coroutine's frame, so it outlasts the awaited call that reads it.
  co_await self->HandleSocket(socksAddr, std::move(stream), *additions);
}

Task<void> ListenerHandler::HandleInnerPacket(std::shared_ptr<ListenerHandler> self,
                                              std::shared_ptr<const Additions> additions, net::Addr peer,
                                              net::PacketConnPtr pc) {
  Error e = co_await self->NewPacketConnection(std::move(pc), std::move(peer), *additions);
  if (e) self->NewError(e);
}

Task<Error> ListenerHandler::NewPacketConnection(net::PacketConnPtr pc, net::Addr peer, Additions additions) {
  auto self = shared_from_this();
  auto slot = std::make_shared<WriterSlot>();
  slot->writer = pc;
  std::string connId = utils::NewUUIDV4().String();
  // A fresh id for each session keeps two sessions of the same client apart.
  net::Addr rAddr = net::Addr::Custom(config_.Type.String(), connId, peer);
  net::Addr lAddr = pc->LocalAddr();
  Error readErr;
  for (;;) {
    // Each datagram gets a new buffer because the packet takes it over: a read of 1200 bytes
    // shrinks it from 16384 to 1200 and moves it on.
    std::vector<std::byte> buf(16384);
    net::PacketReadResult r = co_await pc->ReadFrom(buf);
    if (r.err) {
      readErr = r.err;
      break;
    }
    buf.resize(r.n);
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->Type = config_.Type;
    if (peer.IsIp()) m->RawSrcAddr = net::Addr::Udp(constant::Unmap(peer.IpAddr()), peer.Port());
    if (r.addr.IsIp()) m->RawDstAddr = net::Addr::Udp(constant::Unmap(r.addr.IpAddr()), r.addr.Port());
    WithDstAddr(r.addr)(*m);
    WithSrcAddr(peer)(*m);
    WithInAddr(lAddr)(*m);
    ApplyAdditions(*m, config_.Additions);
    ApplyAdditions(*m, additions);
    // A refused datagram is skipped and the session goes on, since the next one may name another
    // destination.
    if (!TargetAllowed(peer, *m)) continue;
    auto p = std::make_shared<BridgePacket>(slot, rAddr, lAddr, std::move(buf));
    config_.Tunnel->HandleUDPPacket(std::move(p), std::move(m));
  }
  {
    // Packets the tunnel still holds share this slot; from here on their WriteBack returns an
    // error instead of using the closed connection.
    std::lock_guard lk(slot->mu);
    slot->writer = nullptr;
  }
  pc->Close();
  // An ordinary end is reported as success, so callers log or act only on real failures. pc is
  // closed either way.
  if (ShouldIgnorePacketError(readErr)) co_return Error();
  co_return readErr;
}

void ListenerHandler::NewPacket(const net::Addr& key, pool::Block buffer, std::span<const std::byte> payload,
                                const PacketInfo& info, const std::function<PacketWriterPtr()>& init,
                                const Additions& additions) {
  net::Addr source = UdpOf(info.Source);
  net::Addr rAddr = source;
  if (config_.Type != constant::Type::TUN) rAddr = net::Addr::Custom(config_.Type.String(), id_ + ":" + key.String(), source);
  // The packet owns the buffer from here on, so every way out gives it back. It is built before
  // the metadata because InAddr comes from its writer.
  auto p = std::make_shared<BridgeDatagram>(init ? init() : nullptr, std::move(rAddr), std::move(buffer), payload);
  auto m = std::make_shared<constant::Metadata>();
  parseSocksAddr(info.Destination, *m);
  m->NetWork = constant::NetWork::UDP;
  m->Type = config_.Type;
  if (source.IsIp()) m->RawSrcAddr = source;
  if (auto u = transport::socks5::UDPAddrOf(info.Destination)) m->RawDstAddr = UdpOf(*u);
  WithSrcAddr(source)(*m);
  WithInAddr(p->InAddr())(*m);
  ApplyAdditions(*m, config_.Additions);
  ApplyAdditions(*m, additions);
  if (!TargetAllowed(source, *m)) {
    p->Drop();
    return;
  }
  config_.Tunnel->HandleUDPPacket(std::move(p), std::move(m));
}

void ListenerHandler::NewError(const Error& err) const {
  log::Warnln("%s listener get error: %+v", config_.Type.String(), err);
}

// No error counts as ignorable too, so callers can pass a result without testing it first.
bool ListenerHandler::ShouldIgnorePacketError(const Error& err) {
  if (!err) return true;
  if (errors::IsTimeout(err)) return true;
  for (const Error* s : {&errors::EOF_(), &errors::UnexpectedEOF(), &errors::NetClosed(), &errors::ClosedPipe(),
                         &errors::Canceled(), &errors::ContextDeadline()})
    if (err.Is(*s)) return true;
  // These system codes mean that the other side has gone: broken pipe, connection reset, not
  // connected.
  for (int code : {EPIPE, ECONNRESET, ENOTCONN})
    if (err.Is(Error::WithCode("", boost::system::error_code(code, boost::system::system_category())))) return true;
  return false;
}

// Accepts the three TCP network names; anything else, such as "udp", gives a null connection and
// an error.
errors::Result<net::ConnPtr> Dialer::DialContext(std::string_view network, std::string_view destination) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return {nullptr, Errorf("unsupported network %s", std::string(network))};
  return inner::HandleTcp(t_, std::string(destination), proxy_);
}

// Always fails, as this dialer only opens streams.
errors::Result<net::PacketConnPtr> Dialer::ListenPacket(std::string_view) const {
  return {nullptr, Error::New("unsupported ListenPacket")};
}

}  // namespace ostrel::listener::inbound
