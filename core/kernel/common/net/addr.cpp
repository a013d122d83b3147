#include "core/kernel/common/net/addr.hpp"

#include <fmt/format.h>

namespace ostrel::net {

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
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
