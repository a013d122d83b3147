#include "core/kernel/adapter/outbound/direct.hpp"

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/common/structure/structure.hpp"

namespace ostrel::outbound {

OSTREL_DESCRIBE(DirectOption, f) {
  f.Base<BasicOption>("BasicOption", "proxy:,squash");
  f.Field("Name", &DirectOption::Name, "proxy:name");
}

Direct::Direct(BaseOption opt)
    : Base(std::move(opt)), loopBack_(loopback::DetectorDisabled() ? nullptr : loopback::NewDetector()) {}

Task<constant::DialResult> Direct::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  auto self = shared_from_this();
  if (Error e = loopback::CheckConn(loopBack_.get(), *metadata)) co_return constant::DialResult{nullptr, e};
  // A flow back from our own outbounds that left by this one before cycles
  // through our listeners; one that passed others goes on along its chain.
  loopback::Detector* route = loopback::ServerSockets();
  loopback::Source from;
  if (route) from = route->SourceOf(*metadata);
  if (Error e = loopback::Detector::CheckRoute(from, name_, *metadata)) co_return constant::DialResult{nullptr, e};
  // A destination given by address: the same text RemoteAddress writes,
  // with the cheaper IPv4 form.
  std::string address = metadata->Host.empty() && metadata->DstIP
                            ? net::JoinHostPort(net::IpText(*metadata->DstIP), metadata->DstPort)
                            : metadata->RemoteAddress();
  // The socket dialer DialOptions() with the direct resolver would make.
  dialer::Options opt = DialOption();
  opt.resolver = resolver::DirectTargetResolver.Load();
  constant::DialResult r = co_await dialer::DialWithOption(ctx, "tcp", std::move(address), std::move(opt));
  if (r.err()) co_return r;
  std::shared_ptr<OutboundConn> out = NewConn(std::move(r.value()), *this);
  // The wrapper made anyway holds the loopback entry: no wrapper of its own.
  if (loopBack_) out->TrackLoopback(loopBack_->Enter(*out));
  if (route) out->TrackRoute(route->Enter(*out, from.trail ? loopback::Trail::After(from.trail.get(), name_) : RouteTrail()));
  co_return constant::DialResult{std::move(out), {}};
}

Task<constant::ListenPacketResult> Direct::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  auto self = shared_from_this();
  if (Error e = loopback::CheckPacketConn(loopBack_.get(), *metadata)) co_return constant::ListenPacketResult{nullptr, e};
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return constant::ListenPacketResult{nullptr, e};
  auto d = NewSocketDialer(DialOptions());
  constant::ListenPacketResult r = co_await d->ListenPacket(ctx, "udp", "", metadata->AddrPort());
  if (r.err()) co_return r;
  net::PacketConnPtr pc = NewPacketConn(std::move(r.value()), self);
  co_return constant::ListenPacketResult{loopback::NewPacketConn(loopBack_.get(), std::move(pc)), {}};
}

Task<Error> Direct::ResolveUDP(ContextPtr ctx, MetadataPtr metadata) {
  if (metadata->Host.empty()) co_return Error{};
  // With the kernel's DNS on, direct datagrams take their address from the
  // direct-host resolver, as direct streams do.
  if (!resolver::ConfiguredResolver.Load() && metadata->DstIP) co_return Error{};
  resolver::ResolveResult r =
      co_await resolveIPWithResolver(ctx, metadata->Host, prefer_, resolver::DirectTargetResolver.Load());
  if (r.err()) co_return Errorf("can't resolve ip: %w", r.err());
  metadata->DstIP = r.value();
  co_return Error{};
}

std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option) {
  BaseOption o = option.Base(option.Name, "", AdapterType::Direct);
  o.UDP = true;
  return std::make_shared<Direct>(std::move(o));
}

std::shared_ptr<Direct> NewDirect() {
  BaseOption o;
  o.Name = "DIRECT";
  o.Type = AdapterType::Direct;
  o.UDP = true;
  return std::make_shared<Direct>(std::move(o));
}

std::shared_ptr<Direct> NewCompatible() {
  BaseOption o;
  o.Name = "COMPATIBLE";
  o.Type = AdapterType::Compatible;
  o.UDP = true;
  return std::make_shared<Direct>(std::move(o));
}

}  // namespace ostrel::outbound
