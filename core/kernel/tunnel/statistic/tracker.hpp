// Counting wrappers of outbound connections: each read and write adds to the
// connection's record and, unless told otherwise, to the manager's counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/net/packet/packet.hpp"
#include "core/kernel/constant/adapters.hpp"
#include "core/kernel/constant/rule.hpp"
#include "core/kernel/tunnel/statistic/manager.hpp"

namespace ostrel::statistic {

// The text of a tracker's id, made on first use: the registry keys by the
// id's bytes, and most connections never have their id asked for.
class IdText {
 public:
  const std::string& Of(const utils::UUID& u) const {
    std::call_once(once_, [&] { text_ = u.String(); });
    return text_;
  }

 private:
  mutable std::once_flag once_;
  mutable std::string text_;
};

// Adds n bytes as if they had been read (written) through the tracker.
using CountFunc = std::function<void(std::int64_t)>;

struct CountedConn {
  net::ConnPtr Conn;
  std::vector<CountFunc> Counters;
};

class TcpTracker final : public net::ConnWrapper<TcpTracker>,
                         public net::ReadWaiter,
                         public net::ByteCounter,
                         public constant::Connection,
                         public Tracker {
 public:
  // outbound: the chain holder in conn's wrapping, or null.
  TcpTracker(net::ConnPtr conn, Manager* manager, TrackerInfoPtr info, bool pushToManager,
             constant::Connection* outbound);

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  Task<Error> ReadBuffer(buf::Buffer& b) override;
  // Counts the whole buffer, whatever the write achieved.
  Task<Error> WriteBuffer(buf::Buffer b) override;
  void Close() override;

  // Lends the read waiter of the connection below when it needs no copy, so
  // an idle relay holds no buffer.
  bool InitializeReadWaiter(const net::ReadWaitOptions& opts) override;
  Task<net::BufferReadResult> WaitReadBuffer() override;

  void AppendToChains(const constant::ProxyAdapter& a) override;
  constant::Chain Chains() const override;
  constant::Chain ProviderChains() const override;
  std::string RemoteDestination() const override;
  const std::string& ID() const override { return id_.Of(info_->UUID); }
  TrackerInfoPtr Info() const override { return info_; }

  // The wrapped connection with the count functions, for copiers that move
  // bytes below the tracker.
  CountedConn UnwrapReader();
  CountedConn UnwrapWriter();

  // Also for copiers that splice below the tracker.
  void CountRead(std::int64_t n) override;
  void CountWrite(std::int64_t n) override;

 private:
  constant::Connection* outbound_;  // the chain holder below, may be null
  Manager* manager_;
  TrackerInfoPtr info_;
  IdText id_;
  bool push_;
  bool proxied_;  // the carrying hop is not DIRECT
  std::atomic<bool> left_{false};  // both relay directions close it
  net::ReadWaiter* waiter_ = nullptr;
};

class UdpTracker final : public net::PacketConnWrapper<UdpTracker, packet::EnhancePacketConn>,
                         public constant::PacketConnection,
                         public Tracker {
 public:
  UdpTracker(net::PacketConnPtr conn, Manager* manager, TrackerInfoPtr info, bool pushToManager,
             constant::PacketConnection* outbound);

  Task<packet::WaitReadResult> WaitReadFrom() override;
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override;
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override;
  void Close() override;

  Task<Error> ResolveUDP(ContextPtr ctx, constant::MetadataPtr metadata) override;
  void AppendToChains(const constant::ProxyAdapter& a) override;
  constant::Chain Chains() const override;
  constant::Chain ProviderChains() const override;
  std::string RemoteDestination() const override;
  const std::string& ID() const override { return id_.Of(info_->UUID); }
  TrackerInfoPtr Info() const override { return info_; }

 private:
  void CountRead(std::int64_t n);
  void CountWrite(std::int64_t n);

  packet::EnhancePacketConnPtr enhanced_;
  constant::PacketConnection* outbound_;
  Manager* manager_;
  TrackerInfoPtr info_;
  IdText id_;
  bool push_;
  bool proxied_;
  std::atomic<bool> left_{false};
};

// Records conn (its chains, the rule, the initial counts), sets the
// metadata's remote destination and joins the manager.
std::shared_ptr<TcpTracker> NewTCPTracker(net::ConnPtr conn, Manager* manager, constant::MetadataPtr metadata,
                                          const constant::Rule* rule, std::int64_t uploadTotal,
                                          std::int64_t downloadTotal, bool pushToManager);
std::shared_ptr<UdpTracker> NewUDPTracker(net::PacketConnPtr conn, Manager* manager,
                                          constant::MetadataPtr metadata, const constant::Rule* rule,
                                          std::int64_t uploadTotal, std::int64_t downloadTotal,
                                          bool pushToManager);

}  // namespace ostrel::statistic
