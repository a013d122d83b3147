// The handler chain every DNS query of the kernel goes through: hosts
// table, fake IPs, address mapping, then the resolver.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/constant/dns.hpp"
#include "core/kernel/dns/server/enhancer.hpp"
#include "core/kernel/dns/server/hit_path.hpp"

namespace ostrel::dns {

using DnsContextPtr = std::shared_ptr<constant::DNSContext>;
// A handler may assume the request has at least one question.
using Handler = std::function<Task<resolver::MsgResult>(DnsContextPtr ctx, dnsmsg::Msg request)>;
using Middleware = std::function<Handler(Handler next)>;

Handler withHosts(ResolverEnhancerPtr enhancer, Handler next);
Handler withFakeIP(ResolverEnhancerPtr enhancer, Handler next);
Handler withMapping(ResolverEnhancerPtr enhancer, Handler next);
Handler withResolver(resolver::ResolverPtr r, ResolverEnhancerPtr enhancer);

// Wraps endpoint with the middlewares from the last to the first, so that a
// query meets them in list order.
Handler compose(const std::vector<Middleware>& middlewares, Handler endpoint);
Handler newHandler(resolver::ResolverPtr r, ResolverEnhancerPtr enhancer);

class Resolver;

class Service final : public resolver::Service {
 public:
  explicit Service(Handler h) : handler_(std::move(h)) {}
  // A chain over a resolver that answers cache hits without running it: in
  // normal mode the chain only consults the hosts table before the cache.
  Service(Handler h, std::shared_ptr<Resolver> cached, bool useHosts, bool ipv6)
      : handler_(std::move(h)), hit_{std::move(cached), useHosts, ipv6} {}
  Task<resolver::MsgResult> ServeMsg(ContextPtr ctx, dnsmsg::Msg m) override;
  // ServeMsg with a DNS context the caller keeps (its type tells how the
  // query was answered).
  Task<resolver::MsgResult> ServeMsgWith(DnsContextPtr ctx, dnsmsg::Msg m);

  // The chain's reply to q, packed into out, when it is a live cache hit of
  // the resolver that nothing before the cache answers; false when the
  // query needs the chain (which then gives what it always gave). Cheap and
  // lock-free while the cache and hosts table stay as they are.
  bool AnswerCached(const hit::Query& q, std::vector<std::uint8_t>& out);

 private:
  struct HitPath {
    std::shared_ptr<Resolver> resolver;  // none: no hit path
    bool useHosts = false;
    bool ipv6 = true;
  };
  Handler handler_;
  HitPath hit_;
};
using ServicePtr = std::shared_ptr<Service>;

ServicePtr NewService(resolver::ResolverPtr r, ResolverEnhancerPtr enhancer);

}  // namespace ostrel::dns
