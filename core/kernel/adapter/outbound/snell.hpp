// The Snell outbound: TCP streams, and UDP flows from version 3 on, each over
// its own Snell stream (or, with reuse, a pooled one), optionally behind a
// simple-obfs layer.
#pragma once

#include "core/kernel/adapter/outbound/shadowsocks.hpp"
#include "core/kernel/adapter/outbound/stream.hpp"
#include "core/kernel/common/structure/value.hpp"
#include "core/kernel/transport/snell/snell.hpp"

namespace ostrel::outbound {

struct SnellOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Psk;
  bool UDP = false;
  int Version = 0;
  bool Reuse = false;
  structure::Value ObfsOpts;
};
OSTREL_RECORD(SnellOption);

class Snell final : public StreamOutbound {
 public:
  Snell(BaseOption base, SnellOption option, simpleObfsOption obfs);

  Task<constant::DialResult> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<StreamResult> StreamConnContext(ContextPtr ctx, net::ConnPtr c, const constant::Metadata& metadata) override;
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }

  const SnellOption& Option() const noexcept { return option_; }
  int Version() const noexcept { return version_; }
  bool Reuse() const noexcept { return pool_ != nullptr; }
  // Connections waiting in the reuse pool (tests).
  std::size_t PoolIdle() const { return pool_ ? pool_->Idle() : 0; }

 private:
  // The obfuscation layer and the version's framing, no request yet.
  transport::snell::SnellPtr Frame(net::ConnPtr c) const;
  static Task<errors::Result<transport::snell::SnellPtr>> NewPooled(Snell* self, ContextPtr ctx);
  Task<Error> WriteRequest(ContextPtr ctx, const net::ConnPtr& s, const constant::Metadata& metadata);

  SnellOption option_;
  transport::snell::Bytes psk_;
  transport::snell::PoolPtr pool_;
  simpleObfsOption obfsOption_;
  int version_;
};

errors::Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option);

}  // namespace ostrel::outbound
