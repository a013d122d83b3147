// DNS messages that arrive outside the DNS server: single packets and
// length-prefixed streams, answered through the installed DNS service.
#include <cstring>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/pool/pool.hpp"
#include "core/kernel/component/resolver/resolver.hpp"

namespace ostrel::resolver {

namespace {

// One block serves for the query and, where it fits, the framed reply. A query longer than the
// block ends the connection; a larger reply gets a block of its own.
constexpr std::size_t kStreamBuffer = 16384;
constexpr std::uint16_t kRcodeServerFailure = 2;

// Reads exactly p.size() bytes.
Task<Error> ReadFull(const std::shared_ptr<net::Conn>& conn, std::span<std::byte> p) {
  // Bytes that arrive together with an error still count: if they complete the span the read
  // succeeds and the error is dropped. An empty span succeeds without touching the connection.
  std::size_t got = 0;
  while (got < p.size()) {
    IoResult r = co_await conn->Read(p.subspan(got));
    got += r.value();
    if (r.err() && got < p.size()) co_return r.err();
  }
  co_return Error();
}

std::span<const std::uint8_t> AsU8(const std::byte* p, std::size_t n) {
  return {reinterpret_cast<const std::uint8_t*>(p), n};
}

}  // namespace

Task<MsgResult> ServeMsg(ContextPtr ctx, dnsmsg::Msg m) {
  // The slot is loaded once, so the service that was checked is the one called and stays alive
  // until it has answered.
  auto svc = ActiveDnsService.Load();
  if (!svc) co_return MsgResult{{}, ErrNoIP()};
  co_return co_await svc->ServeMsg(std::move(ctx), std::move(m));
}

namespace detail {

Task<Error> relayDnsPacket(ContextPtr ctx, std::span<const std::uint8_t> query, std::vector<std::uint8_t>& answer,
                           std::size_t maxSize) {
  dnsmsg::Msg q;
  if (Error e = q.Unpack(query)) co_return e;
  // The service consumes its message, so it gets a copy; q is still needed below to build the
  // reply.
  dnsmsg::Msg request = q;
  MsgResult served = co_await ServeMsg(ctx, std::move(request));
  dnsmsg::Msg m;
  // A failing service becomes a server-failure reply to the client. The caller sees an error only
  // when unpacking, truncating or packing fails.
  if (served.err()) {
    m.SetRcode(q, kRcodeServerFailure);
  } else {
    m = std::move(served.value());
    // Held across SetReply so that the service's own result code, such as a name error, is the one
    // sent.
    const std::uint16_t rcode = m.rcode;
    m.SetReply(q);
    m.rcode = rcode;
  }
  // Compressed before fitting, so the fit is computed on the form sent.
  m.compress = true;
  if (maxSize > 0) {
    if (Error e = m.Truncate(maxSize)) co_return e;
  }
  co_return m.Pack(answer);
}

}  // namespace detail

Task<Error> RelayDnsPacket(ContextPtr ctx, std::span<const std::uint8_t> query, std::vector<std::uint8_t>& answer) {
  co_return co_await detail::relayDnsPacket(std::move(ctx), query, answer, RelayReplyLimit);
}

Task<Error> RelayDnsConn(ContextPtr ctx, std::shared_ptr<net::Conn> conn, Duration readTimeout) {
  pool::Block buf = pool::Get(static_cast<std::ptrdiff_t>(kStreamBuffer));
  std::vector<std::uint8_t> answer;
  Error result;
  for (;;) {
    // Set anew for each message, and shared by the reads of the prefix and the body.
    if (readTimeout > Duration::zero()) (void)conn->SetReadDeadline(Clock::now() + readTimeout);
    // A failed read ends the loop with result still empty, so a peer that hangs up or goes quiet
    // is not reported as an error.
    if (co_await ReadFull(conn, std::span(buf.data(), 2))) break;
    const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
    // The prefix is big-endian: bytes 0x01 0x2C give 1 * 256 + 44 = 300.
    const std::size_t length = (static_cast<std::size_t>(p[0]) << 8) | p[1];
    if (length > buf.size()) break;
    if (co_await ReadFull(conn, std::span(buf.data(), length))) break;

    auto [qctx, cancel] = Context::WithTimeout(ctx, DnsRelayTimeout);
    // The limit is 0 because a stream needs no datagram-sized answer.
    Error err = co_await detail::relayDnsPacket(qctx, AsU8(buf.data(), length), answer, 0);
    cancel();
    if (err) {
      result = err;
      break;
    }
    const std::size_t a = answer.size();
    IoResult w;
    // The query has been answered, so its buffer can be overwritten. With 16384 bytes a reply of
    // 16382 just fits behind its prefix, and one of 16383 takes the other branch.
    if (a + 2 <= buf.size()) {
      auto* out = reinterpret_cast<std::uint8_t*>(buf.data());
      out[0] = static_cast<std::uint8_t>(a >> 8);
      out[1] = static_cast<std::uint8_t>(a);
      std::memcpy(out + 2, answer.data(), a);
      w = co_await conn->Write(std::span<const std::byte>(buf.data(), a + 2));
    } else {
      pool::Block big = pool::Get(static_cast<std::ptrdiff_t>(a + 2));
      auto* out = reinterpret_cast<std::uint8_t*>(big.data());
      out[0] = static_cast<std::uint8_t>(a >> 8);
      out[1] = static_cast<std::uint8_t>(a);
      std::memcpy(out + 2, answer.data(), a);
      w = co_await conn->Write(std::span<const std::byte>(big.data(), a + 2));
      (void)pool::Put(std::move(big));
    }
    if (w.err()) {
      result = w.err();
      break;
    }
  }
  (void)pool::Put(std::move(buf));
  // The breaks above all lead here, so the buffer goes back and the connection is closed however
  // the loop ended.
  conn->Close();
  co_return result;
}

}  // namespace ostrel::resolver
