// The TrustTunnel server: CONNECT requests with Basic proxy authorization
// over HTTP/2 (prior knowledge after TLS, whatever ALPN chose) and HTTP/3.
// Each accepted request becomes a stream tunnel, a UDP association or a
// health-check answer.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/transport/quic/endpoint.hpp"
#include "core/kernel/transport/trusttunnel/conn.hpp"

namespace ostrel::transport::trusttunnel {

struct ServiceHandler {
  // A stream tunnel to dest ("host:port"); returns when it has ended. The
  // 200 goes out once the connection's Dialed is called or it is written to.
  std::function<Task<void>(net::ConnPtr conn, std::string dest, std::string user)> onStream;
  // A UDP association from source; its first datagram was for firstDest.
  std::function<Task<void>(net::PacketConnPtr pc, net::Addr firstDest, net::Addr source, std::string user)> onPacket;
  // Serves the ICMP exchange of an "_icmp" request, answered 200 first;
  // returns when it has ended. Without one such requests get 501.
  using ICMPHandler = std::function<Task<void>(std::shared_ptr<IcmpConn> conn, std::string user)>;
  ICMPHandler icmpHandler;
};

// "Basic <base64 of user:password>", the scheme in any case; the password
// is everything after the first ":".
std::optional<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view value);

class Service : public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> New(std::map<std::string, std::string> users, ServiceHandler handler);

  // The user a Proxy-Authorization value authenticates. Every password is
  // compared in constant time, as digests, so neither the time nor the
  // length tells how much of a guess was right.
  std::optional<std::string> Verify(std::string_view value) const;

  // Serves one connection (after TLS) until it ends: HTTP/2 when it opens
  // with the HTTP/2 preface (whatever ALPN chose), else HTTP/1.1.
  static Task<void> ServeConn(std::shared_ptr<Service> self, net::ConnPtr conn);
  // Serves one QUIC connection as HTTP/3 until it ends.
  static Task<void> ServeQuic(std::shared_ptr<Service> self, quic::QuicConnPtr conn);
  // One request.
  Task<void> HandleStream(h2::StreamPtr st);
  // Ends every session being served.
  void Close();

 private:
  Service() = default;
  static Task<void> Handle(std::weak_ptr<Service> weak, h2::StreamPtr st);
  // One CONNECT over HTTP/1.1; the connection is the tunnel after it.
  static Task<void> ServeH1(std::shared_ptr<Service> self, net::ConnPtr conn);
  // A UDP association on a tunnel whose 200 went out.
  static Task<void> ServeUdp(std::shared_ptr<Service> self, net::ConnPtr io, net::Addr local, net::Addr remote,
                             std::string user);
  // An ICMP exchange on a request whose 200 went out.
  static Task<void> ServeIcmp(std::shared_ptr<Service> self, net::ConnPtr io, net::Addr local, net::Addr remote,
                              std::string user);
  void Refuse(const h2::StreamPtr& st, int status, const Error& why);

  std::vector<std::pair<std::string, std::array<std::uint8_t, 32>>> users_;
  ServiceHandler handler_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::weak_ptr<h2::Session>> sessions_;
};
using ServicePtr = std::shared_ptr<Service>;

}  // namespace ostrel::transport::trusttunnel
