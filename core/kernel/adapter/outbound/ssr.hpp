// The ShadowsocksR outbound: TCP streams and UDP flows to a ShadowsocksR
// server, through its obfuscation, stream cipher and protocol layers.
#pragma once

#include "core/kernel/adapter/outbound/base.hpp"
#include "core/kernel/adapter/outbound/stream.hpp"
#include "core/kernel/transport/sscipher/cipher.hpp"
#include "core/kernel/transport/ssr/obfs.hpp"
#include "core/kernel/transport/ssr/protocol.hpp"

namespace ostrel::outbound {

struct ShadowSocksROption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  std::string Obfs;
  std::string ObfsParam;
  std::string Protocol;
  std::string ProtocolParam;
  bool UDP = false;
};
OSTREL_RECORD(ShadowSocksROption);

// The three layers come in ready-made through the constructor and stay with the outbound, beside
// its option. Dialing is left to StreamOutbound, so the TCP side here is the handshake alone.
class ShadowSocksR final : public StreamOutbound {
 public:
  ShadowSocksR(BaseOption base, ShadowSocksROption option, transport::shadowsocks::MethodPtr cipher, transport::ssr::ObfsPtr obfs,
               transport::ssr::ProtocolPtr protocol);

  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  // c has just been dialed by StreamOutbound::DialContext, which closes it when this returns an
  // error and wraps the returned stream otherwise.
  Task<StreamResult> StreamConnContext(ContextPtr ctx, net::ConnPtr c, const constant::Metadata& metadata) override;

 private:
  ShadowSocksROption option_;
  transport::shadowsocks::MethodPtr cipher_;
  transport::ssr::ObfsPtr obfs_;
  transport::ssr::ProtocolPtr protocol_;
};

// Returns a Result because building can fail, which the constructor has no way to report.
errors::Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option);

}  // namespace ostrel::outbound
