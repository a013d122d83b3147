/*
 * Records the two ends of an HTTP connection in a NetAddr. On the client side a trace placed in
 * the context fills it once a connection is obtained; on the server side it is read from the
 * request.
 */
#include "core/kernel/common/httputils/httputils.hpp"

namespace ostrel::httputils {

// The address of each key identifies it, not its value, so both can be 0.
const char kClientTraceKey = 0;
const char kLocalAddrKey = 0;

namespace {
class AddrTrace final : public ClientTrace {
 public:
  explicit AddrTrace(NetAddr* a) : addr_(a) {}
  void GotConn(const net::Addr& local, const net::Addr& remote) override {
    addr_->localAddr = local;
    addr_->remoteAddr = remote;
  }

 private:
  NetAddr* addr_;
};
}  // namespace

ContextPtr NewAddrContext(NetAddr* netAddr, const ContextPtr& ctx) {
  std::shared_ptr<ClientTrace> trace = std::make_shared<AddrTrace>(netAddr);
  return Context::WithValue(ctx, &kClientTraceKey, std::move(trace));
}

void SetAddrFromRequest(NetAddr& netAddr, std::string_view remoteAddr, const ContextPtr& requestCtx) {
  std::uint16_t p = 0;
  boost::asio::ip::address ip;
  auto [hp, splitErr] = net::SplitHostPort(remoteAddr);
  // Unless host and port both parse, remoteAddr keeps its earlier value.
  if (!remoteAddr.empty() && !splitErr && net::ParsePort(hp.port, p) && net::ParseIp(hp.host, ip)) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
      ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    netAddr.remoteAddr = net::Addr::Tcp(ip, p);
  }
  const ContextPtr& ctx = requestCtx ? requestCtx : Context::Background();
  if (auto v = ctx->Value(&kLocalAddrKey)) {
    const auto* local = static_cast<const net::Addr*>(v.get());
    // An invalid stored address does not overwrite localAddr.
    if (local->IsValid()) netAddr.localAddr = *local;
  }
}

}  // namespace ostrel::httputils
