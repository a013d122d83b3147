/*
 * Carries SOCKS5-style requests over multiplexed sessions, as a client and as a server, and
 * decodes the traffic pattern that shapes them. A client needs Store and then Start; DialContext
 * then takes a pooled underlay or dials a new one, opens a session with the request in it and
 * checks the ten-byte reply. A server listens on its bound ports, turns connections and UDP peers
 * into underlays, reads the request at the head of each session and queues it for Accept. On both
 * sides mu_ guards configuration, running state and the pooled or listening objects, and it is
 * released before a coroutine waits.
 */
#include "core/kernel/transport/mieru/engine.hpp"

#include <openssl/rand.h>

#include <charconv>
#include <map>
#include <cstring>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::transport::mieru {

namespace {

// Bounds both halves of the handshake: the client's wait for the reply and the server's wait for
// the request. It is lifted before the session is handed on.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// Requests that may wait for Accept. When the queue is full, readRequest closes the new session
// instead of waiting.
constexpr std::size_t kRequestQueue = 256;
// Four bytes of header, four of IPv4 address and two of port. The client reads exactly this many,
// so a server that answered with another address type would leave bytes in the data stream.
constexpr std::size_t kReplySize = 10;

// Reads until the span is full. An error that comes with the last needed bytes is ignored, since
// the caller has what it asked for, and an empty span succeeds without a read.
Task<Error> ReadFull(net::Conn& c, std::span<std::byte> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    IoResult r = co_await c.Read(out.subspan(got));
    got += r.value();
    if (got < out.size() && r.err()) co_return r.err();
  }
  co_return Error();
}

// --- protobuf wire form of the traffic pattern -----------------------------

struct WireReader {
  // A view, not a copy: the decoded bytes must outlive the reader and the pieces it passes to the
  // callback.
  std::string_view b;
  std::size_t pos = 0;
  // Adds seven bits per byte, lowest group first, while the top bit says that more follow: 0xac
  // 0x02 is 0x2c + (2 << 7) = 300. It fails when the input ends early or after ten bytes without
  // an end.
  bool Varint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= b.size()) return false;
      auto c = static_cast<std::uint8_t>(b[pos++]);
      v |= std::uint64_t(c & 0x7f) << shift;
      if (!(c & 0x80)) return true;
    }
    return false;
  }
  // Visits each field; false on a malformed message.
  template <class F>
  bool Fields(F f) {
    while (pos < b.size()) {
      std::uint64_t tag = 0;
      // A tag holds the field number above the three bits of the wire type, so 0x22 is field 4
      // with type 2. Field number 0 is not valid in protobuf.
      if (!Varint(tag) || (tag >> 3) == 0) return false;
      std::uint64_t value = 0;
      std::string_view bytes;
      switch (tag & 7) {
        case 0:
          if (!Varint(value)) return false;
          break;
        case 1:
          // Fixed-width values are stepped over and not decoded: the callback sees the wire type
          // with a value of 0 and no bytes.
          if (b.size() - pos < 8) return false;
          pos += 8;
          break;
        case 2: {
          std::uint64_t n = 0;
          // Compares with the bytes that are left, because pos + n could wrap around for a huge n
          // and pass the test.
          if (!Varint(n) || n > b.size() - pos) return false;
          bytes = b.substr(pos, n);
          pos += n;
          break;
        }
        case 5:
          if (b.size() - pos < 4) return false;
          pos += 4;
          break;
        default: return false;
      }
      // The callback can reject a field it knows but finds with the wrong type, and that ends the
      // whole message as malformed.
      if (!f(tag >> 3, tag & 7, value, bytes)) return false;
    }
    return true;
  }
};

// An empty string counts as hex. An odd number of digits does not, as it would leave half a byte.
bool IsHex(std::string_view s) {
  if (s.size() % 2) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

// Walks the outer message and opens a second reader for each of the two nested ones. Unknown
// fields are skipped so that messages with additions still decode, but a known field with the
// wrong wire type fails. A scalar that appears twice keeps its last value. Ranges are left to
// ValidateTrafficPattern.
errors::Result<TrafficPattern> DecodeTrafficPattern(std::string_view text) {
  std::string raw;
  if (Error e = convert::Base64Decode(text, true, raw)) return e;
  TrafficPattern p;
  p.empty = raw.empty();
  // Protobuf sends a negative int32 as a 64-bit varint, so the low 32 bits are the value: ten
  // bytes for -1 come back as -1 and not as a huge number.
  auto i32 = [](std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); };
  WireReader top{raw};
  bool ok = top.Fields([&](std::uint64_t field, std::uint64_t wt, std::uint64_t v, std::string_view bytes) {
    switch (field) {
      case 1: p.seed = i32(v); return wt == 0;
      case 2: p.unlockAll = v != 0; return wt == 0;
      case 3: {
        if (wt != 2) return false;
        WireReader r{bytes};
        return r.Fields([&](std::uint64_t f, std::uint64_t w, std::uint64_t x, std::string_view) {
          if (f == 1) p.tcpFragment = x != 0;
          else if (f == 2) p.tcpFragmentMaxSleepMs = i32(x);
          // Fields 1 and 2 must be varints, while a higher number is unknown here and may have any
          // type. Field 0 does not get this far, because Fields refuses it.
          return w == 0 || f > 2;
        });
      }
      case 4: {
        if (wt != 2) return false;
        WireReader r{bytes};
        return r.Fields([&](std::uint64_t f, std::uint64_t w, std::uint64_t x, std::string_view s) {
          switch (f) {
            case 1: p.nonceType = i32(x); return w == 0;
            case 2: p.nonceApplyToAllUDPPacket = x != 0; return w == 0;
            case 3: p.nonceMinLen = i32(x); return w == 0;
            case 4: p.nonceMaxLen = i32(x); return w == 0;
            // A repeated field: each occurrence adds a string, where the others overwrite.
            case 5: p.nonceCustomHexStrings.emplace_back(s); return w == 2;
            default: return true;
          }
        });
      }
      default: return true;
    }
  });
  if (!ok) return Error::New("malformed traffic pattern message");
  return {std::move(p), {}};
}

Error ValidateTrafficPattern(const TrafficPattern& p) {
  if (p.tcpFragmentMaxSleepMs < 0 || p.tcpFragmentMaxSleepMs > 100)
    return Errorf("TCP fragment max sleep %d is not between 0 and 100 milliseconds", p.tcpFragmentMaxSleepMs);
  if (p.nonceType < 0 || p.nonceType > 3) return Errorf("unknown nonce type %d", p.nonceType);
  if (p.nonceMinLen < 0 || p.nonceMinLen > 12) return Errorf("nonce min length %d is not between 0 and 12", p.nonceMinLen);
  if (p.nonceMaxLen < 0 || p.nonceMaxLen > 12) return Errorf("nonce max length %d is not between 0 and 12", p.nonceMaxLen);
  // Checked after both limits are known to be within 0 to 12. Equal lengths are allowed and mean a
  // fixed length.
  if (p.nonceMinLen > p.nonceMaxLen) return Error::New("nonce min length is larger than nonce max length");
  if (p.nonceType == 3 && p.nonceCustomHexStrings.empty()) return Error::New("custom nonce type needs hex strings");
  // The strings are checked whatever the nonce type, so a bad one is reported even where type 3 is
  // not selected. Twelve bytes are 24 hex digits.
  for (const auto& s : p.nonceCustomHexStrings) {
    if (!IsHex(s)) return Errorf("nonce custom hex string %q is not hex", s);
    if (s.size() / 2 > 12) return Errorf("nonce custom hex string %q is longer than 12 bytes", s);
  }
  return {};
}

// An empty text means that no pattern is set and is valid. Otherwise decoding and range checks run
// in turn, and each wraps its cause so the message shows the text at fault.
Error CheckTrafficPattern(const std::string& text) {
  if (text.empty()) return {};
  auto p = DecodeTrafficPattern(text);
  if (p.err()) return Errorf("failed to decode traffic pattern %q: %w", text, p.err());
  if (Error e = ValidateTrafficPattern(p.value())) return Errorf("invalid traffic pattern %q: %w", text, e);
  return {};
}

std::string NetAddrSpec::String() const {
  std::string host = fqdn;
  // The name wins over the address if both are set. An address that is not 4 or 16 bytes long
  // leaves the host empty, so the result is just ":443" for port 443.
  if (host.empty() && (ip.size() == 4 || ip.size() == 16)) {
    boost::asio::ip::address a;
    if (ip.size() == 4) {
      boost::asio::ip::address_v4::bytes_type b;
      std::copy(ip.begin(), ip.end(), b.begin());
      a = boost::asio::ip::address_v4(b);
    } else {
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(ip.begin(), ip.end(), b.begin());
      a = boost::asio::ip::address_v6(b);
    }
    host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  }
  return host + ":" + std::to_string(port);
}

// Builds the SOCKS5 form: type, address, then the port with its high byte first, so 443 becomes 01
// bb. An empty result marks a destination that cannot be encoded, and DialContext relies on that
// to refuse it.
socks5::Addr NetAddrSpec::SocksAddr() const {
  std::vector<std::uint8_t> b;
  if (!fqdn.empty()) {
    // The length of a name has one byte in this format. Without the check, a name of 256 bytes
    // would be written with length 0.
    if (fqdn.size() > 255) return {};
    b.push_back(socks5::AtypDomainName);
    b.push_back(static_cast<std::uint8_t>(fqdn.size()));
    b.insert(b.end(), fqdn.begin(), fqdn.end());
  } else if (ip.size() == 4 || ip.size() == 16) {
    b.push_back(ip.size() == 4 ? socks5::AtypIPv4 : socks5::AtypIPv6);
    b.insert(b.end(), ip.begin(), ip.end());
  } else {
    return {};
  }
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port));
  return socks5::Addr(std::move(b));
}

// The number of sessions at which an underlay stops taking new ones. With 1, underlay() does not
// reuse at all and dials for each session.
std::size_t SessionsPerUnderlay(MultiplexingLevel l) {
  switch (l) {
    case MultiplexingLevel::Off: return 1;
    case MultiplexingLevel::Middle: return 16;
    case MultiplexingLevel::High: return 64;
    default: return 4;  // low, the default
  }
}

std::vector<std::uint8_t> EncodeRequest(std::uint8_t command, const socks5::Addr& dst) {
  // Version 5, the command and a reserved zero. It goes out with the session's opening, without
  // the SOCKS5 method negotiation that would normally come first.
  std::vector<std::uint8_t> b{5, command, 0};
  b.insert(b.end(), dst.Bytes().begin(), dst.Bytes().end());
  return b;
}

Task<Error> WriteReply(net::Conn& c, std::uint8_t code) {
  const std::array<std::uint8_t, kReplySize> reply{5, code, 0, socks5::AtypIPv4, 0, 0, 0, 0, 0, 0};
  IoResult w = co_await c.Write(std::as_bytes(std::span(reply)));
  co_return w.err();
}

namespace {

Error CheckReply(std::span<const std::byte, kReplySize> r) {
  if (r[0] != std::byte{5}) return Error::New("mieru: malformed reply");
  if (r[1] != std::byte{0}) return socks5::SocksError(static_cast<std::uint8_t>(r[1]));
  return {};
}

// Without waiting: the reply is taken before the first read.
class LateReplyConn final : public net::ConnWrapper<LateReplyConn> {
 public:
  using ConnWrapper::ConnWrapper;
  // In this mode a refusal by the server surfaces here, as the error of the first read, and not
  // from DialContext. No deadline is set, so one chosen by the caller also covers the wait for the
  // reply.
  Task<IoResult> Read(std::span<std::byte> p) override {
    if (!replied_) {
      std::array<std::byte, kReplySize> r{};
      if (Error e = co_await ReadFull(*Inner(), r)) co_return IoResult{0, e};
      if (Error e = CheckReply(r)) co_return IoResult{0, e};
      // Set once a good reply has been taken off the stream. From then on reads go straight
      // through, since the bytes that follow belong to the caller.
      replied_ = true;
    }
    co_return co_await Inner()->Read(p);
  }

 private:
  bool replied_ = false;
};

// Carries datagrams over a byte stream. Each frame is a two-byte big-endian length followed by a
// SOCKS5 UDP packet, whose header names the peer.
class PacketStream final : public net::PacketConn {
 public:
  explicit PacketStream(net::ConnPtr c) : c_(std::move(c)) {}
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override {
    for (;;) {
      std::array<std::byte, 2> h{};
      if (Error e = co_await ReadFull(*c_, h)) co_return net::PacketReadResult{0, {}, e};
      // The high byte comes first: 0x01 0x2c announces 300 bytes.
      std::size_t n = (std::to_integer<std::size_t>(h[0]) << 8) | std::to_integer<std::size_t>(h[1]);
      std::vector<std::uint8_t> d(n);
      // The whole frame is taken before it is decoded, so after a packet that cannot be decoded
      // the stream still stands at the start of the next frame.
      if (Error e = co_await ReadFull(*c_, std::as_writable_bytes(std::span(d)))) co_return net::PacketReadResult{0, {}, e};
      socks5::DecodedPacket dp = socks5::DecodeUDPPacket(d);
      if (dp.err) co_return net::PacketReadResult{0, {}, dp.err};
      std::optional<net::Addr> a = socks5::UDPAddrOf(dp.addr);
      net::Addr addr;
      if (a) {
        addr = *a;
      } else if (dp.addr.size() >= 4 && dp.addr[0] == socks5::AtypDomainName) {
        std::size_t l = dp.addr[1];
        // After the type and the length byte come l bytes of name and then the port. For a name of
        // 3 bytes the port is at indexes 5 and 6.
        std::uint16_t port = static_cast<std::uint16_t>((dp.addr[2 + l] << 8) | dp.addr[3 + l]);
        addr = net::Addr::Fqdn("udp", std::string(reinterpret_cast<const char*>(dp.addr.data() + 2), l), port);
      }
      // As with a UDP socket, a payload larger than the caller's buffer is cut. The rest is gone,
      // because the frame has already been consumed.
      std::size_t m = std::min(p.size(), dp.payload.size());
      if (m) std::memcpy(p.data(), dp.payload.data(), m);
      co_return net::PacketReadResult{m, addr, {}};
    }
  }
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override {
    socks5::Addr a = socks5::ParseAddrToSocksAddr(to);
    auto enc = socks5::EncodeUDPPacket(a, std::span(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()));
    if (enc.err()) co_return IoResult{0, enc.err()};
    // The limit is what two length bytes can express, and it applies to the encoded packet, so the
    // largest payload is smaller by the address header.
    if (enc.value().size() > 65535) co_return IoResult{0, Error::New("mieru: datagram too large")};
    std::vector<std::uint8_t> frame(2 + enc.value().size());
    frame[0] = static_cast<std::uint8_t>(enc.value().size() >> 8);
    frame[1] = static_cast<std::uint8_t>(enc.value().size());
    std::memcpy(frame.data() + 2, enc.value().data(), enc.value().size());
    // Each datagram in one write, so concurrent writers do not interleave.
    IoResult w = co_await c_->Write(std::as_bytes(std::span(frame)));
    if (w.err()) co_return IoResult{0, w.err()};
    // Reports the payload size and not the frame size, since callers compare it with what they
    // passed in.
    co_return IoResult{p.size(), {}};
  }
  void Close() override { c_->Close(); }
  net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  Error SetReadDeadline(TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return c_->SetWriteDeadline(t); }

 private:
  net::ConnPtr c_;
};

// Begin and end of "begin-end".
bool PortRange(std::string_view s, int& begin, int& end) {
  // Both ends are inclusive, and "2000-2000" is a range of one port. The outputs may already be
  // changed when the result is false, so callers must discard them then.
  auto dash = s.find('-');
  if (dash == std::string_view::npos) return false;
  auto a = s.substr(0, dash), b = s.substr(dash + 1);
  return std::from_chars(a.data(), a.data() + a.size(), begin).ec == std::errc() &&
         std::from_chars(b.data(), b.data() + b.size(), end).ec == std::errc() && begin >= 1 && end <= 65535 &&
         begin <= end;
}

// A fixed port takes precedence over the range, and 0 means that neither is usable. It runs for
// each new underlay, so a range spreads them over its ports.
int PickPort(const PortBinding& b) {
  if (b.port) return b.port;
  int begin = 0, end = 0;
  if (!PortRange(b.portRange, begin, end)) return 0;
  std::uint32_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  // The +1 makes the last port reachable: for 2000-2003 there are four choices, and r = 7 gives
  // 2000 + 3 = 2003.
  return begin + static_cast<int>(r % static_cast<std::uint32_t>(end - begin + 1));
}

std::string JoinHost(const std::string& host, int port) {
  // A colon can occur only in an IPv6 address here, as the port comes separately. The host must be
  // passed without brackets, or it would get a second pair.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

net::PacketConnPtr NewPacketStream(net::ConnPtr conn) { return std::make_shared<PacketStream>(std::move(conn)); }

// Client

Error Client::Store(ClientConfig c) {
  // Refers into c, so it must not be used after the move below. The checks here are what allow
  // underlay() to take servers[0] and portBindings[0] without looking.
  const ClientProfile& p = c.profile;
  if (p.user.empty() || p.password.empty()) return Error::New("mieru: user name and password are required");
  if (p.servers.empty() || p.servers[0].portBindings.empty()) return Error::New("mieru: no server");
  std::lock_guard g(mu_);
  // A running client keeps its configuration, so pooled underlays belong to the same profile as
  // the dials that share them. Call Stop before storing another.
  if (running_) return Error::New("mieru: the client is running");
  config_ = std::move(c);
  return {};
}

errors::Result<ClientConfig> Client::Load() const {
  std::lock_guard g(mu_);
  if (!config_) return Error::New("mieru: no client configuration");
  return {*config_, {}};
}

// Opens no connection: the first DialContext does that. Only the stream dialer is required here,
// while a missing packet dialer or resolver is reported by the dial that needs it.
Error Client::Start() {
  std::lock_guard g(mu_);
  if (!config_) return Error::New("mieru: no client configuration");
  if (!config_->dialer) return Error::New("mieru: no dialer");
  running_ = true;
  return {};
}

Error Client::Stop() {
  std::vector<Pooled> us;
  {
    std::lock_guard g(mu_);
    running_ = false;
    // The pool is emptied under the lock and closed after it is released, so Close does not run
    // with mu_ held. A dial still under way is not in the pool yet; it finds running_ false when
    // it returns and closes its own underlay.
    us.swap(underlays_);
  }
  for (auto& u : us) u.carrier->Close();
  return {};
}

bool Client::IsRunning() const {
  std::lock_guard g(mu_);
  return running_;
}

std::size_t Client::UnderlayCount() {
  std::lock_guard g(mu_);
  // Also drops closed underlays from the pool, which is why the method is not const.
  std::erase_if(underlays_, [](const Pooled& u) { return u.carrier->IsClosed(); });
  return underlays_.size();
}

std::vector<CarrierPtr> Client::Underlays() {
  std::lock_guard g(mu_);
  std::vector<CarrierPtr> out;
  for (const auto& u : underlays_)
    if (!u.carrier->IsClosed()) out.push_back(u.carrier);
  return out;
}

// Gives back the place that underlay() reserved for a session being opened. If the carrier has
// left the pool in the meantime, through Stop or because it closed, nothing matches and nothing is
// done.
void Client::opened(const CarrierPtr& u) {
  std::lock_guard g(mu_);
  for (auto& p : underlays_)
    if (p.carrier == u && p.opening > 0) {
      --p.opening;
      return;
    }
}

// Returns a carrier with one place already reserved, and the caller must release it through
// opened(). The pool is tidied first, then an underlay with room is reused, and otherwise a new
// one is dialed with the lock released. Dials that run at the same time may therefore each add an
// underlay.
Task<errors::Result<CarrierPtr>> Client::underlay(ContextPtr ctx) {
  using R = errors::Result<CarrierPtr>;
  ClientConfig c;
  {
    std::lock_guard g(mu_);
    if (!running_ || !config_) co_return R(Error::New("mieru: the client is not running"));
    std::erase_if(underlays_, [](const Pooled& u) { return u.carrier->IsClosed(); });
    // One idle underlay is kept for the next burst; the others close.
    bool idleKept = false;
    std::erase_if(underlays_, [&](const Pooled& u) {
      if (u.Load() != 0) return false;
      // The assignment yields true and the negation turns it into "do not erase". With three idle
      // underlays the first is kept and the other two are closed and removed.
      if (!idleKept) return !(idleKept = true);
      u.carrier->Close();
      return true;
    });
    std::size_t cap = SessionsPerUnderlay(config_->profile.multiplexing);
    if (cap > 1) {
      for (auto& u : underlays_)
        if (u.Load() < cap) {
          // Counted under the lock, before the session exists. Otherwise several dials at once
          // could all see the same free place and exceed the cap.
          ++u.opening;
          co_return R(u.carrier, {});
        }
    }
    // A copy, because the code below waits for resolvers and dialers without the lock, and Stop
    // and Store may change config_ meanwhile.
    c = *config_;
  }
  const ServerEndpoint& s = c.profile.servers[0];
  const PortBinding& b = s.portBindings[0];
  int port = PickPort(b);
  std::string host = s.ipAddress.empty() ? s.domainName : s.ipAddress;
  ShaperPtr shaper = c.profile.trafficPattern ? std::make_shared<const Shaper>(*c.profile.trafficPattern) : nullptr;
  CarrierPtr u;
  if (b.protocol == TransportProtocol::UDP) {
    // Datagrams need the server's address itself.
    boost::system::error_code ec;
    // An address given as text needs no lookup. A name goes through the resolver, and without one
    // the dial fails, since the packet underlay has to be given a numeric peer.
    auto ip = boost::asio::ip::make_address(host, ec);
    if (ec) {
      if (!c.resolver) co_return R(Errorf("mieru: cannot resolve %s", host));
      auto r = co_await c.resolver(ctx, host);
      if (r.err()) co_return R(r.err());
      ip = r.value();
    }
    if (!c.packetDialer) co_return R(Error::New("mieru: no packet dialer"));
    auto pc = co_await c.packetDialer(ctx, "udp", "", JoinHost(ip.to_string(), port));
    if (pc.err()) co_return R(pc.err());
    auto uu = UdpUnderlay::NewClient(pc.value(), net::Addr::Udp(ip, static_cast<std::uint16_t>(port)), c.profile.user,
                                     c.profile.password, shaper);
    // With multiplexing off, no later dial will reuse this underlay, so it is told to close itself
    // once idle. This is set before Run starts it.
    if (c.profile.multiplexing == MultiplexingLevel::Off) uu->CloseWhenIdle();
    uu->Run();
    u = uu;
  } else {
    // Resolves here unless the profile already has an address, bypassDNS is set or there is no
    // resolver. In those cases the host goes to the dialer as it is.
    if (!c.bypassDNS && s.ipAddress.empty() && c.resolver) {
      auto ip = co_await c.resolver(ctx, host);
      if (ip.err()) co_return R(ip.err());
      host = ip.value().to_string();
    }
    auto conn = co_await c.dialer(ctx, "tcp", JoinHost(host, port));
    if (conn.err()) co_return R(conn.err());
    UnderlayPtr tu = Underlay::NewClient(conn.value(), c.profile.user, c.profile.password, shaper);
    if (c.profile.multiplexing == MultiplexingLevel::Off) tu->CloseWhenIdle();
    tu->Run();
    u = tu;
  }
  {
    std::lock_guard g(mu_);
    // Stop may have run during the waits above. It could not close this underlay, which was not in
    // the pool yet, so that happens here.
    if (!running_) {
      u->Close();
      co_return R(Error::New("mieru: the client is not running"));
    }
    // Starts with one opening session, the caller's own, the same reservation that the reuse path
    // makes.
    underlays_.push_back(Pooled{u, 1});
  }
  co_return R(u, {});
}

// Returns a connection that is ready for data. In the default mode the server has already accepted
// the request by then, while in NoWait mode the answer is left to the first read. Any network
// other than "udp" is treated as a stream connect.
Task<errors::Result<net::ConnPtr>> Client::DialContext(ContextPtr ctx, NetAddrSpec dst) {
  using R = errors::Result<net::ConnPtr>;
  socks5::Addr a = dst.SocksAddr();
  if (a.empty()) co_return R(Error::New("mieru: invalid destination"));
  std::uint8_t cmd = dst.network == "udp" ? socks5::CmdUDPAssociate : socks5::CmdConnect;
  HandshakeMode mode;
  {
    std::lock_guard g(mu_);
    mode = config_ ? config_->profile.handshakeMode : HandshakeMode::Default;
  }
  auto u = co_await underlay(ctx);
  if (u.err()) co_return R(u.err());
  errors::Result<SessionPtr> s;
  {
    // Also when the dial is dropped half-way.
    struct Opened {
      // A destructor releases the reservation, so it also happens if the coroutine is destroyed
      // while OpenSession is waiting. The scope ends right after that call, before the wait for
      // the reply.
      Client* c;
      const CarrierPtr& u;
      ~Opened() { c->opened(u); }
    } done{this, u.value()};
    s = co_await u.value()->OpenSession(EncodeRequest(cmd, a));
  }
  if (s.err()) co_return R(s.err());
  net::ConnPtr conn = s.value();
  if (mode == HandshakeMode::NoWait) co_return R(std::make_shared<LateReplyConn>(conn), {});
  (void)conn->SetReadDeadline(Clock::now() + kRequestTimeout);
  std::array<std::byte, kReplySize> r{};
  Error e = co_await ReadFull(*conn, r);
  // Runs only if all ten bytes arrived. On failure just this session is closed, and the underlay
  // stays available to others.
  if (!e) e = CheckReply(r);
  if (e) {
    conn->Close();
    co_return R(e);
  }
  (void)conn->SetReadDeadline({});
  co_return R(conn, {});
}

// Server

Error Server::Store(ServerConfig c) {
  if (c.users.empty()) return Error::New("mieru: no users");
  if (c.portBindings.empty()) return Error::New("mieru: no port bindings");
  if (!c.listen) return Error::New("mieru: no listen function");
  // The packet listen function is needed only when a UDP binding exists, so servers with TCP alone
  // may leave it out.
  for (const auto& b : c.portBindings)
    if (b.protocol == TransportProtocol::UDP && !c.listenPacket) return Error::New("mieru: no packet listen function");
  std::lock_guard g(mu_);
  if (running_) return Error::New("mieru: the server is running");
  config_ = std::move(c);
  return {};
}

// Opens all listeners before it changes any member, so a failure leaves the server stopped with
// its configuration intact. Calling it again while it runs succeeds and does nothing.
Error Server::Start() {
  std::lock_guard g(mu_);
  if (!config_) return Error::New("mieru: no server configuration");
  if (running_) return {};
  auto users = std::make_shared<ServerUsers>();
  users->userHintIsMandatory = config_->userHintIsMandatory;
  // The password hashes are computed once per start and shared by all underlays through params.
  for (const auto& [name, pw] : config_->users) users->users.push_back({name, HashPassword(name, pw)});
  auto ch = std::make_shared<queue::Chan<Request>>(kRequestQueue);
  std::vector<net::ListenerPtr> ls;
  std::vector<net::PacketConnPtr> pcs;
  // Closes what has been opened so far, so a port that is taken in the middle of a range does not
  // leave the earlier ones bound.
  auto fail = [&](Error e) {
    for (auto& l : ls) l->Close();
    for (auto& pc : pcs) pc->Close();
    return e;
  };
  for (const PortBinding& b : config_->portBindings) {
    int begin = b.port, end = b.port;
    if (!b.port && !PortRange(b.portRange, begin, end)) return fail(Errorf("mieru: invalid port range %q", b.portRange));
    // Each port of a range gets its own listener: "2000-2003" opens four. A fixed port runs the
    // loop once.
    for (int p = begin; p <= end; ++p) {
      std::string at = JoinHost(config_->listenHost, p);
      if (b.protocol == TransportProtocol::UDP) {
        auto pc = config_->listenPacket(Context::Background(), "udp", at);
        if (pc.err()) return fail(pc.err());
        pcs.push_back(pc.value());
        continue;
      }
      auto l = config_->listen(Context::Background(), "tcp", at);
      if (l.err()) return fail(l.err());
      ls.push_back(l.value());
    }
  }
  ServerParams params;
  params.users = users;
  params.shaper = std::make_shared<const Shaper>(config_->trafficPattern);
  params.replay = replay_;
  // Underlays keep a copy of this callback and can outlive a Stop. Holding the queue weakly lets
  // it go with the server, and sessions that arrive later are closed.
  std::weak_ptr<queue::Chan<Request>> weakCh = ch;
  params.onSession = [weakCh](SessionPtr s, const std::string& user) {
    auto ch = weakCh.lock();
    if (!ch) {
      s->Close();
      return;
    }
    // Fetched first because s is moved in the call below, and the order in which arguments are
    // evaluated is not fixed.
    Executor ex = s->GetExecutor();
    rt::Spawn(ex, readRequest(std::move(ch), std::move(s), user), "mieru request");
  };
  // The loops must not keep the server alive, so they hold it weakly. This needs a server owned by
  // a shared_ptr: otherwise the pointer is empty and the loops end at their first error.
  std::weak_ptr<Server> weak = weak_from_this();
  // The loops may start before running_ is set below, but IsRunning has to wait for mu_, which is
  // held until Start returns, so they cannot mistake the server for a stopped one.
  for (auto& l : ls) rt::Spawn(rt::NewStrand(), acceptLoop(weak, l, params), "mieru accept");
  for (auto& pc : pcs) rt::Spawn(rt::NewStrand(), packetLoop(weak, pc, params), "mieru udp accept");
  listeners_ = std::move(ls);
  packetConns_ = std::move(pcs);
  requests_ = std::move(ch);
  running_ = true;
  return {};
}

Error Server::Stop() {
  std::vector<net::ListenerPtr> ls;
  std::vector<net::PacketConnPtr> pcs;
  std::shared_ptr<queue::Chan<Request>> ch;
  {
    std::lock_guard g(mu_);
    if (!running_) return {};
    // Must be cleared before the listeners close. The accept loops wake with an error and ask
    // IsRunning, and they would carry on if it still said true.
    running_ = false;
    ls.swap(listeners_);
    pcs.swap(packetConns_);
    ch = std::move(requests_);
  }
  for (auto& l : ls) l->Close();
  for (auto& pc : pcs) pc->Close();
  // Wakes callers that wait in Accept: they receive nothing from the queue and report that the
  // server is not running.
  if (ch) ch->Close();
  return {};
}

bool Server::IsRunning() const {
  std::lock_guard g(mu_);
  return running_;
}

std::vector<net::Addr> Server::Addrs() const {
  std::lock_guard g(mu_);
  std::vector<net::Addr> out;
  // TCP listeners come first and UDP sockets after them, whatever the order of the bindings. After
  // Stop the list is empty.
  for (auto& l : listeners_) out.push_back(l->LocalAddr());
  for (auto& pc : packetConns_) out.push_back(pc->LocalAddr());
  return out;
}

Task<errors::Result<Request>> Server::Accept() {
  std::shared_ptr<queue::Chan<Request>> ch;
  {
    std::lock_guard g(mu_);
    // Takes its own reference under the lock and waits without it, so Stop can get the lock and
    // close the queue while callers are waiting.
    ch = requests_;
  }
  if (!ch) co_return errors::Result<Request>(Error::New("mieru: the server is not running"));
  std::optional<Request> r = co_await ch->AsyncReceive();
  if (!r) co_return errors::Result<Request>(Error::New("mieru: the server is not running"));
  co_return errors::Result<Request>(std::move(*r), {});
}

Task<void> Server::acceptLoop(std::weak_ptr<Server> weak, net::ListenerPtr l, ServerParams params) {
  for (;;) {
    net::AcceptResult a = co_await l->Accept();
    if (a.err()) {
      auto self = weak.lock();
      if (!self || !self->IsRunning()) co_return;
      // An error while the server still runs, such as a connection reset before it was accepted,
      // does not end the loop.
      continue;
    }
    ServerParams p = params;
    UnderlayPtr u = Underlay::NewServer(a.value(), std::move(p));
    // Each connection is served in its own coroutine, so a slow peer does not hold up accepting.
    // The underlay is a parameter and not a capture, so the coroutine frame keeps it alive.
    rt::Spawn(a.value()->GetExecutor(), [](UnderlayPtr u) -> Task<void> { co_await u->Serve(); }(std::move(u)),
              "mieru underlay");
  }
}

// Serves many peers on one socket, told apart by sender address. Datagrams of a known peer go to
// its underlay, and one from an unknown address must prove to be a fresh open request before an
// underlay is made for it.
Task<void> Server::packetLoop(std::weak_ptr<Server> weak, net::PacketConnPtr pc, ServerParams params) {
  GrowSocketBuffers(pc);
  std::map<std::string, UdpUnderlayPtr> peers;
  // Larger than any UDP payload, so no datagram is cut.
  std::vector<std::byte> buf(65536);
  std::size_t sinceSweep = 0;
  std::vector<Key> keys;
  std::vector<std::size_t> owners;
  for (;;) {
    net::PacketReadResult r = co_await pc->ReadFrom(buf);
    if (r.err) {
      auto self = weak.lock();
      if (!self || !self->IsRunning()) break;
      // One failed receive must not end service for the other peers on the socket, so the loop
      // stops only when the server has stopped or is gone.
      continue;
    }
    // Peers that closed and do not send again would stay in the map, so every 1024 datagrams the
    // closed ones are removed.
    if (++sinceSweep >= 1024) {
      sinceSweep = 0;
      std::erase_if(peers, [](const auto& e) { return e.second->IsClosed(); });
    }
    auto d = std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), r.n);
    std::string from = r.addr.String();
    if (auto it = peers.find(from); it != peers.end()) {
      if (!it->second->IsClosed()) {
        it->second->Input(d);
        continue;
      }
      // The address may be used again after its underlay has closed. The datagram is then judged
      // like one from a new peer.
      peers.erase(it);
    }
    if (d.size() < kNonceSize) continue;
    Nonce nonce{};
    std::memcpy(nonce.data(), d.data(), kNonceSize);
    const std::int64_t now = UnixMinute();
    keys.clear();
    owners.clear();
    // Fills keys and owners side by side, so the index that OpenPacket reports gives both the key
    // that fitted and the user it belongs to.
    params.users->Candidates(nonce, now, keys, owners);
    std::size_t matched = 0;
    std::optional<Packet> p = OpenPacket(d, keys, &matched);
    // Anything but a fresh open request from a new peer gets no answer.
    if (!p || p->md.type != SegmentType::OpenSessionRequest) continue;
    std::int64_t ts = p->md.minute;
    // Times are in whole minutes and may differ from the local clock by kClockSkewMinutes either
    // way. This and the replay check follow decryption, because the timestamp and type are inside
    // the sealed packet.
    if (ts < now - kClockSkewMinutes || ts > now + kClockSkewMinutes) continue;
    if (params.replay && params.replay->Seen(p->nonce, now)) continue;
    auto u = UdpUnderlay::NewServer(pc, r.addr, keys[matched], params.users->users[owners[matched]].name, params);
    u->Run();
    peers[from] = u;
    // The first packet is passed on in its opened form, since it was decrypted above to find the
    // user. Later ones come raw through Input.
    u->InputOpened(std::move(*p));
  }
  // The underlays send through this socket, so they end with the loop that feeds them.
  for (auto& [k, u] : peers) u->Close();
}

// Reads the request at the head of a session and queues it with the user's name. A malformed, late
// or cut-off request closes the session without a reply. On success nothing is answered here
// either: whoever takes the request from Accept has to do that.
Task<void> Server::readRequest(std::shared_ptr<queue::Chan<Request>> ch, SessionPtr s, std::string user) {
  (void)s->SetReadDeadline(Clock::now() + kRequestTimeout);
  // Version, command and a reserved byte. Only the version is checked, and the command goes on
  // unchecked in the Request for the receiver to judge.
  std::array<std::byte, 3> head{};
  if (Error e = co_await ReadFull(*s, head); e || head[0] != std::byte{5}) {
    s->Close();
    co_return;
  }
  std::uint8_t abuf[socks5::MaxAddrLen];
  socks5::ReadAddrResult a = co_await socks5::ReadAddr(*s, abuf);
  if (a.err()) {
    s->Close();
    co_return;
  }
  (void)s->SetReadDeadline({});
  Request r{s, std::move(user), std::to_integer<std::uint8_t>(head[1]), socks5::Addr(a.value())};
  // TrySend does not wait, so a receiver that falls behind costs new sessions and does not pile up
  // coroutines. It also fails once Stop has closed the queue.
  if (!ch->TrySend(r)) s->Close();
}

}  // namespace ostrel::transport::mieru
