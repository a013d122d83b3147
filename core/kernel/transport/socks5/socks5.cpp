#include "core/kernel/transport/socks5/socks5.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/bufio_conn.hpp"

namespace ostrel::transport::socks5 {

namespace {

namespace ip = boost::asio::ip;


Task<Error> WriteAll(net::Conn& w, std::span<const std::uint8_t> p) {
  IoResult res = co_await w.Write(std::as_bytes(p));
  co_return res.err();
}

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kUserPassVersion = 1;  // RFC 1929

}  // namespace

// --- server -------------------------------------------------------------

Task<ServerResult> ServerHandshake(net::Conn& conn, const auth::Authenticator* authenticator) {
  return ServerHandshake(conn, authenticator, {});
}

namespace {

// The user name and password subnegotiation, in a frame of its own: most
// servers run without it, and the handshake's frame stays small enough for
// the runtime to recycle.
Task<Error> UserPassAuth(net::Conn& conn, const auth::Authenticator& authenticator, std::span<std::uint8_t> buf,
                         std::string& user) {
  static constexpr std::uint8_t kSelect[] = {5, MethodUserPass};
  if (Error e = co_await WriteAll(conn, kSelect)) co_return e;
  static constexpr std::uint8_t kFailed[] = {1, 1};
  if (Error e = co_await net::ReadExact(conn, buf.first(2))) co_return e;
  // The subnegotiation has version 1 (RFC 1929); anything else is no login.
  if (buf[0] != kUserPassVersion) {
    co_await WriteAll(conn, kFailed);
    co_return ErrVersion();
  }
  std::size_t ulen = buf[1];
  if (ulen == 0) {
    co_await WriteAll(conn, kFailed);
    co_return ErrAuthFailed();
  }
  if (Error e = co_await net::ReadExact(conn, buf.first(ulen))) co_return e;
  user.assign(reinterpret_cast<const char*>(buf.data()), ulen);
  std::uint8_t plenByte = 0;
  if (Error e = co_await net::ReadExact(conn, std::span(&plenByte, 1))) co_return e;
  std::size_t plen = plenByte;
  if (plen == 0) {
    co_await WriteAll(conn, kFailed);
    co_return ErrAuthFailed();
  }
  if (Error e = co_await net::ReadExact(conn, buf.first(plen))) co_return e;
  std::string_view pass(reinterpret_cast<const char*>(buf.data()), plen);
  if (!authenticator.Verify(user, pass)) {
    co_await WriteAll(conn, kFailed);
    co_return ErrAuthFailed();
  }
  static constexpr std::uint8_t kOk[] = {1, 0};
  co_return co_await WriteAll(conn, kOk);
}

// The success reply with the bound address: in buf, whose request bytes are
// no longer needed, for an IP address; in spill for a longer one. Empty when
// the address has no SOCKS form.
std::span<const std::uint8_t> SuccessReply(const net::Addr& local, std::span<std::uint8_t> buf,
                                           std::vector<std::uint8_t>& spill) {
  if (local.IsIp()) {
    buf[0] = 5;
    buf[1] = 0;
    buf[2] = 0;
    return buf.first(3 + WriteIpUnmapped(buf.data() + 3, local.IpAddr(), local.Port()));
  }
  Addr bound = ParseAddrToSocksAddr(local);
  if (bound.empty()) return {};
  // Sized once and filled: growing a 3-byte vector here trips a false g++ 12
  // bounds warning.
  spill.assign(3 + bound.size(), 0);
  spill[0] = 5;
  std::copy(bound.Bytes().begin(), bound.Bytes().end(), spill.begin() + 3);
  return spill;
}

// The method the server chose, and its subnegotiation.
Task<Error> Negotiate(net::Conn& conn, const auth::Authenticator* authenticator, std::span<std::uint8_t> buf,
                      std::string& user) {
  if (authenticator != nullptr) return UserPassAuth(conn, *authenticator, buf, user);
  static constexpr std::uint8_t kNoAuth[] = {5, MethodNoAuth};
  return WriteAll(conn, kNoAuth);
}

}  // namespace

Task<ServerResult> ServerHandshake(net::Conn& conn, const auth::Authenticator* authenticator,
                                   std::function<void(const ServerResult&)> beforeReply) {
  std::array<std::uint8_t, MaxAddrLen> buf{};
  ServerResult out;
  // VER and NMETHODS, then the methods: the greeting comes in one piece,
  // which a buffered connection already holds once its first byte was seen.
  if (!net::TakeBuffered(conn, std::span(buf).first(2))) {
    if (Error e = co_await net::ReadExact(conn, std::span(buf).first(2))) {
      out.err = e;
      co_return out;
    }
  }
  if (buf[0] != kVersion) {
    out.err = ErrVersion();
    co_return out;
  }
  std::size_t nmethods = buf[1];
  if (!net::TakeBuffered(conn, std::span(buf).first(nmethods))) {
    if (Error e = co_await net::ReadExact(conn, std::span(buf).first(nmethods))) {
      out.err = e;
      co_return out;
    }
  }
  // A client that insists on user name and password gets in with any.
  if (nmethods == 1 && buf[0] == MethodUserPass && authenticator == nullptr) authenticator = auth::AlwaysValid().get();

  if (Error e = co_await Negotiate(conn, authenticator, buf, out.user)) {
    out.err = e;
    co_return out;
  }

  // VER, CMD, RSV. A request that gets them wrong is malformed, whatever
  // its command: it is refused without a reply.
  if (!net::TakeBuffered(conn, std::span(buf).first(3))) {
    if (Error e = co_await net::ReadExact(conn, std::span(buf).first(3))) {
      out.err = e;
      co_return out;
    }
  }
  out.command = buf[1];
  if (buf[0] != kVersion || buf[2] != 0) {
    out.err = buf[0] != kVersion ? ErrVersion() : ErrReserved();
    co_return out;
  }
  ReadAddrResult target = co_await ReadAddr(conn, buf);
  if (target.err()) {
    out.err = target.err();
    co_return out;
  }
  out.target = Addr(target.value());

  switch (out.command) {
    case CmdConnect:
    case CmdUDPAssociate: {
      std::vector<std::uint8_t> spill;
      std::span<const std::uint8_t> reply = SuccessReply(conn.LocalAddr(), buf, spill);
      if (reply.empty()) {
        out.err = ErrAddressNotSupported();
        co_return out;
      }
      if (beforeReply) beforeReply(out);
      out.err = co_await WriteAll(conn, reply);
      co_return out;
    }
    default: out.err = ErrCommandNotSupported(); co_return out;
  }
}

// --- client -------------------------------------------------------------

Task<ClientResult> ClientHandshake(net::Conn& rw, AddrView target, std::uint8_t command, const User* user) {
  if (user != nullptr && (user->Username.size() > MaxAuthLen || user->Password.size() > MaxAuthLen))
    co_return ClientResult{{}, Error::New("SOCKS username or password too long")};
  std::array<std::uint8_t, MaxAddrLen> buf{};
  std::uint8_t hello[] = {5, 1, user != nullptr ? MethodUserPass : MethodNoAuth};
  if (Error e = co_await WriteAll(rw, hello)) co_return ClientResult{{}, e};
  if (Error e = co_await net::ReadExact(rw, std::span(buf).first(2))) co_return ClientResult{{}, e};
  if (buf[0] != kVersion) co_return ClientResult{{}, ErrVersion()};

  if (buf[1] == MethodUserPass) {
    if (user == nullptr) co_return ClientResult{{}, ErrAuthFailed()};
    std::vector<std::uint8_t> msg;
    msg.reserve(3 + user->Username.size() + user->Password.size());
    msg.push_back(1);
    msg.push_back(static_cast<std::uint8_t>(user->Username.size()));
    msg.insert(msg.end(), user->Username.begin(), user->Username.end());
    msg.push_back(static_cast<std::uint8_t>(user->Password.size()));
    msg.insert(msg.end(), user->Password.begin(), user->Password.end());
    if (Error e = co_await WriteAll(rw, msg)) co_return ClientResult{{}, e};
    if (Error e = co_await net::ReadExact(rw, std::span(buf).first(2))) co_return ClientResult{{}, e};
    if (buf[1] != 0) co_return ClientResult{{}, Error::New("rejected username/password")};
  } else if (buf[1] != MethodNoAuth) {
    co_return ClientResult{{}, Error::New("SOCKS need auth")};
  }

  std::vector<std::uint8_t> req{5, command, 0};
  req.insert(req.end(), target.begin(), target.end());
  if (Error e = co_await WriteAll(rw, req)) co_return ClientResult{{}, e};
  // VER, REP, RSV are not checked: a refusing server shows itself when the
  // stream is used.
  if (Error e = co_await net::ReadExact(rw, std::span(buf).first(3))) co_return ClientResult{{}, e};
  ReadAddrResult bound = co_await ReadAddr(rw, buf);
  co_return ClientResult{Addr(bound.value()), bound.err()};
}

}  // namespace ostrel::transport::socks5
