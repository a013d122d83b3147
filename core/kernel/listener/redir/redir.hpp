// The redirect port: TCP connections that the packet filter redirected here
// (iptables REDIRECT), with their original destination read back from the
// socket (SO_ORIGINAL_DST).
#pragma once

#include <memory>
#include <string>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/listener/inbound/addition.hpp"
#include "core/kernel/listener/inbound/port_listener.hpp"

namespace ostrel::listener::redir {

class Listener final : public inbound::PortListener {
 public:
  // Without additions: "DEFAULT-REDIR".
  static errors::Result<std::shared_ptr<Listener>> New(std::string_view address, constant::TunnelPtr tunnel,
                                                         inbound::Additions additions = {});

 private:
  Listener() = default;
  Task<void> Handle(net::ConnPtr conn) override;
};
using ListenerPtr = std::shared_ptr<Listener>;

// The destination the connection had before it was redirected.
errors::Result<net::Addr> parserPacket(net::Conn& conn);

// A plain listening socket on "host:port" (host taken as written; an empty
// host means every interface), optionally with IP_TRANSPARENT.
errors::Result<net::ListenerPtr> ListenPlain(std::string_view address, bool transparent);

}  // namespace ostrel::listener::redir
