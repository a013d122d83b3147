// The v2ray-plugin client: the Shadowsocks stream over WebSocket (TLS when
// asked), optionally inside one Mux.Cool session.
#pragma once

#include <map>
#include <string>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/transport/http/carriers.hpp"

namespace ostrel::transport::v2rayplugin {

struct Option {
  std::string Host;
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  // The TLS handshake (server name, verification, ALPN "http/1.1"), made
  // by the caller; required when TLS is set.
  http::TLSStep TLSHandshake;
  bool Mux = false;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

Task<http::ConnResult> NewV2rayObfs(ContextPtr ctx, net::ConnPtr conn, Option option);

// One Mux.Cool session over c towards ip:port; nothing is sent before the
// first write. network "udp" marks the session as UDP.
net::ConnPtr NewMux(net::ConnPtr c, std::uint16_t id, const std::string& network, std::uint16_t port,
                    const boost::asio::ip::address& ip);

// "invalid metalen"
const Error& ErrInvalidMetaLen();

}  // namespace ostrel::transport::v2rayplugin
