// The AnyTLS outbound: every TCP stream, and every UDP flow as UDP over TCP,
// is one stream on a pooled AnyTLS session inside TLS.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/kernel/adapter/outbound/ech_reality.hpp"
#include "core/kernel/adapter/outbound/stream.hpp"
#include "core/kernel/transport/anytls/client.hpp"

namespace ostrel::outbound {

struct AnyTLSOption : BasicOption, TLSClientOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  bool UDP = false;
  int IdleSessionCheckInterval = 0;
  int IdleSessionTimeout = 0;
  int MinIdleSession = 0;
};
OSTREL_RECORD(AnyTLSOption);

class AnyTLS final : public StreamOutbound {
 public:
  AnyTLS(BaseOption base, AnyTLSOption option, ECHConfigPtr ech);
  ~AnyTLS() override;

  Task<constant::DialResult> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  // The per-session handshake on a new connection: TLS, then the preface.
  Task<StreamResult> StreamConnContext(ContextPtr ctx, net::ConnPtr c, const constant::Metadata& metadata) override;
  bool SupportUOT() const override { return true; }
  Error Close() override;

  const AnyTLSOption& Option() const noexcept { return option_; }
  const transport::anytls::SessionPoolPtr& Pool() const noexcept { return pool_; }
  // The current padding scheme, replaced when a server pushes its own.
  const transport::anytls::PaddingRefPtr& Padding() const noexcept { return padding_; }

 private:
  Task<errors::Result<net::ConnPtr>> dialOut(ContextPtr ctx);

  AnyTLSOption option_;
  ECHConfigPtr ech_;
  std::array<std::uint8_t, 32> passwordSha256_;
  transport::anytls::PaddingRefPtr padding_;
  transport::anytls::SessionPoolPtr pool_;
};

errors::Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option);

}  // namespace ostrel::outbound
