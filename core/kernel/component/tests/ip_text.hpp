// Addresses written as text, for the tests' tables and expectations.
#pragma once

#include <boost/asio/ip/address.hpp>

namespace ostrel::testing {

inline boost::asio::ip::address Ip(const char* text) { return boost::asio::ip::make_address(text); }

}  // namespace ostrel::testing
