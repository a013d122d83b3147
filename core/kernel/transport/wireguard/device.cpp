/*
 * Runs the WireGuard protocol for a set of peers between a stack that hands over IP packets and a
 * Bind that carries datagrams. IpcSet fills in keys and peers, then Up starts three loops for
 * receiving, sending and timers. Outgoing packets are sealed under the peer's current session or
 * staged while a handshake runs; incoming datagrams are sorted by type, authenticated and
 * delivered. Work done under mu_ collects its results in an Out, QueueOut moves them to the
 * outbox, and the send loop is woken after the lock is released. index_ maps our session indexes
 * to raw Peer pointers, so an index must be dropped before its peer goes.
 */
#include "core/kernel/transport/wireguard/device.hpp"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/kernel/common/net/suspend.hpp"

namespace ostrel::transport::wireguard {
namespace {

// At this many waiting packets Send drops the oldest one to admit the new one.
constexpr std::size_t kMaxStaged = 128;
// While this many datagrams wait, QueueOut and SendLater drop further ones.
constexpr std::size_t kMaxOutbox = 4096;
constexpr std::size_t kMaxDatagram = 65536;
constexpr Duration kInitiationFlood = std::chrono::milliseconds(50);
constexpr std::size_t kLoadThreshold = 64;  // initiations per second

// Up to a fifteenth of the rekey timeout (a third of a second for 5 s), so
// that peers do not retry in step.
Duration Jitter(Duration rekeyTimeout) { return rekeyTimeout * static_cast<int>(RandomUint32() % 1001) / 15000; }

std::optional<Key> ParseHexKey(std::string_view v) {
  if (v.size() != 64) return std::nullopt;
  Key k;
  for (std::size_t i = 0; i < 32; ++i) {
    // Both digits must be consumed: "4g" parses its first digit but leaves r.ptr one short, and
    // the key is refused.
    auto r = std::from_chars(v.data() + 2 * i, v.data() + 2 * i + 2, k[i], 16);
    if (r.ec != std::errc() || r.ptr != v.data() + 2 * i + 2) return std::nullopt;
  }
  return k;
}

template <class T>
bool ParseNum(std::string_view v, T& out) {
  // The whole text must be the number, so "25s" and an empty value fail.
  auto r = std::from_chars(v.data(), v.data() + v.size(), out);
  return r.ec == std::errc() && r.ptr == v.data() + v.size();
}

// The destination (or source) address of an IP packet.
std::optional<boost::asio::ip::address> PacketAddr(const std::uint8_t* p, std::size_t n, bool dst) {
  // The length is tested first, so the version nibble and the address bytes are read only from a
  // complete fixed header.
  if (n >= 20 && (p[0] >> 4) == 4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), p + (dst ? 16 : 12), 4);
    return boost::asio::ip::address_v4(b);
  }
  if (n >= 40 && (p[0] >> 4) == 6) {
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), p + (dst ? 24 : 8), 16);
    return boost::asio::ip::address_v6(b);
  }
  return std::nullopt;
}

// The length an IP packet declares (the rest is padding), or 0.
std::size_t PacketLen(const std::uint8_t* p, std::size_t n) {
  if (n >= 20 && (p[0] >> 4) == 4) {
    // The IPv4 length field includes the header, so a value under 20 is invalid. A 52-byte packet
    // padded to 64 returns 52, and one that claims more than n returns 0.
    std::size_t l = std::size_t{p[2]} << 8 | p[3];
    return l >= 20 && l <= n ? l : 0;
  }
  if (n >= 40 && (p[0] >> 4) == 6) {
    // The IPv6 field leaves out the 40-byte header: a payload length of 20 gives 60.
    std::size_t l = (std::size_t{p[4]} << 8 | p[5]) + 40;
    return l <= n ? l : 0;
  }
  return 0;
}

// The bytes of an endpoint a cookie is bound to.
std::vector<std::uint8_t> AddrBytes(const net::Addr& a) {
  std::vector<std::uint8_t> v;
  if (a.IpAddr().is_v4()) {
    auto b = a.IpAddr().to_v4().to_bytes();
    v.assign(b.begin(), b.end());
  } else {
    auto b = a.IpAddr().to_v6().to_bytes();
    v.assign(b.begin(), b.end());
  }
  // The port follows the address with its high byte first, 51820 as ca 6c, so a cookie is tied to
  // the port as well as the address.
  v.push_back(static_cast<std::uint8_t>(a.Port() >> 8));
  v.push_back(static_cast<std::uint8_t>(a.Port()));
  return v;
}

}  // namespace

Task<Error> Bind::ReceiveBatch(std::vector<Datagram>& out) {
  auto r = co_await Receive();
  if (r.err()) co_return r.err();
  out.push_back(std::move(r).value());
  co_return Error{};
}

// The fallback for binds without a batched send. A failure does not stop the rest, and the first
// error is returned. The buffers are moved out of datagrams as it goes.
Task<Error> Bind::SendBatch(std::vector<std::pair<buf::Buffer, net::Addr>>& datagrams) {
  Error first;
  for (auto& [b, to] : datagrams) {
    Error e = co_await Send(std::move(b), to);
    if (e && !first) first = e;
  }
  co_return first;
}

Timing& TimingForTests() {
  static Timing t;
  return t;
}

// Compares the leading bits byte by byte after requiring the same address family. For a /12 the
// first byte is compared whole and the second under mask 0xf0, since 4 bits remain; a /0 runs no
// round and matches every address of its family.
bool AllowedIp::Contains(const boost::asio::ip::address& ip) const {
  if (ip.is_v4() != addr.is_v4()) return false;
  std::array<std::uint8_t, 16> a{}, b{};
  std::size_t len = ip.is_v4() ? 4 : 16;
  if (ip.is_v4()) {
    auto x = ip.to_v4().to_bytes(), y = addr.to_v4().to_bytes();
    std::copy(x.begin(), x.end(), a.begin()), std::copy(y.begin(), y.end(), b.begin());
  } else {
    auto x = ip.to_v6().to_bytes(), y = addr.to_v6().to_bytes();
    std::copy(x.begin(), x.end(), a.begin()), std::copy(y.begin(), y.end(), b.begin());
  }
  int bits = this->bits;
  for (std::size_t i = 0; i < len && bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// One session's keys and counters. The peer puts localIndex on datagrams sent to us, and we put
// remoteIndex on ours. The destructor wipes both keys, so dropping a session also clears them from
// memory.
struct Device::Keypair {
  SessionKeys keys;
  std::uint32_t localIndex = 0, remoteIndex = 0;
  bool initiator = false;
  TimePoint created{};
  std::uint64_t sendCounter = 0;
  ReplayWindow replay;
  ~Keypair() {
    sodium_memzero(keys.send.data(), kKeyLen);
    sodium_memzero(keys.recv.data(), kKeyLen);
  }
};

// What the device knows of one peer, guarded by the device's mu_. peers_ holds it by unique_ptr,
// so its address stays the same when the vector grows and the pointers in index_ remain valid.
struct Device::Peer {
  PeerKeys keys;
  std::optional<net::Addr> endpoint;
  std::vector<AllowedIp> allowed;
  Duration keepalive{};
  HandshakeState hs;
  // In this struct a TimePoint{} means unset: a timer that is not running or an event that has not
  // happened yet.
  TimePoint attemptStart{}, lastInitSent{}, retryAt{};
  // The MAC1 of the last handshake message sent. A cookie reply is sealed with it as associated
  // data, so OnCookie needs it to open one.
  Mac lastMac1{};
  bool sentMac1 = false;
  Mac cookie{};
  TimePoint cookieAt{};
  bool hasCookie = false;
  std::array<std::uint8_t, 12> lastTimestamp{};
  TimePoint lastInitConsumed{};
  // Data is sent only under current. next is a session we answered that the initiator has not used
  // yet, and previous still decrypts datagrams that were under way during a switch.
  std::unique_ptr<Keypair> current, previous, next;
  std::deque<buf::Buffer> staged;
  TimePoint lastSent{}, newHandshakeAt{}, keepaliveAt{};
  std::uint64_t handshakes = 0, rx = 0, tx = 0;
};

Device::Device(std::shared_ptr<Bind> bind, Deliver deliver, Logger log, bool amnezia)
    : bind_(std::move(bind)), deliver_(std::move(deliver)), log_(std::move(log)), amnezia_(amnezia),
      timing_(TimingForTests()) {}

Device::~Device() { Close(); }

// Applies one key to next. The result is nullopt for a key that is not AmneziaWG's, a set error
// for a bad value and an empty error on success; touched becomes true only on success.
std::optional<Error> Device::ApplyAmnezia(awg::Config& next, bool& touched, awg::Dialect d, std::string_view key,
                                          std::string_view v) {
  if (!touched) {
    // The older dialect's set replaces every AmneziaWG value; the current
    // one changes only the keys it names.
    if (d == awg::Dialect::V15 || next.dialect != d) next = awg::Config{};
    next.dialect = d;
  }
  // Applied to a copy first, so a refused value leaves next as it was.
  awg::Config probe = next;
  auto r = probe.Apply(key, v);
  if (!r || *r) return r;
  next = std::move(probe);
  touched = true;
  return r;
}

// Reads key=value lines in order. Lines before the first public_key set up the device, and later
// ones belong to the peer named last. Peer and device keys take effect as they are read, while the
// AmneziaWG values gather in next and replace awg_ only after Check passes at the end.
Error Device::IpcSet(std::string_view text) {
  std::unique_lock lk(mu_);
  Peer* peer = nullptr;
  bool created = false, skip = false;
  // The dialect is decided from the whole text before the loop consumes it, since a key on a late
  // line can settle it.
  const awg::Dialect dialect = amnezia_ ? awg::DialectOf(text) : awg::Dialect::V2;
  awg::Config next = awg_;
  bool touched = false;
  auto fail = [](std::string_view line, std::string_view why) {
    return Error::New("ipc: " + std::string(why) + ": " + std::string(line));
  };
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty()) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail(line, "line without a value");
    std::string_view key = line.substr(0, eq), v = line.substr(eq + 1);
    if (key == "public_key") {
      auto k = ParseHexKey(v);
      if (!k) return fail(line, "invalid public key");
      skip = false;
      peer = PeerByKey(*k);
      created = !peer;
      if (!peer) {
        peers_.push_back(std::make_unique<Peer>());
        peer = peers_.back().get();
        Key zero{};
        peer->keys.Set(self_, *k, zero);
      }
      continue;
    }
    // After a peer was removed or not created, its remaining lines are passed over until the next
    // public_key.
    if (skip) continue;
    if (!peer) {
      // Device keys.
      if (key == "private_key") {
        auto k = ParseHexKey(v);
        if (!k) return fail(key, "invalid private key");  // a secret is never repeated
        self_.SetPrivate(*k);
        // Peer keys are derived together with our own key, so a new private key means setting
        // every existing peer again, with its public and preshared keys kept.
        for (auto& p : peers_) p->keys.Set(self_, p->keys.pub, p->keys.psk);
      } else if (key == "listen_port" || key == "fwmark") {
        // The bind owns the socket.
      } else if (key == "replace_peers") {
        if (v == "true") {
          for (auto& p : peers_) {
            // The sessions' and the pending handshake's indexes go first, because index_ would
            // otherwise point to freed peers.
            DropKeypair(p->current), DropKeypair(p->previous), DropKeypair(p->next);
            if (p->hs.localIndex) DropIndex(p->hs.localIndex);
          }
          peers_.clear();
        }
      } else if (amnezia_) {
        auto r = ApplyAmnezia(next, touched, dialect, key, v);
        if (!r) return fail(line, "not supported by this AmneziaWG device");
        if (*r) return fail(line, r->Text());
      } else {
        return fail(line, "unknown key");
      }
      continue;
    }
    if (key == "update_only") {
      if (v == "true" && created) {
        // Only an existing peer may be updated: this one is dropped.
        peers_.pop_back();
        peer = nullptr;
        skip = true;
      }
    } else if (key == "remove") {
      if (v == "true") {
        DropKeypair(peer->current), DropKeypair(peer->previous), DropKeypair(peer->next);
        if (peer->hs.localIndex) DropIndex(peer->hs.localIndex);
        std::erase_if(peers_, [peer](const auto& p) { return p.get() == peer; });
        peer = nullptr;
        skip = true;
      }
    } else if (key == "preshared_key") {
      auto k = ParseHexKey(v);
      // Only the key name goes into the error, so the secret does not end up in a log.
      if (!k) return fail(key, "invalid preshared key");
      peer->keys.Set(self_, peer->keys.pub, *k);
    } else if (key == "endpoint") {
      auto hp = net::SplitHostPort(v);
      boost::asio::ip::address ip;
      std::uint16_t port = 0;
      if (hp.err() || !net::ParseIp(hp.value().host, ip) || !net::ParsePort(hp.value().port, port))
        return fail(line, "invalid endpoint");
      peer->endpoint = net::Addr::Udp(ip, port);
    } else if (key == "persistent_keepalive_interval") {
      unsigned n = 0;
      if (!ParseNum(v, n) || n > 65535) return fail(line, "invalid keepalive interval");
      peer->keepalive = std::chrono::seconds(n);
    } else if (key == "replace_allowed_ips") {
      if (v == "true") peer->allowed.clear();
    } else if (key == "allowed_ip") {
      std::size_t slash = v.find('/');
      AllowedIp a;
      if (!net::ParseIp(v.substr(0, slash), a.addr)) return fail(line, "invalid allowed ip");
      int maxBits = a.addr.is_v4() ? 32 : 128;
      // Without a slash the entry covers a single address: 32 bits for IPv4, 128 for IPv6.
      a.bits = maxBits;
      if (slash != std::string_view::npos && (!ParseNum(v.substr(slash + 1), a.bits) || a.bits < 0 || a.bits > maxBits))
        return fail(line, "invalid allowed ip");
      peer->allowed.push_back(a);
    } else if (key == "protocol_version") {
      if (v != "1") return fail(line, "invalid protocol version");
    } else {
      return fail(line, "unknown key");
    }
  }
  if (touched) {
    if (Error e = next.Check()) return Error::New("ipc: " + e.Text());
    awg_ = std::move(next);
    // New settings start the signature schedule over.
    schedule_ = {};
  }
  return {};
}

Error Device::Up() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return Error::New("wireguard device closed");
    // A second Up succeeds without starting the loops twice.
    if (up_) return {};
    if (!self_.set) return Error::New("wireguard device has no private key");
    up_ = true;
  }
  // The loops hold this shared_ptr, so a running device stays alive until Close ends them; the
  // device must itself be owned by a shared_ptr.
  auto self = shared_from_this();
  // Receiving (and the stack's answers it sets off) runs beside sending.
  rt::Spawn(rt::NewStrand(), ReceiveLoop(self), "wireguard receive");
  auto strand = rt::NewStrand();
  rt::Spawn(strand, SendLoop(self), "wireguard send");
  rt::Spawn(strand, TimerLoop(self), "wireguard timers");
  return {};
}

void Device::Close() {
  std::function<void(int)> wake;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    // A parked send loop is resumed only through this function, so it is taken here and called
    // after the lock is released. The loop then sees closed_ and ends.
    wake.swap(sender_);
    outbox_.clear();
    for (auto& p : peers_) {
      p->current.reset(), p->previous.reset(), p->next.reset();
      p->staged.clear();
    }
  }
  if (bind_) bind_->Close();
  if (wake) wake(0);
}

std::vector<PeerStatus> Device::Peers() const {
  std::lock_guard lk(mu_);
  std::vector<PeerStatus> v;
  for (const auto& p : peers_)
    v.push_back(PeerStatus{p->keys.pub, p->endpoint.value_or(net::Addr{}), p->handshakes, p->rx, p->tx,
                           p->current != nullptr});
  return v;
}

void Device::SetUnderLoadForTests(bool on) {
  std::lock_guard lk(mu_);
  underLoad_ = on;
}

// Picks the peer with the longest matching prefix. bestBits starts at -1 so that a /0 can match,
// and on equal length the peer that comes first in peers_ wins.
Device::Peer* Device::PeerFor(const boost::asio::ip::address& dst) {
  Peer* best = nullptr;
  int bestBits = -1;
  for (auto& p : peers_)
    for (const auto& a : p->allowed)
      if (a.bits > bestBits && a.Contains(dst)) best = p.get(), bestBits = a.bits;
  return best;
}

Device::Peer* Device::PeerByKey(const Key& pub) {
  for (auto& p : peers_)
    if (sodium_memcmp(p->keys.pub.data(), pub.data(), kKeyLen) == 0) return p.get();
  return nullptr;
}

std::uint32_t Device::NewIndex(Peer* p) {
  for (;;) {
    std::uint32_t i = RandomUint32();
    // 0 is kept to mean "no index". emplace refuses a number already in use, and another one is
    // drawn.
    if (i != 0 && index_.emplace(i, p).second) return i;
  }
}

void Device::DropIndex(std::uint32_t i) { index_.erase(i); }

void Device::DropKeypair(std::unique_ptr<Keypair>& kp) {
  if (!kp) return;
  DropIndex(kp->localIndex);
  kp.reset();
}

// Whether a session may still send: it must exist, be younger than rejectAfterTime and have
// counter values left.
bool Device::Usable(const Keypair* kp, TimePoint now) const {
  return kp && now - kp->created < timing_.rejectAfterTime && kp->sendCounter < kRejectAfterMessages;
}

// Puts random padding in front of a finished message. The MACs inside were computed without it, so
// the receiver has to skip it before checking them.
buf::Buffer Device::Framed(const std::uint8_t* msg, std::size_t n, int padding) {
  buf::Buffer d = buf::NewSize(static_cast<std::size_t>(padding) + n);
  d.Extend(static_cast<std::size_t>(padding) + n);
  auto* o = reinterpret_cast<std::uint8_t*>(d.Bytes().data());
  if (padding > 0) RandomBytes(o, static_cast<std::size_t>(padding));
  std::memcpy(o + padding, msg, n);
  return d;
}

void Device::Emit(Out& o, Peer& p, buf::Buffer d) {
  if (!p.endpoint) return;
  p.tx += d.Len();
  // The older AmneziaWG's <c> tag counts the datagrams sent.
  if (amnezia_ && awg_.dialect == awg::Dialect::V15) awg::Counter().fetch_add(1, std::memory_order_relaxed);
  o.datagrams.emplace_back(std::move(d), *p.endpoint);
}

// Starts or repeats a handshake. A new attempt is refused while one is pending or was sent less
// than rekeyTimeout ago, so callers may ask freely. A retry skips both tests and keeps
// attemptStart, from which Tick judges when to give up.
void Device::Initiate(Out& o, Peer& p, TimePoint now, bool retry) {
  if (!p.endpoint || !self_.set || !p.keys.ssValid) return;
  if (!retry) {
    // One attempt at a time, at most one new one per rekey timeout.
    if (p.hs.stage == HandshakeState::Stage::InitiationSent) return;
    if (p.lastInitSent != TimePoint{} && now - p.lastInitSent < timing_.rekeyTimeout) return;
    p.attemptStart = now;
  }
  // Each try gets a new index; a late answer to the earlier one no longer finds the peer.
  if (p.hs.localIndex) DropIndex(p.hs.localIndex);
  std::uint8_t msg[kInitiationSize];
  std::uint32_t idx = NewIndex(&p);
  if (Error e = CreateInitiation(self_, p.keys, p.hs, idx, Tai64n(std::chrono::system_clock::now()), msg)) {
    DropIndex(idx);
    p.hs.Clear();
    log_(true, e.Text());
    return;
  }
  // The order matters: MAC1 covers the type field, and MAC2 covers MAC1, so each must be in place
  // before the next is computed.
  PutLe32(msg, amnezia_ ? awg_.Header(0) : kTypeInitiation);
  WriteMac1(p.keys.mac1Key, msg, kInitiationSize);
  std::memcpy(p.lastMac1.data(), msg + kInitiationSize - 32, 16);
  p.sentMac1 = true;
  // While a cookie from the peer is fresh, MAC2 proves our address to a peer under load.
  if (p.hasCookie && now - p.cookieAt < timing_.cookieRefreshTime) {
    Mac m2 = ComputeMac2({p.cookie.data(), p.cookie.size()}, msg, kInitiationSize);
    std::memcpy(msg + kInitiationSize - 16, m2.data(), 16);
  }
  if (amnezia_) SendBurst(o, p, msg, now);
  else Emit(o, p, Framed(msg, kInitiationSize, 0));
  p.lastInitSent = p.lastSent = now;
  p.retryAt = now + timing_.rekeyTimeout + Jitter(timing_.rekeyTimeout);
  log_(false, "sending handshake initiation");
}

void Device::SendBurst(Out& o, Peer& p, const std::uint8_t* msg, TimePoint now) {
  awg::Burst burst = schedule_.Next(awg_, now);
  // A burst that waits goes to later as a whole, initiation included, so the packets keep their
  // order and the initiation stays last.
  auto& to = burst.wait > Duration::zero() ? o.later : o.datagrams;
  // One Out has a single delay. If Tick starts bursts for several peers, the longest wait applies
  // to all the held ones.
  if (burst.wait > o.laterBy) o.laterBy = burst.wait;
  for (auto& pkt : burst.packets) {
    buf::Buffer b = buf::NewSize(pkt.size());
    b.Extend(pkt.size());
    if (!pkt.empty()) std::memcpy(b.Bytes().data(), pkt.data(), pkt.size());
    p.tx += b.Len();
    to.emplace_back(std::move(b), *p.endpoint);
  }
  buf::Buffer init = Framed(msg, kInitiationSize, awg_.s[0]);
  if (&to == &o.datagrams) {
    Emit(o, p, std::move(init));
    return;
  }
  // Emit writes only to o.datagrams, so a held initiation does its counting here.
  p.tx += init.Len();
  awg::Counter().fetch_add(1, std::memory_order_relaxed);  // only the older dialect holds bursts back
  to.emplace_back(std::move(init), *p.endpoint);
}

void Device::SendData(Out& o, Peer& p, Keypair& kp, std::span<const std::byte> payload, TimePoint now) {
  // Rounds the payload up to a multiple of 16, which hides its exact length: 20 bytes become 32,
  // 1400 become 1408, and an empty keepalive stays 0.
  const std::size_t padded = (payload.size() + 15) / 16 * 16;
  const std::size_t pad = amnezia_ ? static_cast<std::size_t>(awg_.s[3]) : 0;
  const std::size_t total = pad + kTransportHeader + padded + kTagLen;
  buf::Buffer d = buf::NewSize(total);
  d.Extend(total);
  auto* m = reinterpret_cast<std::uint8_t*>(d.Bytes().data());
  if (pad > 0) {
    RandomBytes(m, pad);
    m += pad;
  }
  PutLe32(m, amnezia_ ? awg_.Header(3) : kTypeTransport);
  PutLe32(m + 4, kp.remoteIndex);
  // The counter is the cipher's nonce and must not repeat under one key, so it is advanced before
  // anything else can use the session.
  const std::uint64_t counter = kp.sendCounter++;
  PutLe64(m + 8, counter);
  // A keepalive has no payload, and memcpy's source may not be null even then.
  if (!payload.empty()) std::memcpy(m + kTransportHeader, payload.data(), payload.size());
  std::memset(m + kTransportHeader + payload.size(), 0, padded - payload.size());
  // Sealed in place: the ciphertext overwrites the padded payload and the tag takes the kTagLen
  // bytes after it.
  Seal(kp.keys.send, counter, {m + kTransportHeader, padded}, {}, m + kTransportHeader);
  Emit(o, p, std::move(d));
  p.lastSent = now;
  // Any data we send tells the peer we are alive, so a pending keepalive is cancelled.
  p.keepaliveAt = {};
}

void Device::SendKeepalive(Out& o, Peer& p, TimePoint now) {
  if (Usable(p.current.get(), now)) SendData(o, p, *p.current, {}, now);
  else Initiate(o, p, now, false);
}

void Device::FlushStaged(Out& o, Peer& p, TimePoint now) {
  if (!Usable(p.current.get(), now)) return;
  while (!p.staged.empty()) {
    buf::Buffer b = std::move(p.staged.front());
    p.staged.pop_front();
    SendData(o, p, *p.current, b.Bytes(), now);
    // Expect an answer by then. The timer is not moved if already running, so steady sending
    // cannot put it off; with 10 s and 5 s it fires 15 s after the first unanswered packet.
    if (p.newHandshakeAt == TimePoint{}) p.newHandshakeAt = now + timing_.keepaliveTimeout + timing_.rekeyTimeout;
  }
}

// Routes one IP packet from the stack. It is sealed at once if the peer's session is usable, else
// staged behind a handshake. Packets without a readable destination or a matching peer are dropped
// silently, as are those sent before Up or after Close.
void Device::Send(buf::Buffer packet) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(packet.Bytes().data());
  auto dst = PacketAddr(b, packet.Len(), true);
  if (!dst) return;
  std::unique_lock lk(mu_);
  if (closed_ || !up_) return;
  Peer* p = PeerFor(*dst);
  if (!p) return;
  Out o;
  const TimePoint now = Clock::now();
  if (Usable(p->current.get(), now)) {
    Keypair& kp = *p->current;
    SendData(o, *p, kp, packet.Bytes(), now);
    if (p->newHandshakeAt == TimePoint{}) p->newHandshakeAt = now + timing_.keepaliveTimeout + timing_.rekeyTimeout;
    // Only the side that initiated renews an ageing session, which keeps both ends from starting
    // handshakes together. The old session goes on carrying data meanwhile.
    if (kp.initiator && (now - kp.created >= timing_.rekeyAfterTime || kp.sendCounter >= timing_.rekeyAfterMessages))
      Initiate(o, *p, now, false);
  } else {
    if (p->staged.size() >= kMaxStaged) p->staged.pop_front();
    p->staged.push_back(std::move(packet));
    Initiate(o, *p, now, false);
  }
  std::function<void(int)> wake = QueueOut(o);
  // Waking resumes the send loop, which takes mu_ itself, so the lock must be released first.
  lk.unlock();
  if (wake) wake(0);
}

void Device::OnDatagram(Out& o, buf::Buffer& d, const net::Addr& from, TimePoint now) {
  const std::size_t n = d.Len();
  auto* m = reinterpret_cast<std::uint8_t*>(d.Bytes().data());
  if (amnezia_) {
    // Anything else (junk and signature packets among them) is dropped.
    auto c = awg::Classify(awg_, m, n);
    if (!c) return;
    if (c->kind == 0) OnInitiation(o, m + c->padding, from, now);
    else if (c->kind == 1) OnResponse(o, m + c->padding, from, now);
    else if (c->kind == 2) OnCookie(m + c->padding);
    else {
      // Handshake messages are passed by pointer, but a transport message keeps its buffer up to
      // delivery, so the padding is cut from the buffer itself.
      d.Advance(c->padding);
      OnTransport(o, d, from, now);
    }
    return;
  }
  if (n == kInitiationSize && Le32(m) == kTypeInitiation) {
    OnInitiation(o, m, from, now);
  } else if (n == kResponseSize && Le32(m) == kTypeResponse) {
    OnResponse(o, m, from, now);
  } else if (n == kCookieSize && Le32(m) == kTypeCookie) {
    OnCookie(m);
  } else if (n >= kMinTransportSize && Le32(m) == kTypeTransport) {
    OnTransport(o, d, from, now);
  }
  // Anything else is dropped.
}

// Call with mu_ held. Moves the results into the outbox, gives held bursts to a SendLater task and
// returns the parked send loop's wake function, which the caller runs after unlocking. It is empty
// when the loop is busy; the loop then finds the datagrams on its next pass.
std::function<void(int)> Device::QueueOut(Out& o) {
  for (auto& x : o.datagrams)
    if (outbox_.size() < kMaxOutbox) outbox_.push_back(std::move(x));
  o.datagrams.clear();
  if (!o.later.empty()) {
    if (auto self = weak_from_this().lock())
      rt::Spawn(rt::NewStrand(), SendLater(std::move(self), std::move(o.later), o.laterBy), "wireguard burst");
    o.later.clear();
  }
  std::function<void(int)> wake;
  if (!outbox_.empty()) wake.swap(sender_);
  return wake;
}

void Device::Receive(buf::Buffer d, const net::Addr& from) {
  Datagram one{std::move(d), from};
  Receive(std::span<Datagram>(&one, 1));
}

void Device::Receive(std::span<Datagram> datagrams) {
  std::unique_lock lk(mu_);
  if (closed_) return;
  Out o;
  const TimePoint now = Clock::now();
  for (auto& dg : datagrams) OnDatagram(o, dg.data, dg.from, now);
  std::function<void(int)> wake = QueueOut(o);
  lk.unlock();
  if (wake) wake(0);
  // Delivery happens without the lock, so the stack may call Send from inside the callback.
  if (o.delivered.empty()) return;
  if (deliverBatch_) {
    deliverBatch_(o.delivered);
  } else {
    for (auto& p : o.delivered) deliver_(std::move(p));
  }
}

bool Device::PassLoadCheck(Out& o, const std::uint8_t* m, std::size_t n, std::uint32_t senderIndex,
                           const net::Addr& from, TimePoint now) {
  while (!recentInitiations_.empty() && now - recentInitiations_.front() > std::chrono::seconds(1))
    recentInitiations_.pop_front();
  // Counted after adding this message, so with a threshold of 64 the 65th within a second is the
  // first to need a MAC2. Responses pass through here as well and count alike.
  recentInitiations_.push_back(now);
  if (!underLoad_ && recentInitiations_.size() <= kLoadThreshold) return true;
  if (cookieSecretAt_ == TimePoint{} || now - cookieSecretAt_ >= timing_.cookieRefreshTime) {
    RandomBytes(cookieSecret_.data(), kKeyLen);
    cookieSecretAt_ = now;
  }
  auto ab = AddrBytes(from);
  // The cookie is computed from the sender's address and our secret, so nothing is stored per
  // sender. Replacing the secret invalidates the cookies given out before.
  Mac cookie = Mac16({cookieSecret_.data(), kKeyLen}, {ab.data(), ab.size()});
  Mac want = ComputeMac2({cookie.data(), cookie.size()}, m, n);
  if (sodium_memcmp(want.data(), m + n - 16, 16) == 0) return true;
  // No valid MAC2: the initiator gets a cookie to prove its address.
  std::uint8_t reply[kCookieSize] = {};
  PutLe32(reply, amnezia_ ? awg_.Header(2) : kTypeCookie);
  PutLe32(reply + 4, senderIndex);
  RandomBytes(reply + 8, 24);
  // The message's own MAC1, 32 bytes before its end, is the associated data, so the reply can be
  // opened only by someone who knows that message.
  XSeal(self_.cookieKey, reply + 8, {cookie.data(), cookie.size()}, {m + n - 32, 16}, reply + 32);
  o.datagrams.emplace_back(Framed(reply, kCookieSize, amnezia_ ? awg_.s[2] : 0), from);
  return false;
}

void Device::OnInitiation(Out& o, const std::uint8_t* m, const net::Addr& from, TimePoint now) {
  // The cheap MAC1 check comes before the load check and the costly key exchange, so senders who
  // do not know our public key are turned away early.
  if (!self_.set || !CheckMac1(self_.mac1Key, m, kInitiationSize)) return;
  if (!PassLoadCheck(o, m, kInitiationSize, Le32(m + 4), from, now)) return;
  auto c = ConsumeInitiation(self_, m);
  if (c.err()) return;
  Peer* p = PeerByKey(c.value().remoteStatic);
  if (!p) return;
  // A replayed or too frequent initiation is ignored.
  if (std::memcmp(c.value().timestamp.data(), p->lastTimestamp.data(), 12) <= 0) return;
  // Two initiations from one peer must be at least 50 ms apart, even with rising timestamps.
  if (p->lastInitConsumed != TimePoint{} && now - p->lastInitConsumed < kInitiationFlood) return;
  p->lastTimestamp = c.value().timestamp;
  p->lastInitConsumed = now;
  // A local state is used for the answer, so an initiation of our own that is still pending in
  // p->hs is not disturbed.
  HandshakeState hs = c.value().hs;
  std::uint8_t msg[kResponseSize];
  std::uint32_t idx = NewIndex(p);
  auto keys = CreateResponse(p->keys, hs, idx, msg);
  if (keys.err()) {
    DropIndex(idx);
    return;
  }
  PutLe32(msg, amnezia_ ? awg_.Header(1) : kTypeResponse);
  WriteMac1(p->keys.mac1Key, msg, kResponseSize);
  std::memcpy(p->lastMac1.data(), msg + kResponseSize - 32, 16);
  p->sentMac1 = true;
  if (p->hasCookie && now - p->cookieAt < timing_.cookieRefreshTime) {
    Mac m2 = ComputeMac2({p->cookie.data(), p->cookie.size()}, msg, kResponseSize);
    std::memcpy(msg + kResponseSize - 16, m2.data(), 16);
  }
  auto kp = std::make_unique<Keypair>();
  kp->keys = keys.value();
  kp->localIndex = idx;
  kp->remoteIndex = Le32(m + 4);
  kp->initiator = false;
  kp->created = now;
  // The session waits in next, replacing an earlier unconfirmed one, until OnTransport sees the
  // initiator use it. Data keeps going out under current until then.
  DropKeypair(p->next);
  p->next = std::move(kp);
  p->endpoint = from;
  p->handshakes++;
  p->rx += kInitiationSize;
  Emit(o, *p, Framed(msg, kResponseSize, amnezia_ ? awg_.s[1] : 0));
  p->lastSent = now;
  log_(false, "received handshake initiation, sending response");
}

void Device::OnResponse(Out& o, const std::uint8_t* m, const net::Addr& from, TimePoint now) {
  if (!CheckMac1(self_.mac1Key, m, kResponseSize)) return;
  auto it = index_.find(Le32(m + 8));
  if (it == index_.end()) return;
  Peer* p = it->second;
  // index_ also holds the indexes of finished sessions, so the index must be that of the handshake
  // still waiting for its answer.
  if (p->hs.stage != HandshakeState::Stage::InitiationSent || p->hs.localIndex != it->first) return;
  if (!PassLoadCheck(o, m, kResponseSize, Le32(m + 4), from, now)) return;
  // Works on a copy, so a response that fails to verify leaves the pending handshake able to
  // accept the right one.
  HandshakeState hs = p->hs;
  auto keys = ConsumeResponse(self_, p->keys, hs, m);
  if (keys.err()) return;
  auto kp = std::make_unique<Keypair>();
  kp->keys = keys.value();
  // The handshake's index passes to the session and stays registered, which is why it is not
  // dropped here.
  kp->localIndex = p->hs.localIndex;
  kp->remoteIndex = Le32(m + 4);
  kp->initiator = true;
  kp->created = now;
  p->hs.Clear();
  // A session we answered meanwhile stays receivable as the previous one.
  DropKeypair(p->previous);
  p->previous = p->next ? std::move(p->next) : std::move(p->current);
  // Does nothing if current was just moved to previous. It matters when next took that place and
  // the old current is left over.
  DropKeypair(p->current);
  p->current = std::move(kp);
  p->endpoint = from;
  p->handshakes++;
  p->rx += kResponseSize;
  p->newHandshakeAt = {};
  p->retryAt = {};
  log_(false, "received handshake response, session ready");
  // The responder may not send under the new session until it receives something on it, so an
  // empty message goes out when no packet is staged.
  if (p->staged.empty()) SendData(o, *p, *p->current, {}, now);  // confirms the session
  else FlushStaged(o, *p, now);
}

// Stores the cookie for the MAC2 of later handshake messages; nothing is sent again here. Clearing
// sentMac1 means one reply is accepted for each message sent.
void Device::OnCookie(const std::uint8_t* m) {
  auto it = index_.find(Le32(m + 4));
  if (it == index_.end()) return;
  Peer* p = it->second;
  if (!p->sentMac1) return;
  Mac cookie;
  if (!XOpen(p->keys.cookieKey, m + 8, {m + 32, 32}, {p->lastMac1.data(), 16}, cookie.data())) return;
  p->cookie = cookie;
  p->cookieAt = Clock::now();
  p->hasCookie = true;
  p->sentMac1 = false;
  log_(false, "received cookie reply");
}

void Device::OnTransport(Out& o, buf::Buffer& d, const net::Addr& from, TimePoint now) {
  auto* m = reinterpret_cast<std::uint8_t*>(d.Bytes().data());
  const std::size_t n = d.Len();
  auto it = index_.find(Le32(m + 4));
  if (it == index_.end()) return;
  Peer* p = it->second;
  Keypair* kp = nullptr;
  // The index may belong to a handshake that has no keys yet; then no session matches and the
  // datagram is dropped.
  for (Keypair* k : {p->current.get(), p->previous.get(), p->next.get()})
    if (k && k->localIndex == it->first) kp = k;
  if (!kp || now - kp->created >= timing_.rejectAfterTime) return;
  const std::uint64_t counter = Le64(m + 8);
  if (counter >= kRejectAfterMessages) return;
  if (!Open(kp->keys.recv, counter, {m + kTransportHeader, n - kTransportHeader}, {}, m + kTransportHeader)) return;
  // The replay window moves only after decryption succeeded, so a forged counter cannot push real
  // datagrams out of it.
  if (!kp->replay.Accept(counter)) return;
  if (kp == p->next.get()) {
    // The initiator's first data confirms the session we answered.
    DropKeypair(p->previous);
    p->previous = std::move(p->current);
    p->current = std::move(p->next);
    FlushStaged(o, *p, now);
  }
  // The endpoint follows an authenticated datagram, so a peer that changes networks is answered at
  // its new address.
  p->endpoint = from;
  p->rx += n;
  p->newHandshakeAt = {};
  // Renews a session about to expire even if we only receive. With 180 s, 10 s and 5 s this starts
  // at an age of 165 s, and only on the initiating side.
  if (p->current && p->current->initiator && p->hs.stage == HandshakeState::Stage::None &&
      now - p->current->created >= timing_.rejectAfterTime - timing_.keepaliveTimeout - timing_.rekeyTimeout)
    Initiate(o, *p, now, false);
  const std::size_t plain = n - kTransportHeader - kTagLen;
  if (plain == 0) return;  // a keepalive
  // Promises an answer within keepaliveTimeout. SendData clears the timer, so the keepalive goes
  // out only if we had nothing to send.
  if (p->keepaliveAt == TimePoint{}) p->keepaliveAt = now + timing_.keepaliveTimeout;
  const std::uint8_t* ip = m + kTransportHeader;
  std::size_t len = PacketLen(ip, plain);
  auto src = PacketAddr(ip, plain, false);
  if (len == 0 || !src) return;
  // Cryptokey routing: the peer may only send from its allowed IPs.
  bool allowed = false;
  for (const auto& a : p->allowed) allowed = allowed || a.Contains(*src);
  if (!allowed) return;
  // Narrows the buffer to the inner packet by its declared length, which cuts off the header, the
  // padding and the tag without copying.
  d.Resize(d.Start() + kTransportHeader, d.Start() + kTransportHeader + len);
  o.delivered.push_back(std::move(d));
}

// Runs every timer of every peer, with mu_ held by TimerLoop: handshake retries, the
// unanswered-data handshake, both kinds of keepalive and the removal of old sessions.
void Device::Tick(Out& o, TimePoint now) {
  for (auto& pp : peers_) {
    Peer& p = *pp;
    if (p.hs.stage == HandshakeState::Stage::InitiationSent && p.retryAt != TimePoint{} && now >= p.retryAt) {
      // Measured from the first try, not the last. Giving up also discards the staged packets; a
      // later Send can begin a new attempt.
      if (now - p.attemptStart >= timing_.rekeyAttemptTime) {
        log_(false, "handshake did not complete, giving up");
        DropIndex(p.hs.localIndex);
        p.hs.Clear();
        p.retryAt = {};
        p.staged.clear();
      } else {
        Initiate(o, p, now, true);
      }
    }
    if (p.newHandshakeAt != TimePoint{} && now >= p.newHandshakeAt) {
      // Data went out and nothing came back.
      p.newHandshakeAt = {};
      Initiate(o, p, now, false);
    }
    if (p.keepaliveAt != TimePoint{} && now >= p.keepaliveAt) {
      p.keepaliveAt = {};
      if (Usable(p.current.get(), now)) SendData(o, p, *p.current, {}, now);
    }
    // An unset lastSent counts as due, so a peer with a keepalive interval and an endpoint gets
    // its first handshake on the first tick, without waiting for traffic.
    if (p.keepalive.count() > 0 && p.endpoint && (p.lastSent == TimePoint{} || now - p.lastSent >= p.keepalive))
      SendKeepalive(o, p, now);
    for (auto* kp : {&p.current, &p.previous, &p.next})
      if (*kp && now - (*kp)->created >= 3 * timing_.rejectAfterTime) DropKeypair(*kp);
  }
}

Task<void> Device::ReceiveLoop(std::shared_ptr<Device> self) {
  std::vector<Datagram> batch;
  for (;;) {
    {
      std::lock_guard lk(self->mu_);
      if (self->closed_) co_return;
    }
    batch.clear();
    Error e = co_await self->bind_->ReceiveBatch(batch);
    // Datagrams are handled before the error is looked at, so what arrived ahead of a failure is
    // not lost.
    if (!batch.empty()) self->Receive(std::span<Datagram>(batch));
    if (e) {
      if (self->bind_->Closed()) co_return;
      // The pause keeps a socket that fails at once from turning this loop into a busy one.
      co_await rt::Sleep(std::chrono::milliseconds(50));
    }
  }
}

Task<void> Device::SendLoop(std::shared_ptr<Device> self) {
  std::vector<std::pair<buf::Buffer, net::Addr>> batch;
  for (;;) {
    {
      std::lock_guard lk(self->mu_);
      if (self->closed_) co_return;
      batch.assign(std::make_move_iterator(self->outbox_.begin()), std::make_move_iterator(self->outbox_.end()));
      self->outbox_.clear();
    }
    if (batch.empty()) {
      Device* d = self.get();
      co_await net::detail::Suspend<int>([d](std::function<void(int)> resume) {
        std::unique_lock lk(d->mu_);
        // Looks again under the lock before parking: a datagram queued, or a Close, since the
        // outbox was emptied found no sender_ to wake, and the loop would sleep through it.
        if (!d->outbox_.empty() || d->closed_) {
          lk.unlock();
          resume(0);
          return;
        }
        d->sender_ = std::move(resume);
      });
      continue;
    }
    Error e = co_await self->bind_->SendBatch(batch);
    (void)e;  // the bind reports its own failures
    batch.clear();
  }
}

Task<void> Device::SendLater(std::shared_ptr<Device> self, std::vector<std::pair<buf::Buffer, net::Addr>> d,
                             Duration by) {
  // The device may be closed during the wait, so closed_ is checked afterwards and the burst is
  // then dropped.
  co_await rt::Sleep(by);
  std::function<void(int)> wake;
  {
    std::lock_guard lk(self->mu_);
    if (self->closed_) co_return;
    for (auto& x : d)
      if (self->outbox_.size() < kMaxOutbox) self->outbox_.push_back(std::move(x));
    if (!self->outbox_.empty()) wake.swap(self->sender_);
  }
  if (wake) wake(0);
}

Task<void> Device::TimerLoop(std::shared_ptr<Device> self) {
  for (;;) {
    co_await rt::Sleep(self->timing_.tick);
    std::function<void(int)> wake;
    {
      std::lock_guard lk(self->mu_);
      if (self->closed_) co_return;
      Out o;
      self->Tick(o, Clock::now());
      // QueueOut needs the lock that Tick ran under; the wake call waits until the block has
      // released it.
      wake = self->QueueOut(o);
    }
    if (wake) wake(0);
  }
}

}  // namespace ostrel::transport::wireguard
