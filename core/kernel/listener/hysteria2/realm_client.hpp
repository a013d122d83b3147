// The Hysteria2 server's side of a realm: it learns its public addresses by
// STUN on its own UDP socket, registers them with the rendezvous server,
// keeps the registration alive, and answers each punch event with its fresh
// addresses and a few datagrams towards the connecting client.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/listener/hysteria2/hysteria2.hpp"
#include "core/kernel/component/realm/realm.hpp"

namespace ostrel::listener::hysteria2 {

using realm::IsStunResponse;
using realm::PunchPacket;
using realm::StunMapped;
using realm::StunRequest;
using realm::StunTxID;

struct RealmTiming {
  Duration heartbeat = std::chrono::seconds(20);
  Duration stunWait = std::chrono::seconds(2);
  Duration retry = std::chrono::seconds(5);
};

class RealmClient : public std::enable_shared_from_this<RealmClient> {
 public:
  // raw is the listener's UDP socket, below any obfuscation.
  RealmClient(Hysteria2RealmOption opt, net::PacketConnPtr raw, RealmTiming timing = {});
  ~RealmClient();
  // The socket for the server layer: STUN answers never reach it.
  net::PacketConnPtr Socket();
  void Start();
  // Stops every task and withdraws the registration.
  void Close();
  // The addresses last registered.
  std::vector<std::string> Addresses() const;
  // Heartbeats the realm accepted: what a test that moves the clock waits for.
  std::uint64_t Heartbeats() const { return heartbeats_.load(); }

  void OnStun(std::span<const std::uint8_t> packet);

 private:
  static Task<void> Run(std::shared_ptr<RealmClient> self);
  static Task<void> Heartbeats(std::shared_ptr<RealmClient> self, std::string session);
  static Task<void> Punch(std::shared_ptr<RealmClient> self, std::string session, std::string data);
  static Task<void> Withdraw(std::shared_ptr<RealmClient> self, std::string session);
  Task<void> Discover();
  Task<bool> Register();
  // Reads the event stream until it ends.
  Task<void> Events(std::string session);
  using Reply = realm::Service::Reply;
  Task<Reply> Call(ContextPtr ctx, std::string method, std::string path, std::string bearer, std::string body) {
    return service_.Call(std::move(ctx), std::move(method), std::move(path), std::move(bearer), std::move(body));
  }
  std::string AddressesJSON() const;

  Hysteria2RealmOption opt_;
  realm::Service service_;
  net::PacketConnPtr raw_;
  RealmTiming timing_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> heartbeats_{0};
  mutable std::mutex mu_;
  std::map<StunTxID, std::optional<net::Addr>> stun_;
  std::vector<std::string> addresses_;
  std::string session_;
};

}  // namespace ostrel::listener::hysteria2
