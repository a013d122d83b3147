/*
 * Runs a TUIC server on each listen address, with one option record as the source for all of them.
 * New builds the inbound handler, fills that record with TLS, QUIC limits, credentials and two
 * callbacks, then opens the sockets and starts a server on each. A relayed stream goes from the
 * first callback to the handler; a UDP association goes from the second to ServeUDP, which wraps
 * each datagram in a TuicPacket, checks its target and gives it to the tunnel. Answers return
 * through the packet's WriteBack to the same association. Close shuts the servers first and the
 * sockets after them.
 */
#include "core/kernel/listener/tuic/tuic.hpp"

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/sockopt/sockopt.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"
#include "core/kernel/common/utils/uuid.hpp"
#include "core/kernel/component/quicdial/quicdial.hpp"
#include "core/kernel/component/tls/certs.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/inbound/auth_listener.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::tuic {

OSTREL_DESCRIBE(ServerSettings, f) {
  f.Field("Token", &ServerSettings::Token, structure::KeyTags("token", structure::kInboundOptional));
  f.Field("Users", &ServerSettings::Users, structure::KeyTags("users", structure::kInboundOptional));
  f.Base<transport::tuic::Settings>("Settings", "inbound:,squash");
  f.Field("MaxIdleTime", &ServerSettings::MaxIdleTime,
          structure::KeyTags("max-idle-time", structure::kInboundOptional));
  f.Field("AuthenticationTimeout", &ServerSettings::AuthenticationTimeout,
          structure::KeyTags("authentication-timeout", structure::kInboundOptional));
  f.Field("ALPN", &ServerSettings::ALPN, structure::KeyTags("alpn", structure::kInboundOptional));
  f.Field("MuxOption", &ServerSettings::MuxOption,
          structure::KeyTags("mux-option", structure::kInboundOptionalAlwaysInJson));
  f.Base<inbound::TLSKeys>("TLSKeys", "inbound:,squash");
}

OSTREL_DESCRIBE(TuicServer, f) {
  f.Field("Enable", &TuicServer::Enable, "json:enable");
  f.Field("Listen", &TuicServer::Listen, "json:listen");
  f.Base<ServerSettings>("ServerSettings", "");
  f.Field("MaxDatagramFrameSize", &TuicServer::MaxDatagramFrameSize, "json:max-datagram-frame-size,omitempty");
}

std::string TuicServer::String() const { return structure::AsJSON(*this).dump(); }

namespace {

// Both versions size their datagram frames by this header.
constexpr int kFrameOverhead = 27;
// Caps the whole frame, header included, so at most 1400 - 27 = 1373 bytes are left for a relayed
// payload.
constexpr int kMaxFrame = 1400;

// One datagram of an association, answered through the association.
class TuicPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  TuicPacket(net::PacketConnPtr pc, net::Addr rAddr, net::Addr inAddr, std::vector<std::byte> payload)
      : pc_(std::move(pc)), rAddr_(std::move(rAddr)), inAddr_(std::move(inAddr)), payload_(std::move(payload)) {}
  std::span<const std::byte> Data() const override { return payload_; }
  // Swapping with an empty vector frees the memory at once; clear() would keep the capacity. Spans
  // taken from Data() are invalid afterwards.
  void Drop() override { std::vector<std::byte>().swap(payload_); }
  // The client's side of the association, while InAddr is the side the datagram came in on.
  net::Addr LocalAddr() const override { return rAddr_; }
  net::Addr InAddr() const override { return inAddr_; }
  Task<IoResult> WriteBack(std::span<const std::byte> b, net::Addr addr) override {
    if (!addr.IsValid()) co_return IoResult{0, Error::New("address is invalid")};
    co_return co_await pc_->WriteTo(b, addr);
  }

 private:
  net::PacketConnPtr pc_;
  net::Addr rAddr_, inAddr_;
  std::vector<std::byte> payload_;
};

// Keeps empty pieces: "a,b" gives two entries, "a," gives "a" and an empty one, and an empty text
// gives a single empty entry, so the result is never empty.
std::vector<std::string> SplitListen(const std::string& s) {
  std::vector<std::string> out;
  for (std::size_t from = 0;;) {
    std::size_t comma = s.find(',', from);
    out.push_back(s.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

}  // namespace

errors::Result<std::shared_ptr<Listener>> Listener::New(TuicServer config, constant::TunnelPtr tunnel,
                                                          inbound::Additions additions) {
  std::shared_ptr<Listener> l(new Listener());
  // Copied before the defaults below are filled in, so Config() shows the settings as given, zeros
  // included.
  l->config_ = config;
  l->tunnel_ = tunnel;
  auto [h, herr] =
      inbound::NewProtocolHandler(tunnel, constant::Type::TUIC, additions, "DEFAULT-TUIC", config.MuxOption);
  // Moved only now because NewProtocolHandler needed the list too; ServeUDP adds the stored one to
  // each datagram.
  l->additions_ = std::move(additions);
  if (herr) return {nullptr, herr};
  l->handler_ = std::move(h);

  auto o = std::make_shared<transport::tuic::ServerOption>();
  if (Error e = inbound::ApplyClientAuth(config.ClientAuthType, config.ClientAuthCert, o->Tls)) return {nullptr, e};
  if (Error e = quicdial::SetEchKey(o->Tls, config.EchKey)) return {nullptr, e};
  auto [pair, perr] = tls::NewTLSKeyPairLoader(config.Certificate, config.PrivateKey);
  if (perr) return {nullptr, perr};

  o->Tls.certificate = quicdial::KeyPairOf(pair);
  o->Tls.alpn = config.ALPN.empty() ? std::vector<std::string>{"h3"} : config.ALPN;
  o->Tls.enableEarlyData = true;
  // Zero stands for unset here. The defaults go into the local copy: 15 s idle, 1 s to
  // authenticate.
  if (config.MaxIdleTime == 0) config.MaxIdleTime = 15000;
  if (config.AuthenticationTimeout == 0) config.AuthenticationTimeout = 1000;
  if (config.CWND == 0) config.CWND = 32;
  if (config.MaxUdpRelayPacketSize == 0) config.MaxUdpRelayPacketSize = 1500;
  // With the default 1500 the sum is 1527 and the cap gives 1400, so 1373 bytes remain as the
  // relay size set below; a setting of 1200 gives a frame of 1227 and keeps its 1200.
  int frame = std::min(kFrameOverhead + config.MaxUdpRelayPacketSize, kMaxFrame);
  o->Quic.maxIdleTimeoutMs = std::uint64_t(config.MaxIdleTime);
  // Streams are bounded by the server's own pre-authentication limit and
  // by what each authenticated client opens; QUIC's counts stay large.
  o->Quic.maxStreamsBidi = o->Quic.maxStreamsUni = 4294967295u;
  o->Quic.initialMaxStreamData = 1'572'864;
  o->Quic.maxStreamReceiveWindow = 15'728'640;
  o->Quic.initialMaxData = 6'710'886;
  o->Quic.maxConnectionReceiveWindow = 67'108'864;
  o->Quic.maxDatagramFrameSize = std::uint64_t(frame);
  o->Quic.enable0Rtt = true;
  for (const auto& t : config.Token) o->Tokens.push_back(transport::tuic::GenTKN(t));
  for (const auto& [id, pw] : config.Users) {
    auto u = utils::ParseUUID(id);
    o->Users[u ? u->bytes : utils::UUID{}.bytes] = pw;
  }
  o->CongestionController = config.CongestionController;
  o->CWND = config.CWND;
  o->BBRProfile = config.BBRProfile;
  o->AuthenticationTimeout = std::chrono::milliseconds(config.AuthenticationTimeout);
  o->MaxUdpRelayPacketSize = std::size_t(frame - kFrameOverhead);
  // The option record belongs to the listener and holds these callbacks, so a strong pointer in
  // them would form a cycle and the destructor would not run.
  std::weak_ptr<Listener> weak = l;
  o->HandleTcpFn = [weak](net::ConnPtr conn, std::vector<std::uint8_t> target, std::string user) -> Error {
    auto self = weak.lock();
    if (!self) return Error::New("tuic: listener closed");
    inbound::Additions extra;
    if (!user.empty()) extra.push_back(inbound::WithInUser(user));
    // Read before conn is moved into the coroutine, since the order in which call arguments are
    // evaluated is not fixed.
    Executor ex = conn->GetExecutor();
    rt::Spawn(ex,
              [](inbound::ListenerHandlerPtr h, std::vector<std::uint8_t> t, net::ConnPtr c,
                 inbound::Additions a) -> Task<void> {
                co_await h->HandleSocket(transport::socks5::AddrView(t), std::move(c), std::move(a));
              }(self->handler_, std::move(target), std::move(conn), std::move(extra)),
              "tuic stream");
    // Success means the stream was handed over, not that it has finished.
    return {};
  };
  o->HandleUdpFn = [weak](net::PacketConnPtr pc, net::Addr peer, std::string user) {
    auto self = weak.lock();
    if (!self) {
      pc->Close();
      return;
    }
    inbound::Additions extra;
    if (!user.empty()) extra.push_back(inbound::WithInUser(user));
    // ServeUDP gets a strong pointer, so the listener lives at least as long as the association is
    // being read.
    rt::Spawn(rt::NewStrand(), ServeUDP(self, std::move(pc), std::move(peer), std::move(extra)), "tuic udp");
  };
  l->option_ = o;

  for (const auto& addr : SplitListen(config.Listen)) {
    auto [sock, err] = inbound::ListenPacketContext(Context::Background(), "udp", addr);
    if (err) {
      l->Close();
      return {nullptr, err};
    }
    if (Error e = sockopt::UDPReuseaddr(*sock)) log::Warnln("Failed to Reuse UDP Address: %s", e);
    // Recorded before the server exists, so that Close releases it if New fails.
    l->sockets_.push_back(sock);
    // Each server gets its own copy; *o stays whole for the next address and for ServerOption().
    transport::tuic::ServerOption so = *o;
    auto [srv, serr] = transport::tuic::Server::New(std::move(so), sock);
    if (serr) {
      l->Close();
      return {nullptr, serr};
    }
    l->servers_.push_back(srv);
    rt::Spawn(rt::NewStrand(), [](transport::tuic::ServerPtr s) -> Task<void> { co_await s->Serve(); }(srv), "tuic serve");
  }
  return {l, {}};
}

Listener::~Listener() { Close(); }

std::vector<net::Addr> Listener::AddrList() const {
  std::vector<net::Addr> out;
  for (const auto& s : sockets_) out.push_back(s->LocalAddr());
  return out;
}

void Listener::Close() {
  closed_.store(true);
  for (const auto& s : servers_) s->Close();
  for (const auto& s : sockets_) s->Close();
}

Task<void> Listener::ServeUDP(std::shared_ptr<Listener> self, net::PacketConnPtr pc, net::Addr peer,
                              inbound::Additions additions) {
  net::Addr rAddr = peer;  // "tuic-<connection>-<association>" over the client's address
  // Joined once per association: the listener's additions first, then the user's.
  inbound::Additions all = self->additions_;
  all.insert(all.end(), additions.begin(), additions.end());
  net::Addr inAddr = pc->LocalAddr();
  for (;;) {
    // A fresh buffer each turn, because the packet takes it over and may outlive the turn. 65536
    // bytes hold any UDP payload, so none is cut.
    std::vector<std::byte> buf(65536);
    net::PacketReadResult r = co_await pc->ReadFrom(buf);
    if (r.err) break;
    buf.resize(r.n);
    transport::socks5::Addr target = transport::socks5::ParseAddrToSocksAddr(r.addr);
    auto p = std::make_shared<TuicPacket>(pc, rAddr, inAddr, std::move(buf));
    auto [packet, metadata] = inbound::NewPacket(target, p, constant::Type::TUIC, all);
    // The check prefers the raw client address under the TUIC label, and a refused target costs
    // just this datagram, not the association.
    if (!self->handler_->TargetAllowed(peer.RawAddr().IsValid() ? peer.RawAddr() : peer, *metadata)) continue;
    self->tunnel_->HandleUDPPacket(std::move(packet), std::move(metadata));
  }
  pc->Close();
}

}  // namespace ostrel::listener::tuic
