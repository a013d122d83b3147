// Network addresses as values: an IP endpoint, a host name with a port, or a
// text of the caller's choice, with the network they belong to.
#pragma once

#include <boost/asio/ip/address.hpp>

#include "core/kernel/common/errors/errors.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace ostrel::net {

class Addr {
 public:
  Addr() = default;
  static Addr Ip(std::string network, const boost::asio::ip::address& ip, std::uint16_t port) {
    Addr a;
    a.network_ = std::move(network);
    a.ip_ = ip;
    a.port_ = port;
    a.kind_ = Kind::Ip;
    return a;
  }
  static Addr Tcp(const boost::asio::ip::address& ip, std::uint16_t port) { return Ip("tcp", ip, port); }
  static Addr Udp(const boost::asio::ip::address& ip, std::uint16_t port) { return Ip("udp", ip, port); }
  // A host name with a port (a destination not yet resolved).
  static Addr Fqdn(std::string network, std::string host, std::uint16_t port) {
    Addr a;
    a.network_ = std::move(network);
    a.text_ = std::move(host);
    a.port_ = port;
    a.kind_ = Kind::Fqdn;
    return a;
  }
  // An address whose network and text are given as they are.
  static Addr Text(std::string network, std::string text) {
    Addr a;
    a.network_ = std::move(network);
    a.text_ = std::move(text);
    a.kind_ = Kind::Text;
    return a;
  }
  // A text address that stands for another one, e.g. an outbound's name and a
  // connection id in front of the socket's own address.
  static Addr Custom(std::string network, std::string text, Addr raw) {
    Addr a = Text(std::move(network), std::move(text));
    a.raw_ = std::make_shared<const Addr>(std::move(raw));
    return a;
  }

  bool IsValid() const noexcept { return kind_ != Kind::None; }
  bool IsIp() const noexcept { return kind_ == Kind::Ip; }
  bool IsFqdn() const noexcept { return kind_ == Kind::Fqdn; }
  const std::string& Network() const noexcept { return network_; }
  const boost::asio::ip::address& IpAddr() const noexcept { return ip_; }
  const std::string& Host() const noexcept { return text_; }
  std::uint16_t Port() const noexcept { return port_; }
  // The address a custom address stands for; an invalid address otherwise.
  const Addr& RawAddr() const noexcept {
    static const Addr none;
    return raw_ ? *raw_ : none;
  }

  // "1.2.3.4:80", "[::1]:80", "example.com:443", or the text as given.
  std::string String() const;

  friend bool operator==(const Addr& a, const Addr& b) {
    return a.kind_ == b.kind_ && a.network_ == b.network_ && a.ip_ == b.ip_ && a.port_ == b.port_ &&
           a.text_ == b.text_ && (a.raw_ == b.raw_ || (a.raw_ && b.raw_ && *a.raw_ == *b.raw_));
  }

 private:
  enum class Kind : std::uint8_t { None, Ip, Fqdn, Text };
  Kind kind_ = Kind::None;
  std::string network_;
  boost::asio::ip::address ip_;
  std::uint16_t port_ = 0;
  std::string text_;
  std::shared_ptr<const Addr> raw_;  // set by Custom only
};

// "host:port" with brackets around an IPv6 host.
std::string JoinHostPort(std::string_view host, std::uint16_t port);
std::string JoinHostPort(std::string_view host, std::string_view port);
// The address as to_string() writes it; IPv4 without going through
// inet_ntop, since every connection's destination is written this way.
std::string IpText(const boost::asio::ip::address& ip);

struct HostPort {
  std::string host;
  std::string port;
};
// Splits "host:port" or "[host]:port" (IPv6 hosts in brackets); errors read
// "address %s: missing port in address" and the like.
errors::Result<HostPort> SplitHostPort(std::string_view text);
// A decimal port of 0 to 65535.
bool ParsePort(std::string_view text, std::uint16_t& port);
// An IP address with an optional "%zone" (kept as the v6 scope id when numeric).
bool ParseIp(std::string_view text, boost::asio::ip::address& ip);

}  // namespace ostrel::net
