/*
 * Carries TLS 1.3 connections, client or server, over an inner connection: it frames and protects
 * records, runs the handshake as a chain of steps, then moves application data. The steps take
 * whole messages from hsbuf_, add them to a running transcript, derive secrets from it and swap
 * readProt_ or writeProt_. Outgoing records are sealed as they are queued and leave on Flush, so
 * the order of queueing and key switching decides which key protects what. Conn wraps the engine
 * and completes the handshake before it reads or writes. A server that answers without the version
 * extension may be passed to the TLS 1.2 client handshake.
 */
#include "core/kernel/transport/tls13/conn.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/kernel/common/net/context_conn.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/transport/tls13/engine.hpp"
#include "core/kernel/transport/tls13/hpke.hpp"
#include "core/kernel/transport/tls13/verify.hpp"
#include "core/kernel/transport/tls13/wire.hpp"

namespace ostrel::transport::tls13 {

// A record that did not open: the alert to send and the error. Outside the
// anonymous namespace, as the reading coroutine's frame holds one.
struct RecordFault {
  // Has a meaning only when err is set; a default-made RecordFault tells the caller that the
  // record opened.
  std::uint8_t alert = 0;
  Error err;
};

namespace {

// Holds one record of the largest accepted length with its 5-byte header, plus 32 KiB for whatever
// follows it, so the 5 + len bytes ReadRecord asks of Fill fit a block of this size.
constexpr std::size_t kReadBuffer = 5 + kMaxCiphertext12 + 32 * 1024;
// Write splits a large buffer into steps of this size and looks at the key-update conditions
// between them.
constexpr std::size_t kWriteBatch = 64 * 1024;

std::string TypeText(int t) { return std::to_string(t); }

Error UnexpectedMessage(std::uint8_t got, std::uint8_t want) {
  return Err("received unexpected handshake message of type " + TypeText(got) + " when waiting for " +
             TypeText(want));
}

// Where a ServerHello message's random starts: after the message header
// (type and length) and the legacy version.
constexpr std::ptrdiff_t kServerHelloRandomAt = 4 + 2;

bool Contains(const std::vector<std::uint16_t>& v, std::uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// TLS 1.2: the record keeps its type; AAD is seq, type, version, length.
// The plaintext stays in the record's place.
RecordFault OpenRecord12(Protection& p, std::uint8_t type, std::uint8_t* body, std::size_t len,
                         std::uint8_t*& plain, std::size_t& plen) {
  // With an explicit nonce the overhead is 8 + 16 = 24 bytes: a 40-byte body holds 16 bytes of
  // text, its ciphertext starting at body + 8 and its tag at body + 24. A shorter body is refused
  // before the subtraction below, which would wrap round.
  std::size_t overhead = (p.explicitNonce ? 8 : 0) + Aead::kTagSize;
  if (len < overhead) return {alert::kBadRecordMac, Err("bad record MAC")};
  std::uint8_t nonce[12];
  std::uint8_t* ct = body;
  // Either 4 bytes of the nonce come from the key's iv and 8 from the front of the record, or the
  // whole nonce is worked out from iv and seq and the record carries none of it.
  if (p.explicitNonce) {
    std::memcpy(nonce, p.iv.data(), 4);
    std::memcpy(nonce + 4, body, 8);
    ct += 8;
  } else {
    p.Nonce(nonce);
  }
  plen = len - overhead;
  std::uint8_t aad[13];
  // The sequence number is counted here and not taken from the record, so a dropped, repeated or
  // reordered record fails to open even when its nonce came along with it.
  for (int i = 0; i < 8; ++i) aad[i] = static_cast<std::uint8_t>(p.seq >> (8 * (7 - i)));
  aad[8] = type;
  aad[9] = 3;
  aad[10] = 3;
  // This is the length of the text, not of the record body, which is why plen has to be known
  // before the record is opened.
  aad[11] = static_cast<std::uint8_t>(plen >> 8);
  aad[12] = static_cast<std::uint8_t>(plen);
  if (!p.aead->Open(ByteView(nonce, 12), ByteView(aad, 13), std::span(ct, plen),
                    std::span<const std::uint8_t, Aead::kTagSize>(ct + plen, Aead::kTagSize)))
    return {alert::kBadRecordMac, Err("bad record MAC")};
  // Counted after a successful open, to stay in step with the sender, who counts one per sealed
  // record.
  ++p.seq;
  if (plen > kMaxPlaintext) return {alert::kRecordOverflow, Err("oversized record received")};
  plain = ct;
  return {};
}

}  // namespace

// The key schedule up to the handshake secret; outside the anonymous
// namespace, as the handshake steps' records hold one.
struct Schedule {
  // Must be the hash of the chosen suite, as it sets the length of the zero inputs and of the
  // digests used below.
  HashKind h;
  // Filled by Handshake and consumed by Master, so the two have to run in that order.
  Bytes handshakeSecret;
  Bytes master;
  void Handshake(ByteView shared) {
    // No pre-shared key enters the schedule: a string of zeros as long as the hash takes its place
    // in the first extract.
    Bytes zeros(HashSize(h), 0);
    Bytes early = HkdfExtract(h, {}, zeros);
    Bytes derived = DeriveSecret(h, early, "derived", Digest(h, {}));
    handshakeSecret = HkdfExtract(h, derived, shared);
  }
  void Master() {
    // The last stage has no new secret to mix in, so zeros are extracted with a salt derived from
    // the handshake secret.
    Bytes zeros(HashSize(h), 0);
    Bytes derived = DeriveSecret(h, handshakeSecret, "derived", Digest(h, {}));
    master = HkdfExtract(h, derived, zeros);
  }
};


// A ServerHello whose random equals these bytes is a HelloRetryRequest: DoSendHelloRetry sends
// them and IsHelloRetry compares against them.
const std::uint8_t kHrrRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                         0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                         0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// Puts the 4-byte header in front: the type and a 24-bit big-endian length. A body of 300 bytes
// gives the length bytes 00 01 2C. The body has to stay below 2^24 bytes, as higher length bits
// are dropped.
Bytes HandshakeMsg(std::uint8_t type, ByteView body) {
  Bytes m{type, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
          static_cast<std::uint8_t>(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// The content a CertificateVerify signs.
Bytes SignedContent(bool server, ByteView transcriptHash) {
  std::string_view label = server ? "TLS 1.3, server CertificateVerify" : "TLS 1.3, client CertificateVerify";
  // The layout is 64 spaces, the label, a zero byte and the hash: 64 + 33 + 1 + 32 = 130 bytes for
  // a 32-byte hash. The differing labels keep a server's signature from passing as a client's.
  Bytes c;
  c.reserve(64 + label.size() + 1 + transcriptHash.size());
  c.resize(64, 0x20);
  for (char ch : label) c.push_back(static_cast<std::uint8_t>(ch));
  c.push_back(0);
  c.insert(c.end(), transcriptHash.begin(), transcriptHash.end());
  return c;
}

// The key is expanded from the sender's own handshake traffic secret: shts for the server's
// Finished, chts for the client's. The transcript hash has to be taken before the Finished message
// itself is added.
Bytes FinishedMac(HashKind h, ByteView trafficSecret, ByteView transcriptHash) {
  Bytes key = HkdfExpandLabel(h, trafficSecret, "finished", {}, HashSize(h));
  return Hmac(h, key, transcriptHash);
}

// Both sides build their Certificate message here. The context is empty for the server and echoes
// the request's for the client. An empty context with an empty chain gives four zero bytes: the
// 1-byte context length and the 3-byte list length.
Bytes CertificateBody(ByteView context, const std::vector<Bytes>& chain) {
  Writer w;
  auto c = w.Open(1);
  w.Put(context);
  w.Close(c);
  auto l = w.Open(3);
  for (const auto& der : chain) {
    auto d = w.Open(3);
    w.Put(der);
    w.Close(d);
    // A certificate entry ends with its own extension list, which is empty here but whose length
    // still has to be present.
    w.U16(0);
  }
  w.Close(l);
  return std::move(w.Out());
}

// A verifyConnection callback replaces the chain check: name, skipVerify, pin, roots and clock are
// then not used. It sees the state as filled so far, with version, suite, protocol and the peer's
// certificates, but before the peer has proved that it holds the key.
Error VerifyServer(const ClientConfig& cfg, const ConnectionState& state, std::string_view name, bool skipVerify) {
  if (cfg.verifyConnection) return cfg.verifyConnection(state);
  // Stays empty when the configuration has no clock of its own, and VerifyChain is then given no
  // time.
  std::optional<std::time_t> at;
  if (cfg.now) at = cfg.now();
  return VerifyChain(state.peerCertificates, name, skipVerify, cfg.pin, cfg.roots, at);
}

// Builds both a real ServerHello and a HelloRetryRequest. The latter passes kHrrRandom as the
// random and a null share, so that the key share extension holds the group alone.
Bytes ServerHelloMsg(ByteView random, ByteView sessionId, std::uint16_t suite, std::uint16_t group, const Bytes* share,
                     bool psk) {
  Writer w;
  // The old version field stays at TLS 1.2; the version really in use goes into the supported
  // versions extension below.
  w.U16(kVersionTls12);
  w.Put(random);
  auto sid = w.Open(1);
  w.Put(sessionId);
  w.Close(sid);
  w.U16(suite);
  w.U8(0);
  auto el = w.Open(2);
  w.U16(ext::kSupportedVersions);
  w.U16(2);
  w.U16(kVersionTls13);
  w.U16(ext::kKeyShare);
  auto ksl = w.Open(2);
  w.U16(group);
  if (share) {
    auto kl = w.Open(2);
    w.Put(*share);
    w.Close(kl);
  }
  w.Close(ksl);
  if (psk) {
    w.U16(ext::kPreSharedKey);
    w.U16(2);
    w.U16(0);
  }
  w.Close(el);
  return HandshakeMsg(hs::kServerHello, w.Out());
}

// Gives false for malformed input and leaves judging the values to the callers. Extensions it does
// not know are skipped, and of a repeated one the last wins. It sets flags but does not clear
// them, so s must be fresh.
bool ParseServerHello(ByteView body, ServerHello& s) {
  Reader r(body);
  Reader exts;
  if (!r.U16(s.version) || !r.Take(32, s.random) || !r.Vec(1, s.sessionId) || !r.U16(s.suite) || !r.U8(s.compression))
    return false;
  // A hello that ends here has no extensions and is still well formed; hasVersions stays false,
  // which DoReadServerHello takes as an older version.
  if (r.Empty()) return true;
  if (!r.Vec(2, exts) || !r.Empty()) return false;
  while (!exts.Empty()) {
    std::uint16_t type = 0;
    Reader e;
    if (!exts.U16(type) || !exts.Vec(2, e)) return false;
    if (type == ext::kSupportedVersions) {
      if (!e.U16(s.selectedVersion) || !e.Empty()) return false;
      s.hasVersions = true;
    } else if (type == ext::kKeyShare) {
      // A HelloRetryRequest carries the group and nothing more, so a missing share is accepted
      // here and keyShare stays empty. Whether that fits is decided by the step that uses it.
      if (!e.U16(s.group)) return false;
      s.hasKeyShare = true;
      if (!e.Empty() && !e.Vec(2, s.keyShare)) return false;
      if (!e.Empty()) return false;
    } else if (type == ext::kCookie) {
      if (!e.Vec(2, s.cookie) || !e.Empty() || s.cookie.empty()) return false;
    } else if (type == ext::kPreSharedKey) {
      if (!e.U16(s.pskIndex) || !e.Empty()) return false;
      s.hasPsk = true;
    }
  }
  return true;
}

// XORs the big-endian sequence number into the last 8 bytes of the iv. With seq = 1 the lowest bit
// of out[11] flips; with seq = 256 it is the lowest bit of out[10]. A key must therefore not meet
// the same seq twice.
void Protection::Nonce(std::uint8_t out[12]) const {
  std::memcpy(out, iv.data(), 12);
  for (int i = 0; i < 8; ++i) out[4 + i] ^= static_cast<std::uint8_t>(seq >> (8 * (7 - i)));
}

// Anything but the two named suites falls to AES-128-GCM, so the id should be one that FindSuite
// has accepted.
AeadKind AeadOf(std::uint16_t suite) {
  switch (suite) {
    case kAes256GcmSha384: return AeadKind::kAes256Gcm;
    case kChaCha20Poly1305Sha256: return AeadKind::kChaCha20Poly1305;
    default: return AeadKind::kAes128Gcm;
  }
}

// Expands a traffic secret into the key and the 12-byte iv of one direction; seal tells whether it
// will encrypt or decrypt. The result is a new object with a sequence number of its own.
std::unique_ptr<Protection> MakeProtection13(const SuiteInfo& suite, ByteView secret, bool seal) {
  auto p = std::make_unique<Protection>();
  p->hash = suite.hash;
  // Kept because RotateRead and RotateWrite derive the next generation's secret from this one.
  p->secret.assign(secret.begin(), secret.end());
  Bytes key = HkdfExpandLabel(suite.hash, secret, "key", {}, suite.keyLen);
  Bytes iv = HkdfExpandLabel(suite.hash, secret, "iv", {}, 12);
  std::copy(iv.begin(), iv.end(), p->iv.begin());
  p->aead = std::make_unique<Aead>(AeadOf(suite.id), key, seal);
  return p;
}

// Gives null for a code without a text here; AlertError then prints the number instead.
const char* AlertName(std::uint8_t d) {
  switch (d) {
    case 0: return "close notify";
    case 10: return "unexpected message";
    case 20: return "bad record MAC";
    case 21: return "decryption failed";
    case 22: return "record overflow";
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 44: return "revoked certificate";
    case 45: return "expired certificate";
    case 46: return "unknown certificate";
    case 47: return "illegal parameter";
    case 48: return "unknown certificate authority";
    case 49: return "access denied";
    case 50: return "error decoding message";
    case 51: return "error decrypting message";
    case 70: return "protocol version not supported";
    case 71: return "insufficient security level";
    case 80: return "internal error";
    case 86: return "inappropriate fallback";
    case 90: return "user canceled";
    case 109: return "missing extension";
    case 110: return "unsupported extension";
    case 112: return "unrecognized name";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    case 121: return "ech required";
    default: return nullptr;
  }
}

Error AlertError(std::uint8_t d) {
  const char* n = AlertName(d);
  // The string made for an unknown code is a temporary that lives to the end of this full
  // expression, so its c_str() is still valid while the message is put together.
  return Error::New(std::string("remote error: tls: ") + (n ? n : ("alert(" + std::to_string(d) + ")").c_str()));
}

// --- records -------------------------------------------------------------

void Engine::ReleaseIn() {
  if (in_.capacity() == pool::kBulkSize) pool::PutBulk(std::move(in_));
  else if (in_.data()) (void)pool::Put(std::move(in_));
  in_ = pool::Block();
}

// Makes space for a record of need bytes starting at rstart_. The block is replaced by a larger or
// smaller one, or the held bytes move to its front, or nothing changes. Pointers into the buffer
// taken before the call may be stale after it.
void Engine::Room(std::size_t need, bool flowing) {
  const std::size_t live = rend_ - rstart_;
  const std::size_t want = flowing ? pool::kBulkSize : kReadBuffer;
  const std::size_t cap = in_.capacity();
  // A small block moves to a bulk one for a stream in flow, and back once
  // it has gone quiet with little held.
  const bool grow = cap < want, shrink = bulk_ && !flowing && cap == pool::kBulkSize && live < kReadBuffer / 2;
  // An engine without a block has capacity 0 and so takes the growing path.
  if (!grow && !shrink) {
    // What is held moves to the front when the record would not fit or a
    // bulk block has little room left for the read.
    if (rstart_ + need > cap || (bulk_ && cap - rend_ < cap / 4)) {
      std::memmove(RBuf(), RBuf() + rstart_, live);
      rstart_ = 0;
      rend_ = live;
    }
    return;
  }
  pool::Block b = want == pool::kBulkSize ? pool::GetBulk() : pool::Get(static_cast<std::ptrdiff_t>(want));
  // What is held fits the new block: when growing it came from a smaller one, and when shrinking
  // it is under half of kReadBuffer. The copy has to come before ReleaseIn gives the old block up.
  if (live) std::memcpy(b.data(), RBuf() + rstart_, live);
  ReleaseIn();
  in_ = std::move(b);
  rstart_ = 0;
  rend_ = live;
}

// Reads until need bytes are held from rstart_ on, and may well read more. On an error the bytes
// that did arrive stay buffered, so a later call goes on from there.
Task<Error> Engine::Fill(std::size_t need) {
  while (rend_ - rstart_ < need) {
    bool flowing = bulk_ && lastFull_;
    // Nothing held nor waiting to be read (Fill runs with no pending
    // plaintext): an idle established connection waits on the socket below
    // holding no block.
    if (bulk_ && !flowing && rend_ == rstart_ && pendingLen_ == 0) {
      if (net::TcpConn* s = net::SocketBelow(inner_)) {
        ReleaseIn();
        rstart_ = rend_ = 0;
        // The wait takes place without a buffer, so an idle connection costs no block. The block
        // is fetched by Room once there is something to read.
        if (Error e = co_await s->WaitReadable(net::Seen::kMaybeReady)) co_return e;
        // Data is arriving again, so the coming read is given a bulk block at once.
        flowing = true;
      }
    }
    Room(need, flowing);
    // Not zero as long as need fits the block: Room made sure that rstart_ + need lies within the
    // capacity, and fewer than need bytes are held.
    const std::size_t room = in_.capacity() - rend_;
    IoResult r = co_await inner_->Read(std::span<std::byte>(in_.data() + rend_, room));
    // A read that used up the room suggests that more is waiting; the next round then treats the
    // stream as flowing.
    lastFull_ = r.value() == room;
    rend_ += r.value();
    // An error that comes together with enough bytes is passed over for now. An end of stream
    // counts as clean only with nothing held: after 3 bytes of a header, or a header without its
    // body, it becomes an unexpected EOF.
    if (r.err() && rend_ - rstart_ < need) {
      if (r.err().Is(errors::EOF_()) && rend_ != rstart_) co_return errors::UnexpectedEOF();
      co_return r.err();
    }
  }
  co_return Error{};
}

// Gives one opened record. out.data points either into the read buffer, where it holds until the
// next Fill, or into direct when TLS 1.3 application data could be decrypted straight there. Bytes
// of direct past out.len may be overwritten with the type byte and padding.
Task<Error> Engine::ReadRecord(Rec& out, std::span<std::uint8_t> direct) {
  for (;;) {
    if (Error e = co_await Fill(5)) co_return e;
    const std::uint8_t* h = RBuf() + rstart_;
    std::uint8_t type = h[0];
    // The length is big-endian: the bytes 01 2C mean 300.
    std::size_t len = static_cast<std::size_t>(h[3] << 8 | h[4]);
    if (type < rec::kChangeCipherSpec || type > rec::kApplicationData || h[1] != 3)
      co_return co_await Fail(alert::kUnexpectedMessage, Err("received a record that is not TLS"));
    // Checked before the body is waited for, so that a false length can't make Fill ask for more
    // than the buffer is sized for. The tighter TLS 1.3 limit follows once the kind of protection
    // is known.
    if (len > kMaxCiphertext12)
      co_return co_await Fail(alert::kRecordOverflow,
                              Err("oversized record received with length " + std::to_string(len)));
    if (Error e = co_await Fill(5 + len)) co_return e;
    // The header is looked up afresh, as the Fill for the body may have moved the held bytes or
    // changed the block, leaving h dangling.
    std::uint8_t* hdr = RBuf() + rstart_;
    std::uint8_t* body = hdr + 5;
    // The record counts as consumed from here on. A timeout in either Fill returns before this
    // point, so the next call finds the record whole.
    rstart_ += 5 + len;
    if (type == rec::kChangeCipherSpec) {
      if (handshakeDone_ || len != 1 || body[0] != 1)
        co_return co_await Fail(alert::kUnexpectedMessage, Err("unexpected ChangeCipherSpec"));
      // Set for a handshake in which the ChangeCipherSpec matters and has to reach the caller.
      if (wantCcs_) {
        out = {type, body, len};
        co_return Error{};
      }
      continue;  // the TLS 1.3 middlebox-compatibility record
    }
    // Before the first key switch records are plain text and are handed on as they are.
    if (!readProt_) {
      if (len > kMaxPlaintext)
        co_return co_await Fail(alert::kRecordOverflow,
                                Err("oversized record received with length " + std::to_string(len)));
      if (type == rec::kApplicationData)
        co_return co_await Fail(alert::kUnexpectedMessage, Err("unexpected application data before the handshake"));
      out = {type, body, len};
      co_return Error{};
    }
    Protection& p = *readProt_;
    if (p.tls12) {
      std::uint8_t* plain = nullptr;
      std::size_t plen = 0;
      if (RecordFault f = OpenRecord12(p, type, body, len, plain, plen); f.err) co_return co_await Fail(f.alert, f.err);
      out = {type, plain, plen};
      co_return Error{};
    }
    // Under TLS 1.3 keys the outer type is fixed and the real one is encrypted, so another outer
    // type means a record that was not protected.
    if (type != rec::kApplicationData)
      co_return co_await Fail(alert::kUnexpectedMessage, Err("unexpected plaintext record"));
    if (len > kMaxCiphertext13)
      co_return co_await Fail(alert::kRecordOverflow,
                              Err("oversized record received with length " + std::to_string(len)));
    // The smallest body is a 16-byte tag and one encrypted type byte, 17 bytes; anything shorter
    // would also make clen zero or wrap it.
    if (len < Aead::kTagSize + 1) co_return co_await Fail(alert::kBadRecordMac, Err("bad record MAC"));
    // Going on would bring seq back to 0 and repeat nonces under the same key.
    if (p.seq == ~std::uint64_t{0}) co_return co_await Fail(alert::kInternalError, Err("sequence number wraparound"));
    std::uint8_t nonce[12];
    p.Nonce(nonce);
    std::size_t clen = len - Aead::kTagSize;
    std::span<const std::uint8_t, Aead::kTagSize> tag(body + clen, Aead::kTagSize);
    // The caller's space is used when it takes the text together with the type byte and any
    // padding: 1000 bytes of text without padding need 1001 here. Otherwise the record is opened
    // where it lies.
    std::uint8_t* plain = direct.size() >= clen ? direct.data() : body;
    if (!direct.empty() && direct.size() + 1 == clen) {
      // Room for a full record's text but not its type byte, which lands
      // beside it: application data stays where the caller wants it.
      std::uint8_t last = 0;
      // With room for 1000 bytes and clen = 1001, the first 1000 go to the caller and the last one
      // into last. A record whose last byte is padding, or another content type, is put back into
      // the read buffer below.
      if (!p.aead->OpenTo2(ByteView(nonce, 12), ByteView(hdr, 5), ByteView(body, clen), direct.data(), last, tag))
        co_return co_await Fail(alert::kBadRecordMac, Err("bad record MAC"));
      ++p.seq;
      if (last == rec::kApplicationData && clen - 1 <= kMaxPlaintext) {
        out = {last, direct.data(), clen - 1};
        co_return Error{};
      }
      // Anything else is read in the record's own place.
      std::memcpy(body, direct.data(), clen - 1);
      body[clen - 1] = last;
    } else {
      if (!p.aead->OpenTo(ByteView(nonce, 12), ByteView(hdr, 5), ByteView(body, clen), plain, tag))
        co_return co_await Fail(alert::kBadRecordMac, Err("bad record MAC"));
      ++p.seq;
    }
    // The real type is the last byte that is not zero, zeros after it being padding. It is looked
    // for here already, so that an alert or handshake message is not left in memory the caller may
    // reuse.
    if (plain != body) {
      std::size_t m = clen;
      while (m > 0 && plain[m - 1] == 0) --m;
      if (m > 0 && plain[m - 1] != rec::kApplicationData) {
        // Not for the caller after all: back into the record's own place.
        std::memcpy(body, plain, clen);
        plain = body;
      }
    }
    body = plain;
    // Text 'a' 'b', type 0x17 and two padding zeros make clen = 5: n stops at 3, the type is
    // body[2], and 2 bytes of text remain. A record of zeros alone ends with n = 0 and is refused.
    std::size_t n = clen;
    while (n > 0 && body[n - 1] == 0) --n;
    if (n == 0) co_return co_await Fail(alert::kUnexpectedMessage, Err("record without a content type"));
    std::uint8_t inner = body[n - 1];
    --n;
    if (n > kMaxPlaintext) co_return co_await Fail(alert::kRecordOverflow, Err("oversized record received"));
    // What passes is alert, handshake and application data. A ChangeCipherSpec is valid in the
    // clear but not inside a protected record.
    if (inner == rec::kChangeCipherSpec || inner < rec::kChangeCipherSpec || inner > rec::kApplicationData)
      co_return co_await Fail(alert::kUnexpectedMessage, Err("unexpected record content type"));
    // Empty application data is allowed, for instance as bare padding, and readers must cope with
    // a length of 0.
    if (n == 0 && inner != rec::kApplicationData)
      co_return co_await Fail(alert::kUnexpectedMessage, Err("empty record"));
    out = {inner, body, n};
    co_return Error{};
  }
}

// Gives one message including its 4-byte header, so callers may read msg[0] without a check and
// skip 4 bytes to reach the body. Messages may be split over records or share one; what follows
// the first stays in hsbuf_ for the next call.
Task<Error> Engine::ReadHandshakeMsg(Bytes& msg) {
  for (;;) {
    if (hsbuf_.size() >= 4) {
      // The header 0B 00 01 2C announces 300 bytes, so the message is complete once hsbuf_ holds
      // 304. The limit is checked first, before more records are gathered for it.
      std::size_t len = static_cast<std::size_t>(hsbuf_[1]) << 16 | static_cast<std::size_t>(hsbuf_[2]) << 8 | hsbuf_[3];
      if (len > kMaxHandshakeMessage)
        co_return co_await Fail(alert::kIllegalParameter, Err("handshake message too large"));
      if (hsbuf_.size() >= 4 + len) {
        msg.assign(hsbuf_.begin(), hsbuf_.begin() + static_cast<std::ptrdiff_t>(4 + len));
        hsbuf_.erase(hsbuf_.begin(), hsbuf_.begin() + static_cast<std::ptrdiff_t>(4 + len));
        co_return Error{};
      }
    }
    Rec r;
    if (Error e = co_await ReadRecord(r)) {
      // The stream ending inside a message is no clean end.
      if (e.Is(errors::EOF_()) && !hsbuf_.empty()) co_return errors::UnexpectedEOF();
      co_return e;
    }
    // An alert during the handshake ends it whatever its level byte says. A close notify counts as
    // an unexpected end, as the handshake is not finished.
    if (r.type == rec::kAlert) {
      if (r.len != 2) co_return co_await Fail(alert::kDecodeError, Err("malformed alert"));
      if (r.data[1] == alert::kCloseNotify) co_return errors::UnexpectedEOF();
      co_return AlertError(r.data[1]);
    }
    if (r.type != rec::kHandshake)
      co_return co_await Fail(alert::kUnexpectedMessage, Err("unexpected record during the handshake"));
    hsbuf_.insert(hsbuf_.end(), r.data, r.data + r.len);
  }
}

// A queue of one write's records fits a class block, a large write's (up to
// kWriteBatch) a bulk block; a larger handshake flight gets a plain one.
void Engine::Reserve(std::size_t n) {
  // Makes out_ hold at least n bytes and keeps the wlen_ bytes already queued. Since the block may
  // change, WBuf() has to be asked again after each call.
  const std::size_t cap = out_.capacity();
  if (cap >= n) return;
  pool::Block b = n <= pool::kMaxSize    ? pool::Get(static_cast<std::ptrdiff_t>(n))
                  : n <= pool::kBulkSize ? pool::GetBulk()
                                         : pool::Block::Allocate(std::max(n, 2 * cap), 0);
  if (wlen_) std::memcpy(b.data(), out_.data(), wlen_);
  ReleaseOut();
  out_ = std::move(b);
}

void Engine::ReleaseOut() {
  if (out_.capacity() == pool::kBulkSize) pool::PutBulk(std::move(out_));
  else if (out_.data()) (void)pool::Put(std::move(out_));
  out_ = pool::Block();
}

// Appends data as one or more records after what is queued and seals them at once with the
// writeProt_ of this moment. Nothing is sent until Flush. version goes only into unprotected
// records; protected ones carry 3, 3.
void Engine::QueueRecord(std::uint8_t type, ByteView data, std::uint16_t version) {
  // All the fragments' room at once, so a large write's buffer never grows
  // and moves midway; a record adds at most 29 bytes (TLS 1.2's explicit
  // nonce and tag).
  const std::size_t fragments = std::max<std::size_t>(1, (data.size() + kMaxPlaintext - 1) / kMaxPlaintext);
  Reserve(wlen_ + data.size() + fragments * (5 + 8 + Aead::kTagSize));
  std::size_t off = 0;
  // The body runs at least once, so empty data still makes one record. With kMaxPlaintext + 1
  // bytes it makes two, the second holding 1 byte.
  do {
    std::size_t n = std::min(kMaxPlaintext, data.size() - off);
    std::size_t at = wlen_;
    // The compatibility ChangeCipherSpec always goes in the clear.
    Protection* p = type == rec::kChangeCipherSpec && !(writeProt_ && writeProt_->tls12) ? nullptr : writeProt_.get();
    if (!p) {
      Reserve(at + 5 + n);
      wlen_ = at + 5 + n;
      std::uint8_t* h = WBuf() + at;
      h[0] = type;
      h[1] = static_cast<std::uint8_t>(version >> 8);
      h[2] = static_cast<std::uint8_t>(version);
      h[3] = static_cast<std::uint8_t>(n >> 8);
      h[4] = static_cast<std::uint8_t>(n);
      if (n) std::memcpy(h + 5, data.data() + off, n);
    } else if (p->tls12) {
      std::size_t explicitLen = p->explicitNonce ? 8 : 0;
      std::size_t len = explicitLen + n + Aead::kTagSize;
      // The room was reserved above, so this does not normally move the block; h and pt are taken
      // after it in either case.
      Reserve(at + 5 + len);
      wlen_ = at + 5 + len;
      std::uint8_t* h = WBuf() + at;
      h[0] = type;
      h[1] = 3;
      h[2] = 3;
      h[3] = static_cast<std::uint8_t>(len >> 8);
      h[4] = static_cast<std::uint8_t>(len);
      std::uint8_t nonce[12];
      // The sequence number doubles as the explicit part of the nonce, which makes it unique under
      // the key; it is written out for the receiver to read back.
      if (p->explicitNonce) {
        std::memcpy(nonce, p->iv.data(), 4);
        for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(p->seq >> (8 * (7 - i)));
        std::memcpy(h + 5, nonce + 4, 8);
      } else {
        p->Nonce(nonce);
      }
      std::uint8_t aad[13];
      for (int i = 0; i < 8; ++i) aad[i] = static_cast<std::uint8_t>(p->seq >> (8 * (7 - i)));
      aad[8] = type;
      aad[9] = 3;
      aad[10] = 3;
      aad[11] = static_cast<std::uint8_t>(n >> 8);
      aad[12] = static_cast<std::uint8_t>(n);
      // Encryption happens in place, so the text is first copied to where its ciphertext will
      // stand, behind the explicit nonce if there is one.
      std::uint8_t* pt = h + 5 + explicitLen;
      if (n) std::memcpy(pt, data.data() + off, n);
      p->aead->Seal(ByteView(nonce, 12), ByteView(aad, 13), std::span(pt, n),
                    std::span<std::uint8_t, Aead::kTagSize>(pt + n, Aead::kTagSize));
      ++p->seq;
    } else {
      // The type byte and the tag count towards the length: 100 bytes of text give 100 + 1 + 16 =
      // 117, a record of 122 bytes with its header.
      std::size_t len = n + 1 + Aead::kTagSize;
      Reserve(at + 5 + len);
      wlen_ = at + 5 + len;
      std::uint8_t* h = WBuf() + at;
      // The header hides the real type, and it is the additional data of the seal, so its length
      // bytes must be final before sealing.
      h[0] = rec::kApplicationData;
      h[1] = 3;
      h[2] = 3;
      h[3] = static_cast<std::uint8_t>(len >> 8);
      h[4] = static_cast<std::uint8_t>(len);
      std::uint8_t nonce[12];
      p->Nonce(nonce);
      if (type == rec::kApplicationData && n > 0) {
        // Sealed straight from the caller's bytes; the type byte follows.
        std::uint8_t* out = h + 5;
        Aead& a = *p->aead;
        a.SealTo2(ByteView(nonce, 12), ByteView(h, 5), data.subspan(off, n), type, out,
                  std::span<std::uint8_t, Aead::kTagSize>(h + 5 + n + 1, Aead::kTagSize));
      } else {
        // Short control messages, and empty application data, are laid out with their type byte
        // and sealed in place.
        if (n) std::memcpy(h + 5, data.data() + off, n);
        h[5 + n] = type;
        p->aead->Seal(ByteView(nonce, 12), ByteView(h, 5), std::span(h + 5, n + 1),
                      std::span<std::uint8_t, Aead::kTagSize>(h + 5 + n + 1, Aead::kTagSize));
      }
      ++p->seq;
    }
    off += n;
  } while (off < data.size());
}

// Sends what is queued in one write. The queue counts as empty whatever the outcome, so callers
// must treat an error as the end of the write side and not try again.
Task<Error> Engine::Flush() {
  // Cleared before the wait, so that the queue is already empty when the write resumes.
  const std::size_t n = std::exchange(wlen_, 0);
  if (n == 0) {
    ReleaseOut();
    co_return Error{};
  }
  IoResult r = co_await inner_->Write(std::span<const std::byte>(out_.data(), n));
  // An idle connection holds no write buffer.
  ReleaseOut();
  // The rest of the records would be lost and the stream cut mid-record.
  if (!r.err() && r.value() < n) co_return errors::ShortWrite();
  co_return r.err();
}

// Sends the alert (best effort) and returns err.
Task<Error> Engine::Fail(std::uint8_t alertDesc, Error err) {
  // Once the handshake is done the alert goes out only while the writer is
  // idle: a reader must not wait on a writer stuck on a peer that does not
  // read.
  const bool own = handshakeDone_ && writeMu_.TryLock();
  if (handshakeDone_ && !own) co_return err;
  // With an earlier write error no alert goes out: the write side is over, and the first error is
  // the one that stays.
  if (!writeErr_) {
    std::uint8_t a[2] = {2, alertDesc};
    wlen_ = 0;
    QueueRecord(rec::kAlert, ByteView(a, 2));
    co_await Flush();
    // Later writes fail with the same error, so no data follows a fatal alert.
    writeErr_ = err;
  }
  // During the handshake the lock is not taken, because Conn lets its writers in only after the
  // handshake has ended; so it is released only if this call took it.
  if (own) writeMu_.Unlock();
  co_return err;
}

// Derives the next secret from the current one and replaces the read keys. Must run right after
// the peer's KeyUpdate has been taken, as the record behind it is under the new keys.
void Engine::RotateRead() {
  Bytes next = HkdfExpandLabel(readProt_->hash, readProt_->secret, "traffic upd", {}, HashSize(readProt_->hash));
  readProt_ = MakeProtection13(*suite_, next, false);
}

// The KeyUpdate message has to be queued before this call: records are sealed when queued, and the
// peer expects that message under the old keys.
void Engine::RotateWrite() {
  Bytes next = HkdfExpandLabel(writeProt_->hash, writeProt_->secret, "traffic upd", {}, HashSize(writeProt_->hash));
  writeProt_ = MakeProtection13(*suite_, next, true);
}

// --- handshake driver -----------------------------------------------------

Task<Error> Engine::Handshake(const ContextPtr& ctx, net::ConnPtr innerOwner) {
  if (handshakeDone_ || handshakeErr_) co_return handshakeErr_;
  if (handshakeStarted_) {
    co_await handshakeEvent_.Wait();
    co_return handshakeErr_;
  }
  handshakeStarted_ = true;
  net::DoneFunc done;
  // Ties the handshake to the context, if there is one. Reads and writes that start the handshake
  // themselves pass none.
  if (ctx) done = net::SetupContextForConn(ctx, std::move(innerOwner));
  Error err = co_await RunHandshake();
  // done gets the address of err and may replace it, so the result is stored after this call.
  if (done) done(&err);
  handshakeErr_ = err;
  if (!err) {
    handshakeDone_ = true;
    state.handshakeComplete = true;
  } else {
    // Both directions are closed with the handshake's error, so direct use of the engine
    // afterwards reports it too.
    readErr_ = err;
    writeErr_ = err;
  }
  // Comes last, as the waiters read handshakeErr_ as soon as they wake.
  handshakeEvent_.Set();
  co_return err;
}

Task<Error> Engine::RunHandshake() {
  if (client_) co_return co_await ClientHandshake();
  co_return co_await ServerHandshake();
}

// --- Encrypted Client Hello, both sides -------------------------------------

namespace {

// The head of a ClientHello body: legacy version and random.
constexpr std::size_t kHelloHead = 2 + 32;

// The inner hello as ECH seals it: the body without its legacy session id,
// padded so that the server name's length does not show.
errors::Result<Bytes> EncodeInnerHello(ByteView innerMessage, const ECHConfig& config, const std::string& serverName) {
  Reader r(innerMessage.subspan(4));
  ByteView head, sessionId;
  if (!r.Take(kHelloHead, head) || !r.Vec(1, sessionId)) return Err("malformed inner ClientHello");
  Writer w;
  w.Put(head);
  w.Close(w.Open(1));  // the session id goes out in the outer hello only
  w.Put(r.Rest());
  // Fills the name up to the longest one the configuration foresees: with MaxNameLength 64 and an
  // 11-byte name that is 53 bytes. A longer name gets none here, and the unsigned subtraction is
  // avoided.
  std::size_t pad = serverName.size() < config.MaxNameLength ? config.MaxNameLength - serverName.size() : 0;
  if (serverName.empty()) pad = config.MaxNameLength + 9u;
  // Rounds the total up to a multiple of 32. With 200 bytes and pad 53, (253 - 1) % 32 = 28 adds
  // 3, for 256 in all; a total that is already a multiple gains 0.
  pad += 31 - ((w.Out().size() + pad - 1) % 32);
  w.Out().insert(w.Out().end(), pad, 0);
  return {std::move(w.Out()), Error{}};
}

// The inner hello's body from its encoding (padding cut off) and the outer
// hello's session id.
Bytes DecodeInnerHello(ByteView encoded, ByteView sessionId) {
  Reader r(encoded);
  ByteView head, none;
  Writer w;
  // The encoded hello has an empty session id, which is read past; malformed input gives an empty
  // result.
  if (!r.Take(kHelloHead, head) || !r.Vec(1, none)) return {};
  w.Put(head);
  auto sid = w.Open(1);
  // The client left its session id out of the sealed hello. Putting the outer one back restores
  // the bytes the client hashes, which both transcripts depend on.
  w.Put(sessionId);
  w.Close(sid);
  w.Put(r.Rest());
  return std::move(w.Out());
}

}  // namespace

// Builds two hellos: the inner one with the real options, and an outer one for the configuration's
// public name that carries the inner one sealed. The outer needs its final bytes before sealing,
// as they are the additional data, so the payload's place is left open and filled last.
errors::Result<EchOffer> OfferEch(const HelloShape& shape, HelloOptions& opts, ByteView configList,
                                  const std::string& serverName, const std::function<void(Bytes&, bool inner)>& extend) {
  auto [configs, perr] = ParseECHConfigList(configList);
  if (perr) return perr;
  const ECHConfig* chosen = nullptr;
  ECHCipher suite;
  for (const auto& c : configs) {
    // The first configuration with an X25519 key of 32 bytes and a supported cipher pair is taken;
    // others are passed over without an error.
    if (c.KemID != hpke::kKemX25519Sha256 || c.PublicKey.size() != 32) continue;
    for (const auto& cs : c.SymmetricCipherSuite)
      if (hpke::Supported(c.KemID, cs.KDFID, cs.AEADID)) {
        chosen = &c;
        suite = cs;
        break;
      }
    if (chosen) break;
  }
  if (!chosen) return Err("no supported ECH configuration");
  EchOffer out;
  out.publicName.assign(chosen->PublicName.begin(), chosen->PublicName.end());
  HelloOptions innerOpts = opts;
  innerOpts.echInner = true;
  auto inner = BuildClientHello(shape, innerOpts);
  if (inner.err()) return inner.err();
  // Runs before the inner hello is copied and encoded, so that what it changes is part of both the
  // transcript and the sealed text.
  if (extend) extend(inner.value().raw, true);
  out.innerRaw = inner.value().raw;
  out.innerRandom = inner.value().random;
  auto [encoded, encodeErr] = EncodeInnerHello(out.innerRaw, *chosen, serverName);
  if (encodeErr) return encodeErr;
  hpke::SenderSetup hp = hpke::SetupBaseS(suite.AEADID, chosen->PublicKey, EchInfo(chosen->raw));
  if (hp.err) return hp.err;
  HelloOptions outerOpts;
  outerOpts.serverName = out.publicName;
  outerOpts.alpn = opts.alpn;
  outerOpts.greaseSeed = innerOpts.greaseSeed;
  // Both hellos share keys and session id, so the client can go on with the outer hello's state
  // whether or not the server accepts the inner one.
  outerOpts.reuseKeys = &inner.value().keys;
  outerOpts.reuseSessionId = &inner.value().sessionId;
  outerOpts.echOuter = true;
  outerOpts.echKdf = suite.KDFID;
  outerOpts.echAead = suite.AEADID;
  outerOpts.echConfigId = chosen->ConfigID;
  outerOpts.echEnc = hp.enc;
  // The sealed text grows by the tag. The space must match exactly, as the payload is copied over
  // it without changing the lengths around it.
  outerOpts.echPayloadLen = encoded.size() + Aead::kTagSize;
  auto outer = BuildClientHello(shape, outerOpts);
  if (outer.err()) return outer.err();
  out.outer = std::move(outer.value());
  // The payload's offset was fixed when the outer hello was built, so the callback must not shift
  // the bytes before it.
  if (extend) extend(out.outer.raw, false);
  // The additional data is the hello's body, without the 4-byte message header, with the payload's
  // place not yet filled.
  Bytes payload = hp.ctx->Seal(ByteView(out.outer.raw).subspan(4), encoded);
  // This offset counts from the start of the message, header included, whereas the one the
  // server's parser gives in OpenEch counts from the body.
  std::copy(payload.begin(), payload.end(), out.outer.raw.begin() + static_cast<std::ptrdiff_t>(out.outer.echPayloadOffset));
  return {std::move(out), Error{}};
}

// On success ch and hello are replaced by the inner hello, rebuilt as a full message. With no
// offer or no keys nothing is set, and the handshake runs as an ordinary one. If no key opens the
// payload, rejected is set and the outer hello stays in force.
EchOpened OpenEch(Bytes& ch, ParsedClientHello& hello, const std::vector<EchKey>& keys) {
  EchOpened r;
  if (!hello.echType || *hello.echType != 0 || keys.empty()) return r;
  for (const auto& key : keys) {
    ParsedECHConfig pc = ParseECHConfig(key.config);
    // Configuration ids need not be unique, so a match is just a candidate, and a failure to open
    // further down moves on to the next key.
    if (pc.err || pc.skip || pc.config.ConfigID != hello.echConfigId) continue;
    bool suiteOk = false;
    for (const auto& cs : pc.config.SymmetricCipherSuite)
      suiteOk |= cs.KDFID == hello.echKdf && cs.AEADID == hello.echAead;
    if (!suiteOk || !hpke::Supported(pc.config.KemID, hello.echKdf, hello.echAead)) continue;
    hpke::RecipientSetup rs = hpke::SetupBaseR(hello.echAead, hello.echEnc, key.privateKey, EchInfo(pc.config.raw));
    if (rs.err) continue;
    // Rebuilds the client's additional data: the outer body with the payload's bytes set to zero,
    // as they were when it sealed.
    Bytes aad(ch.begin() + 4, ch.end());
    std::fill(aad.begin() + static_cast<std::ptrdiff_t>(hello.echPayloadOffset),
              aad.begin() + static_cast<std::ptrdiff_t>(hello.echPayloadOffset + hello.echPayload.size()), 0);
    auto [encoded, ok] = rs.ctx->Open(aad, hello.echPayload);
    if (!ok) continue;
    std::size_t used = 0;
    auto inner = ParseClientHelloPrefix(encoded, used);
    // What follows the parsed hello is padding and has to be zeros throughout.
    bool zeros = std::all_of(encoded.begin() + static_cast<std::ptrdiff_t>(used), encoded.end(),
                             [](std::uint8_t b) { return b == 0; });
    // The payload opened, so the key was right and a bad inner hello ends the handshake without
    // trying others. It must have an empty session id, carry the inner form of the extension (type
    // 1) and not refer to extensions of the outer hello.
    if (inner.err() || !zeros || !inner.value().sessionId.empty() || !inner.value().echType ||
        *inner.value().echType != 1 || inner.value().hasOuterExtensions) {
      r.alert = alert::kIllegalParameter;
      r.err = Err("invalid inner ClientHello");
      return r;
    }
    Bytes body = DecodeInnerHello(ByteView(encoded).first(used), hello.sessionId);
    // Parsed again from the rebuilt body, so that hello agrees with the bytes that go into the
    // transcript.
    auto reparsed = ParseClientHello(body);
    if (reparsed.err()) {
      r.alert = alert::kDecodeError;
      r.err = reparsed.err();
      return r;
    }
    ch = HandshakeMsg(hs::kClientHello, body);
    hello = std::move(reparsed.value());
    r.accepted = true;
    return r;
  }
  // Makes the server go on with the outer hello and send its current configurations in
  // EncryptedExtensions.
  r.rejected = true;
  return r;
}

// The configurations are passed on as stored, whether or not each could be parsed or matched this
// offer.
Bytes EchRetryConfigs(const std::vector<EchKey>& keys) {
  std::vector<Bytes> retry;
  for (const auto& k : keys) retry.push_back(k.config);
  return MarshalECHConfigList(retry);
}

// --- client ----------------------------------------------------------------

// What the client's steps share, from the first hello to the Finished.
struct Engine::ClientFlight {
  // The values before kDone index the table in ClientHandshake, so a new step belongs in both
  // places at the same position.
  enum class Step {
    kSendHello,
    kReadServerHello,
    kRetryHello,
    kHandshakeKeys,
    kEncryptedExtensions,
    kServerCertificate,
    kCertificateVerify,
    kServerFinished,
    kClientFinished,
    kDone,
  };

  explicit ClientFlight(const ClientConfig& config)
      : cfg(config), shape(config.shape ? *config.shape : DefaultHelloShape()), verifyName(config.serverName) {}

  const ClientConfig& cfg;
  const HelloShape& shape;
  Step next = Step::kSendHello;
  // The options of the first hello, kept for DoRetryHello, which moves them out to build the
  // second.
  HelloOptions opts;
  // The hello on the wire, the outer one under ECH. Its private keys are needed until
  // DoClientHandshakeKeys.
  ClientHelloState hello;
  // ECH: the real hello is sealed into an outer one for the public name.
  Bytes innerRaw;
  // The random of the inner hello, from which the server's acceptance signal is computed.
  std::array<std::uint8_t, 32> innerRandom{};
  // verifyName is what the certificate is checked against; it changes to publicName when the
  // server refuses ECH.
  std::string verifyName, publicName;
  bool echOffered = false, echAccepted = false;
  Bytes sh, shBody;  // the ServerHello message and its body, which s points into
  ServerHello s;
  // Empty until a ServerHello names the suite, since the suite decides the hash.
  std::optional<Transcript> t;
  // Set when the compatibility ChangeCipherSpec already went out with the second hello, so that it
  // is not sent twice.
  bool sentCcs = false;
  Schedule ks{};
  Bytes chts, shts;
  Bytes msg;  // the message a step read last
  bool certRequested = false;
  Bytes certRequestContext;
  std::vector<std::uint16_t> requestedSchemes;
  // The key of the first certificate, taken before CertificateVerify arrives and used to check its
  // signature.
  PKey peerKey;
};

namespace {

// The checks that hold for a HelloRetryRequest and a real ServerHello alike. The suite must have
// been offered and also be known here, since an offer may list suites that FindSuite does not
// have.
Error CheckServerHelloCommon(const ServerHello& x, const ClientHelloState& hello) {
  if (!SecretEqual(x.sessionId, hello.sessionId)) return Err("server echoed the wrong session ID");
  if (!Contains(hello.cipherSuites, x.suite) || !FindSuite(x.suite))
    return Err("server chose an unconfigured cipher suite");
  if (x.compression != 0) return Err("server selected unsupported compression format");
  return {};
}

bool IsHelloRetry(const ServerHello& s) { return std::equal(s.random.begin(), s.random.end(), kHrrRandom); }

}  // namespace

Task<Error> Engine::ClientHandshake() {
  // In the order of ClientFlight::Step.
  static constexpr std::array<Task<Error> (Engine::*)(ClientFlight&), 9> kSteps{
      &Engine::DoSendClientHello,         &Engine::DoReadServerHello,       &Engine::DoRetryHello,
      &Engine::DoClientHandshakeKeys,     &Engine::DoReadEncryptedExtensions, &Engine::DoReadServerCertificate,
      &Engine::DoReadCertificateVerify,   &Engine::DoReadServerFinished,    &Engine::DoSendClientFinished,
  };
  ClientFlight c(*ccfg_);
  co_return co_await RunSteps(c, kSteps);
}

// Under ECH the plain hello built first is replaced by the outer one, while the inner bytes and
// random are kept for the acceptance check.
Task<Error> Engine::DoSendClientHello(ClientFlight& c) {
  const ClientConfig& cfg = c.cfg;
  c.opts.serverName = cfg.serverName;
  c.opts.alpn = cfg.nextProtos;
  auto built = BuildClientHello(c.shape, c.opts);
  if (built.err()) co_return built.err();
  c.hello = std::move(built.value());
  c.echOffered = !cfg.echConfigList.empty();
  if (c.echOffered) {
    auto offer = OfferEch(c.shape, c.opts, cfg.echConfigList, cfg.serverName, nullptr);
    if (offer.err()) co_return offer.err();
    c.hello = std::move(offer.value().outer);
    c.innerRaw = std::move(offer.value().innerRaw);
    c.innerRandom = offer.value().innerRandom;
    c.publicName = std::move(offer.value().publicName);
  }
  // Runs before the bytes are stored and queued, so the edited raw is what is sent, recorded and
  // later hashed.
  if (cfg.editHello)
    if (Error e = cfg.editHello(c.hello)) co_return e;
  helloRaw = c.hello.raw;
  state.serverName = cfg.serverName;
  // The record header of a first ClientHello says 0x0301 for old middleboxes; it does not limit
  // the version that is negotiated.
  QueueRecord(rec::kHandshake, c.hello.raw, 0x0301);
  c.next = ClientFlight::Step::kReadServerHello;
  co_return co_await Flush();
}

Task<Error> Engine::ReadServerHelloMsg(ClientFlight& c) {
  if (Error e = co_await ReadHandshakeMsg(c.sh)) co_return e;
  if (c.sh[0] != hs::kServerHello) co_return co_await Fail(alert::kUnexpectedMessage, UnexpectedMessage(c.sh[0], 2));
  // Starts from a fresh value because the parser leaves fields alone whose extensions are missing;
  // after a HelloRetryRequest old flags would otherwise survive.
  c.s = ServerHello{};
  // The parsed hello points into shBody, so both are replaced together and values needed longer
  // must be copied.
  c.shBody.assign(c.sh.begin() + 4, c.sh.end());
  if (!ParseServerHello(c.shBody, c.s)) co_return co_await Fail(alert::kDecodeError, Err("malformed ServerHello"));
  co_return Error{};
}

// Chooses the path: a TLS 1.2 handshake, a retry, or the TLS 1.3 key exchange. It also settles
// whether ECH was accepted, as that decides which of the two hellos enters the transcript.
Task<Error> Engine::DoReadServerHello(ClientFlight& c) {
  if (Error e = co_await ReadServerHelloMsg(c)) co_return e;
  const ServerHello& s = c.s;
  if (!s.hasVersions) {
    // The TLS 1.2 handshake does the remaining work within this one step, so the chain has to end
    // after it.
    c.next = ClientFlight::Step::kDone;
    // ECH needs TLS 1.3: a TLS 1.2 answer is refused.
    if (c.hello.offersTls12 && !c.echOffered) co_return co_await ClientHandshake12(c.hello, std::move(c.sh));
    co_return co_await Fail(alert::kProtocolVersion,
                            Err("server selected unsupported protocol version " + std::to_string(s.version)));
  }
  if (s.selectedVersion != kVersionTls13)
    co_return co_await Fail(alert::kProtocolVersion, Err("server selected an invalid version"));
  if (Error e = CheckServerHelloCommon(s, c.hello)) co_return co_await Fail(alert::kIllegalParameter, e);
  suite_ = FindSuite(s.suite);
  c.t.emplace(suite_->hash);
  if (c.echOffered && IsHelloRetry(s))
    co_return co_await Fail(alert::kHandshakeFailure, Err("HelloRetryRequest with Encrypted Client Hello is not supported"));
  if (c.echOffered) {
    // The server computed its signal over its hello with the last 8 bytes of the random set to
    // zero: the random starts at byte 6, so these are bytes 30 to 37 of the message.
    Bytes zeroed = c.sh;
    const auto confirmation = zeroed.begin() + kServerHelloRandomAt + 24;
    std::fill(confirmation, confirmation + 8, 0);
    // A separate transcript with the inner hello and the zeroed answer; c.t stays untouched until
    // the outcome is known.
    Transcript conf(suite_->hash);
    conf.Update(c.innerRaw);
    conf.Update(zeroed);
    Bytes want = EchAcceptConfirmation(suite_->hash, c.innerRandom, conf.Sum());
    c.echAccepted = SecretEqual(want, s.random.subspan(24, 8));
    // A refusal does not stop the handshake yet. It goes on with the public name, so that the
    // retry configurations come from a server that proved that name.
    if (!c.echAccepted) c.verifyName = c.publicName;
    state.echAccepted = c.echAccepted;
  }
  if (IsHelloRetry(s)) {
    // The first hello is not added here, because a retry puts its hash into the transcript in its
    // place.
    c.next = ClientFlight::Step::kRetryHello;
    co_return Error{};
  }
  c.t->Update(c.echAccepted ? ByteView(c.innerRaw) : ByteView(c.hello.raw));
  c.next = ClientFlight::Step::kHandshakeKeys;
  co_return Error{};
}

// HelloRetryRequest: one more hello with the share the server asks for.
Task<Error> Engine::DoRetryHello(ClientFlight& c) {
  const ServerHello& s = c.s;
  // The request may name only a group that we listed, and it must not contain a share.
  if (!s.hasKeyShare || !s.keyShare.empty() || !Contains(c.shape.groups, s.group) || !GroupSupported(s.group))
    co_return co_await Fail(alert::kIllegalParameter, Err("server selected unsupported group"));
  // A share for that group was already sent, so asking again could not change anything.
  for (const auto& k : c.hello.keys)
    if (k->Group() == s.group)
      co_return co_await Fail(alert::kIllegalParameter, Err("server sent an unnecessary HelloRetryRequest"));
  // After a retry the transcript starts with a message_hash message around the digest of the first
  // hello, then the request. The server does the same in DoSendHelloRetry.
  Bytes h1 = Digest(suite_->hash, c.hello.raw);
  Bytes mh = HandshakeMsg(hs::kMessageHash, h1);
  c.t->Update(mh);
  c.t->Update(c.sh);
  HelloOptions again = std::move(c.opts);
  again.retryGroup = s.group;
  again.cookie.assign(s.cookie.begin(), s.cookie.end());
  // Random and session id must stay the same in the second hello; the pointers refer to c.hello,
  // which therefore has to stay in place until the build is done.
  again.reuseRandom = &c.hello.random;
  again.reuseSessionId = &c.hello.sessionId;
  auto rebuilt = BuildClientHello(c.shape, again);
  if (rebuilt.err()) co_return rebuilt.err();
  ClientHelloState first = std::move(c.hello);
  c.hello = std::move(rebuilt.value());
  // Copied because s refers to c.s, which the next ServerHello overwrites.
  std::uint16_t firstSuite = s.suite;
  if (!c.hello.sessionId.empty()) {
    std::uint8_t one = 1;
    QueueRecord(rec::kChangeCipherSpec, ByteView(&one, 1));
    c.sentCcs = true;
  }
  QueueRecord(rec::kHandshake, c.hello.raw);
  if (Error e = co_await Flush()) co_return e;
  // Added after the message_hash and the request, before the next ServerHello, which
  // DoClientHandshakeKeys adds.
  c.t->Update(c.hello.raw);
  if (Error e = co_await ReadServerHelloMsg(c)) co_return e;
  if (IsHelloRetry(c.s))
    co_return co_await Fail(alert::kUnexpectedMessage, Err("server sent two HelloRetryRequest messages"));
  if (!c.s.hasVersions || c.s.selectedVersion != kVersionTls13)
    co_return co_await Fail(alert::kIllegalParameter, Err("server selected an invalid version after a HelloRetryRequest"));
  if (Error e = CheckServerHelloCommon(c.s, c.hello)) co_return co_await Fail(alert::kIllegalParameter, e);
  if (c.s.suite != firstSuite)
    co_return co_await Fail(alert::kIllegalParameter, Err("server changed cipher suite after a HelloRetryRequest"));
  c.next = ClientFlight::Step::kHandshakeKeys;
  co_return Error{};
}

Task<Error> Engine::DoClientHandshakeKeys(ClientFlight& c) {
  const ServerHello& s = c.s;
  // Downgrade protection does not apply here: this is TLS 1.3.
  c.t->Update(c.sh);
  if (!s.hasKeyShare || s.keyShare.empty())
    co_return co_await Fail(alert::kMissingExtension, Err("server did not send a key share"));
  const KeyShareKey* key = nullptr;
  // After a retry c.hello is the second hello, so the key is looked for among the shares sent
  // last.
  for (const auto& k : c.hello.keys)
    if (k->Group() == s.group) key = k.get();
  if (!key) co_return co_await Fail(alert::kIllegalParameter, Err("server selected unsupported group"));
  auto [shared, agreeErr] = key->Agree(s.keyShare);
  if (agreeErr) co_return co_await Fail(alert::kIllegalParameter, agreeErr);
  state.version = kVersionTls13;
  state.cipherSuite = s.suite;
  state.group = s.group;

  HashKind h = suite_->hash;
  c.ks = Schedule{h, {}, {}};
  c.ks.Handshake(shared);
  // Both secrets cover the transcript through ServerHello, which is why it was added first.
  c.chts = DeriveSecret(h, c.ks.handshakeSecret, "c hs traffic", c.t->Sum());
  c.shts = DeriveSecret(h, c.ks.handshakeSecret, "s hs traffic", c.t->Sum());
  // Bytes left over from the ServerHello's record came under the old keys, and messages may not
  // run across a key change.
  if (!hsbuf_.empty()) co_return co_await Fail(alert::kUnexpectedMessage, Err("handshake data before a key change"));
  readProt_ = MakeProtection13(*suite_, c.shts, false);
  writeProt_ = MakeProtection13(*suite_, c.chts, true);  // alerts from here on are protected
  c.next = ClientFlight::Step::kEncryptedExtensions;
  co_return Error{};
}

// Takes the chosen application protocol and, after a refused ECH offer, the retry configurations;
// other extensions are passed over.
Task<Error> Engine::DoReadEncryptedExtensions(ClientFlight& c) {
  Bytes& msg = c.msg;
  if (Error e = co_await ReadHandshakeMsg(msg)) co_return e;
  if (msg[0] != hs::kEncryptedExtensions)
    co_return co_await Fail(alert::kUnexpectedMessage, UnexpectedMessage(msg[0], 8));
  Reader r(ByteView(msg).subspan(4));
  Reader exts;
  if (!r.Vec(2, exts) || !r.Empty()) co_return co_await Fail(alert::kDecodeError, Err("malformed EncryptedExtensions"));
  while (!exts.Empty()) {
    std::uint16_t type = 0;
    Reader e;
    if (!exts.U16(type) || !exts.Vec(2, e))
      co_return co_await Fail(alert::kDecodeError, Err("malformed EncryptedExtensions"));
    if (type == ext::kAlpn) {
      Reader list;
      ByteView p;
      // The list has to hold exactly one name, and that must not be empty.
      if (!e.Vec(2, list) || !list.Vec(1, p) || !list.Empty() || p.empty())
        co_return co_await Fail(alert::kDecodeError, Err("malformed ALPN extension"));
      std::string proto(reinterpret_cast<const char*>(p.data()), p.size());
      // Compared with what the sent hello offered, which an edited hello may have changed from the
      // configuration.
      if (std::find(c.hello.alpn.begin(), c.hello.alpn.end(), proto) == c.hello.alpn.end())
        co_return co_await Fail(alert::kIllegalParameter, Err("server selected unadvertised ALPN protocol"));
      state.negotiatedProtocol = proto;
    } else if (type == ext::kEncryptedClientHello && c.echOffered && !c.echAccepted) {
      // Stored now but proved only by the server's Finished; DoReadServerFinished then ends the
      // handshake and leaves them in state.
      state.echRetryConfigs.assign(e.Rest().begin(), e.Rest().end());
    }
  }
  c.t->Update(msg);
  c.next = ClientFlight::Step::kServerCertificate;
  co_return Error{};
}

// c.msg is a CertificateRequest: its context and the schemes it names.
Task<Error> Engine::ReadCertificateRequest(ClientFlight& c) {
  // Obliges the client to answer with a Certificate message even if it has none to offer.
  c.certRequested = true;
  Reader r(ByteView(c.msg).subspan(4));
  ByteView ctxv;
  Reader exts;
  if (!r.Vec(1, ctxv) || !r.Vec(2, exts) || !r.Empty())
    co_return co_await Fail(alert::kDecodeError, Err("malformed CertificateRequest"));
  c.certRequestContext.assign(ctxv.begin(), ctxv.end());
  while (!exts.Empty()) {
    std::uint16_t type = 0;
    Reader e;
    if (!exts.U16(type) || !exts.Vec(2, e))
      co_return co_await Fail(alert::kDecodeError, Err("malformed CertificateRequest"));
    if (type == ext::kSignatureAlgorithms) {
      Reader list;
      if (!e.Vec(2, list)) co_return co_await Fail(alert::kDecodeError, Err("malformed CertificateRequest"));
      // Kept in the server's order, which SendClientCertificate follows. Without this extension
      // the list stays empty and the answer is an empty chain.
      std::uint16_t v = 0;
      while (list.U16(v)) c.requestedSchemes.push_back(v);
    }
  }
  c.t->Update(c.msg);
  co_return Error{};
}

Task<Error> Engine::DoReadServerCertificate(ClientFlight& c) {
  Bytes& msg = c.msg;
  if (Error e = co_await ReadHandshakeMsg(msg)) co_return e;
  // The request is optional and comes before the certificate, so one more message is read after
  // it.
  if (msg[0] == hs::kCertificateRequest) {
    if (Error e = co_await ReadCertificateRequest(c)) co_return e;
    if (Error e = co_await ReadHandshakeMsg(msg)) co_return e;
  }
  if (msg[0] != hs::kCertificate) co_return co_await Fail(alert::kUnexpectedMessage, UnexpectedMessage(msg[0], 11));
  {
    Reader r(ByteView(msg).subspan(4));
    ByteView ctxv;
    Reader list;
    if (!r.Vec(1, ctxv) || !r.Vec(3, list) || !r.Empty())
      co_return co_await Fail(alert::kDecodeError, Err("malformed Certificate"));
    while (!list.Empty()) {
      // The extensions of a certificate are read to step over them and are not looked at.
      ByteView der, exts;
      if (!list.Vec(3, der) || !list.Vec(2, exts) || der.empty())
        co_return co_await Fail(alert::kDecodeError, Err("malformed Certificate"));
      state.peerCertificates.emplace_back(der.begin(), der.end());
    }
    if (state.peerCertificates.empty())
      co_return co_await Fail(alert::kDecodeError, Err("received empty certificates message"));
  }
  c.t->Update(msg);
  // The first certificate is the server's own; the others serve to build the chain.
  c.peerKey = PublicKeyOfCertificate(state.peerCertificates.front());
  if (!c.peerKey) co_return co_await Fail(alert::kBadCertificate, Err("failed to parse certificate from server"));
  // Skip-verify does not reach the outer name of a refused ECH offer.
  const bool skipVerify = c.cfg.insecureSkipVerify && c.echAccepted == c.echOffered;
  if (Error v = VerifyServer(c.cfg, state, c.verifyName, skipVerify))
    co_return co_await Fail(alert::kBadCertificate, v);
  c.next = ClientFlight::Step::kCertificateVerify;
  co_return Error{};
}

Task<Error> Engine::DoReadCertificateVerify(ClientFlight& c) {
  Bytes& msg = c.msg;
  if (Error e = co_await ReadHandshakeMsg(msg)) co_return e;
  if (msg[0] != hs::kCertificateVerify)
    co_return co_await Fail(alert::kUnexpectedMessage, UnexpectedMessage(msg[0], 15));
  Reader r(ByteView(msg).subspan(4));
  std::uint16_t scheme = 0;
  ByteView sig;
  if (!r.U16(scheme) || !r.Vec(2, sig) || !r.Empty())
    co_return co_await Fail(alert::kDecodeError, Err("malformed CertificateVerify"));
  // The scheme must be one that was offered, or that the configuration accepts besides, and it
  // must suit the certificate's key.
  if ((!Contains(c.shape.signatureAlgorithms, scheme) && !Contains(c.cfg.alsoAcceptSchemes, scheme)) ||
      !SchemeFitsKey(scheme, c.peerKey.get()))
    co_return co_await Fail(alert::kIllegalParameter, Err("certificate used with invalid signature algorithm"));
  // The signature covers the transcript through Certificate, so msg is added only after the check.
  Bytes content = SignedContent(true, c.t->Sum());
  if (Error e = VerifySignature(scheme, c.peerKey.get(), content, sig)) co_return co_await Fail(alert::kDecryptError, e);
  c.t->Update(msg);
  c.next = ClientFlight::Step::kServerFinished;
  co_return Error{};
}

Task<Error> Engine::DoReadServerFinished(ClientFlight& c) {
  Bytes& msg = c.msg;
  if (Error e = co_await ReadHandshakeMsg(msg)) co_return e;
  if (msg[0] != hs::kFinished) co_return co_await Fail(alert::kUnexpectedMessage, UnexpectedMessage(msg[0], 20));
  // Computed before this message enters the transcript. It proves that the server holds the
  // handshake secret and saw the same messages.
  Bytes want = FinishedMac(suite_->hash, c.shts, c.t->Sum());
  if (!SecretEqual(want, ByteView(msg).subspan(4)))
    co_return co_await Fail(alert::kDecryptError, Err("invalid server finished hash"));
  c.t->Update(msg);
  if (c.echOffered && !c.echAccepted)
    // The public name's server proved itself; the real hello did not reach
    // its server, so the connection ends with the retry configurations.
    co_return co_await Fail(121, Err("server rejected ECH"));
  // What follows the server's Finished is under application keys, so nothing may be left over from
  // handshake records.
  if (!hsbuf_.empty()) co_return co_await Fail(alert::kUnexpectedMessage, Err("handshake data before a key change"));
  c.next = ClientFlight::Step::kClientFinished;
  co_return Error{};
}

Task<Error> Engine::DoSendClientFinished(ClientFlight& c) {
  HashKind h = suite_->hash;
  // The application secrets cover the transcript up to the server's Finished, so they are derived
  // before the client's certificate and Finished are added.
  c.ks.Master();
  Bytes cats = DeriveSecret(h, c.ks.master, "c ap traffic", c.t->Sum());
  Bytes sats = DeriveSecret(h, c.ks.master, "s ap traffic", c.t->Sum());
  // The server may already be sending application data, while our own messages below still go out
  // under the handshake keys.
  readProt_ = MakeProtection13(*suite_, sats, false);
  if (!c.sentCcs && !c.hello.sessionId.empty()) {
    std::uint8_t one = 1;
    QueueRecord(rec::kChangeCipherSpec, ByteView(&one, 1));
  }
  if (c.certRequested)
    if (Error e = co_await SendClientCertificate(c)) co_return e;
  Bytes fin = HandshakeMsg(hs::kFinished, FinishedMac(h, c.chts, c.t->Sum()));
  // Sealed here with the handshake keys; the next line then switches keys for application data,
  // and the Flush sends bytes already sealed.
  QueueRecord(rec::kHandshake, fin);
  writeProt_ = MakeProtection13(*suite_, cats, true);
  c.next = ClientFlight::Step::kDone;
  co_return co_await Flush();
}

// The answer to a CertificateRequest: our chain, empty when no certificate
// fits the schemes asked for, and its CertificateVerify.
Task<Error> Engine::SendClientCertificate(ClientFlight& c) {
  const ClientConfig& cfg = c.cfg;
  const Certificate* own = nullptr;
  std::uint16_t scheme = 0;
  if (cfg.clientCertificate) {
    // The first scheme in the server's order that suits our key wins.
    for (auto sc : c.requestedSchemes)
      if (SchemeFitsKey(sc, cfg.clientCertificate->key.get())) {
        scheme = sc;
        own = &*cfg.clientCertificate;
        break;
      }
  }
  // Without a fitting key the message still goes out, with an empty list, and the server decides
  // whether that will do.
  Bytes cm = HandshakeMsg(hs::kCertificate, CertificateBody(c.certRequestContext, own ? own->chain : std::vector<Bytes>{}));
  QueueRecord(rec::kHandshake, cm);
  c.t->Update(cm);
  // With no certificate there is no key to prove, so no CertificateVerify follows.
  if (!own) co_return Error{};
  // Covers our Certificate message too, so it must be computed after the update above.
  Bytes content = SignedContent(false, c.t->Sum());
  auto [sig, serr] = Sign(scheme, own->key.get(), content);
  if (serr) co_return co_await Fail(alert::kInternalError, serr);
  Writer w;
  w.U16(scheme);
  auto l = w.Open(2);
  w.Put(sig);
  w.Close(l);
  Bytes cv = HandshakeMsg(hs::kCertificateVerify, w.Out());
  QueueRecord(rec::kHandshake, cv);
  c.t->Update(cv);
  co_return Error{};
}

// --- server ----------------------------------------------------------------

// What the server's steps share, from the ClientHello to the client's
// Finished.
struct Engine::ServerFlight {
  // The values before kDone index the table in ServerHandshake. kHelloRetry is skipped when the
  // client already sent a usable share.
  enum class Step {
    kReadClientHello,
    kKeyShare,
    kHelloRetry,
    kParameters,
    kSendServerHello,
    kSendServerFlight,
    kReadClientFinished,
    kDone,
  };

  explicit ServerFlight(const ServerConfig& config) : cfg(config) {}

  const ServerConfig& cfg;
  Step next = Step::kReadClientHello;
  Bytes ch;  // the ClientHello message in force: the inner one under ECH
  ParsedClientHello hello;
  // ECH: an outer hello that opens under one of our keys is replaced by the
  // hello inside it.
  bool echAccepted = false, echRejected = false;
  // One copy for the whole handshake, so the retry configurations come from the same keys that
  // were tried, even if getEchKeys would give others later.
  std::vector<EchKey> echKeys;
  // In all three 0 means not chosen yet.
  std::uint16_t suiteId = 0, group = 0, scheme = 0;
  std::optional<Transcript> t;
  const Bytes* share = nullptr;  // the client's share of group, inside hello
  bool sentCcs = false;
  std::string proto;
  Schedule ks{};
  // cats is derived together with the server's secret but comes into use only once the client's
  // Finished has been checked.
  Bytes chts, shts, cats;
};

namespace {

// The client's share of the first of our groups it sent one for.
const Bytes* PickShare(const ServerConfig& cfg, const ParsedClientHello& x, std::uint16_t& group) {
  // Our order decides, but among groups with a share: if we prefer A over B and the client
  // supports both but sent a share for B alone, B is taken and a round trip is saved.
  for (auto g : cfg.groups)
    for (const auto& ks : x.keyShares)
      if (ks.first == g && GroupSupported(g)) {
        group = g;
        return &ks.second;
      }
  return nullptr;
}

}  // namespace

Task<Error> Engine::ServerHandshake() {
  // In the order of ServerFlight::Step.
  static constexpr std::array<Task<Error> (Engine::*)(ServerFlight&), 7> kSteps{
      &Engine::DoReadClientHello,  &Engine::DoChooseKeyShare,   &Engine::DoSendHelloRetry,
      &Engine::DoChooseParameters, &Engine::DoSendServerHello,  &Engine::DoSendServerFlight,
      &Engine::DoReadClientFinished,
  };
  ServerFlight f(*scfg_);
  co_return co_await RunSteps(f, kSteps);
}

// Reads the hello, opens ECH and picks the suite. Opening comes first, because name, versions,
// suites and groups then have to be read from the inner hello.
Task<Error> Engine::DoReadClientHello(ServerFlight& f) {
  const ServerConfig& cfg = f.cfg;
  if (Error e = co_await ReadHandshakeMsg(f.ch)) co_return e;
  if (f.ch[0] != hs::kClientHello) co_return co_await Fail(alert::kUnexpectedMessage, UnexpectedMessage(f.ch[0], 1));
  helloRaw = f.ch;
  auto parsed = ParseClientHello(ByteView(f.ch).subspan(4));
  if (parsed.err()) co_return co_await Fail(alert::kDecodeError, parsed.err());
  f.hello = std::move(parsed.value());
  f.echKeys = cfg.getEchKeys ? cfg.getEchKeys() : cfg.echKeys;
  EchOpened opened = OpenEch(f.ch, f.hello, f.echKeys);
  if (opened.err) co_return co_await Fail(opened.alert, opened.err);
  f.echAccepted = opened.accepted;
  f.echRejected = opened.rejected;
  // After acceptance the recorded hello is the inner one, the same bytes that enter the
  // transcript.
  if (f.echAccepted) helloRaw = f.ch;
  state.echAccepted = f.echAccepted;
  state.serverName = f.hello.serverName;
  if (!Contains(f.hello.supportedVersions, kVersionTls13))
    co_return co_await Fail(alert::kProtocolVersion, Err("client offered only unsupported versions"));
  // The server's order of suites decides, not the client's.
  for (auto c : cfg.cipherSuites)
    if (Contains(f.hello.cipherSuites, c) && FindSuite(c)) {
      f.suiteId = c;
      break;
    }
  if (!f.suiteId)
    co_return co_await Fail(alert::kHandshakeFailure, Err("no cipher suite supported by both client and server"));
  suite_ = FindSuite(f.suiteId);
  f.t.emplace(suite_->hash);
  f.next = ServerFlight::Step::kKeyShare;
  co_return Error{};
}

Task<Error> Engine::DoChooseKeyShare(ServerFlight& f) {
  f.share = PickShare(f.cfg, f.hello, f.group);
  // A retry is not offered under ECH, so an inner hello without a usable share ends the handshake.
  if (!f.share && f.echAccepted)
    co_return co_await Fail(alert::kHandshakeFailure, Err("no key share for Encrypted Client Hello"));
  if (!f.share) {
    // No share fits, but a group known to both may still exist; the retry then asks for a share of
    // it.
    for (auto g : f.cfg.groups)
      if (Contains(f.hello.groups, g) && GroupSupported(g)) {
        f.group = g;
        break;
      }
    if (!f.group)
      co_return co_await Fail(alert::kHandshakeFailure, Err("no ECDHE curve supported by both client and server"));
    f.next = ServerFlight::Step::kHelloRetry;
    co_return Error{};
  }
  f.t->Update(f.ch);
  f.next = ServerFlight::Step::kParameters;
  co_return Error{};
}

// HelloRetryRequest for the group both sides have, and the hello that
// answers it.
Task<Error> Engine::DoSendHelloRetry(ServerFlight& f) {
  HashKind h = suite_->hash;
  Bytes hrr = ServerHelloMsg(ByteView(kHrrRandom, 32), f.hello.sessionId, f.suiteId, f.group, nullptr, false);
  // The first hello enters as its digest inside a message_hash message. This has to happen before
  // f.ch is overwritten by the second hello.
  f.t->Update(HandshakeMsg(hs::kMessageHash, Digest(h, f.ch)));
  f.t->Update(hrr);
  QueueRecord(rec::kHandshake, hrr);
  if (!f.hello.sessionId.empty()) {
    std::uint8_t one = 1;
    QueueRecord(rec::kChangeCipherSpec, ByteView(&one, 1));
    f.sentCcs = true;
  }
  if (Error e = co_await Flush()) co_return e;
  if (Error e = co_await ReadHandshakeMsg(f.ch)) co_return e;
  if (f.ch[0] != hs::kClientHello) co_return co_await Fail(alert::kUnexpectedMessage, UnexpectedMessage(f.ch[0], 1));
  auto again = ParseClientHello(ByteView(f.ch).subspan(4));
  if (again.err()) co_return co_await Fail(alert::kDecodeError, again.err());
  // Saved because f.hello is replaced next, and the second hello must repeat it.
  Bytes firstSid = f.hello.sessionId;
  f.hello = std::move(again.value());
  if (!Contains(f.hello.cipherSuites, f.suiteId) || f.hello.sessionId != firstSid ||
      !Contains(f.hello.supportedVersions, kVersionTls13))
    co_return co_await Fail(alert::kIllegalParameter, Err("client changed its hello after a HelloRetryRequest"));
  // Picked into a variable of its own, so that a share for a group other than the requested one is
  // noticed. f.share has to be picked anew anyway, as it points into the hello.
  std::uint16_t g2 = 0;
  f.share = PickShare(f.cfg, f.hello, g2);
  if (!f.share || g2 != f.group)
    co_return co_await Fail(alert::kIllegalParameter, Err("client sent an invalid key share after a HelloRetryRequest"));
  f.t->Update(f.ch);
  f.next = ServerFlight::Step::kParameters;
  co_return Error{};
}

// The signature scheme for our certificate and the application protocol.
Task<Error> Engine::DoChooseParameters(ServerFlight& f) {
  const ServerConfig& cfg = f.cfg;
  // A forced scheme is used without asking whether the client offered it; with 0, the first of the
  // client's schemes that suits our key is taken.
  f.scheme = cfg.forceScheme;
  for (auto sc : f.hello.signatureAlgorithms)
    if (!f.scheme && SchemeFitsKey(sc, cfg.certificate.key.get())) {
      f.scheme = sc;
      break;
    }
  if (!f.scheme)
    co_return co_await Fail(alert::kHandshakeFailure, Err("client does not support the certificate's signature algorithms"));
  // Protocols are compared only when both sides name some. If either list is empty the result is
  // no protocol and no extension; two lists without a common name end the handshake.
  if (!f.hello.alpn.empty() && !cfg.nextProtos.empty()) {
    for (const auto& p : cfg.nextProtos)
      if (std::find(f.hello.alpn.begin(), f.hello.alpn.end(), p) != f.hello.alpn.end()) {
        f.proto = p;
        break;
      }
    if (f.proto.empty())
      co_return co_await Fail(alert::kNoApplicationProtocol, Err("client requested unsupported application protocols"));
  }
  state.negotiatedProtocol = f.proto;
  f.next = ServerFlight::Step::kSendServerHello;
  co_return Error{};
}

Task<Error> Engine::DoSendServerHello(ServerFlight& f) {
  // Makes our share and the common secret in one go from the client's share.
  ServerShareResult ours = RespondKeyShare(f.group, *f.share);
  if (ours.err) co_return co_await Fail(alert::kIllegalParameter, ours.err);
  state.version = kVersionTls13;
  state.cipherSuite = f.suiteId;
  state.group = f.group;

  HashKind h = suite_->hash;
  std::uint8_t random[32];
  RandomBytes(random);
  // Our share has to be in the message before the confirmation below is computed over it.
  Bytes sh = ServerHelloMsg(ByteView(random, 32), f.hello.sessionId, f.suiteId, f.group, &ours.share, false);
  if (f.echAccepted) {
    // The last 8 bytes of the random confirm that the inner hello was read.
    const auto confirmation = sh.begin() + kServerHelloRandomAt + 24;
    std::fill(confirmation, confirmation + 8, 0);
    // Uses the inner hello and this ServerHello with the 8 bytes zeroed, just as the client does
    // when it checks. The result must be in place before the message is queued and hashed.
    Transcript conf(h);
    conf.Update(f.ch);
    conf.Update(sh);
    Bytes c = EchAcceptConfirmation(h, f.hello.random, conf.Sum());
    std::copy(c.begin(), c.end(), confirmation);
  }
  // Still unprotected, as writeProt_ is set further down. It is only queued here and leaves with
  // the server's other messages.
  QueueRecord(rec::kHandshake, sh);
  f.t->Update(sh);
  if (!f.sentCcs && !f.hello.sessionId.empty()) {
    std::uint8_t one = 1;
    QueueRecord(rec::kChangeCipherSpec, ByteView(&one, 1));
  }
  f.ks = Schedule{h, {}, {}};
  f.ks.Handshake(ours.secret);
  f.chts = DeriveSecret(h, f.ks.handshakeSecret, "c hs traffic", f.t->Sum());
  f.shts = DeriveSecret(h, f.ks.handshakeSecret, "s hs traffic", f.t->Sum());
  if (!hsbuf_.empty()) co_return co_await Fail(alert::kUnexpectedMessage, Err("handshake data before a key change"));
  // From here on the server's messages are sealed with its handshake secret, and the client's next
  // records are expected under the client's.
  writeProt_ = MakeProtection13(*suite_, f.shts, true);
  readProt_ = MakeProtection13(*suite_, f.chts, false);
  f.next = ServerFlight::Step::kSendServerFlight;
  co_return Error{};
}

// EncryptedExtensions, Certificate, CertificateVerify and Finished.
Task<Error> Engine::DoSendServerFlight(ServerFlight& f) {
  const ServerConfig& cfg = f.cfg;
  HashKind h = suite_->hash;
  Writer ee;
  auto eel = ee.Open(2);
  if (!f.proto.empty()) {
    ee.U16(ext::kAlpn);
    auto b = ee.Open(2);
    auto l = ee.Open(2);
    auto p = ee.Open(1);
    ee.Put(f.proto);
    ee.Close(p);
    ee.Close(l);
    ee.Close(b);
  }
  // The client sent an offer we could not open; the configurations let it try again on a new
  // connection.
  if (f.echRejected) {
    ee.U16(ext::kEncryptedClientHello);
    auto b = ee.Open(2);
    ee.Put(EchRetryConfigs(f.echKeys));
    ee.Close(b);
  }
  ee.Close(eel);
  Bytes eem = HandshakeMsg(hs::kEncryptedExtensions, ee.Out());
  QueueRecord(rec::kHandshake, eem);
  f.t->Update(eem);
  Bytes cm = HandshakeMsg(hs::kCertificate, CertificateBody({}, cfg.certificate.chain));
  QueueRecord(rec::kHandshake, cm);
  f.t->Update(cm);
  // The signature covers the transcript through our Certificate message, so the order of updates
  // here is fixed by the protocol.
  Bytes content = SignedContent(true, f.t->Sum());
  auto [sig, serr] = Sign(f.scheme, cfg.certificate.key.get(), content);
  if (serr) co_return co_await Fail(alert::kInternalError, serr);
  Writer cv;
  cv.U16(f.scheme);
  auto l = cv.Open(2);
  cv.Put(sig);
  cv.Close(l);
  Bytes cvm = HandshakeMsg(hs::kCertificateVerify, cv.Out());
  QueueRecord(rec::kHandshake, cvm);
  f.t->Update(cvm);
  // Covers everything through CertificateVerify and is added to the transcript only afterwards.
  Bytes fin = HandshakeMsg(hs::kFinished, FinishedMac(h, f.shts, f.t->Sum()));
  QueueRecord(rec::kHandshake, fin);
  f.t->Update(fin);
  f.ks.Master();
  // Both application secrets end at the server's Finished; later client messages do not enter
  // them.
  f.cats = DeriveSecret(h, f.ks.master, "c ap traffic", f.t->Sum());
  Bytes sats = DeriveSecret(h, f.ks.master, "s ap traffic", f.t->Sum());
  // Finished is already sealed under the handshake keys, so the server's application data may
  // follow under the new ones. Reading stays on the client's handshake keys until its Finished.
  writeProt_ = MakeProtection13(*suite_, sats, true);
  f.next = ServerFlight::Step::kReadClientFinished;
  co_return co_await Flush();
}

Task<Error> Engine::DoReadClientFinished(ServerFlight& f) {
  Bytes msg;
  if (Error e = co_await ReadHandshakeMsg(msg)) co_return e;
  if (msg[0] != hs::kFinished) co_return co_await Fail(alert::kUnexpectedMessage, UnexpectedMessage(msg[0], 20));
  // No client certificate is asked for, so the transcript still ends with the server's own
  // Finished.
  Bytes want = FinishedMac(suite_->hash, f.chts, f.t->Sum());
  if (!SecretEqual(want, ByteView(msg).subspan(4)))
    co_return co_await Fail(alert::kDecryptError, Err("invalid client finished hash"));
  if (!hsbuf_.empty()) co_return co_await Fail(alert::kUnexpectedMessage, Err("handshake data before a key change"));
  // The client's application data becomes readable only after its Finished has been checked.
  readProt_ = MakeProtection13(*suite_, f.cats, false);
  f.next = ServerFlight::Step::kDone;
  co_return Error{};
}

// --- application data ------------------------------------------------------

Task<Error> Engine::HandlePostHandshake(Rec& r) {
  // These messages may be split as well; a part stays in hsbuf_ until a later record completes it.
  hsbuf_.insert(hsbuf_.end(), r.data, r.data + r.len);
  while (hsbuf_.size() >= 4) {
    std::size_t len = static_cast<std::size_t>(hsbuf_[1]) << 16 | static_cast<std::size_t>(hsbuf_[2]) << 8 | hsbuf_[3];
    if (len > kMaxHandshakeMessage)
      co_return co_await Fail(alert::kIllegalParameter, Err("handshake message too large"));
    if (hsbuf_.size() < 4 + len) break;
    std::uint8_t type = hsbuf_[0];
    if (type == 0 && client_ && state.version == kVersionTls12) {
      // HelloRequest: renegotiation is not offered, the request is ignored.
    } else if (type == hs::kNewSessionTicket && client_ && state.version == kVersionTls13) {
      // Resumption is not used; tickets are dropped.
    } else if (type == hs::kKeyUpdate && state.version == kVersionTls13) {
      // The body is one byte: 0 for no answer wanted, 1 for a request that we change our keys too.
      if (len != 1 || hsbuf_[4] > 1) co_return co_await Fail(alert::kDecodeError, Err("malformed KeyUpdate"));
      // The four header bytes and the one body byte must be everything held, as what follows a
      // KeyUpdate belongs to the new keys.
      if (hsbuf_.size() != 5) co_return co_await Fail(alert::kUnexpectedMessage, Err("data after a KeyUpdate"));
      // Left for the writer: Write sends the answer ahead of its next data, so the reader does not
      // have to wait for the write lock.
      if (hsbuf_[4] == 1) pendingKeyUpdate_ = true;
      RotateRead();
    } else {
      co_return co_await Fail(alert::kUnexpectedMessage,
                              Err("received unexpected handshake message of type " + std::to_string(type)));
    }
    hsbuf_.erase(hsbuf_.begin(), hsbuf_.begin() + static_cast<std::ptrdiff_t>(4 + len));
  }
  co_return Error{};
}

// A record other than application data: an alert or a post-handshake
// message, each of which may end the reading.
Task<void> Engine::Control(Rec& r) {
  if (r.type == rec::kAlert) {
    if (r.len != 2) {
      readErr_ = co_await Fail(alert::kDecodeError, Err("malformed alert"));
    } else if (r.data[1] == alert::kCloseNotify) {
      // The clean end of the peer's data. Our own writing is not touched by it.
      readErr_ = errors::EOF_();
    } else {
      readErr_ = AlertError(r.data[1]);
    }
  } else if (r.type == rec::kHandshake) {
    if (Error e = co_await HandlePostHandshake(r)) readErr_ = e;
  } else {
    readErr_ = co_await Fail(alert::kUnexpectedMessage, Err("unexpected record"));
  }
}

// Tells whether a whole record is held, so that reading it will not wait on the network.
bool Engine::RecordBuffered() const {
  if (rend_ - rstart_ < 5) return false;
  const std::uint8_t* h = RBuf() + rstart_;
  return rend_ - rstart_ >= 5 + static_cast<std::size_t>(h[3] << 8 | h[4]);
}

// Gives up to p.size() bytes, from pending plaintext first. Errors are kept in readErr_ and
// reported once the plaintext before them is delivered. One reader at a time, as pending_ points
// into the shared read buffer.
Task<IoResult> Engine::Read(std::span<std::byte> p) {
  if (p.empty()) co_return IoResult{};
  // New records are opened only with nothing pending, since a Fill could move or release the block
  // pending_ points into.
  while (pendingLen_ == 0) {
    if (readErr_) co_return IoResult{0, readErr_};
    Rec r;
    std::span<std::uint8_t> direct(reinterpret_cast<std::uint8_t*>(p.data()), p.size());
    if (Error e = co_await ReadRecord(r, direct)) {
      // A passed read deadline leaves the record stream intact (what arrived
      // stays buffered), so a later read may go on; anything else ends it.
      if (!errors::IsTimeout(e)) readErr_ = e;
      co_return IoResult{0, e};
    }
    if (r.type == rec::kApplicationData && r.data == direct.data()) {
      // An empty record is no end of data, so the loop goes on instead of returning 0 bytes.
      if (r.len == 0) continue;
      // Records that have all arrived go on into the rest of p; anything
      // that is not for the caller, or does not fit, stops there.
      std::size_t n = r.len;
      // RecordBuffered keeps this loop from waiting while there are already n bytes to hand over.
      while (!oneRecord_.load(std::memory_order_relaxed) && n < p.size() && pendingLen_ == 0 && !readErr_ &&
             RecordBuffered()) {
        // A record whose text may not fit waits for the next read, which
        // then opens it in place there.
        const std::uint8_t* h = RBuf() + rstart_;
        const std::size_t len = static_cast<std::size_t>(h[3] << 8 | h[4]);
        // With 100 bytes left, a record of len 117 may hold 100 bytes of text after 16 of tag and
        // 1 of type, so it is opened; one of 118 waits.
        if (h[0] == rec::kApplicationData && len > Aead::kTagSize + 1 && len - Aead::kTagSize - 1 > p.size() - n) break;
        Rec more;
        std::span<std::uint8_t> rest = direct.subspan(n);
        if (Error e = co_await ReadRecord(more, rest)) {
          // The n bytes already decrypted are returned first and the next Read reports this error.
          readErr_ = e;
          break;
        }
        if (more.type != rec::kApplicationData) {
          co_await Control(more);
        } else if (more.data == rest.data()) {
          n += more.len;
        } else {
          // A padded record can come back in the read buffer although its text was small enough;
          // it is kept as pending and ends the loop.
          pending_ = more.data;
          pendingLen_ = more.len;
        }
      }
      co_return IoResult{n, {}};
    }
    if (r.type == rec::kApplicationData) {
      pending_ = r.data;
      pendingLen_ = r.len;
    } else {
      co_await Control(r);
    }
  }
  // What does not fit p stays pending for the next call.
  std::size_t n = std::min(p.size(), pendingLen_);
  std::memcpy(p.data(), pending_, n);
  pending_ += n;
  pendingLen_ -= n;
  co_return IoResult{n, {}};
}

// Hands over plaintext that was decrypted but not yet read, for a caller who takes the stream
// over; the engine then forgets it.
std::vector<std::byte> Engine::TakePlaintext() {
  auto* b = reinterpret_cast<const std::byte*>(pending_);
  std::vector<std::byte> out(b, b + pendingLen_);
  pendingLen_ = 0;
  return out;
}

// Hands over bytes received but not yet opened, still encrypted and possibly ending within a
// record. Pending plaintext is not among them.
std::vector<std::byte> Engine::TakeRecords() {
  auto* b = reinterpret_cast<const std::byte*>(RBuf());
  std::vector<std::byte> out(b + rstart_, b + rend_);
  rstart_ = rend_ = 0;
  return out;
}

// Returns the number of bytes whose batches were written in full; on an error, part of the failing
// batch may have reached the peer. The lock keeps records and key changes of concurrent writers in
// order.
Task<IoResult> Engine::Write(std::span<const std::byte> p) {
  if (!writeMu_.TryLock()) co_await writeMu_.Lock();
  packet::AsyncUnlock unlock(writeMu_);
  if (writeErr_) co_return IoResult{0, writeErr_};
  if (p.empty()) co_return IoResult{};
  ByteView data(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
  std::size_t done = 0;
  while (done < data.size()) {
    // The peer's request or a well-used key leads to a key change before the next batch. Checked
    // once per batch, so a key may serve a few records beyond kRecordsPerKey.
    if (state.version == kVersionTls13 && (pendingKeyUpdate_.exchange(false) || writeProt_->seq >= kRecordsPerKey)) {
      // A KeyUpdate with a 1-byte body of 0: no answer is asked for, or the two sides would keep
      // answering each other.
      std::uint8_t ku[5] = {hs::kKeyUpdate, 0, 0, 1, 0};
      QueueRecord(rec::kHandshake, ByteView(ku, 5));
      RotateWrite();
    }
    std::size_t n = std::min(kWriteBatch, data.size() - done);
    QueueRecord(rec::kApplicationData, data.subspan(done, n));
    if (Error e = co_await Flush()) {
      writeErr_ = e;
      co_return IoResult{done, e};
    }
    done += n;
  }
  co_return IoResult{done, {}};
}

// Ends our direction with a close notify and leaves reading open.
Task<Error> Engine::CloseWrite() {
  if (!writeMu_.TryLock()) co_await writeMu_.Lock();
  packet::AsyncUnlock unlock(writeMu_);
  if (writeErr_) co_return writeErr_;
  std::uint8_t a[2] = {1, alert::kCloseNotify};
  QueueRecord(rec::kAlert, ByteView(a, 2));
  Error e = co_await Flush();
  // A later Write or CloseWrite finds this and fails, so nothing follows the close notify.
  writeErr_ = e ? e : errors::ClosedPipe();
  co_return e;
}

Task<Error> Engine::SendKeyUpdate(bool requestPeer) {
  if (!writeMu_.TryLock()) co_await writeMu_.Lock();
  packet::AsyncUnlock unlock(writeMu_);
  if (writeErr_) co_return writeErr_;
  if (state.version != kVersionTls13) co_return Err("key update needs TLS 1.3");
  std::uint8_t ku[5] = {hs::kKeyUpdate, 0, 0, 1, static_cast<std::uint8_t>(requestPeer ? 1 : 0)};
  QueueRecord(rec::kHandshake, ByteView(ku, 5));
  RotateWrite();
  // This change of keys also answers a request from the peer that was still open.
  pendingKeyUpdate_ = false;
  Error e = co_await Flush();
  if (e) writeErr_ = e;
  co_return e;
}

// Takes over a TLS 1.3 connection whose handshake was done elsewhere. Returns false for an unknown
// suite or when the keys are for the other side; the engine should then be dropped.
bool Engine::Adopt(const EstablishedKeys& keys) {
  suite_ = FindSuite(keys.cipherSuite);
  if (!suite_ || keys.client != client_) return false;
  readProt_ = MakeProtection13(*suite_, keys.readSecret, false);
  writeProt_ = MakeProtection13(*suite_, keys.writeSecret, true);
  state.version = kVersionTls13;
  state.cipherSuite = keys.cipherSuite;
  state.handshakeComplete = true;
  bulk_ = true;
  rstart_ = rend_ = 0;
  if (!keys.received.empty()) {
    // Bytes already received become the start of the read buffer and are parsed as records by the
    // next read. A block from a pool may be too small for them, and one of exact size is then
    // allocated.
    in_ = keys.received.size() > pool::kMaxSize ? pool::GetBulk() : pool::Get(static_cast<std::ptrdiff_t>(pool::kMaxSize));
    if (in_.capacity() < keys.received.size()) in_ = pool::Block::Allocate(keys.received.size(), keys.received.size());
    std::memcpy(in_.data(), keys.received.data(), keys.received.size());
    rend_ = keys.received.size();
  }
  // Marks the handshake as done, so that it is never run on this engine, which Established makes
  // without a configuration.
  handshakeStarted_ = handshakeDone_ = true;
  handshakeEvent_.Set();
  return true;
}

// --- Conn ------------------------------------------------------------------

Conn::Conn(net::ConnPtr inner, std::unique_ptr<Engine> engine) : ConnWrapper(std::move(inner)), e_(std::move(engine)) {
  // The engine gets a plain pointer to the connection the base class holds; as a member of Conn it
  // is destroyed before that base.
  e_->Bind(conn_.get());
}
Conn::~Conn() = default;

std::shared_ptr<Conn> Conn::Client(net::ConnPtr inner, std::shared_ptr<const ClientConfig> cfg) {
  return std::make_shared<Conn>(std::move(inner), std::make_unique<Engine>(true, std::move(cfg), nullptr));
}
std::shared_ptr<Conn> Conn::Server(net::ConnPtr inner, std::shared_ptr<const ServerConfig> cfg) {
  return std::make_shared<Conn>(std::move(inner), std::make_unique<Engine>(false, nullptr, std::move(cfg)));
}
std::shared_ptr<Conn> Conn::Established(net::ConnPtr inner, const EstablishedKeys& keys) {
  auto e = std::make_unique<Engine>(keys.client, nullptr, nullptr);
  // A refusal shows as a null pointer, which callers have to check.
  if (!e->Adopt(keys)) return nullptr;
  return std::make_shared<Conn>(std::move(inner), std::move(e));
}
bool Conn::Buffered() const { return e_->Buffered(); }
std::size_t Conn::WriteBufferBytes() const { return e_->WriteBufferBytes(); }
void Conn::OneRecordPerRead() { e_->OneRecordPerRead(); }

// Passes conn_ along so that the context can act on the inner connection while the handshake runs.
Task<Error> Conn::Handshake(ContextPtr ctx) { return e_->Handshake(ctx, conn_); }
// Returns a copy, certificates included, so it is a snapshot that later changes do not reach.
ConnectionState Conn::State() const { return e_->state; }
// A reference into the engine, valid no longer than this Conn.
const Bytes& Conn::ClientHelloRaw() const { return e_->helloRaw; }

Task<IoResult> Conn::Read(std::span<std::byte> p) {
  // The first read or write runs the handshake if nobody has. Without a context it is not bound to
  // a cancellation; once it is done this returns at once.
  if (Error e = co_await e_->Handshake(nullptr, nullptr)) co_return IoResult{0, e};
  co_return co_await e_->Read(p);
}
bool Conn::HandshakeComplete() const { return State().handshakeComplete; }
std::uint16_t Conn::Version() const { return State().version; }
// Does not start or wait for a handshake. A caller taking the stream over needs these bytes first,
// then those of TakeUndecrypted, which arrived later.
std::vector<std::byte> Conn::TakeDecrypted() { return e_->TakePlaintext(); }
std::vector<std::byte> Conn::TakeUndecrypted() { return e_->TakeRecords(); }
Task<IoResult> Conn::Write(std::span<const std::byte> p) {
  if (Error e = co_await e_->Handshake(nullptr, nullptr)) co_return IoResult{0, e};
  co_return co_await e_->Write(p);
}
Task<Error> Conn::CloseWrite() {
  if (Error e = co_await e_->Handshake(nullptr, nullptr)) co_return e;
  co_return co_await e_->CloseWrite();
}
Task<Error> Conn::SendKeyUpdate(bool requestPeer) {
  if (Error e = co_await e_->Handshake(nullptr, nullptr)) co_return e;
  co_return co_await e_->SendKeyUpdate(requestPeer);
}

Task<ClientResult> Client(ContextPtr ctx, net::ConnPtr conn, std::shared_ptr<const ClientConfig> cfg) {
  auto c = Conn::Client(std::move(conn), std::move(cfg));
  Error err = co_await c->Handshake(std::move(ctx));
  // On failure the result holds no connection, and the wrapper made here goes away together with
  // its hold on the inner one.
  if (err) co_return ClientResult{nullptr, err};
  co_return ClientResult{c, {}};
}

Task<ClientResult> Server(ContextPtr ctx, net::ConnPtr conn, std::shared_ptr<const ServerConfig> cfg) {
  auto c = Conn::Server(std::move(conn), std::move(cfg));
  Error err = co_await c->Handshake(std::move(ctx));
  if (err) co_return ClientResult{nullptr, err};
  co_return ClientResult{c, {}};
}

}  // namespace ostrel::transport::tls13
