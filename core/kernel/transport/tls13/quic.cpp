/*
 * Carries out the TLS 1.3 handshake for QUIC in both roles, without a record layer: handshake
 * bytes enter through Provide by encryption level, and messages and traffic secrets leave through
 * the QuicEvents callbacks. Provide joins fragments and cuts out whole messages, Handle picks a
 * handler from a table by state, level and message type, and the handler checks the message, adds
 * it to the running transcript, derives secrets and moves the state on. Secrets and signatures
 * depend on what the transcript holds at that moment, so the order of updates and derivations
 * matters throughout. An error puts the connection in a final failed state with an alert code.
 * Server connections share a QuicServerState, which holds the ticket key and the record of tickets
 * used for 0-RTT under one mutex.
 */
#include "core/kernel/transport/tls13/quic.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/kernel/transport/tls13/engine.hpp"
#include "core/kernel/transport/tls13/wire.hpp"

namespace ostrel::transport::tls13 {

namespace {

// The server announces this lifetime and refuses older tickets; the client cuts longer lifetimes
// down to it.
constexpr std::uint32_t kTicketLifetime = 7 * 24 * 3600;  // seconds
constexpr std::uint32_t kQuicMaxEarlyData = 0xffffffffu;  // the only value QUIC allows
// How far the ticket age claimed by the client and the age measured by the server may differ, in
// either direction, before 0-RTT is refused.
constexpr std::uint64_t kAgeSlackMs = 10000;
constexpr std::size_t kSeenTickets = 65536;
constexpr std::uint8_t kAlertCertificateRequired = 116;
constexpr std::uint8_t kAlertEchRequired = 121;
constexpr std::uint8_t kAlertUnsupportedExtension = 110;

// Wall-clock time since the epoch rather than a steady clock, because the values are stored in
// tickets and compared again in later connections.
std::uint64_t NowMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

Bytes Concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// First step of the key schedule: an extract with an empty salt. Without a PSK the input is a
// string of zeros as long as the hash, such as 32 zero bytes for SHA-256.
Bytes EarlySecret(HashKind h, ByteView psk) {
  Bytes zeros(HashSize(h), 0);
  return HkdfExtract(h, {}, psk.empty() ? ByteView(zeros) : psk);
}
// One further step of the key schedule. The salt is the "derived" secret of the previous stage
// over an empty transcript, and ikm is the new input. It is called with the key exchange result to
// reach the handshake secret, and with an empty ikm, which becomes zeros, to reach the master
// secret.
Bytes NextSecret(HashKind h, ByteView prev, ByteView ikm) {
  Bytes zeros(HashSize(h), 0);
  return HkdfExtract(h, DeriveSecret(h, prev, "derived", Digest(h, {})), ikm.empty() ? ByteView(zeros) : ikm);
}

// Appends extensions (already encoded) to a ClientHello message, fixing its
// lengths.
void AppendExtensions(Bytes& hello, ByteView exts) {
  // Walks to the length field of the extension list: 4 header bytes, 2 of version and 32 of random
  // lead to the session ID at 38. With an empty session ID, 6 bytes of suites and 1 of
  // compression, the field is at 38 + 1 + 2 + 6 + 1 + 1 = 49. The lengths are read without bounds
  // checks, so hello must be a complete message that ends with its extension list.
  std::size_t at = 4 + 2 + 32;
  at += 1 + hello[at];
  at += 2 + (static_cast<std::size_t>(hello[at]) << 8 | hello[at + 1]);
  at += 1 + hello[at];
  // The new total has to fit the two-byte field, so the old and new extensions together must stay
  // below 65536 bytes.
  std::size_t extLen = (static_cast<std::size_t>(hello[at]) << 8 | hello[at + 1]) + exts.size();
  hello[at] = static_cast<std::uint8_t>(extLen >> 8);
  hello[at + 1] = static_cast<std::uint8_t>(extLen);
  hello.insert(hello.end(), exts.begin(), exts.end());
  // The handshake header holds a 24-bit length that leaves out the 4 header bytes themselves.
  std::size_t body = hello.size() - 4;
  hello[1] = static_cast<std::uint8_t>(body >> 16);
  hello[2] = static_cast<std::uint8_t>(body >> 8);
  hello[3] = static_cast<std::uint8_t>(body);
}

// Empty data still gives a complete extension of length zero, which is the form early_data takes
// in a hello.
void PutExt(Writer& w, std::uint16_t type, ByteView data) {
  w.U16(type);
  auto l = w.Open(2);
  w.Put(data);
  w.Close(l);
}

// The extensions of a hello body (after the handshake header): type, data
// and where the data starts in the body.
struct RawExt {
  std::uint16_t type;
  ByteView data;
  // Counted from the body, so the position in the whole message is 4 higher; TryPsk adds that
  // back. The data view points into the scanned buffer and lasts no longer than it.
  std::size_t offset;
};
// Skips version and random (34 bytes), session ID, cipher suites and compression methods, then
// lists the extensions in wire order, so a caller can tell which one is last. On false, out may
// already hold the entries read before the bad one.
bool ScanHelloExtensions(ByteView body, std::vector<RawExt>& out) {
  Reader r(body);
  ByteView skip;
  Reader exts;
  if (!r.Take(34, skip) || !r.Vec(1, skip) || !r.Vec(2, skip) || !r.Vec(1, skip) || !r.Vec(2, exts)) return false;
  while (!exts.Empty()) {
    std::uint16_t type = 0;
    ByteView d;
    if (!exts.U16(type) || !exts.Vec(2, d)) return false;
    out.push_back({type, d, static_cast<std::size_t>(d.data() - body.data())});
  }
  return true;
}

// Reads a Certificate body from either side. Each entry is a certificate followed by its own
// extensions, which are read past and dropped. An empty list succeeds and leaves chain as it was,
// so callers decide whether that is allowed; an empty entry fails. context points into body.
bool ParseChain(ByteView body, std::vector<Bytes>& chain, ByteView& context) {
  Reader r(body);
  Reader list;
  if (!r.Vec(1, context) || !r.Vec(3, list) || !r.Empty()) return false;
  while (!list.Empty()) {
    ByteView der, exts;
    if (!list.Vec(3, der) || !list.Vec(2, exts) || der.empty()) return false;
    chain.emplace_back(der.begin(), der.end());
  }
  return true;
}

Bytes CertificateVerifyMsg(std::uint16_t scheme, ByteView sig) {
  Writer w;
  w.U16(scheme);
  auto l = w.Open(2);
  w.Put(sig);
  w.Close(l);
  return HandshakeMsg(hs::kCertificateVerify, w.Out());
}

// A ticket as the client keeps it.
struct ClientTicket {
  // Leaves through the ticket event as one byte string and comes back in the settings of a later
  // connection. Encode and Decode must keep the same field order and widths.
  std::uint16_t suite = 0;
  Bytes psk, ticket, alpn;
  std::uint32_t ageAdd = 0, lifetime = 0, maxEarly = 0;
  std::uint64_t receivedMs = 0;
  Bytes Encode() const {
    Writer w;
    w.U16(suite);
    auto a = w.Open(1);
    w.Put(psk);
    w.Close(a);
    auto b = w.Open(2);
    w.Put(ticket);
    w.Close(b);
    // Five 32-bit values, written as ten 16-bit words with the high half first; the receive time
    // takes the last two values, high part first.
    for (std::uint32_t v : {ageAdd, lifetime, maxEarly, static_cast<std::uint32_t>(receivedMs >> 32),
                            static_cast<std::uint32_t>(receivedMs)}) {
      w.U16(static_cast<std::uint16_t>(v >> 16));
      w.U16(static_cast<std::uint16_t>(v));
    }
    auto c = w.Open(1);
    w.Put(alpn);
    w.Close(c);
    return std::move(w.Out());
  }
  // Fails on short input, trailing bytes, an unknown suite, or an empty PSK or ticket. The fields
  // may already be changed when it returns false, so use them only after true.
  bool Decode(ByteView b) {
    Reader r(b);
    ByteView p, t, al;
    std::uint16_t v[10] = {};
    if (!r.U16(suite) || !r.Vec(1, p) || !r.Vec(2, t)) return false;
    for (auto& x : v)
      if (!r.U16(x)) return false;
    if (!r.Vec(1, al) || !r.Empty()) return false;
    // Joins two neighbouring words: v[0] = 0x0001 and v[1] = 0x0002 give 0x00010002. That puts the
    // three 32-bit fields at 0, 2 and 4, and the halves of the receive time at 6 and 8.
    auto u32 = [&](int i) { return static_cast<std::uint32_t>(v[i]) << 16 | v[i + 1]; };
    psk.assign(p.begin(), p.end());
    ticket.assign(t.begin(), t.end());
    alpn.assign(al.begin(), al.end());
    ageAdd = u32(0);
    lifetime = u32(2);
    maxEarly = u32(4);
    receivedMs = static_cast<std::uint64_t>(u32(6)) << 32 | u32(8);
    // The suite test is what lets AddPsk, Start and the retry path use FindSuite(ticket.suite)
    // without a null check.
    return FindSuite(suite) != nullptr && !psk.empty() && !ticket.empty();
  }
};

// What a server seals into its tickets.
struct ServerTicket {
  // The session travels inside the sealed ticket, so the server stores no PSKs; the client hands
  // everything back when it resumes.
  std::uint16_t suite = 0;
  std::uint64_t createdMs = 0;
  std::uint32_t ageAdd = 0;
  Bytes psk, alpn;
  bool early = false;
  Bytes Encode() const {
    Writer w;
    w.U16(suite);
    // Four 16-bit words, highest first: i = 3 shifts by 48 bits, i = 0 by none. Decode rebuilds
    // the number by shifting left 16 before each word.
    for (int i = 3; i >= 0; --i) w.U16(static_cast<std::uint16_t>(createdMs >> (16 * i)));
    w.U16(static_cast<std::uint16_t>(ageAdd >> 16));
    w.U16(static_cast<std::uint16_t>(ageAdd));
    auto a = w.Open(1);
    w.Put(psk);
    w.Close(a);
    auto b = w.Open(1);
    w.Put(alpn);
    w.Close(b);
    w.U8(early ? 1 : 0);
    return std::move(w.Out());
  }
  bool Decode(ByteView b) {
    Reader r(b);
    std::uint16_t v[6] = {};
    ByteView p, al;
    std::uint8_t e = 0;
    if (!r.U16(suite)) return false;
    for (auto& x : v)
      if (!r.U16(x)) return false;
    if (!r.Vec(1, p) || !r.Vec(1, al) || !r.U8(e) || !r.Empty()) return false;
    createdMs = 0;
    for (int i = 0; i < 4; ++i) createdMs = createdMs << 16 | v[i];
    ageAdd = static_cast<std::uint32_t>(v[4]) << 16 | v[5];
    psk.assign(p.begin(), p.end());
    alpn.assign(al.begin(), al.end());
    early = e != 0;
    // TryPsk reads the suite's hash straight after decoding, so an unknown suite has to fail here.
    return FindSuite(suite) != nullptr;
  }
};

// The client passes through the states from kStart to kWaitFinished and the server through the
// kWaitClient ones; kDone and kFailed serve both. kWaitCertificateOrRequest exists because a
// server may send its Certificate with or without a CertificateRequest before it.
enum class St {
  kStart,
  kWaitServerHello,
  kWaitEncryptedExtensions,
  kWaitCertificateOrRequest,
  kWaitCertificate,
  kWaitCertificateVerify,
  kWaitFinished,
  kWaitClientHello,
  kWaitClientCertificate,
  kWaitClientCertificateVerify,
  kWaitClientFinished,
  kDone,
  kFailed,
};

}  // namespace

// Draws a new ticket key for each state object. Tickets open only with the object that sealed
// them, so connections that should resume each other's sessions must share it; a ticket from
// another one leads to a full handshake.
QuicServerState::QuicServerState(QuicServerSettings s) : settings(std::move(s)), key_(32) { RandomBytes(key_); }
QuicServerState::~QuicServerState() = default;

// Layout: a 12-byte random nonce, the ciphertext, then the tag. A 100-byte plaintext has its
// ciphertext at offset 12 and its tag at 112. OpenTicket relies on the same offsets.
Bytes QuicServerState::SealTicket(ByteView plain) {
  Bytes out(12 + plain.size() + Aead::kTagSize);
  RandomBytes(std::span(out.data(), 12));
  std::lock_guard lk(mu_);
  Aead a(AeadKind::kAes256Gcm, key_, true);
  a.SealTo(ByteView(out.data(), 12), {}, plain, out.data() + 12,
           std::span<std::uint8_t, Aead::kTagSize>(out.data() + 12 + plain.size(), Aead::kTagSize));
  return out;
}

std::optional<Bytes> QuicServerState::OpenTicket(ByteView t) {
  // Anything shorter than nonce plus tag is refused first, since the subtraction below would wrap
  // around.
  if (t.size() < 12 + Aead::kTagSize) return std::nullopt;
  std::size_t n = t.size() - 12 - Aead::kTagSize;
  Bytes out(n);
  std::lock_guard lk(mu_);
  Aead a(AeadKind::kAes256Gcm, key_, false);
  if (!a.OpenTo(t.subspan(0, 12), {}, t.subspan(12, n), out.data(),
                std::span<const std::uint8_t, Aead::kTagSize>(t.data() + 12 + n, Aead::kTagSize)))
    return std::nullopt;
  return out;
}

// True when the ticket is not among those remembered, and remembers it. The set answers the lookup
// and the queue keeps the order of arrival, so both must change together under the lock.
bool QuicServerState::FirstUse(ByteView ticket) {
  Bytes b(ticket.begin(), ticket.end());
  std::lock_guard lk(mu_);
  if (!seen_.insert(b).second) return false;
  seenOrder_.push_back(std::move(b));
  // Past the limit the oldest entry leaves the set and the queue together, which bounds the memory
  // used.
  while (seenOrder_.size() > kSeenTickets) {
    seen_.erase(seenOrder_.front());
    seenOrder_.pop_front();
  }
  return true;
}

// The state of one connection in either role. A client uses cs and has no ss; a server uses ss and
// params.
struct QuicHandshake::Impl {
  bool client = false;
  QuicClientSettings cs;
  std::shared_ptr<QuicServerState> ss;
  Bytes params;
  QuicEvents ev;
  St st = St::kStart;
  // One reassembly buffer for each encryption level, indexed by the value of QuicLevel, since
  // fragments of different levels must not be joined.
  Bytes in[4];
  std::uint8_t alert = 0;
  Error failed;

  // Null until a hello has settled the suite. H() and Secret() read through it, so neither may be
  // called before that.
  const SuiteInfo* suite = nullptr;
  // Created once the suite, and with it the hash, is known. A HelloRetryRequest starts it afresh
  // with a digest in place of the first hello.
  std::unique_ptr<Transcript> t;
  // Stages of the key schedule in the order they arise. chts and shts, the client and server
  // handshake traffic secrets, also key the Finished messages; resMaster feeds tickets and
  // expMaster feeds Export.
  Bytes early, hsSecret, master, chts, shts, resMaster, expMaster;
  std::string alpn, serverName;
  std::vector<Bytes> peerCerts;
  PKey peerKey;
  // On the client the hello last sent, which after a retry is the second one; on the server the
  // hello as OpenEch left it.
  Bytes chRaw;
  bool resumed = false, earlyAccepted = false, hrrDone = false;
  bool echAccepted = false;

  // client
  HelloOptions opts;
  ClientHelloState hello;
  // opts holds a pointer to this member from Start on, and the retry's copy of opts uses it again,
  // so the object must stay at its address.
  Bytes emptySid;
  Bytes innerRaw;
  std::array<std::uint8_t, 32> innerRandom{};
  std::string publicName;
  bool echOffered = false;
  Bytes echRetry;
  Bytes echRetryUnchecked;  // until the public name's server has proved itself
  ClientTicket ticket;
  // What this connection offers, not what the server took. A retry clears offerEarly, and offerPsk
  // too if the ticket's hash does not match the suite chosen.
  bool offerPsk = false, offerEarly = false;
  bool certRequested = false;
  Bytes certRequestContext;
  std::vector<std::uint16_t> requestedSchemes;

  // server
  ParsedClientHello parsed;
  bool echRejected = false;
  // Fetched once, at the first hello, so that opening the hello and building the retry
  // configurations use the same set of keys.
  std::vector<EchKey> echKeys;
  // Set from the share chosen, or by the retry request; in the second case the next hello must
  // bring a share for exactly this group.
  std::uint16_t group = 0;
  // Used as the one-byte nonce of each ticket, so tickets of one connection get different PSKs.
  std::uint8_t ticketCount = 0;

  // Records the alert and the error and enters kFailed, a state without an entry in kSteps. It
  // returns the error so that a handler can fail in a single return statement.
  Error Fail(std::uint8_t a, Error e) {
    alert = a;
    failed = e;
    st = St::kFailed;
    return e;
  }
  HashKind H() const { return suite->hash; }
  void Send(QuicLevel l, ByteView m) {
    if (ev.send) ev.send(l, m);
  }
  // The read secret comes first, so the two roles pass the same pair in opposite order. An empty
  // view stands for a direction that has no secret at this level.
  void Secret(QuicLevel l, ByteView rd, ByteView wr) {
    if (ev.secret) ev.secret(l, suite->id, rd, wr);
  }

  // --- client --------------------------------------------------------------

  Bytes ClientExtensions(bool inner, bool withEarly) const {
    Writer w;
    PutExt(w, kExtQuicTransportParams, cs.params);
    // A hello sent without ECH counts as inner here, so it is the one that can carry early_data;
    // the ECH path passes withEarly as false.
    if (inner && withEarly) PutExt(w, ext::kEarlyData, {});
    return std::move(w.Out());
  }

  // Adds the pre_shared_key extension last, its binder over prefix and the
  // hello up to the binders.
  void AddPsk(Bytes& raw, ByteView prefix) {
    HashKind h = FindSuite(ticket.suite)->hash;
    std::size_t hl = HashSize(h);
    Writer w;
    w.U16(ext::kPreSharedKey);
    auto el = w.Open(2);
    auto ids = w.Open(2);
    auto id = w.Open(2);
    w.Put(ticket.ticket);
    w.Close(id);
    // The age in milliseconds plus the ticket's ageAdd, modulo 2^32; the server subtracts ageAdd
    // again. An age of 5000 with an ageAdd of 0xffffffff goes out as 4999.
    std::uint32_t age = static_cast<std::uint32_t>(NowMs() - ticket.receivedMs) + ticket.ageAdd;
    w.U16(static_cast<std::uint16_t>(age >> 16));
    w.U16(static_cast<std::uint16_t>(age));
    w.Close(ids);
    auto binders = w.Open(2);
    auto b = w.Open(1);
    // Zeros hold the binder's place. The binder covers the hello's length fields, which must
    // already count the binder before it can be computed.
    w.Put(Bytes(hl, 0));
    w.Close(b);
    w.Close(binders);
    w.Close(el);
    AppendExtensions(raw, w.Out());
    // Cuts off the binder list: 2 bytes of list length, 1 of binder length and the binder itself,
    // so 35 bytes with SHA-256.
    Bytes truncated(raw.begin(), raw.end() - static_cast<std::ptrdiff_t>(2 + 1 + hl));
    Bytes binderKey = DeriveSecret(h, EarlySecret(h, ticket.psk), "res binder", Digest(h, {}));
    Bytes mac = FinishedMac(h, binderKey, Digest(h, Concat(prefix, truncated)));
    // The binder occupies the last bytes of the message, so nothing may be appended after this
    // extension.
    std::copy(mac.begin(), mac.end(), raw.end() - static_cast<std::ptrdiff_t>(hl));
  }

  // Whether the ticket can be offered, and 0-RTT with it.
  void TakeTicket() {
    echOffered = !cs.echConfigList.empty();
    // Resumption stays off under ECH, so no ticket links the two names.
    if (!cs.ticket.empty() && !echOffered && ticket.Decode(cs.ticket) &&
        NowMs() - ticket.receivedMs < std::uint64_t{ticket.lifetime} * 1000) {
      offerPsk = true;
      std::string ta(ticket.alpn.begin(), ticket.alpn.end());
      // 0-RTT needs the caller's consent, a ticket that allows it with the value QUIC uses, and
      // the ticket's protocol among those offered now. A ticket from a session without ALPN passes
      // the last test.
      offerEarly = cs.earlyData && ticket.maxEarly == kQuicMaxEarlyData &&
                   (ta.empty() || std::find(cs.alpn.begin(), cs.alpn.end(), ta) != cs.alpn.end());
    }
  }

  Error Start() {
    const HelloShape& shape = DefaultHelloShape();
    opts.serverName = cs.serverName;
    opts.alpn = cs.alpn;
    opts.reuseSessionId = &emptySid;  // QUIC has no middlebox compatibility mode
    serverName = cs.serverName;
    if (echOffered) {
      // The callback adds the transport parameters to whichever hello it is handed. Early data is
      // left out, as no ticket is taken under ECH.
      auto offer = OfferEch(shape, opts, cs.echConfigList, cs.serverName,
                            [this](Bytes& raw, bool inner) { AppendExtensions(raw, ClientExtensions(inner, false)); });
      if (offer.err()) return Fail(alert::kInternalError, offer.err());
      hello = std::move(offer.value().outer);
      innerRaw = std::move(offer.value().innerRaw);
      innerRandom = offer.value().innerRandom;
      publicName = std::move(offer.value().publicName);
    } else {
      auto built = BuildClientHello(shape, opts);
      if (built.err()) return Fail(alert::kInternalError, built.err());
      hello = std::move(built.value());
      // The ordinary extensions go in before AddPsk, because pre_shared_key has to be the last one
      // and its binder covers what stands before it.
      AppendExtensions(hello.raw, ClientExtensions(true, offerEarly));
      if (offerPsk) AddPsk(hello.raw, {});
    }
    chRaw = hello.raw;
    // The early secret hashes the finished hello, binder included. It bypasses Secret() because no
    // suite is negotiated yet and the ticket's own suite applies; the client only writes at this
    // level, so the read side is empty.
    if (offerEarly) {
      const SuiteInfo* es = FindSuite(ticket.suite);
      Bytes e = EarlySecret(es->hash, ticket.psk);
      Bytes cets = DeriveSecret(es->hash, e, "c e traffic", Digest(es->hash, hello.raw));
      if (ev.secret) ev.secret(QuicLevel::kEarly, es->id, {}, cets);
    }
    st = St::kWaitServerHello;
    Send(QuicLevel::kInitial, hello.raw);
    return {};
  }

  Error OnServerHello(ByteView msg) {
    ServerHello s;
    if (!ParseServerHello(msg.subspan(4), s)) return Fail(alert::kDecodeError, Err("malformed ServerHello"));
    if (!s.hasVersions || s.selectedVersion != kVersionTls13)
      return Fail(alert::kProtocolVersion, Err("server selected an invalid version"));
    // Start sends an empty session ID, so a correct echo is empty too.
    if (!s.sessionId.empty()) return Fail(alert::kIllegalParameter, Err("server echoed the wrong session ID"));
    if (!FindSuite(s.suite) || std::find(hello.cipherSuites.begin(), hello.cipherSuites.end(), s.suite) ==
                                   hello.cipherSuites.end())
      return Fail(alert::kIllegalParameter, Err("server chose an unconfigured cipher suite"));
    if (s.compression != 0) return Fail(alert::kIllegalParameter, Err("server selected unsupported compression format"));
    // suite is already set here only after a retry. The transcript then runs with that suite's
    // hash, so the choice has to stay the same.
    if (suite && suite->id != s.suite)
      return Fail(alert::kIllegalParameter, Err("server changed cipher suite after a HelloRetryRequest"));
    suite = FindSuite(s.suite);
    // A HelloRetryRequest has the form of a ServerHello and is told apart by its fixed random
    // value alone.
    const bool isHrr = std::equal(s.random.begin(), s.random.end(), kHrrRandom);
    if (isHrr) return OnHelloRetry(msg, s);
    if (!t) t = std::make_unique<Transcript>(H());

    // The server shows that it read the inner hello through the last 8 bytes of its random, at
    // offsets 30 to 37 of the message. The expected value is computed over the inner hello and
    // this message with those bytes zeroed, so it works on a copy.
    if (echOffered) {
      Bytes zeroed(msg.begin(), msg.end());
      std::fill(zeroed.begin() + 4 + 2 + 24, zeroed.begin() + 4 + 2 + 32, 0);
      Transcript conf(H());
      conf.Update(innerRaw);
      conf.Update(zeroed);
      Bytes want = EchAcceptConfirmation(H(), innerRandom, conf.Sum());
      echAccepted = SecretEqual(want, s.random.subspan(24, 8));
    }
    // The first hello joins the transcript only now, since which of the two counts depends on the
    // check above. After a retry the transcript already holds the hellos.
    if (!hrrDone) t->Update(echAccepted ? ByteView(innerRaw) : ByteView(hello.raw));
    t->Update(msg);
    if (s.hasPsk) {
      // AddPsk offers a single identity, so only index 0 can be right. The hash must match because
      // the PSK belongs to the ticket's hash.
      if (!offerPsk || s.pskIndex != 0 || FindSuite(ticket.suite)->hash != H())
        return Fail(alert::kIllegalParameter, Err("server selected an invalid PSK"));
      resumed = true;
    }
    if (!s.hasKeyShare || s.keyShare.empty())
      return Fail(alert::kMissingExtension, Err("server did not send a key share"));
    const KeyShareKey* key = nullptr;
    // Finds the private key behind the share the server picked; a group for which the hello sent
    // no share leaves key null.
    for (const auto& k : hello.keys)
      if (k->Group() == s.group) key = k.get();
    if (!key) return Fail(alert::kIllegalParameter, Err("server selected unsupported group"));
    auto [shared, agreeErr] = key->Agree(s.keyShare);
    if (agreeErr) return Fail(alert::kIllegalParameter, agreeErr);
    // Without resumption the empty PSK becomes zeros in EarlySecret. Both handshake secrets cover
    // the transcript up to and including ServerHello, so that message had to be added before.
    early = EarlySecret(H(), resumed ? ByteView(ticket.psk) : ByteView());
    hsSecret = NextSecret(H(), early, shared);
    chts = DeriveSecret(H(), hsSecret, "c hs traffic", t->Sum());
    shts = DeriveSecret(H(), hsSecret, "s hs traffic", t->Sum());
    Secret(QuicLevel::kHandshake, shts, chts);
    st = St::kWaitEncryptedExtensions;
    return {};
  }

  // Answers a retry with a second ClientHello. The state stays at kWaitServerHello, so the real
  // ServerHello comes back through OnServerHello, and hrrDone makes a second retry an error.
  Error OnHelloRetry(ByteView msg, const ServerHello& s) {
    if (hrrDone) return Fail(alert::kUnexpectedMessage, Err("server sent two HelloRetryRequest messages"));
    if (echOffered)
      return Fail(alert::kHandshakeFailure, Err("HelloRetryRequest with Encrypted Client Hello is not supported"));
    const HelloShape& shape = DefaultHelloShape();
    // A retry names a group but carries no share, and the group must be one that the hello shape
    // lists and that is supported here.
    if (!s.hasKeyShare || !s.keyShare.empty() ||
        std::find(shape.groups.begin(), shape.groups.end(), s.group) == shape.groups.end() ||
        !GroupSupported(s.group))
      return Fail(alert::kIllegalParameter, Err("server selected unsupported group"));
    for (const auto& k : hello.keys)
      if (k->Group() == s.group)
        return Fail(alert::kIllegalParameter, Err("server sent an unnecessary HelloRetryRequest"));
    hrrDone = true;
    t = std::make_unique<Transcript>(H());
    // TLS 1.3 replaces the first hello in the transcript with a message_hash message holding its
    // digest. The same prefix, with the retry added, opens the transcript and goes into the new
    // PSK binder.
    Bytes prefix = HandshakeMsg(hs::kMessageHash, Digest(H(), hello.raw));
    prefix.insert(prefix.end(), msg.begin(), msg.end());
    // The second hello repeats the random and the empty session ID, returns the server's cookie
    // and brings a share for the requested group.
    HelloOptions again = opts;
    again.retryGroup = s.group;
    again.cookie.assign(s.cookie.begin(), s.cookie.end());
    std::array<std::uint8_t, 32> random = hello.random;
    again.reuseRandom = &random;
    auto rebuilt = BuildClientHello(shape, again);
    if (rebuilt.err()) return Fail(alert::kInternalError, rebuilt.err());
    hello = std::move(rebuilt.value());
    // 0-RTT ends with a retry; the ticket goes again only where its hash fits.
    offerEarly = false;
    // The hello was rebuilt from its shape, so the transport parameters must be added again, and
    // before the PSK.
    AppendExtensions(hello.raw, ClientExtensions(true, false));
    if (offerPsk && FindSuite(ticket.suite)->hash == H())
      AddPsk(hello.raw, prefix);
    else
      offerPsk = false;
    t->Update(prefix);
    t->Update(hello.raw);
    chRaw = hello.raw;
    Send(QuicLevel::kInitial, hello.raw);
    return {};
  }

  Error OnEncryptedExtensions(ByteView msg) {
    Reader r(msg.subspan(4));
    Reader exts;
    if (!r.Vec(2, exts) || !r.Empty()) return Fail(alert::kDecodeError, Err("malformed EncryptedExtensions"));
    bool gotParams = false;
    while (!exts.Empty()) {
      std::uint16_t type = 0;
      Reader e;
      if (!exts.U16(type) || !exts.Vec(2, e)) return Fail(alert::kDecodeError, Err("malformed EncryptedExtensions"));
      // The server must name exactly one protocol, and it must be one that the hello offered.
      if (type == ext::kAlpn) {
        Reader list;
        ByteView p;
        if (!e.Vec(2, list) || !list.Vec(1, p) || !list.Empty() || p.empty())
          return Fail(alert::kDecodeError, Err("malformed ALPN extension"));
        std::string proto(reinterpret_cast<const char*>(p.data()), p.size());
        if (std::find(hello.alpn.begin(), hello.alpn.end(), proto) == hello.alpn.end())
          return Fail(alert::kIllegalParameter, Err("server selected unadvertised ALPN protocol"));
        alpn = proto;
      } else if (type == kExtQuicTransportParams) {
        // The transport layer judges the parameters; if its callback returns false the handshake
        // ends. Without a callback they pass unread.
        if (ev.peerParams && !ev.peerParams(e.Rest()))
          return Fail(alert::kIllegalParameter, Err("invalid QUIC transport parameters"));
        gotParams = true;
      } else if (type == ext::kEarlyData) {
        // offerEarly is also false after a retry, so a server that accepts early data at that
        // point fails here.
        if (!offerEarly) return Fail(kAlertUnsupportedExtension, Err("server accepted early data never offered"));
        earlyAccepted = true;
      } else if (type == ext::kEncryptedClientHello && echOffered && !echAccepted) {
        // Only stored for now: until the server's Finished has been checked, nothing proves that
        // these configurations come from the public name's server.
        echRetryUnchecked.assign(e.Rest().begin(), e.Rest().end());
      }
    }
    if (!gotParams) return Fail(alert::kMissingExtension, Err("server sent no QUIC transport parameters"));
    // ALPN becomes mandatory once the client lists a protocol; with an empty list the connection
    // goes on without one.
    if (alpn.empty() && !cs.alpn.empty())
      return Fail(alert::kNoApplicationProtocol, Err("server selected no application protocol"));
    t->Update(msg);
    // In a resumed session the PSK stands in for the certificate, so Finished comes next.
    st = resumed ? St::kWaitFinished : St::kWaitCertificateOrRequest;
    return {};
  }

  Error OnCertificateRequest(ByteView msg) {
    Reader r(msg.subspan(4));
    ByteView ctxv;
    Reader exts;
    if (!r.Vec(1, ctxv) || !r.Vec(2, exts) || !r.Empty())
      return Fail(alert::kDecodeError, Err("malformed CertificateRequest"));
    // Kept because the client's Certificate has to repeat this context. The signature schemes stay
    // in the server's order, which later decides the choice.
    certRequestContext.assign(ctxv.begin(), ctxv.end());
    while (!exts.Empty()) {
      std::uint16_t type = 0;
      Reader e;
      if (!exts.U16(type) || !exts.Vec(2, e)) return Fail(alert::kDecodeError, Err("malformed CertificateRequest"));
      if (type == ext::kSignatureAlgorithms) {
        Reader list;
        if (!e.Vec(2, list)) return Fail(alert::kDecodeError, Err("malformed CertificateRequest"));
        std::uint16_t v = 0;
        while (list.U16(v)) requestedSchemes.push_back(v);
      }
    }
    certRequested = true;
    t->Update(msg);
    st = St::kWaitCertificate;
    return {};
  }

  Error OnServerCertificate(ByteView msg) {
    ByteView ctxv;
    if (!ParseChain(msg.subspan(4), peerCerts, ctxv)) return Fail(alert::kDecodeError, Err("malformed Certificate"));
    if (peerCerts.empty()) return Fail(alert::kDecodeError, Err("received empty certificates message"));
    t->Update(msg);
    peerKey = PublicKeyOfCertificate(peerCerts.front());
    if (!peerKey) return Fail(alert::kBadCertificate, Err("failed to parse certificate from server"));
    // If the server did not accept ECH it answered the outer hello, so its certificate has to
    // match the public name and not the real one.
    const std::string& name = echOffered && !echAccepted ? publicName : cs.serverName;
    // With no verify callback the handshake fails instead of accepting the certificate unchecked.
    if (!cs.verify) return Fail(alert::kBadCertificate, Err("no way to check the server's certificate"));
    if (Error v = cs.verify(peerCerts, name)) return Fail(alert::kBadCertificate, v);
    st = St::kWaitCertificateVerify;
    return {};
  }

  // Serves both roles; peerKey must already hold the leaf certificate's key. The signature covers
  // the transcript up to the Certificate message, so it is checked before this message is added.
  // fromServer says whose signature it is, as the signed content differs between the two sides.
  Error CheckCertificateVerify(ByteView msg, bool fromServer, const std::vector<std::uint16_t>& allowed) {
    Reader r(msg.subspan(4));
    std::uint16_t scheme = 0;
    ByteView sig;
    if (!r.U16(scheme) || !r.Vec(2, sig) || !r.Empty())
      return Fail(alert::kDecodeError, Err("malformed CertificateVerify"));
    // The scheme must be one from the allowed list and must also suit the type of the peer's key.
    if (std::find(allowed.begin(), allowed.end(), scheme) == allowed.end() || !SchemeFitsKey(scheme, peerKey.get()))
      return Fail(alert::kIllegalParameter, Err("certificate used with invalid signature algorithm"));
    if (Error e = VerifySignature(scheme, peerKey.get(), SignedContent(fromServer, t->Sum()), sig))
      return Fail(alert::kDecryptError, e);
    t->Update(msg);
    return {};
  }

  Error OnServerFinished(ByteView msg) {
    // The MAC covers what came before this message, so it is compared before the update.
    if (!SecretEqual(FinishedMac(H(), shts, t->Sum()), msg.subspan(4)))
      return Fail(alert::kDecryptError, Err("invalid server finished hash"));
    t->Update(msg);
    // The public name's server proved itself; the real hello never reached
    // its server, so the connection ends with the retry configurations.
    if (echOffered && !echAccepted) {
      echRetry = std::move(echRetryUnchecked);
      return Fail(kAlertEchRequired, Err("server rejected ECH"));
    }
    // The application and exporter secrets cover the transcript up to the server's Finished. They
    // must be derived before the client's own messages are added below, or the two sides would end
    // up with different keys.
    master = NextSecret(H(), hsSecret, {});
    Bytes cats = DeriveSecret(H(), master, "c ap traffic", t->Sum());
    Bytes sats = DeriveSecret(H(), master, "s ap traffic", t->Sum());
    expMaster = DeriveSecret(H(), master, "exp master", t->Sum());
    Bytes flight;
    if (certRequested) {
      const Certificate* own = nullptr;
      std::uint16_t scheme = 0;
      // Takes the first scheme in the server's order that fits the client's key. If none fits, or
      // there is no client certificate, own stays null.
      if (cs.clientCertificate)
        for (auto sc : requestedSchemes)
          if (SchemeFitsKey(sc, cs.clientCertificate->key.get())) {
            scheme = sc;
            own = &*cs.clientCertificate;
            break;
          }
      // A request must be answered even without a certificate: the list is then empty and no
      // CertificateVerify follows.
      Bytes cm = HandshakeMsg(hs::kCertificate,
                              CertificateBody(certRequestContext, own ? own->chain : std::vector<Bytes>{}));
      t->Update(cm);
      flight = cm;
      if (own) {
        // The signature covers the Certificate just added, so the update above has to come first.
        auto [sig, serr] = Sign(scheme, own->key.get(), SignedContent(false, t->Sum()));
        if (serr) return Fail(alert::kInternalError, serr);
        Bytes cv = CertificateVerifyMsg(scheme, sig);
        t->Update(cv);
        flight.insert(flight.end(), cv.begin(), cv.end());
      }
    }
    Bytes fin = HandshakeMsg(hs::kFinished, FinishedMac(H(), chts, t->Sum()));
    t->Update(fin);
    flight.insert(flight.end(), fin.begin(), fin.end());
    // The resumption secret also covers the client's Finished, unlike the secrets derived earlier
    // in this method.
    resMaster = DeriveSecret(H(), master, "res master", t->Sum());
    Send(QuicLevel::kHandshake, flight);
    Secret(QuicLevel::kApplication, sats, cats);
    st = St::kDone;
    return {};
  }

  // May run many times after the handshake, once for each ticket. The nonce gives each ticket its
  // own PSK from the same resumption secret.
  Error OnNewSessionTicket(ByteView msg) {
    Reader r(msg.subspan(4));
    std::uint16_t l1 = 0, l2 = 0, a1 = 0, a2 = 0;
    ByteView nonce, tk;
    Reader exts;
    if (!r.U16(l1) || !r.U16(l2) || !r.U16(a1) || !r.U16(a2) || !r.Vec(1, nonce) || !r.Vec(2, tk) ||
        !r.Vec(2, exts) || !r.Empty() || tk.empty())
      return Fail(alert::kDecodeError, Err("malformed NewSessionTicket"));
    ClientTicket ct;
    while (!exts.Empty()) {
      std::uint16_t type = 0;
      Reader e;
      if (!exts.U16(type) || !exts.Vec(2, e)) return Fail(alert::kDecodeError, Err("malformed NewSessionTicket"));
      std::uint16_t h1 = 0, h2 = 0;
      if (type == ext::kEarlyData) {
        if (!e.U16(h1) || !e.U16(h2) || !e.Empty()) return Fail(alert::kDecodeError, Err("malformed NewSessionTicket"));
        // Without this extension maxEarly stays 0, and TakeTicket will not offer 0-RTT with the
        // ticket.
        ct.maxEarly = static_cast<std::uint32_t>(h1) << 16 | h2;
      }
    }
    ct.suite = suite->id;
    // A server that announces 30 days (2592000 seconds) is cut to 604800.
    ct.lifetime = std::min<std::uint32_t>(static_cast<std::uint32_t>(l1) << 16 | l2, kTicketLifetime);
    ct.ageAdd = static_cast<std::uint32_t>(a1) << 16 | a2;
    ct.psk = HkdfExpandLabel(H(), resMaster, "resumption", nonce, HashSize(H()));
    ct.ticket.assign(tk.begin(), tk.end());
    ct.alpn.assign(alpn.begin(), alpn.end());
    ct.receivedMs = NowMs();
    // A lifetime of zero means that the ticket is to be dropped at once, so it is not passed on.
    if (ct.lifetime && ev.ticket) ev.ticket(ct.Encode());
    return {};
  }

  // --- server --------------------------------------------------------------

  Error OnClientHello(ByteView msg) {
    // Handles the first hello and, after a retry, the second. The steps build on each other: ECH
    // is opened first, then suite and group are chosen, then the protocol, and TryPsk needs both
    // the suite and the protocol.
    const QuicServerSettings& set = ss->settings;
    Bytes ch(msg.begin(), msg.end());
    auto p = ParseClientHello(ByteView(ch).subspan(4));
    if (p.err()) return Fail(alert::kDecodeError, p.err());
    ParsedClientHello h = std::move(p.value());
    // Only the first hello goes through OpenEch. It gets both the bytes and the parsed form, and
    // the steps below work on them as it leaves them, which is why the extension offsets are
    // scanned after it.
    if (!hrrDone) {
      if (set.echKeys) echKeys = set.echKeys();
      EchOpened opened = OpenEch(ch, h, echKeys);
      if (opened.err) return Fail(opened.alert, opened.err);
      echAccepted = opened.accepted;
      echRejected = opened.rejected;
    }
    std::vector<RawExt> exts;
    if (!ScanHelloExtensions(ByteView(ch).subspan(4), exts)) return Fail(alert::kDecodeError, Err("malformed ClientHello"));
    if (std::find(h.supportedVersions.begin(), h.supportedVersions.end(), kVersionTls13) == h.supportedVersions.end())
      return Fail(alert::kProtocolVersion, Err("client offered only unsupported versions"));
    std::uint16_t suiteId = 0;
    // The server's order decides, not the client's: the first suite of this list that the client
    // offers is taken.
    for (auto c : {kAes128GcmSha256, kAes256GcmSha384, kChaCha20Poly1305Sha256})
      if (std::find(h.cipherSuites.begin(), h.cipherSuites.end(), c) != h.cipherSuites.end()) {
        suiteId = c;
        break;
      }
    // The retry fixed the transcript hash and named a suite, so the second hello must lead to the
    // same one. hrrDone also implies that suite is set.
    if (hrrDone && suiteId != suite->id)
      return Fail(alert::kIllegalParameter, Err("client changed its hello after a HelloRetryRequest"));
    if (!suiteId) return Fail(alert::kHandshakeFailure, Err("no cipher suite supported by both client and server"));
    suite = FindSuite(suiteId);

    // Key share: ours by preference among the client's shares, else a retry.
    const Bytes* share = nullptr;
    // The outer loop gives the server's preference, so a client that sends P-256 and then X25519
    // gets X25519. After a retry only the group asked for counts.
    for (auto g : {kGroupX25519, kGroupP256, kGroupX25519MLKEM768})
      for (const auto& ks : h.keyShares)
        if (!share && ks.first == g && GroupSupported(g) && (!hrrDone || g == group)) {
          share = &ks.second;
          group = g;
        }
    if (!share) {
      if (hrrDone) return Fail(alert::kIllegalParameter, Err("client sent an invalid key share after a HelloRetryRequest"));
      // ECH and a retry are not combined on this side either, just as in OnHelloRetry.
      if (echAccepted) return Fail(alert::kHandshakeFailure, Err("no key share for Encrypted Client Hello"));
      return SendHelloRetry(ch, h);
    }
    // After a retry the transcript already holds the message_hash prefix and must be kept.
    if (!t) t = std::make_unique<Transcript>(H());
    // h is moved away here, so share must not be used from this point; SendServerFlight looks the
    // share up again in parsed.
    parsed = std::move(h);
    chRaw = ch;
    serverName = parsed.serverName;

    if (!set.alpn.empty()) {
      // The first protocol in the server's list that the client also offers wins. When the server
      // has a list, a client with no match, or with no ALPN at all, is refused.
      for (const auto& a : set.alpn)
        if (alpn.empty() && std::find(parsed.alpn.begin(), parsed.alpn.end(), a) != parsed.alpn.end()) alpn = a;
      if (alpn.empty())
        return Fail(alert::kNoApplicationProtocol, Err("client requested unsupported application protocols"));
    }
    const RawExt* tp = nullptr;
    const RawExt* psk = nullptr;
    for (const auto& e : exts) {
      if (e.type == kExtQuicTransportParams) tp = &e;
      if (e.type == ext::kPreSharedKey) psk = &e;
    }
    if (!tp) return Fail(alert::kMissingExtension, Err("client sent no QUIC transport parameters"));
    // The binder covers the bytes before the binder list, so an extension after it would go
    // unprotected; TLS 1.3 makes this an error.
    if (psk && psk != &exts.back())
      return Fail(alert::kIllegalParameter, Err("pre_shared_key is not the last extension"));
    if (ev.peerParams && !ev.peerParams(tp->data))
      return Fail(alert::kIllegalParameter, Err("invalid QUIC transport parameters"));

    // Resumption: the first identity only, with its binder checked.
    Bytes prefix;
    if (hrrDone) {
      // The transcript so far (message_hash and the retry) is the binder's prefix.
      prefix = hrrPrefix;
    }
    // TLS 1.3 lets a server use a PSK only when the client also states its key exchange modes;
    // otherwise the ticket is ignored and a full handshake follows.
    if (psk && parsed.hasPskModes)
      if (Error e = TryPsk(ch, *psk, prefix)) return e;
    t->Update(ch);
    // The 0-RTT secret covers the transcript up to the ClientHello, so it is derived before
    // SendServerFlight adds the ServerHello. The server only reads at this level.
    if (earlyAccepted) {
      Bytes cets = DeriveSecret(H(), early, "c e traffic", t->Sum());
      Secret(QuicLevel::kEarly, cets, {});
    }
    return SendServerFlight();
  }

  // The digest of the first hello followed by the retry message, written by SendHelloRetry and
  // needed again for the binder of the second hello.
  Bytes hrrPrefix;

  // Tries to resume from the first ticket offered. A ticket that does not open, has expired or
  // needs another hash returns no error and leaves resumed false, so a full handshake follows;
  // only a malformed extension or a wrong binder ends the connection.
  Error TryPsk(ByteView ch, const RawExt& psk, ByteView prefix) {
    Reader r(psk.data);
    Reader ids, binders;
    ByteView identity, binder;
    std::uint16_t a1 = 0, a2 = 0;
    if (!r.Vec(2, ids) || !r.Vec(2, binders) || !r.Empty() || !ids.Vec(2, identity) || !ids.U16(a1) ||
        !ids.U16(a2) || !binders.Vec(1, binder))
      return Fail(alert::kDecodeError, Err("malformed pre_shared_key"));
    auto plain = ss->OpenTicket(identity);
    ServerTicket st2;
    if (!plain || !st2.Decode(*plain)) return {};
    const SuiteInfo* ts = FindSuite(st2.suite);
    std::uint64_t now = NowMs();
    // Testing for a creation time in the future comes first, as it keeps the unsigned subtraction
    // after it from wrapping.
    if (ts->hash != H() || now < st2.createdMs || now - st2.createdMs > std::uint64_t{kTicketLifetime} * 1000) return {};
    // The binder covers the hello up to the binders list.
    std::size_t bindersAt = psk.offset + 2 + (static_cast<std::size_t>(psk.data[0]) << 8 | psk.data[1]);
    // bindersAt counts from the body, so 4 is added for the message header. With the extension
    // data at 500 and 150 bytes of identities, the cut is at 500 + 2 + 150 + 4 = 656, the same
    // place where AddPsk cuts.
    Bytes truncated(ch.begin(), ch.begin() + 4 + static_cast<std::ptrdiff_t>(bindersAt));
    Bytes e = EarlySecret(H(), st2.psk);
    Bytes binderKey = DeriveSecret(H(), e, "res binder", Digest(H(), {}));
    if (!SecretEqual(FinishedMac(H(), binderKey, Digest(H(), Concat(prefix, truncated))), binder))
      return Fail(alert::kDecryptError, Err("invalid PSK binder"));
    resumed = true;
    early = std::move(e);
    // Undoes the client's addition modulo 2^32: 4999 received with an ageAdd of 0xffffffff gives
    // back 5000.
    std::uint32_t claimed = (static_cast<std::uint32_t>(a1) << 16 | a2) - st2.ageAdd;
    std::uint64_t actual = now - st2.createdMs;
    // With an actual age of 60000 ms, a claim of 55000 fits, while 49000 does not, since 49000 +
    // 10000 is less than 60000.
    bool ageFits = claimed <= actual + kAgeSlackMs && actual <= std::uint64_t{claimed} + kAgeSlackMs;
    // FirstUse stands last on purpose: it records the ticket, which should happen only when the
    // other conditions hold. If one fails, only 0-RTT is lost and the session still resumes.
    earlyAccepted = parsed.hasEarlyData && ss->settings.earlyData && st2.early && !hrrDone && ts->id == suite->id &&
                    std::string(st2.alpn.begin(), st2.alpn.end()) == alpn && ageFits && ss->FirstUse(identity);
    return {};
  }

  Error SendHelloRetry(const Bytes& ch, const ParsedClientHello& h) {
    // Picks the first group in the server's order that the client lists. The state stays at
    // kWaitClientHello, so the second hello runs through OnClientHello again.
    for (auto g : {kGroupX25519, kGroupP256, kGroupX25519MLKEM768})
      if (!group && std::find(h.groups.begin(), h.groups.end(), g) != h.groups.end() && GroupSupported(g)) group = g;
    if (!group) return Fail(alert::kHandshakeFailure, Err("no ECDHE curve supported by both client and server"));
    Bytes hrr = ServerHelloMsg(ByteView(kHrrRandom, 32), h.sessionId, suite->id, group, nullptr, false);
    // Replaces the first hello by its digest, as the client does in OnHelloRetry; both sides must
    // start the new transcript with identical bytes.
    hrrPrefix = HandshakeMsg(hs::kMessageHash, Digest(H(), ch));
    hrrPrefix.insert(hrrPrefix.end(), hrr.begin(), hrr.end());
    t = std::make_unique<Transcript>(H());
    t->Update(hrrPrefix);
    hrrDone = true;
    Send(QuicLevel::kInitial, hrr);
    return {};
  }

  Error SendServerFlight() {
    const QuicServerSettings& set = ss->settings;
    std::shared_ptr<const Certificate> cert;
    std::uint16_t scheme = 0;
    // The certificate and signature scheme are settled before anything is sent, so a failure here
    // leaves no half-sent flight. The client's order of schemes decides.
    if (!resumed) {
      cert = set.certificate ? set.certificate() : nullptr;
      if (!cert || !cert->key) return Fail(alert::kInternalError, Err("no certificate"));
      for (auto sc : parsed.signatureAlgorithms)
        if (!scheme && SchemeFitsKey(sc, cert->key.get())) scheme = sc;
      if (!scheme)
        return Fail(alert::kHandshakeFailure, Err("client does not support the certificate's signature algorithms"));
    }
    // group was taken from one of these shares in OnClientHello, so a match exists and share is
    // not null below.
    const Bytes* share = nullptr;
    for (const auto& ks : parsed.keyShares)
      if (ks.first == group) share = &ks.second;
    ServerShareResult ours = RespondKeyShare(group, *share);
    if (ours.err) return Fail(alert::kIllegalParameter, ours.err);

    std::uint8_t random[32];
    RandomBytes(random);
    Bytes sh = ServerHelloMsg(ByteView(random, 32), parsed.sessionId, suite->id, group, &ours.share, resumed);
    if (echAccepted) {
      // The last 8 bytes of the random confirm that the inner hello was read.
      std::fill(sh.begin() + 4 + 2 + 24, sh.begin() + 4 + 2 + 32, 0);
      Transcript conf(H());
      conf.Update(chRaw);
      conf.Update(sh);
      Bytes c = EchAcceptConfirmation(H(), parsed.random, conf.Sum());
      std::copy(c.begin(), c.end(), sh.begin() + 4 + 2 + 24);
    }
    // The ServerHello is hashed only after the ECH confirmation is in its random, since the client
    // hashes the bytes it receives.
    t->Update(sh);
    Send(QuicLevel::kInitial, sh);
    // When resuming, TryPsk has already set early from the ticket's PSK.
    if (!resumed) early = EarlySecret(H(), {});
    hsSecret = NextSecret(H(), early, ours.secret);
    chts = DeriveSecret(H(), hsSecret, "c hs traffic", t->Sum());
    shts = DeriveSecret(H(), hsSecret, "s hs traffic", t->Sum());
    Secret(QuicLevel::kHandshake, chts, shts);

    Writer ee;
    auto eel = ee.Open(2);
    if (!alpn.empty()) {
      ee.U16(ext::kAlpn);
      auto b = ee.Open(2);
      auto l = ee.Open(2);
      auto pr = ee.Open(1);
      ee.Put(alpn);
      ee.Close(pr);
      ee.Close(l);
      ee.Close(b);
    }
    PutExt(ee, kExtQuicTransportParams, params);
    if (earlyAccepted) PutExt(ee, ext::kEarlyData, {});
    if (echRejected) PutExt(ee, ext::kEncryptedClientHello, tls13::EchRetryConfigs(echKeys));
    ee.Close(eel);
    Bytes flight = HandshakeMsg(hs::kEncryptedExtensions, ee.Out());
    t->Update(flight);
    // Adds a message to the transcript and the flight in one step, so the signature and the
    // Finished MAC below see exactly what was sent before them.
    auto add = [&](const Bytes& m) {
      t->Update(m);
      flight.insert(flight.end(), m.begin(), m.end());
    };
    if (!resumed) {
      if (set.requestClientCertificate || set.requireClientCertificate) {
        Writer cr;
        // The request context is empty, and OnClientCertificate refuses an answer whose context is
        // not.
        cr.U8(0);
        auto exl = cr.Open(2);
        cr.U16(ext::kSignatureAlgorithms);
        auto b = cr.Open(2);
        auto l = cr.Open(2);
        for (auto sc : DefaultHelloShape().signatureAlgorithms) cr.U16(sc);
        cr.Close(l);
        cr.Close(b);
        cr.Close(exl);
        add(HandshakeMsg(hs::kCertificateRequest, cr.Out()));
        certRequested = true;
      }
      add(HandshakeMsg(hs::kCertificate, CertificateBody({}, cert->chain)));
      // Signs the transcript up to and including the Certificate, so this must stay between the
      // two add calls.
      auto [sig, serr] = Sign(scheme, cert->key.get(), SignedContent(true, t->Sum()));
      if (serr) return Fail(alert::kInternalError, serr);
      add(CertificateVerifyMsg(scheme, sig));
    }
    add(HandshakeMsg(hs::kFinished, FinishedMac(H(), shts, t->Sum())));
    Send(QuicLevel::kHandshake, flight);
    // These secrets end at the server's Finished, so they can be handed out before the client has
    // answered.
    master = NextSecret(H(), hsSecret, {});
    Bytes cats = DeriveSecret(H(), master, "c ap traffic", t->Sum());
    Bytes sats = DeriveSecret(H(), master, "s ap traffic", t->Sum());
    expMaster = DeriveSecret(H(), master, "exp master", t->Sum());
    Secret(QuicLevel::kApplication, cats, sats);
    // A resumed session never asks for a certificate, so it waits directly for the client's
    // Finished.
    st = certRequested ? St::kWaitClientCertificate : St::kWaitClientFinished;
    return {};
  }

  Error OnClientCertificate(ByteView msg) {
    ByteView ctxv;
    if (!ParseChain(msg.subspan(4), peerCerts, ctxv) || !ctxv.empty())
      return Fail(alert::kDecodeError, Err("malformed Certificate"));
    t->Update(msg);
    const QuicServerSettings& set = ss->settings;
    // A client without a certificate sends an empty list. If that is allowed, no CertificateVerify
    // follows and Finished is next.
    if (peerCerts.empty()) {
      if (!set.requireClientCertificate) {
        st = St::kWaitClientFinished;
        return {};
      }
      // The callback sees the empty chain only to supply its own error text; the connection fails
      // whatever it returns.
      Error e = set.verifyClient ? set.verifyClient(peerCerts) : Error{};
      return Fail(kAlertCertificateRequired, e ? e : Err("client didn't provide a certificate"));
    }
    peerKey = PublicKeyOfCertificate(peerCerts.front());
    if (!peerKey) return Fail(alert::kBadCertificate, Err("failed to parse certificate from client"));
    if (!set.verifyClient) return Fail(alert::kBadCertificate, Err("no way to check the client's certificate"));
    if (Error e = set.verifyClient(peerCerts)) return Fail(alert::kBadCertificate, e);
    st = St::kWaitClientCertificateVerify;
    return {};
  }

  Error OnClientFinished(ByteView msg) {
    if (!SecretEqual(FinishedMac(H(), chts, t->Sum()), msg.subspan(4)))
      return Fail(alert::kDecryptError, Err("invalid client finished hash"));
    t->Update(msg);
    // Covers the client's Finished, so it exists only now; SendTicket needs it and therefore waits
    // for kDone.
    resMaster = DeriveSecret(H(), master, "res master", t->Sum());
    st = St::kDone;
    return {};
  }

  // --- dispatch ------------------------------------------------------------

  Error OnServerCertificateVerify(ByteView msg) {
    if (Error e = CheckCertificateVerify(msg, true, DefaultHelloShape().signatureAlgorithms)) return e;
    st = St::kWaitFinished;
    return {};
  }
  Error OnClientCertificateVerify(ByteView msg) {
    if (Error e = CheckCertificateVerify(msg, false, DefaultHelloShape().signatureAlgorithms)) return e;
    st = St::kWaitClientFinished;
    return {};
  }

  // What each state takes: the level, the message type and its handler.
  struct Step {
    // One row of the dispatch table. A state may have several rows when more than one message type
    // can follow, as with kWaitCertificateOrRequest.
    St st;
    QuicLevel level;
    std::uint8_t type;
    Error (Impl::*on)(ByteView);
  };
  static constexpr QuicLevel kI = QuicLevel::kInitial, kH = QuicLevel::kHandshake;
  static constexpr Step kSteps[] = {
      {St::kWaitServerHello, kI, hs::kServerHello, &Impl::OnServerHello},
      {St::kWaitEncryptedExtensions, kH, hs::kEncryptedExtensions, &Impl::OnEncryptedExtensions},
      {St::kWaitCertificateOrRequest, kH, hs::kCertificateRequest, &Impl::OnCertificateRequest},
      {St::kWaitCertificateOrRequest, kH, hs::kCertificate, &Impl::OnServerCertificate},
      {St::kWaitCertificate, kH, hs::kCertificate, &Impl::OnServerCertificate},
      {St::kWaitCertificateVerify, kH, hs::kCertificateVerify, &Impl::OnServerCertificateVerify},
      {St::kWaitFinished, kH, hs::kFinished, &Impl::OnServerFinished},
      {St::kWaitClientHello, kI, hs::kClientHello, &Impl::OnClientHello},
      {St::kWaitClientCertificate, kH, hs::kCertificate, &Impl::OnClientCertificate},
      {St::kWaitClientCertificateVerify, kH, hs::kCertificateVerify, &Impl::OnClientCertificateVerify},
      {St::kWaitClientFinished, kH, hs::kFinished, &Impl::OnClientFinished},
      // After the handshake only tickets follow, and only to the client;
      // QUIC has its own key update.
      {St::kDone, QuicLevel::kApplication, hs::kNewSessionTicket, &Impl::OnNewSessionTicket},
  };

  Error Handle(QuicLevel level, ByteView msg) {
    // Level and type must both match, so a message sent at the wrong encryption level is refused
    // like one out of order. The last condition leaves a finished server with no message it
    // accepts. msg[0] is valid because Provide passes on whole messages with their 4-byte header.
    for (const Step& s : kSteps)
      if (s.st == st && s.level == level && s.type == msg[0] && (s.st != St::kDone || client)) return (this->*s.on)(msg);
    return Fail(alert::kUnexpectedMessage, Err("received unexpected handshake message of type " + std::to_string(msg[0])));
  }
};

QuicHandshake::QuicHandshake(std::unique_ptr<Impl> impl) : im_(std::move(impl)) {}
QuicHandshake::~QuicHandshake() = default;

std::unique_ptr<QuicHandshake> QuicHandshake::Client(QuicClientSettings s, QuicEvents ev) {
  auto im = std::make_unique<Impl>();
  im->client = true;
  im->cs = std::move(s);
  im->ev = std::move(ev);
  // Done at construction, so that Resuming() already gives its answer before Start.
  im->TakeTicket();
  return std::unique_ptr<QuicHandshake>(new QuicHandshake(std::move(im)));
}

std::unique_ptr<QuicHandshake> QuicHandshake::Server(std::shared_ptr<QuicServerState> state, Bytes params,
                                                     QuicEvents ev) {
  auto im = std::make_unique<Impl>();
  im->ss = std::move(state);
  im->params = std::move(params);
  im->ev = std::move(ev);
  // A server has nothing to send first, so it begins by waiting and Start does nothing for it.
  im->st = St::kWaitClientHello;
  return std::unique_ptr<QuicHandshake>(new QuicHandshake(std::move(im)));
}

Error QuicHandshake::Start() {
  // Does nothing on a server or when called a second time.
  if (!im_->client || im_->st != St::kStart) return {};
  return im_->Start();
}

// Takes handshake bytes in order for one level, in pieces of any size: a piece may hold part of a
// message or several at once. After a failure it returns the first error again and ignores the
// data.
Error QuicHandshake::Provide(QuicLevel level, ByteView data) {
  Impl& m = *im_;
  if (m.st == St::kFailed) return m.failed;
  // QUIC carries no handshake messages in 0-RTT packets.
  if (level == QuicLevel::kEarly) return m.Fail(alert::kUnexpectedMessage, Err("handshake data in 0-RTT"));
  Bytes& buf = m.in[static_cast<int>(level)];
  buf.insert(buf.end(), data.begin(), data.end());
  std::size_t at = 0;
  Error err;
  // Each message starts with a type byte and a 24-bit length. The header 0b 00 01 02 means a
  // length of 258, so the loop waits until 262 bytes are there.
  while (buf.size() - at >= 4) {
    std::size_t len = static_cast<std::size_t>(buf[at + 1]) << 16 | static_cast<std::size_t>(buf[at + 2]) << 8 |
                      buf[at + 3];
    // Checked as soon as the header is in, so an oversized message is refused without waiting for
    // its body.
    if (len > kMaxHandshakeMessage) {
      err = m.Fail(alert::kIllegalParameter, Err("handshake message too large"));
      break;
    }
    if (buf.size() - at < 4 + len) break;
    // The handler gets a copy, so its view does not depend on the reassembly buffer.
    Bytes msg(buf.begin() + static_cast<std::ptrdiff_t>(at), buf.begin() + static_cast<std::ptrdiff_t>(at + 4 + len));
    at += 4 + len;
    if ((err = m.Handle(level, msg))) break;
  }
  if (m.st == St::kFailed) return m.failed;
  // Drops the messages handled and keeps the start of an incomplete one for the next call.
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(at));
  return err;
}

// Server only, and may be called more than once. The PSK comes from the resumption secret, which
// exists only after the client's Finished.
Error QuicHandshake::SendTicket() {
  Impl& m = *im_;
  if (m.client || m.st != St::kDone) return Err("no ticket before the handshake is done");
  ServerTicket st;
  st.suite = m.suite->id;
  st.createdMs = NowMs();
  RandomBytes(std::span(reinterpret_cast<std::uint8_t*>(&st.ageAdd), sizeof st.ageAdd));
  std::uint8_t nonce = m.ticketCount++;
  // Must match the client's derivation in OnNewSessionTicket: the same label, nonce and length.
  st.psk = HkdfExpandLabel(m.H(), m.resMaster, "resumption", ByteView(&nonce, 1), HashSize(m.H()));
  st.alpn.assign(m.alpn.begin(), m.alpn.end());
  st.early = m.ss->settings.earlyData;
  Bytes sealed = m.ss->SealTicket(st.Encode());
  Writer w;
  // 604800 is 0x00093a80, so the two words are 0x0009 and 0x3a80.
  w.U16(static_cast<std::uint16_t>(kTicketLifetime >> 16));
  w.U16(static_cast<std::uint16_t>(kTicketLifetime));
  w.U16(static_cast<std::uint16_t>(st.ageAdd >> 16));
  w.U16(static_cast<std::uint16_t>(st.ageAdd));
  // The length of the nonce, followed by the nonce itself.
  w.U8(1);
  w.U8(nonce);
  auto tl = w.Open(2);
  w.Put(sealed);
  w.Close(tl);
  auto el = w.Open(2);
  // Four bytes holding 0xffffffff, the value of kQuicMaxEarlyData; TakeTicket offers 0-RTT for no
  // other.
  if (st.early) {
    w.U16(ext::kEarlyData);
    w.U16(4);
    w.U16(0xffff);
    w.U16(0xffff);
  }
  w.Close(el);
  m.Send(QuicLevel::kApplication, HandshakeMsg(hs::kNewSessionTicket, w.Out()));
  return {};
}

bool QuicHandshake::Done() const { return im_->st == St::kDone; }
std::uint8_t QuicHandshake::Alert() const { return im_->alert; }
// Tells that the client offers a ticket, not that the server accepted it, and it stays false on a
// server.
bool QuicHandshake::Resuming() const { return im_->offerPsk; }
bool QuicHandshake::EarlyDataAccepted() const { return im_->earlyAccepted; }
std::string QuicHandshake::Alpn() const { return im_->alpn; }
std::string QuicHandshake::ServerName() const { return im_->serverName; }
bool QuicHandshake::EchAccepted() const { return im_->echAccepted; }
// Filled only on a client whose handshake failed because the server rejected ECH; otherwise empty.
const Bytes& QuicHandshake::EchRetryConfigs() const { return im_->echRetry; }
const std::vector<Bytes>& QuicHandshake::PeerCertificates() const { return im_->peerCerts; }
const Bytes& QuicHandshake::ClientHelloRaw() const { return im_->chRaw; }

// Two steps: a secret for the label over an empty transcript, then n bytes expanded with the hash
// of the context, so an empty context gives the same result as none. Although the server holds
// expMaster before the client's Finished, it is not used until the handshake is done.
errors::Result<Bytes> QuicHandshake::Export(ByteView label, ByteView context, std::size_t n) const {
  const Impl& m = *im_;
  if (m.st != St::kDone)
    return Err("keying material before the handshake completed");
  HashKind h = m.suite->hash;
  std::string_view l(reinterpret_cast<const char*>(label.data()), label.size());
  Bytes secret = DeriveSecret(h, m.expMaster, l, Digest(h, {}));
  return {HkdfExpandLabel(h, secret, "exporter", Digest(h, context), n), Error{}};
}

}  // namespace ostrel::transport::tls13
