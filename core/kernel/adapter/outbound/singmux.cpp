/*
 * Lets an outbound's flows travel as streams inside shared connections that the same outbound
 * dials. NewSingMux builds a mux client whose dial callback runs dialThrough, which goes back into
 * the wrapped outbound, and gives both to a SingMuxAdapter. TCP dials become streams of that
 * client, and so do datagram flows unless only TCP is multiplexed; those then go to the wrapped
 * outbound directly. Adapter and callback share one trail: each dial merges the route of its
 * source into it, and each session dial carries it in the context.
 */
#include "core/kernel/adapter/outbound/singmux.hpp"

#include <nlohmann/json.hpp>

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/utils/mbps.hpp"
#include "core/kernel/component/proxydialer/proxydialer.hpp"
#include "core/kernel/transport/mux/client.hpp"

namespace ostrel::outbound {

OSTREL_DESCRIBE(BrutalOption, f) {
  f.Field("Enabled", &BrutalOption::Enabled, "proxy:enabled");
  f.Field("Up", &BrutalOption::Up, "proxy:up,omitempty");
  f.Field("Down", &BrutalOption::Down, "proxy:down,omitempty");
}

// NewSingMux does not look at Enabled, so its caller must already have decided that the wrapper is
// wanted.
OSTREL_DESCRIBE(SingMuxOption, f) {
  f.Field("Enabled", &SingMuxOption::Enabled, "proxy:enabled");
  f.Field("Protocol", &SingMuxOption::Protocol, "proxy:protocol,omitempty");
  f.Field("MaxConnections", &SingMuxOption::MaxConnections, "proxy:max-connections,omitempty");
  f.Field("MinStreams", &SingMuxOption::MinStreams, "proxy:min-streams,omitempty");
  f.Field("MaxStreams", &SingMuxOption::MaxStreams, "proxy:max-streams,omitempty");
  f.Field("Padding", &SingMuxOption::Padding, "proxy:padding,omitempty");
  f.Field("Statistic", &SingMuxOption::Statistic, "proxy:statistic,omitempty");
  f.Field("OnlyTcp", &SingMuxOption::OnlyTcp, "proxy:only-tcp,omitempty");
  f.Field("BrutalOpts", &SingMuxOption::BrutalOpts, "proxy:brutal-opts,omitempty");
}

namespace {

// Where the wrapped outbound's server recognises a multiplexed connection.
constexpr std::string_view kMuxDestination = "sp.mux.sing-box.arpa:444";

// Answers for the wrapped outbound: name, address, type and dial options are passed through
// unchanged. It must be owned by a shared_ptr, because ListenPacketContext calls
// shared_from_this().
class SingMuxAdapter final : public ProxyAdapter, public std::enable_shared_from_this<SingMuxAdapter> {
 public:
  SingMuxAdapter(ProxyAdapterPtr a, std::shared_ptr<transport::mux::Client> c, bool onlyTcp, loopback::TrailPtr trail)
      : a_(std::move(a)), client_(std::move(c)), onlyTcp_(onlyTcp), trail_(std::move(trail)) {}

  std::string Addr() const override { return a_->Addr(); }
  Error Close() override {
    // The client goes first, as its sessions run over connections that the wrapped outbound
    // dialled.
    client_->Reset();
    return a_->Close();
  }
  Task<constant::DialResult> DialContext(ContextPtr ctx, MetadataPtr metadata) override {
    // The session's own dial carries metadata of its own, so a stream that
    // came back into one of our listeners over a session is caught here;
    // one that goes on along a chain joins the sessions' trail.
    loopback::Detector* d = loopback::ServerSockets();
    // Without a detector this stays default-constructed, and CheckRoute still runs on it.
    loopback::Source from;
    if (d) from = d->SourceOf(*metadata);
    if (Error e = loopback::Detector::CheckRoute(from, Name(), *metadata)) co_return constant::DialResult{nullptr, e};
    // Merged before the stream is opened, so that a session dialled for this stream already
    // carries the flow's route.
    if (from.trail) trail_->Merge(*from.trail);
    // The destination is written in SOCKS form, where port 443 ends the address as 01 BB. An empty
    // result means it could not be written, and no stream is opened.
    std::vector<std::uint8_t> dest = serializesSocksAddr(*metadata);
    if (dest.empty()) co_return constant::DialResult{nullptr, Error::New("smux: destination cannot be written")};
    transport::mux::DialConnResult r = co_await client_->DialStream(ctx, std::move(dest));
    if (r.err) co_return constant::DialResult{nullptr, r.err};
    co_return constant::DialResult{NewConn(r.conn, *this), {}};
  }
  bool IsL3Protocol(const constant::Metadata& m) const override { return a_->IsL3Protocol(m); }
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override {
    if (onlyTcp_) co_return co_await a_->ListenPacketContext(std::move(ctx), std::move(metadata));
    // Resolving comes before UDPAddr(), since the client needs a numeric destination and a flow
    // may arrive with only a host name.
    if (Error e = co_await a_->ResolveUDP(ctx, metadata)) co_return constant::ListenPacketResult{nullptr, e};
    std::optional<net::Addr> dest = metadata->UDPAddr();
    if (!dest) co_return constant::ListenPacketResult{nullptr, Error::New("smux: destination has no address")};
    auto [pc, err] = co_await client_->ListenPacket(ctx, *dest);
    if (err) co_return constant::ListenPacketResult{nullptr, err};
    // A result with neither error nor connection becomes an error here, so the wrappers below are
    // not built on null.
    if (!pc) co_return constant::ListenPacketResult{nullptr, Error::New("packetConn is nil")};
    co_return constant::ListenPacketResult{NewPacketConn(packet::NewThreadSafePacketConn(pc), shared_from_this()), {}};
  }
  errors::Result<std::string> AsJSON() const override {
    auto [inner, e] = a_->AsJSON();
    if (e) return e;
    // With the last argument false, the parser reports bad text as a discarded value instead of
    // throwing. An inner {"type":"x"} comes out as {"smux":true,"type":"x"}.
    nlohmann::json j = nlohmann::json::parse(inner, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Error::New("smux: wrapped outbound gave no JSON object");
    j["smux"] = true;
    return {j.dump(), {}};
  }
  std::string Name() const override { return a_->Name(); }
  constant::ProxyInfo ProxyInfo() const override {
    constant::ProxyInfo info = a_->ProxyInfo();
    info.SMUX = true;
    return info;
  }
  // Datagrams ride streams of their own unless only TCP is multiplexed.
  bool SupportUDP() const override { return !onlyTcp_ || a_->SupportUDP(); }
  // With onlyTcp_ false the answer is true whatever the wrapped outbound supports; with it true,
  // the wrapped outbound decides.
  bool SupportUOT() const override { return !onlyTcp_ || a_->SupportUOT(); }
  AdapterType Type() const override { return a_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override { return a_->Unwrap(m, touch); }
  outbound::DialOptions DialOptions() const override { return a_->DialOptions(); }
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override { return a_->ResolveUDP(ctx, metadata); }

 private:
  ProxyAdapterPtr a_;
  std::shared_ptr<transport::mux::Client> client_;
  bool onlyTcp_;
  loopback::TrailPtr trail_;  // of the flows the sessions carry
};

// The parameters are taken by value because this is a coroutine: its frame then holds its own
// copies while the dial is suspended.
Task<transport::mux::DialConnResult> dialThrough(std::weak_ptr<ProxyAdapter> weak, ContextPtr ctx, bool statistic,
                                                 loopback::TrailPtr trail) {
  // The strong pointer keeps the outbound alive until the dial ends. If it is already gone, the
  // client gets a closed error.
  ProxyAdapterPtr a = weak.lock();
  if (!a) co_return transport::mux::DialConnResult{nullptr, errors::NetClosed()};
  ctx = loopback::WithTrail(ctx, std::move(trail));
  // A session is shared by many flows, so its dial gets fresh metadata with the fixed mux
  // destination, not that of one flow.
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::INNER;
  if (Error e = m->SetRemoteAddress(kMuxDestination)) co_return transport::mux::DialConnResult{nullptr, e};
  constant::DialResult d = co_await a->DialContext(ctx, m);
  if (d.err() || !statistic) co_return transport::mux::DialConnResult{d.value(), d.err()};
  co_return transport::mux::DialConnResult{proxydialer::TrackStream(d.value(), m), {}};
}

}  // namespace

// The outbound must not be null: its name is read when the cast to Base fails.
errors::Result<ProxyAdapterPtr> NewSingMux(const SingMuxOption& option, ProxyAdapterPtr outbound) {
  transport::mux::ClientOptions o;
  o.protocol = option.Protocol;
  o.maxConnections = option.MaxConnections;
  o.minStreams = option.MinStreams;
  o.maxStreams = option.MaxStreams;
  o.padding = option.Padding;
  o.brutal.enabled = option.BrutalOpts.Enabled;
  o.brutal.sendBps = utils::StringToBps(option.BrutalOpts.Up);
  o.brutal.receiveBps = utils::StringToBps(option.BrutalOpts.Down);
  // The callback holds the outbound weakly, so the client never prolongs its life.
  std::weak_ptr<ProxyAdapter> weak = outbound;
  const bool statistic = option.Statistic;
  // The wrapped outbound's own shared trail where it has one: the sessions
  // it keeps for itself (carriers, QUIC) then join the same one.
  auto* base = dynamic_cast<Base*>(outbound.get());
  loopback::TrailPtr trail = base ? base->RouteTrail() : std::make_shared<loopback::Trail>(outbound->Name());
  auto [client, err] = transport::mux::Client::New(
      o, [weak, statistic, trail](ContextPtr ctx) { return dialThrough(weak, std::move(ctx), statistic, trail); });
  if (err) return {nullptr, err};
  // The callback has its own copy of the trail pointer, so after this move both sides still share
  // one trail.
  return {std::make_shared<SingMuxAdapter>(std::move(outbound), std::move(client), option.OnlyTcp, std::move(trail)), {}};
}

}  // namespace ostrel::outbound
