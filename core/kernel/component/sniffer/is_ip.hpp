// Whether a sniffed host name is an IP address literal.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace ostrel::sniffer::detail {

inline bool IsIP(std::string_view s) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(s), ec);
  return !ec;
}

}  // namespace ostrel::sniffer::detail
