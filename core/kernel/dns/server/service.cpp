#include "core/kernel/dns/server/service.hpp"

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/dns/util/util.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::dns {

using resolver::MsgResult;

namespace {

constexpr std::uint32_t kHostsTTL = 10;

bool IsGlobalUnicast(const resolver::IPAddr& ip) {
  if (ip.is_unspecified() || ip.is_loopback() || ip.is_multicast()) return false;
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    if (b[0] == 169 && b[1] == 254) return false;  // link-local
    if (ip.to_v4().to_uint() == 0xFFFFFFFFu) return false;
    return true;
  }
  return !ip.to_v6().is_link_local();
}

dnsmsg::RR AddrRecord(const std::string& owner, const resolver::IPAddr& ip, std::uint32_t ttl) {
  dnsmsg::RR rr;
  rr.name = owner;
  rr.cls = dnsmsg::ClassINET;
  rr.ttl = ttl;
  if (ip.is_v4()) {
    rr.type = dnsmsg::TypeA;
    rr.data = dnsmsg::A{ip.to_v4()};
  } else {
    rr.type = dnsmsg::TypeAAAA;
    rr.data = dnsmsg::AAAA{ip.to_v6()};
  }
  return rr;
}

dnsmsg::RR CnameRecord(const std::string& owner, const std::string& target) {
  dnsmsg::RR rr;
  rr.name = owner;
  rr.type = dnsmsg::TypeCNAME;
  rr.cls = dnsmsg::ClassINET;
  rr.ttl = kHostsTTL;
  rr.data = dnsmsg::CNAME{target + "."};
  return rr;
}

void FinishLocal(dnsmsg::Msg& reply, const dnsmsg::Msg& request) {
  reply.SetRcode(request, dnsmsg::RcodeSuccess);
  reply.authoritative = true;
  reply.recursionAvailable = true;
}

Task<MsgResult> HostsHandler(ResolverEnhancerPtr enh, Handler next, DnsContextPtr ctx, dnsmsg::Msg r) {
  const dnsmsg::Question q = r.question.front();
  if (!IsIPRequest(q)) co_return co_await next(ctx, std::move(r));
  const std::string host = TrimDot(q.name);
  static const resolver::Hosts empty;
  auto table = resolver::KernelHosts.Load();
  auto [value, found] = (table ? *table : empty).Search(host, q.qtype == dnsmsg::TypeCNAME);
  if (found) {
    dnsmsg::Msg reply = r;
    MappingCache* mapping = enh ? enh->Mapping() : nullptr;
    const auto expiry = std::chrono::system_clock::now() + std::chrono::seconds(kHostsTTL);
    if (q.qtype == dnsmsg::TypeCNAME) {
      if (value.IsDomain) reply.answer.insert(reply.answer.begin(), CnameRecord(q.name, value.Domain));
    } else {
      for (const auto& ip : value.IPs) {
        const bool v4 = ip.is_v4();
        if ((q.qtype == dnsmsg::TypeA) != v4) continue;
        reply.answer.push_back(AddrRecord(q.name, ip, kHostsTTL));
        if (mapping) mapping->SetWithExpire(ip, host, expiry);
      }
    }
    ctx->SetType("host");
    FinishLocal(reply, r);
    co_return MsgResult{std::move(reply), {}};
  }
  if (value.IsDomain && !value.Domain.empty()) {
    dnsmsg::Msg aliased = r;
    aliased.question.front().name = value.Domain + ".";
    MsgResult res = co_await next(ctx, std::move(aliased));
    if (res.err()) co_return res;
    res.value().id = r.id;
    res.value().question = r.question;
    res.value().answer.insert(res.value().answer.begin(), CnameRecord(q.name, value.Domain));
    co_return res;
  }
  co_return co_await next(ctx, std::move(r));
}

Task<MsgResult> FakeIPHandler(ResolverEnhancerPtr enh, Handler next, DnsContextPtr ctx, dnsmsg::Msg r) {
  const dnsmsg::Question q = r.question.front();
  const std::string host = TrimDot(q.name);
  if (enh->Skipper() && enh->Skipper()->ShouldSkipped(host)) co_return co_await next(ctx, std::move(r));
  fakeip::PoolPtr pool;
  switch (q.qtype) {
    case dnsmsg::TypeA:
      pool = enh->Pool4();
      break;
    case dnsmsg::TypeAAAA:
      pool = enh->Pool6();
      break;
    case dnsmsg::TypeSVCB:
    case dnsmsg::TypeHTTPS:
      break;
    default:
      co_return co_await next(ctx, std::move(r));
  }
  ctx->SetType("fakeip");
  if (!pool) co_return MsgResult{HandleMsgWithEmptyAnswer(r), {}};
  dnsmsg::Msg reply = r;
  reply.answer.assign(1, AddrRecord(q.name, pool->Lookup(host), 0));
  SetMsgTTL(reply, static_cast<std::uint32_t>(enh->FakeIPTTL()));
  FinishLocal(reply, r);
  co_return MsgResult{std::move(reply), {}};
}

Task<MsgResult> MappingHandler(ResolverEnhancerPtr enh, Handler next, DnsContextPtr ctx, dnsmsg::Msg r) {
  const dnsmsg::Question q = r.question.front();
  if (!IsIPRequest(q)) co_return co_await next(ctx, std::move(r));
  MsgResult res = co_await next(ctx, std::move(r));
  if (res.err()) co_return res;
  MappingCache* mapping = enh->Mapping();
  if (!mapping) co_return res;
  const std::string host = TrimDot(q.name);
  const auto now = std::chrono::system_clock::now();
  for (const auto& rr : res.value().answer) {
    resolver::IPAddr ip;
    if (const auto* a = rr.As<dnsmsg::A>()) ip = a->addr;
    else if (const auto* aaaa = rr.As<dnsmsg::AAAA>()) ip = constant::Unmap(aaaa->addr);
    else continue;
    if (!IsGlobalUnicast(ip)) continue;
    const std::uint32_t ttl = rr.ttl == 0 ? 1 : rr.ttl;
    mapping->SetWithExpire(ip, host, now + std::chrono::seconds(ttl));
  }
  co_return res;
}

Task<MsgResult> ResolverHandler(resolver::ResolverPtr rsv, ResolverEnhancerPtr enh, DnsContextPtr ctx,
                                dnsmsg::Msg r) {
  ctx->SetType("raw");
  const dnsmsg::Question q = r.question.front();
  if (enh && !enh->IPv6() && q.qtype == dnsmsg::TypeAAAA) co_return MsgResult{HandleMsgWithEmptyAnswer(r), {}};
  if (!rsv) co_return MsgResult{{}, Error::New("no resolver configured")};
  MsgResult res = co_await rsv->ExchangeContext(ctx->Context(), r);
  if (res.err()) {
    log::Debugln("[DNS Server] Exchange %s failed: %v", q.String(), res.err());
    co_return res;
  }
  const std::uint16_t rcode = res.value().rcode;
  res.value().SetReply(r);
  res.value().rcode = rcode;
  res.value().authoritative = true;
  co_return res;
}

Task<MsgResult> NoQuestion() { co_return MsgResult{{}, Error::New("at least one question is required")}; }

}  // namespace

Handler withHosts(ResolverEnhancerPtr enhancer, Handler next) {
  return [enhancer, next](DnsContextPtr ctx, dnsmsg::Msg m) {
    return HostsHandler(enhancer, next, std::move(ctx), std::move(m));
  };
}

Handler withFakeIP(ResolverEnhancerPtr enhancer, Handler next) {
  return [enhancer, next](DnsContextPtr ctx, dnsmsg::Msg m) {
    return FakeIPHandler(enhancer, next, std::move(ctx), std::move(m));
  };
}

Handler withMapping(ResolverEnhancerPtr enhancer, Handler next) {
  return [enhancer, next](DnsContextPtr ctx, dnsmsg::Msg m) {
    return MappingHandler(enhancer, next, std::move(ctx), std::move(m));
  };
}

Handler withResolver(resolver::ResolverPtr r, ResolverEnhancerPtr enhancer) {
  return [r, enhancer](DnsContextPtr ctx, dnsmsg::Msg m) {
    return ResolverHandler(r, enhancer, std::move(ctx), std::move(m));
  };
}

Handler compose(const std::vector<Middleware>& middlewares, Handler endpoint) {
  Handler h = std::move(endpoint);
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

Handler newHandler(resolver::ResolverPtr r, ResolverEnhancerPtr enhancer) {
  std::vector<Middleware> mws;
  if (enhancer && enhancer->UseHosts())
    mws.push_back([enhancer](Handler next) { return withHosts(enhancer, std::move(next)); });
  if (enhancer && enhancer->Mode() == DNSMode::FakeIP)
    mws.push_back([enhancer](Handler next) { return withFakeIP(enhancer, std::move(next)); });
  if (enhancer && enhancer->Mode() != DNSMode::Normal)
    mws.push_back([enhancer](Handler next) { return withMapping(enhancer, std::move(next)); });
  return compose(mws, withResolver(std::move(r), enhancer));
}

Task<MsgResult> Service::ServeMsg(ContextPtr ctx, dnsmsg::Msg m) {
  if (m.question.empty()) return NoQuestion();
  return handler_(constant::DNSContext::New(std::move(ctx)), std::move(m));
}

Task<MsgResult> Service::ServeMsgWith(DnsContextPtr ctx, dnsmsg::Msg m) {
  if (m.question.empty()) return NoQuestion();
  return handler_(std::move(ctx), std::move(m));
}

ServicePtr NewService(resolver::ResolverPtr r, ResolverEnhancerPtr enhancer) {
  return std::make_shared<Service>(newHandler(std::move(r), std::move(enhancer)));
}

}  // namespace ostrel::dns
