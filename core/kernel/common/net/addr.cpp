#include "core/kernel/common/net/addr.hpp"

#include <fmt/format.h>

namespace ostrel::net {

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool SplitHostPort(std::string_view text, std::string& host, std::string& port) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = text.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.size() < 2 || h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find_first_of("[]:") != std::string_view::npos) {
    return false;
  }
  if (text.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return false;
  host.assign(h);
  port.assign(text.substr(colon + 1));
  return true;
}

bool ParsePort(std::string_view text, std::uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

bool ParseIp(std::string_view text, boost::asio::ip::address& ip) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return false;
  ip = a;
  return true;
}

std::string Addr::String() const {
  switch (kind_) {
    case Kind::None: return "<nil>";
    case Kind::Ip: {
      std::string host = ip_.to_string();
      return JoinHostPort(host, port_);
    }
    case Kind::Fqdn: return JoinHostPort(text_, port_);
    case Kind::Text: return text_;
  }
  return {};
}

}  // namespace ostrel::net
