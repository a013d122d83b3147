// The Shadowsocks server: TCP streams and UDP datagrams under one method,
// optionally behind simple-obfs. Every check comes before any answer: a
// stream whose salt, first chunk or address does not hold up is closed
// without a byte sent and without a dial, and datagrams that do not open are
// dropped. Stream ciphers and registry-only names are served by the
// fallback server (fallback.hpp) instead.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/listener/inbound/addition.hpp"
#include "core/kernel/listener/inbound/port_listener.hpp"
#include "core/kernel/transport/kcptun/kcptun.hpp"
#include "core/kernel/transport/shadowsocks/conn.hpp"
#include "core/kernel/transport/shadowsocks/settings.hpp"
#include "core/kernel/transport/socks5/socks5.hpp"

namespace ostrel::listener::shadowsocks {

using inbound::Additions;

// A TLS server whose handshake ShadowTLS relays ("host:port"), and the proxy
// it is reached through (none: by the rules).
struct ShadowTLSHandshake {
  std::string Dest;
  std::string Proxy;
};
OSTREL_RECORD(ShadowTLSHandshake);
struct ShadowTLSUser {
  std::string Name;
  std::string Password;
};
OSTREL_RECORD(ShadowTLSUser);
// The ShadowTLS front (`shadow-tls`): the real handshake first, then the
// Shadowsocks stream.
struct ShadowTLSConfig {
  bool Enable = false;
  int Version = 0;
  std::string Password;
  std::vector<ShadowTLSUser> Users;
  ShadowTLSHandshake Handshake;
  // By the client's server name; not for version 1.
  std::map<std::string, ShadowTLSHandshake> HandshakeForServerName;
  bool StrictMode = false;
  // "authed" (proved clients) or "all": the server name itself, port 443, is
  // the handshake server; anything else is off.
  std::string WildcardSNI;
};
OSTREL_RECORD(ShadowTLSConfig);

// The simple-obfs front (`simple-obfs`): "tls" or "http".
struct SimpleObfsConfig {
  bool Enable = false;
  std::string Mode;
};
OSTREL_RECORD(SimpleObfsConfig);

// kcptun in front (`kcp-tun`): the streams come from KCP sessions on a UDP
// socket per address, and there are no TCP sockets. The kcptun settings are
// taken as they are (the server fills the defaults).
struct KcpTunConfig {
  bool Enable = false;
  transport::kcptun::Config Config;
};
OSTREL_RECORD(KcpTunConfig);

// A user of a multi-user 2022 server: its own Base64 key.
struct User {
  std::string Name;
  std::string Password;
};
OSTREL_RECORD(User);

// What a server reads from its option; Password is a multi-user 2022
// server's identity key.
struct ServerSettings : transport::shadowsocks::Settings {
  std::vector<User> Users;
  bool UDP = false;
  ShadowTLSConfig ShadowTLS;
  KcpTunConfig KcpTun;
  SimpleObfsConfig SimpleObfs;
};
OSTREL_RECORD(ServerSettings);

// The server's record.
struct ShadowsocksServer : ServerSettings {
  bool Enable = false;
  std::string Listen;  // one or more "host:port" joined by ","
  // The text the kernel reports for the running server.
  std::string String() const;
  // Equal in every field of the record's description, so that a key added
  // to it counts without more code.
  friend bool operator==(const ShadowsocksServer& a, const ShadowsocksServer& b);
};
OSTREL_RECORD(ShadowsocksServer);

// The longest a client may take to send its salt and target address.
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

class TCPListener;
class UDPListener;
class FallbackListener;

// The addresses of a Listen text, in order, empty ones left out.
std::vector<std::string> ListenAddrs(const std::string& listen);

// The simple-obfs server wrapper of the record, or none when it is off.
using ObfsWrap = net::ConnPtr (*)(net::ConnPtr);
errors::Result<ObfsWrap> SimpleObfsOf(const ShadowsocksServer& config);

// A server stream opened up to its target: the decrypted stream (none when
// the salt, first chunk or address failed within kHandshakeTimeout; the
// connection is closed then, without an answer) and the accepted socket.
struct OpenedStream {
  net::ConnPtr conn;
  net::ConnPtr raw;
  transport::socks5::Addr target;
};
Task<OpenedStream> OpenServerStream(net::ConnPtr conn, ObfsWrap obfs, transport::shadowsocks::MethodPtr method,
                                    std::shared_ptr<transport::shadowsocks::SaltFilter> filter);

class Listener {
 public:
  // Without additions: "DEFAULT-SHADOWSOCKS" and no special rules.
  static errors::Result<std::shared_ptr<Listener>> New(const ShadowsocksServer& config, constant::TunnelPtr tunnel,
                                                         Additions additions = {});
  ~Listener();
  void Close();
  // The TCP addresses in order, then the UDP ones (kcptun's too).
  std::vector<net::Addr> AddrList() const;
  const ShadowsocksServer& Config() const { return config_; }

 private:
  Listener() = default;
  ShadowsocksServer config_;
  std::vector<std::shared_ptr<TCPListener>> listeners_;
  std::vector<std::shared_ptr<UDPListener>> udpListeners_;
  // kcptun's UDP sockets, when it is in front.
  std::vector<std::shared_ptr<TCPListener>> kcpListeners_;
  // Serves the registry's methods in place of the sockets above.
  std::shared_ptr<FallbackListener> fallback_;
};
using ListenerPtr = std::shared_ptr<Listener>;

// The method for a server's cipher text: the exact names first, then the
// kernel's registry (case-insensitive, the AEAD_ names and aliases).
errors::Result<transport::shadowsocks::MethodPtr> ServerMethod(const std::string& cipher, const std::string& password);

// (address, cipher, password) of "ss://method:password@host:port".
struct SSURL {
  std::string addr, cipher, password;
};
errors::Result<SSURL> ParseSSURL(std::string_view text);

}  // namespace ostrel::listener::shadowsocks
