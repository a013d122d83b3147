#include "core/kernel/component/ech/ech.hpp"
#include "core/kernel/component/tls/fingerprint.hpp"
#include "core/kernel/component/tls/reality.hpp"
#include "core/kernel/component/tlscarrier/tls_carrier.hpp"

namespace ostrel::transport::vmess {

namespace {

// The fingerprint travels by the name it was asked for: GetFingerprint
// resolves "random" once per process, so asking again gives the same shape.
bool kernelFingerprint(const std::string& name, std::string& resolved) {
  auto [id, ok] = tls::GetFingerprint(name);
  if (!ok) return false;
  resolved = name;
  return true;
}

Task<TLSResult> kernelUClient(ContextPtr ctx, net::ConnPtr conn, tls::ConfigPtr cfg, std::string fingerprint,
                              std::shared_ptr<const void> echSettings) {
  auto [ucfg, err] = tls::UConfig(*cfg);
  if (err) co_return TLSResult{nullptr, err};
  if (echSettings) {
    auto echCfg = std::static_pointer_cast<const ech::Config>(echSettings);
    if (Error e = co_await ech::ClientHandle(echCfg, ctx, *ucfg)) co_return TLSResult{nullptr, e};
  }
  std::shared_ptr<tls13::Conn> tc;
  if (fingerprint.empty()) {
    tc = tls13::Conn::Client(conn, ucfg);
  } else {
    auto [id, ok] = tls::GetFingerprint(fingerprint);
    tc = tls::UClient(conn, ucfg, id);
  }
  if (Error e = co_await tc->Handshake(ctx)) co_return TLSResult{nullptr, e};
  co_return TLSResult{tc, {}};
}

Task<TLSResult> kernelReality(ContextPtr ctx, net::ConnPtr conn, std::string serverName,
                              std::shared_ptr<const RealityConfig> reality, std::string fingerprint) {
  auto [id, ok] = tls::GetFingerprint(fingerprint);
  // The decoy visit of a failed authentication checks the real site against
  // the kernel's pool and clock, like every other client.
  tls::Config std;
  std.ServerName = serverName;
  if (Error e = tls::GetTLSConfig(std, "", "", "")) co_return TLSResult{nullptr, e};
  auto [ucfg, err] = tls::UConfig(std);
  if (err) co_return TLSResult{nullptr, err};
  tls::RealityResult r =
      co_await tls::GetRealityConn(ctx, conn, serverName, *reality, id, ucfg->now, ucfg->roots);
  if (r.err) co_return TLSResult{nullptr, r.err};
  co_return TLSResult{r.conn, {}};
}

}  // namespace

TLSEngine KernelTLSEngine() {
  TLSEngine e;
  e.GetFingerprint = kernelFingerprint;
  e.UClient = kernelUClient;
  e.Reality = kernelReality;
  return e;
}

}  // namespace ostrel::transport::vmess
