/*
 * Runs the server side of a SOCKS4 or SOCKS4a handshake over one stream. Eight fixed bytes come
 * first, then the zero-terminated user and, for a placeholder address, a zero-terminated host
 * name; the order matters because each read consumes the stream. A failure before the reply step
 * returns with nothing written.
 */
#include "core/kernel/transport/socks4/socks4.hpp"

#include <array>

#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/common/net/bufio_conn.hpp"

namespace ostrel::transport::socks4 {

namespace {


using FieldResult = errors::Result<std::string>;

// One byte at a time up to the zero byte, which is not kept.
Task<FieldResult> readUntilNull(net::Conn& r) {
  FieldResult out;
  // Both paths take single bytes, so data after the terminator stays readable for whoever uses the
  // connection next.
  auto* bc = dynamic_cast<net::BufferedConn*>(&r);
  for (;;) {
    std::uint8_t b = 0;
    if (bc != nullptr) {
      net::ByteResult br = co_await bc->ReadByte();
      if (br.err()) {
        out.err() = br.err();
        co_return out;
      }
      b = static_cast<std::uint8_t>(br.value());
    } else if (Error e = co_await net::ReadExact(r, std::span(&b, 1))) {
      out.err() = e;
      co_return out;
    }
    if (b == 0) co_return out;
    // Tested after the terminator, so a field of exactly MaxFieldLen bytes still passes and one
    // more non-zero byte fails.
    if (out.value().size() >= MaxFieldLen) {
      out.err() = ErrDataTooLong();
      co_return out;
    }
    out.value().push_back(static_cast<char>(b));
  }
}

}  // namespace

const Error& ErrVersionMismatched() {
  static const Error e = Error::New("version code mismatched");
  return e;
}
const Error& ErrCommandNotSupported() {
  static const Error e = Error::New("command not supported");
  return e;
}
const Error& ErrRequestRejected() {
  static const Error e =
      Error::New("request rejected because the client program and identd report different user-ids");
  return e;
}
const Error& ErrDataTooLong() {
  static const Error e = Error::New("readUntilNull: data too long");
  return e;
}

bool isReservedIP(const boost::asio::ip::address_v4& ip) {
  auto b = ip.to_bytes();
  return b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] != 0;
}

Task<ServerResult> ServerHandshake(net::Conn& conn, const auth::Authenticator* authenticator) {
  ServerResult out;
  std::array<std::uint8_t, 8> req{};
  if (Error e = co_await net::ReadExact(conn, req)) {
    out.err = e;
    co_return out;
  }
  if (req[0] != Version) {
    out.err = ErrVersionMismatched();
    co_return out;
  }
  if (req[1] != CmdConnect) {
    out.command = req[1];
    out.err = ErrCommandNotSupported();
    co_return out;
  }
  out.command = CmdConnect;
  FieldResult user = co_await readUntilNull(conn);
  if (user.err()) {
    out.err = user.err();
    co_return out;
  }
  out.user = std::move(user.value());

  // Big-endian: bytes 0x01 0xBB give 443.
  std::uint16_t port = static_cast<std::uint16_t>((req[2] << 8) | req[3]);
  boost::asio::ip::address_v4 dst({req[4], req[5], req[6], req[7]});
  if (isReservedIP(dst)) {
    FieldResult host = co_await readUntilNull(conn);
    if (host.err()) {
      out.err = host.err();
      co_return out;
    }
    out.target = net::JoinHostPort(host.value(), port);
  } else {
    out.target = net::JoinHostPort(dst.to_string(), port);
  }

  std::uint8_t code = RequestGranted;
  // Without an authenticator every user is granted. SOCKS4 carries no password, hence the empty
  // one.
  if (authenticator != nullptr && !authenticator->Verify(out.user, "")) code = RequestIdentdMismatched;
  std::array<std::uint8_t, 8> reply{0, code, req[2], req[3], req[4], req[5], req[6], req[7]};
  IoResult w = co_await conn.Write(std::as_bytes(std::span(reply)));
  // A rejection takes precedence over a failed write; a granted request reports the write's own
  // error.
  out.err = code == RequestGranted ? w.err() : ErrRequestRejected();
  co_return out;
}

}  // namespace ostrel::transport::socks4
