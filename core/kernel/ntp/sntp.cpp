/*
 * Measures a clock offset with a single UDP request and converts between wall-clock time and
 * 64-bit NTP timestamps. Query opens a packet connection through the dialer, sends a request
 * marked with a random number and reads datagrams until one echoes it, then checks the header and
 * computes the offset from four times. It has no timeout of its own: when the context ends, a
 * callback closes the connection, which ends the pending read or write.
 */
#include "core/kernel/ntp/sntp.hpp"

#include <random>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/conn.hpp"

namespace ostrel::ntp {

namespace {

constexpr std::uint64_t kEraOffset = 2208988800ULL;  // 1900-01-01 to 1970-01-01 in seconds

std::uint64_t get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

// Zero is drawn again, so a reply whose originate field was left blank cannot match.
std::uint64_t randomStamp() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t v = 0;
  while (v == 0) v = rng();
  return v;
}

}  // namespace

std::uint64_t ToNtpTime(WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  // Before 1970 the division leaves a negative remainder: -0.5 s becomes second -1 plus 500000000
  // ns.
  if (rem < 0) {
    rem += 1000000000;
    secs -= 1;
  }
  std::uint64_t s = static_cast<std::uint64_t>(secs + static_cast<std::int64_t>(kEraOffset)) & 0xffffffffULL;
  // rem is below 2^30, so the shift by 32 fits in 64 bits; 500000000 ns gives 0x80000000, one
  // half.
  std::uint64_t frac = (static_cast<std::uint64_t>(rem) << 32) / 1000000000ULL;
  return s << 32 | frac;
}

WallTime FromNtpTime(std::uint64_t v) {
  std::int64_t secs = static_cast<std::int64_t>(v >> 32);
  // Era 1 (from 2036-02-07) when the top bit is clear.
  if ((v >> 63) == 0) secs += std::int64_t{1} << 32;
  secs -= static_cast<std::int64_t>(kEraOffset);
  std::uint64_t frac = v & 0xffffffffULL;
  std::int64_t ns = static_cast<std::int64_t>((frac * 1000000000ULL) >> 32);
  return WallTime(std::chrono::duration_cast<WallClock::duration>(std::chrono::seconds(secs) +
                                                                 std::chrono::nanoseconds(ns)));
}

Task<QueryResult> Query(ContextPtr ctx, proxydialer::SingDialerPtr dialer, net::Addr server) {
  QueryResult out;
  constant::ListenPacketResult lp = co_await dialer->ListenPacket(ctx, server);
  if (lp.err()) {
    out.Err = lp.err();
    co_return out;
  }
  net::PacketConnPtr pc = lp.value();
  // The callback holds a weak pointer, so its registration does not keep the connection alive.
  std::weak_ptr<net::PacketConn> weak = pc;
  Context::CallbackId cb = ctx->AfterFunc([weak] {
    if (auto c = weak.lock()) c->Close();
  });
  // Runs on every co_return from here on: it removes the callback and closes the connection.
  struct Cleanup {
    ContextPtr ctx;
    Context::CallbackId cb;
    net::PacketConnPtr pc;
    ~Cleanup() {
      if (cb) ctx->Stop(cb);
      pc->Close();
    }
  } cleanup{ctx, cb, pc};

  std::array<std::uint8_t, kPacketSize> req{};
  req[0] = 0x23;  // leap 0, version 4, client mode
  std::uint64_t stamp = randomStamp();
  put64(req.data() + 40, stamp);
  // Send time is kept here because the packet carries the random stamp in its place.
  WallTime t1 = WallClock::now();
  IoResult w = co_await pc->WriteTo(std::as_bytes(std::span(req)), server);
  if (w.err()) {
    // A cancelled context shows up as an I/O error on the closed connection, so the context's own
    // error is preferred.
    out.Err = ctx->Err() ? ctx->Err() : w.err();
    co_return out;
  }
  std::array<std::byte, 512> buf;
  for (;;) {
    net::PacketReadResult r = co_await pc->ReadFrom(buf);
    WallTime t4 = WallClock::now();
    if (r.err) {
      out.Err = ctx->Err() ? ctx->Err() : r.err;
      co_return out;
    }
    // Too short to hold the header; keep waiting for the real answer.
    if (r.n < kPacketSize) continue;
    const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
    // Answers to other requests (or forged ones) do not echo our stamp.
    if (get64(p + 24) != stamp) continue;
    int mode = p[0] & 7;
    int version = (p[0] >> 3) & 7;
    int leap = p[0] >> 6;
    if (mode != 4 && mode != 5) {
      out.Err = Errorf("invalid mode in response: %d", mode);
      co_return out;
    }
    if (version < 1 || version > 4) {
      out.Err = Errorf("invalid version in response: %d", version);
      co_return out;
    }
    // Stratum 0 marks a refusal, with a four-character code where the reference ID normally
    // stands.
    if (p[1] == 0) {
      std::string code(reinterpret_cast<const char*>(p + 12), 4);
      out.Err = Errorf("kiss of death received: %s", code);
      co_return out;
    }
    if (leap == 3) {
      out.Err = Error::New("server clock not synchronized");
      co_return out;
    }
    std::uint64_t recv = get64(p + 32), xmit = get64(p + 40);
    if (xmit == 0) {
      out.Err = Error::New("invalid transmit time in response");
      co_return out;
    }
    WallTime t2 = FromNtpTime(recv), t3 = FromNtpTime(xmit);
    auto ns = [](WallClock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d); };
    // Averaging cancels equal travel times: with the server 2 s ahead and 10 ms each way, (2.010 s
    // + 1.990 s) / 2 = 2 s.
    out.ClockOffset = (ns(t2 - t1) + ns(t3 - t4)) / 2;
    out.TransmitTime = t3;
    co_return out;
  }
}

}  // namespace ostrel::ntp
