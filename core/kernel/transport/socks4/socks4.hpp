// The server side of SOCKS4 with the SOCKS4a extension for host names. Only
// CONNECT is served.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/auth/auth.hpp"

namespace ostrel::transport::socks4 {

inline constexpr std::uint8_t Version = 4;
inline constexpr std::uint8_t CmdConnect = 1;
inline constexpr std::uint8_t CmdBind = 2;

inline constexpr std::uint8_t RequestGranted = 90;
inline constexpr std::uint8_t RequestRejected = 91;
inline constexpr std::uint8_t RequestIdentdFailed = 92;
inline constexpr std::uint8_t RequestIdentdMismatched = 93;

// The longest user id or host name before its zero byte.
inline constexpr std::size_t MaxFieldLen = 256;

const Error& ErrVersionMismatched();  // "version code mismatched"
const Error& ErrCommandNotSupported();  // "command not supported"
const Error& ErrRequestRejected();  // "request rejected because the client program and identd report different user-ids"
const Error& ErrDataTooLong();  // "readUntilNull: data too long"

struct ServerResult {
  std::string target;  // "host:port", IPv6 hosts in brackets
  std::uint8_t command = 0;
  std::string user;
  Error err;
};

// Reads the request from conn and answers it (granted, or rejected when the
// authenticator refuses the user id with an empty password).
Task<ServerResult> ServerHandshake(net::Conn& conn, const auth::Authenticator* authenticator);

// 0.0.0.1 to 0.0.0.255: the SOCKS4a marker.
bool isReservedIP(const boost::asio::ip::address_v4& ip);

}  // namespace ostrel::transport::socks4
