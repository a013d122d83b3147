/*
 * Sends one packed DNS query over a connection the caller has already opened and waits for its
 * reply until a single overall deadline. On a stream, WriteStreamMsg and ReadStreamMsg carry one
 * framed message each way, and the first reply decides the result. On a datagram connection a loop
 * resends the same bytes on a growing timer and skips replies that do not match. Failures come
 * back in the error half of the result.
 */
#include "core/kernel/dns/client/exchange.hpp"

#include <algorithm>
#include <cstring>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::dns {

Task<Error> ReadStreamMsg(net::Conn& conn, std::vector<std::uint8_t>& out) {
  std::uint8_t len[2];
  std::size_t got = 0;
  while (got < 2) {
    auto r = co_await conn.Read(std::span<std::byte>(reinterpret_cast<std::byte*>(len) + got, 2 - got));
    // Bytes are counted before the error is looked at, so an error that arrives together with the
    // last byte needed is ignored.
    got += r.value();
    if (r.err() && got < 2) {
      // A close before the first byte falls between messages; after one length byte it means a cut
      // message.
      if (got == 0 && r.err().Is(errors::EOF_())) co_return errors::EOF_();
      if (r.err().Is(errors::EOF_())) co_return errors::UnexpectedEOF();
      co_return r.err();
    }
  }
  // The length is big-endian: bytes 0x01 0x2C give 300. A length of 0 leaves out empty and skips
  // the loop below.
  const std::size_t n = (std::size_t{len[0]} << 8) | len[1];
  out.resize(n);
  got = 0;
  while (got < n) {
    auto r = co_await conn.Read(std::span<std::byte>(reinterpret_cast<std::byte*>(out.data()) + got, n - got));
    got += r.value();
    if (r.err() && got < n) {
      if (r.err().Is(errors::EOF_())) co_return errors::UnexpectedEOF();
      co_return r.err();
    }
  }
  co_return Error();
}

Task<Error> WriteStreamMsg(net::Conn& conn, const std::vector<std::uint8_t>& wire) {
  if (wire.size() > dnsmsg::MaxMsgSize) co_return dnsmsg::ErrMessageTooLarge();
  // Prefix and body share one buffer so that they leave in a single Write.
  std::vector<std::byte> framed(wire.size() + 2);
  framed[0] = static_cast<std::byte>(wire.size() >> 8);
  framed[1] = static_cast<std::byte>(wire.size());
  if (!wire.empty()) std::memcpy(framed.data() + 2, wire.data(), wire.size());
  auto r = co_await conn.Write(framed);
  co_return r.err();
}

namespace {

// A datagram lost either way is asked for again within the exchange's
// limit: after 1 s, then after 2 s more, and so on.
constexpr Duration kFirstResend = std::chrono::seconds(1);

}  // namespace

Task<resolver::MsgResult> ExchangeConn(std::shared_ptr<net::Conn> conn, dnsmsg::Msg m, bool stream, Duration timeout) {
  const TimePoint end = Clock::now() + timeout;
  (void)conn->SetDeadline(end);
  std::vector<std::uint8_t> wire;
  if (Error e = m.Pack(wire)) co_return resolver::MsgResult{{}, e};
  if (stream) {
    if (Error e = co_await WriteStreamMsg(*conn, wire)) co_return resolver::MsgResult{{}, e};
    std::vector<std::uint8_t> in;
    if (Error e = co_await ReadStreamMsg(*conn, in)) co_return resolver::MsgResult{{}, e};
    dnsmsg::Msg reply;
    if (Error e = reply.Unpack(in)) co_return resolver::MsgResult{{}, e};
    if (reply.id != m.id) co_return resolver::MsgResult{{}, dnsmsg::ErrIdMismatch()};
    co_return resolver::MsgResult{std::move(reply), {}};
  }
  const std::span<const std::byte> datagram(reinterpret_cast<const std::byte*>(wire.data()), wire.size());
  auto w = co_await conn->Write(datagram);
  if (w.err()) co_return resolver::MsgResult{{}, w.err()};
  Duration resend = kFirstResend;
  (void)conn->SetReadDeadline(std::min(Clock::now() + resend, end));
  std::vector<std::byte> buf(UdpReplyLimit);
  // A skipped datagram returns here with the read deadline as it was, so it does not push back the
  // next resend.
  for (;;) {
    auto r = co_await conn->Read(buf);
    if (r.err() && r.value() == 0) {
      // A read timeout before end only means that a resend is due.
      if (!errors::IsTimeout(r.err()) || Clock::now() >= end) co_return resolver::MsgResult{{}, r.err()};
      w = co_await conn->Write(datagram);
      if (w.err()) co_return resolver::MsgResult{{}, w.err()};
      // With a timeout of 5 s the query leaves at 0, 1 and 3 s; the next deadline would be 7 s but
      // is capped at 5 s.
      resend *= 2;
      (void)conn->SetReadDeadline(std::min(Clock::now() + resend, end));
      continue;
    }
    dnsmsg::Msg reply;
    const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
    Error e = reply.Unpack(std::span<const std::uint8_t>(p, r.value()));
    // Read from the raw header, because a failed Unpack leaves reply empty. Bit 0x80 of the third
    // byte marks a response.
    const bool ourId = r.value() >= dnsmsg::HeaderSize && ((p[0] << 8) | p[1]) == m.id && (p[2] & 0x80);
    if (e && ourId && r.value() == buf.size()) {
      // Our answer, cut at the read limit: ask again over a stream.
      dnsmsg::Msg cut;
      cut.SetReply(m);
      cut.truncated = true;
      co_return resolver::MsgResult{std::move(cut), {}};
    }
    // A stray or forged datagram is not the answer; keep waiting for it.
    if (e || reply.id != m.id || !reply.response) continue;
    co_return resolver::MsgResult{std::move(reply), {}};
  }
}

}  // namespace ostrel::dns
