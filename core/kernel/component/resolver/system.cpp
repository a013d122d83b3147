// The built-in operating-system resolver: the system's name service through
// getaddrinfo, run on the blocking pool.
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/component/resolver/resolver.hpp"

namespace ostrel::resolver {

namespace {

// family is AF_INET, AF_INET6 or AF_UNSPEC for both. Blocks until the name service answers, so it
// must run on the blocking pool.
LookupResult GetAddrInfo(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  // Without a socket type getaddrinfo returns an address once per type, which would only produce
  // duplicates.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return {{}, Errorf("lookup %s: %s", host, ::gai_strerror(rc))};
  LookupResult out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    IPAddr ip;
    if (p->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      boost::asio::ip::address_v4::bytes_type b;
      // Both sides hold the bytes in network order, so they are copied without swapping.
      std::memcpy(b.data(), &sa->sin_addr, 4);
      ip = boost::asio::ip::address_v4(b);
    } else if (p->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      // The scope is kept because a link-local address cannot be reached without its interface.
      ip = boost::asio::ip::address_v6(b, sa->sin6_scope_id);
    } else {
      continue;
    }
    // Drops repeats while keeping the order in which getaddrinfo ranked the addresses.
    if (std::find(out.value().begin(), out.value().end(), ip) == out.value().end()) out.value().push_back(ip);
  }
  ::freeaddrinfo(res);
  // A success thus holds at least one address.
  if (out.value().empty()) out.err() = Errorf("lookup %s: no such host", host);
  return out;
}

// Owns its host string, so the blocking thread refers to nothing in the coroutine that waits for
// it.
struct Lookup {
  std::string host;
  int family;
  LookupResult operator()() const { return GetAddrInfo(host, family); }
};

// A running getaddrinfo is not interrupted. Cancellation is seen before it starts or after it
// returns, and in the second case the addresses are discarded for the context's error.
Task<LookupResult> Run(ContextPtr ctx, std::string host, int family) {
  if (Error e = ctx->Err()) co_return LookupResult{{}, e};
  Lookup lookup{std::move(host), family};
  LookupResult r = co_await rt::Offload(std::move(lookup));
  if (Error e = ctx->Err()) co_return LookupResult{{}, e};
  co_return r;
}

Task<MsgResult> NoExchange() { co_return MsgResult{{}, Error::New("system resolver cannot exchange DNS messages")}; }
Task<EchResult> NoEch() { co_return EchResult{{}, Error::New("system resolver cannot resolve ECH configurations")}; }

class SystemResolverImpl final : public Resolver {
 public:
  void ClearCache() override {}
  Task<MsgResult> ExchangeContext(ContextPtr, dnsmsg::Msg) override { return NoExchange(); }
  // True means usable here, as the base class defines it.
  bool Invalid() const override { return true; }
  Task<LookupResult> LookupIP(ContextPtr ctx, std::string host) override {
    return Run(std::move(ctx), std::move(host), AF_UNSPEC);
  }
  Task<LookupResult> LookupIPv4(ContextPtr ctx, std::string host) override {
    return Run(std::move(ctx), std::move(host), AF_INET);
  }
  Task<LookupResult> LookupIPv6(ContextPtr ctx, std::string host) override {
    return Run(std::move(ctx), std::move(host), AF_INET6);
  }
  void ResetConnection() override {}
  Task<EchResult> ResolveECH(ContextPtr, std::string) override { return NoEch(); }
};

}  // namespace

ResolverPtr SystemResolver() {
  // One stateless instance is shared by all callers; the language makes its first construction
  // thread-safe.
  static const ResolverPtr r = std::make_shared<SystemResolverImpl>();
  return r;
}

}  // namespace ostrel::resolver
