/*
 * Opens streams into the tunnel from inside the process. HandleTcp fills in the metadata, makes a
 * pipe, gives one end to the tunnel in a spawned task and returns the other. The remembered tunnel
 * is separate: HandleTcp uses the one it is passed.
 */
#include "core/kernel/listener/inner/inner.hpp"

#include <mutex>

#include "core/kernel/common/net/deadline/pipe.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/constant/metadata.hpp"

namespace ostrel::listener::inner {

namespace {
// Guards current, so New and Tunnel can be called from different threads.
std::mutex mu;
constant::TunnelPtr current;

Task<void> serve(constant::TunnelPtr tunnel, net::ConnPtr conn, constant::MetadataPtr m) {
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(m));
}
}  // namespace

void New(constant::TunnelPtr tunnel) {
  std::lock_guard lk(mu);
  current = std::move(tunnel);
}

constant::TunnelPtr Tunnel() {
  std::lock_guard lk(mu);
  return current;
}

errors::Result<net::ConnPtr> HandleTcp(constant::TunnelPtr tunnel, const std::string& address,
                                         const std::string& proxy) {
  if (!tunnel) return {nullptr, Error::New("tunnel uninitialized")};
  auto m = std::make_shared<constant::Metadata>();
  m->Type = constant::Type::INNER;
  m->DNSMode = constant::DNSMode::Normal;
  m->Process = "ostrel";
  if (!proxy.empty()) m->SpecialProxy = proxy;
  // Checked before the pipe exists, so a bad address starts no task.
  if (Error e = m->SetRemoteAddress(address)) return {nullptr, e};
  auto [mine, theirs] = deadline::Pipe();
  rt::Spawn(rt::NewStrand(), serve(std::move(tunnel), theirs, std::move(m)), "inner connection");
  return {mine, {}};
}

}  // namespace ostrel::listener::inner
