// TUIC clients of both versions and the pool that spreads requests over
// them. A client owns at most one QUIC connection at a time, dialled on
// demand; a connection that ends (an idle time-out, a reset, or the server
// closing it with an application error) is dropped, and the next request
// dials a new one.
#pragma once

#include <array>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/kernel/common/queue/async_mutex.hpp"
#include "core/kernel/constant/adapters.hpp"
#include "core/kernel/transport/tuic/tuic.hpp"

namespace ostrel::transport::tuic {

struct ClientOption {
  std::uint8_t version = kVer5;
  std::array<std::uint8_t, 16> uuid{};   // v5
  std::string password;                  // v5
  std::array<std::uint8_t, 32> token{};  // v4: GenTKN of the token text
  UdpRelayMode relayMode = UdpRelayMode::Native;
  std::size_t maxUdpRelayPacketSize = kMaxFragmentPayloadV5;
  Duration requestTimeout{};  // v4: wait for a Connect's Response; 0: no limit
  bool fastOpen = false;      // v4: streams go before their Response
  std::int64_t maxOpenStreams = 100;  // open streams and associations stay below it
};
using ClientOptionPtr = std::shared_ptr<const ClientOption>;

class ClientImpl;

// The handle the pool and every connection it handed out hold; the last one
// to let go closes the QUIC connection.
class Client {
 public:
  Client(ClientOptionPtr opt, bool udp, DialFunc dial);
  ~Client();
  Task<constant::DialResult> DialContext(ContextPtr ctx, const constant::Metadata& m);
  Task<constant::ListenPacketResult> ListenPacket(ContextPtr ctx, const constant::Metadata& m);
  // Closes now if nothing is open, else when the last stream is released.
  void Close();
  std::int64_t OpenStreams() const;
  TimePoint LastVisited() const;
  void SetLastVisited(TimePoint t);
  // The connection in use, or null (tests).
  quic::QuicConnPtr Current() const;

 private:
  std::shared_ptr<ClientImpl> impl_;
};
using ClientPtr = std::shared_ptr<Client>;

class PoolClient : public std::enable_shared_from_this<PoolClient> {
 public:
  static constexpr auto kIdleClose = std::chrono::minutes(30);
  PoolClient(ClientOptionPtr opt, DialFunc dial) : opt_(std::move(opt)), dial_(std::move(dial)) {}
  // One relayed TCP connection; it holds the pool and its client.
  Task<constant::DialResult> DialContext(ContextPtr ctx, const constant::Metadata& m);
  // One UDP association.
  Task<constant::ListenPacketResult> ListenPacket(ContextPtr ctx, const constant::Metadata& m);
  std::size_t Clients(bool udp) const;

 private:
  struct List {
    mutable std::mutex mu;
    std::list<ClientPtr> clients;  // newest first
  };
  ClientPtr Get(List& l, bool udp);
  ClientPtr Make(List& l, bool udp);
  template <class R, class Ask, class Wrap>
  Task<R> Serve(List& l, bool udp, Ask ask, Wrap wrap);
  ClientOptionPtr opt_;
  DialFunc dial_;
  List tcp_, udp_;
};
using PoolClientPtr = std::shared_ptr<PoolClient>;

}  // namespace ostrel::transport::tuic
