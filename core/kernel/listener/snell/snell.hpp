// The Snell server: encrypted Snell streams (optionally inside a simple-obfs
// disguise) that carry ping, connect (with or without reuse of the stream
// for further requests) and UDP requests. The pre-shared key is never
// compared as such: a stream that does not open under it fails its first
// chunk's authentication and is closed without an answer.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/structure/record.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/listener/inbound/addition.hpp"
#include "core/kernel/listener/inbound/bridge.hpp"
#include "core/kernel/listener/inbound/stream_server.hpp"
#include "core/kernel/transport/snell/snell.hpp"

namespace ostrel::listener::snell {

struct Config {
  std::string Listen;  // comma-separated
  std::string Psk;
  int Version = 0;
  bool UDP = false;
  std::string ObfsMode;
  std::string ObfsHost;
  // The JSON text.
  std::string String() const;
};
OSTREL_RECORD(Config);

class Listener : public inbound::StreamServedListener, public std::enable_shared_from_this<Listener> {
 public:
  static errors::Result<std::shared_ptr<Listener>> New(snell::Config config, constant::TunnelPtr tunnel,
                                                         inbound::Additions additions);
  ~Listener() override;

  // Serves one accepted connection and closes it.
  Task<void> HandleConn(net::ConnPtr conn);

  std::string Config() const override { return config_.String(); }

 private:
  Listener() = default;
  static Task<void> Serve(std::weak_ptr<Listener> self, net::ConnPtr conn);
  // One request; true when the stream carries another.
  Task<errors::Result<bool>> HandleRequest(transport::snell::SnellPtr s);
  Task<Error> HandleTCP(transport::snell::SnellPtr s, bool reuse, std::string clientID);
  Task<Error> HandleUDP(transport::snell::SnellPtr s, std::string clientID);

  snell::Config config_;
  transport::snell::Bytes psk_;
  inbound::ListenerHandlerPtr handler_;
};

}  // namespace ostrel::listener::snell
