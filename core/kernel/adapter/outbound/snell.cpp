/*
 * Carries TCP and UDP flows to a Snell server over framed streams, with an optional simple-obfs
 * layer beneath. NewSnell normalises and checks the options, and the constructor decides from the
 * version whether to keep a reuse pool. Frame must come before WriteRequest on a connection:
 * pooled streams are framed once when made, then get a request for each use. UDP flows do not draw
 * on the pool but dial a connection of their own.
 */
#include "core/kernel/adapter/outbound/snell.hpp"

#include "core/kernel/adapter/outbound/plugin_opts.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/transport/simpleobfs/obfs.hpp"

namespace ostrel::outbound {

OSTREL_DESCRIBE(SnellOption, f) {
  f.Base<BasicOption>("BasicOption", "proxy:,squash");
  f.Field("Name", &SnellOption::Name, "proxy:name");
  f.Field("Server", &SnellOption::Server, "proxy:server");
  f.Field("Port", &SnellOption::Port, "proxy:port");
  f.Field("Psk", &SnellOption::Psk, "proxy:psk");
  f.Field("UDP", &SnellOption::UDP, "proxy:udp,omitempty");
  f.Field("Version", &SnellOption::Version, "proxy:version,omitempty");
  f.Field("Reuse", &SnellOption::Reuse, "proxy:reuse,omitempty");
  f.Field("ObfsOpts", &SnellOption::ObfsOpts, "proxy:obfs-opts,omitempty");
}

// option_ is declared before psk_ and version_, so it is filled before they read from it; the
// parameter itself has been moved from by then.
Snell::Snell(BaseOption base, SnellOption option, simpleObfsOption obfs)
    : StreamOutbound(std::move(base), option),
      option_(std::move(option)),
      psk_(option_.Psk.begin(), option_.Psk.end()),
      obfsOption_(std::move(obfs)),
      version_(option_.Version) {
  // Version 2 pools regardless of Reuse, version 4 only with it, and version 3 not even then.
  // NewSnell has already turned 5 into 4.
  bool reuse = version_ == 2 || (version_ == 4 && option_.Reuse);
  if (!reuse) return;
  // The pool lives inside the outbound, so it never outlives the dialer.
  pool_ = std::make_shared<transport::snell::Pool>([this](ContextPtr ctx) -> Task<errors::Result<transport::snell::SnellPtr>> {
    return NewPooled(this, std::move(ctx));
  });
}

transport::snell::SnellPtr Snell::Frame(net::ConnPtr c) const {
  if (obfsOption_.Mode == "tls") c = transport::simpleobfs::NewTLSObfs(std::move(c), obfsOption_.Host);
  else if (obfsOption_.Mode == "http") c = transport::simpleobfs::NewHTTPObfs(std::move(c), obfsOption_.Host, PortOf(addr_));
  return transport::snell::StreamConn(std::move(c), psk_, version_);
}

// Writes no request, since the destination is known only when DialContext takes the stream for a
// flow.
Task<errors::Result<transport::snell::SnellPtr>> Snell::NewPooled(Snell* self, ContextPtr ctx) {
  constant::DialResult d = co_await self->dialer_->DialContext(ctx, "tcp", self->addr_);
  if (d.err()) co_return errors::Result<transport::snell::SnellPtr>{nullptr, d.err()};
  co_return errors::Result<transport::snell::SnellPtr>{self->Frame(self->TrackServerConn(d.value())), {}};
}

Task<Error> Snell::WriteRequest(ContextPtr ctx, const net::ConnPtr& s, const constant::Metadata& metadata) {
  auto done = ContextGuard(ctx, s);
  Error e;
  if (metadata.NetWork == constant::NetWork::UDP) {
    e = co_await transport::snell::WriteUDPHeader(*s, version_);
    // Version 4 has its reply read here, so a refusal surfaces as an error of this request and not
    // at the first datagram.
    if (!e && version_ == 4) {
      if (auto* sn = dynamic_cast<transport::snell::Snell*>(s.get())) e = co_await sn->ReadReply();
    }
  } else {
    // A host name wins over an address: with both set the name is sent, and the address is written
    // as text only when the name is empty.
    std::string host = metadata.Host;
    if (host.empty() && metadata.DstIP) host = metadata.DstIP->to_string();
    e = co_await transport::snell::WriteHeaderWithReuse(*s, host, metadata.DstPort, version_, pool_ != nullptr);
  }
  // The guard gets the error by pointer, so e must be read only after this call.
  done(&e);
  co_return e;
}

Task<Snell::StreamResult> Snell::StreamConnContext(ContextPtr ctx, net::ConnPtr c, const constant::Metadata& metadata) {
  transport::snell::SnellPtr s = Frame(std::move(c));
  Error e = co_await WriteRequest(ctx, s, metadata);
  co_return StreamResult{s, e};
}

Task<constant::DialResult> Snell::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  // Keeps the outbound alive while the dial is suspended; the pool's callback holds only a raw
  // pointer to it.
  auto self = shared_from_this();
  if (!pool_) co_return co_await StreamOutbound::DialContext(ctx, metadata);
  // The pooled path bypasses the base class's dial, so the loop check is made here.
  if (Error e = CheckRouteLoop(*metadata)) co_return constant::DialResult{nullptr, e};
  // A new pooled connection is made outside this dial's time limit.
  errors::Result<net::ConnPtr> p = co_await pool_->GetContext(Context::Background());
  if (p.err()) co_return constant::DialResult{nullptr, p.err()};
  // The caller's context still bounds the request, though not the making of the connection.
  if (Error e = co_await WriteRequest(ctx, p.value(), *metadata)) {
    p.value()->Close();
    co_return constant::DialResult{nullptr, e};
  }
  co_return constant::DialResult{NewConn(p.value(), *this), {}};
}

Task<constant::ListenPacketResult> Snell::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  auto self = std::static_pointer_cast<Snell>(shared_from_this());
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return constant::ListenPacketResult{nullptr, e};
  constant::DialResult d = co_await dialer_->DialContext(ctx, "tcp", addr_);
  if (d.err()) co_return constant::ListenPacketResult{nullptr, d.err()};
  transport::snell::SnellPtr s = Frame(d.value());
  if (Error e = co_await WriteRequest(ctx, s, *metadata)) {
    s->Close();
    co_return constant::ListenPacketResult{nullptr, e};
  }
  auto pc = std::make_shared<transport::snell::PacketConn>(s);
  co_return constant::ListenPacketResult{NewPacketConn(pc, self), {}};
}

errors::Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option) {
  SnellOption o = option;
  std::string addr = JoinServerPort(o.Server, o.Port);
  simpleObfsOption obfs;
  // Set before decoding, so that a host given in the options replaces it and a missing one leaves
  // it in place.
  obfs.Host = kDefaultObfsHost;
  if (!o.ObfsOpts.IsNull()) {
    if (Error e = PluginOptsDecoder().Decode(o.ObfsOpts, obfs))
      return {nullptr, Errorf("snell %s initialize obfs error: %w", addr, e)};
  }
  if (!obfs.Mode.empty() && obfs.Mode != "tls" && obfs.Mode != "http")
    return {nullptr, Error::New(Sprintf("snell %s obfs mode error: %s", addr, obfs.Mode))};
  // Both mappings must precede the checks below. An unset version with UDP on becomes 1 and is
  // refused for UDP, while 5 becomes 4 and passes.
  if (o.Version == 0) o.Version = 1;
  if (o.Version == 5) o.Version = 4;
  if ((o.Version == 1 || o.Version == 2) && o.UDP)
    return {nullptr, Error::New(Sprintf("snell version %d not support UDP", o.Version))};
  if (o.Version < 1 || o.Version > 4) return {nullptr, Error::New(Sprintf("snell version error: %d", o.Version))};
  BaseOption b = o.Base(o.Name, addr, AdapterType::Snell);
  b.UDP = o.UDP;
  return {std::make_shared<Snell>(std::move(b), std::move(o), std::move(obfs)), {}};
}

}  // namespace ostrel::outbound
