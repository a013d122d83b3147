// The TLS 1.2 client handshake for hellos that offer it: ECDHE key exchange
// with AEAD suites only, extended master secret when the server agrees.
#include <algorithm>
#include <cstring>
#include <optional>

#include "core/kernel/transport/tls13/engine.hpp"
#include "core/kernel/transport/tls13/verify.hpp"
#include "core/kernel/transport/tls13/wire.hpp"

namespace ostrel::transport::tls13 {

// Outside the anonymous namespace: the steps' record points to one.
struct Suite12 {
  std::uint16_t id;
  AeadKind aead;
  std::size_t keyLen;
  HashKind hash;
  bool ecdsa;
};

namespace {

const Suite12* FindSuite12(std::uint16_t id) {
  static const Suite12 kSuites[] = {
      {0xc02b, AeadKind::kAes128Gcm, 16, HashKind::kSha256, true},
      {0xc02f, AeadKind::kAes128Gcm, 16, HashKind::kSha256, false},
      {0xc02c, AeadKind::kAes256Gcm, 32, HashKind::kSha384, true},
      {0xc030, AeadKind::kAes256Gcm, 32, HashKind::kSha384, false},
      {0xcca9, AeadKind::kChaCha20Poly1305, 32, HashKind::kSha256, true},
      {0xcca8, AeadKind::kChaCha20Poly1305, 32, HashKind::kSha256, false},
  };
  for (const auto& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

Bytes Prf(HashKind h, ByteView secret, std::string_view label, ByteView seed, std::size_t n) {
  Bytes ls(label.begin(), label.end());
  ls.insert(ls.end(), seed.begin(), seed.end());
  Bytes out;
  Bytes a = Hmac(h, secret, ls);
  while (out.size() < n) {
    Bytes in = a;
    in.insert(in.end(), ls.begin(), ls.end());
    Bytes block = Hmac(h, secret, in);
    out.insert(out.end(), block.begin(), block.end());
    a = Hmac(h, secret, a);
  }
  out.resize(n);
  return out;
}

Bytes Msg(std::uint8_t type, ByteView body) {
  Bytes m{type, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
          static_cast<std::uint8_t>(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

std::unique_ptr<Protection> MakeProtection12(const Suite12& s, ByteView key, ByteView iv, bool seal) {
  auto p = std::make_unique<Protection>();
  p->tls12 = true;
  p->explicitNonce = s.aead != AeadKind::kChaCha20Poly1305;
  std::copy(iv.begin(), iv.end(), p->iv.begin());
  p->aead = std::make_unique<Aead>(s.aead, key, seal);
  return p;
}

constexpr std::uint8_t kDowngrade12[8] = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x01};

}  // namespace

// What the TLS 1.2 client's steps share, from the ServerHello to the
// server's Finished.
struct Engine::Flight12 {
  enum class Step {
    kServerHello,
    kCertificate,
    kKeyExchange,
    kHelloDone,
    kClientFlight,
    kChangeCipherSpec,
    kServerFinished,
    kDone,
  };

  Flight12(const ClientConfig& config, ClientHelloState& clientHello, Bytes serverHello)
      : cfg(config), shape(config.shape ? *config.shape : DefaultHelloShape()), hello(clientHello),
        sh(std::move(serverHello)) {}

  const ClientConfig& cfg;
  const HelloShape& shape;
  ClientHelloState& hello;
  Bytes sh;
  Step next = Step::kServerHello;
  bool ems = false;
  const Suite12* suite = nullptr;
  Bytes serverRandom;
  std::optional<Transcript> t;
  Bytes msg;  // the message a step read last
  PKey peerKey;
  std::uint16_t group = 0;
  Bytes serverPub;
  bool certRequested = false;
  Bytes master;
  Bytes keyBlock;
  ByteView sKey, sIv;
};

Task<Error> Engine::ClientHandshake12(ClientHelloState& hello, Bytes sh) {
  // In the order of Flight12::Step.
  static constexpr std::array<Task<Error> (Engine::*)(Flight12&), 7> kSteps{
      &Engine::DoReadServerHello12,     &Engine::DoReadCertificate12,      &Engine::DoReadServerKeyExchange12,
      &Engine::DoReadServerHelloDone12, &Engine::DoSendClientFlight12,     &Engine::DoReadChangeCipherSpec12,
      &Engine::DoReadServerFinished12,
  };
  Flight12 f(*ccfg_, hello, std::move(sh));
  co_return co_await RunSteps(f, kSteps);
}

// The extensions of a TLS 1.2 ServerHello: extended master secret, an empty
// renegotiation info and ALPN.
Task<Error> Engine::ReadServerHelloExtensions12(Flight12& f, Reader exts) {
  while (!exts.Empty()) {
    std::uint16_t type = 0;
    Reader e;
    if (!exts.U16(type) || !exts.Vec(2, e)) co_return co_await Fail(alert::kDecodeError, Err("malformed ServerHello"));
    if (type == ext::kExtendedMasterSecret) {
      f.ems = true;
    } else if (type == ext::kRenegotiationInfo) {
      ByteView v;
      if (!e.Vec(1, v) || !v.empty() || !e.Empty())
        co_return co_await Fail(alert::kHandshakeFailure, Err("initial handshake had non-empty renegotiation extension"));
    } else if (type == ext::kAlpn) {
      Reader list;
      ByteView p;
      if (!e.Vec(2, list) || !list.Vec(1, p) || !list.Empty() || p.empty())
        co_return co_await Fail(alert::kDecodeError, Err("malformed ALPN extension"));
      std::string proto(reinterpret_cast<const char*>(p.data()), p.size());
      if (std::find(f.hello.alpn.begin(), f.hello.alpn.end(), proto) == f.hello.alpn.end())
        co_return co_await Fail(alert::kIllegalParameter, Err("server selected unadvertised ALPN protocol"));
      state.negotiatedProtocol = proto;
    }
  }
  co_return Error{};
}

Task<Error> Engine::DoReadServerHello12(Flight12& f) {
  Reader r(ByteView(f.sh).subspan(4));
  std::uint16_t version = 0, suiteId = 0;
  ByteView random, sid;
  std::uint8_t comp = 0;
  if (!r.U16(version) || !r.Take(32, random) || !r.Vec(1, sid) || !r.U16(suiteId) || !r.U8(comp))
    co_return co_await Fail(alert::kDecodeError, Err("malformed ServerHello"));
  if (!r.Empty()) {
    Reader exts;
    if (!r.Vec(2, exts) || !r.Empty()) co_return co_await Fail(alert::kDecodeError, Err("malformed ServerHello"));
    if (Error e = co_await ReadServerHelloExtensions12(f, exts)) co_return e;
  }
  if (version != kVersionTls12)
    co_return co_await Fail(alert::kProtocolVersion,
                            Err("server selected unsupported protocol version " + std::to_string(version)));
  const auto& versions = f.shape.versions;
  bool offered13 = std::find(versions.begin(), versions.end(), kVersionTls13) != versions.end();
  if (offered13 && std::equal(random.end() - 8, random.end(), kDowngrade12))
    co_return co_await Fail(alert::kIllegalParameter, Err("downgrade attempt detected, possibly due to a MitM attack or a broken middlebox"));
  f.suite = FindSuite12(suiteId);
  const auto& offered = f.hello.cipherSuites;
  if (!f.suite || std::find(offered.begin(), offered.end(), suiteId) == offered.end())
    co_return co_await Fail(alert::kHandshakeFailure, Err("server chose an unconfigured cipher suite"));
  if (comp != 0) co_return co_await Fail(alert::kIllegalParameter, Err("server selected unsupported compression format"));
  // A server may do without the extended master secret; the classic one is
  // used then.
  f.ems = f.ems && f.hello.offersEms;
  f.serverRandom.assign(random.begin(), random.end());
  state.version = kVersionTls12;
  state.cipherSuite = suiteId;
  f.t.emplace(f.suite->hash);
  f.t->Update(f.hello.raw);
  f.t->Update(f.sh);
  f.next = Flight12::Step::kCertificate;
  co_return Error{};
}

Task<Error> Engine::DoReadCertificate12(Flight12& f) {
  Bytes& msg = f.msg;
  if (Error e = co_await ReadHandshakeMsg(msg)) co_return e;
  if (msg[0] != hs::kCertificate) co_return co_await Fail(alert::kUnexpectedMessage, Err("expected a Certificate"));
  Reader cr(ByteView(msg).subspan(4));
  Reader list;
  if (!cr.Vec(3, list) || !cr.Empty()) co_return co_await Fail(alert::kDecodeError, Err("malformed Certificate"));
  while (!list.Empty()) {
    ByteView der;
    if (!list.Vec(3, der) || der.empty()) co_return co_await Fail(alert::kDecodeError, Err("malformed Certificate"));
    state.peerCertificates.emplace_back(der.begin(), der.end());
  }
  if (state.peerCertificates.empty())
    co_return co_await Fail(alert::kDecodeError, Err("received empty certificates message"));
  f.t->Update(msg);
  f.peerKey = PublicKeyOfCertificate(state.peerCertificates.front());
  if (!f.peerKey) co_return co_await Fail(alert::kBadCertificate, Err("failed to parse certificate from server"));
  if (Error v = VerifyServer(f.cfg, state, f.cfg.serverName, f.cfg.insecureSkipVerify))
    co_return co_await Fail(alert::kBadCertificate, v);
  f.next = Flight12::Step::kKeyExchange;
  co_return Error{};
}

Task<Error> Engine::DoReadServerKeyExchange12(Flight12& f) {
  Bytes& msg = f.msg;
  if (Error e = co_await ReadHandshakeMsg(msg)) co_return e;
  if (msg[0] == 22) {  // CertificateStatus: not used
    f.t->Update(msg);
    if (Error e = co_await ReadHandshakeMsg(msg)) co_return e;
  }
  if (msg[0] != hs::kServerKeyExchange)
    co_return co_await Fail(alert::kUnexpectedMessage, Err("expected a ServerKeyExchange"));
  ByteView body = ByteView(msg).subspan(4);
  Reader kr(body);
  std::uint8_t curveType = 0;
  ByteView pub;
  if (!kr.U8(curveType) || !kr.U16(f.group) || !kr.Vec(1, pub) || curveType != 3 || pub.empty())
    co_return co_await Fail(alert::kDecodeError, Err("malformed ServerKeyExchange"));
  std::size_t paramsLen = body.size() - kr.Left();
  std::uint16_t scheme = 0;
  ByteView sig;
  if (!kr.U16(scheme) || !kr.Vec(2, sig) || !kr.Empty())
    co_return co_await Fail(alert::kDecodeError, Err("malformed ServerKeyExchange"));
  const auto& schemes = f.shape.signatureAlgorithms;
  if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end() ||
      !SchemeFitsKey(scheme, f.peerKey.get(), true))
    co_return co_await Fail(alert::kIllegalParameter, Err("certificate used with invalid signature algorithm"));
  Bytes signedData(f.hello.random.begin(), f.hello.random.end());
  signedData.insert(signedData.end(), f.serverRandom.begin(), f.serverRandom.end());
  signedData.insert(signedData.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(paramsLen));
  if (Error e = VerifySignature(scheme, f.peerKey.get(), signedData, sig))
    co_return co_await Fail(alert::kDecryptError, e);
  const auto& groups = f.shape.groups;
  if (std::find(groups.begin(), groups.end(), f.group) == groups.end() ||
      (f.group != kGroupX25519 && f.group != kGroupP256))
    co_return co_await Fail(alert::kIllegalParameter, Err("server selected unsupported curve"));
  f.serverPub.assign(pub.begin(), pub.end());
  f.t->Update(msg);
  state.group = f.group;
  f.next = Flight12::Step::kHelloDone;
  co_return Error{};
}

Task<Error> Engine::DoReadServerHelloDone12(Flight12& f) {
  Bytes& msg = f.msg;
  if (Error e = co_await ReadHandshakeMsg(msg)) co_return e;
  if (msg[0] == hs::kCertificateRequest) {
    f.certRequested = true;
    f.t->Update(msg);
    if (Error e = co_await ReadHandshakeMsg(msg)) co_return e;
  }
  if (msg[0] != hs::kServerHelloDone || msg.size() != 4)
    co_return co_await Fail(alert::kUnexpectedMessage, Err("expected a ServerHelloDone"));
  f.t->Update(msg);
  f.next = Flight12::Step::kClientFlight;
  co_return Error{};
}

// The client's key exchange, the master secret and keys, ChangeCipherSpec
// and Finished.
Task<Error> Engine::DoSendClientFlight12(Flight12& f) {
  const Suite12& suite = *f.suite;
  auto key = GenerateKeyShare(f.group);
  auto [preMaster, agreeErr] = key->Agree(f.serverPub);
  if (agreeErr) co_return co_await Fail(alert::kIllegalParameter, agreeErr);
  if (f.certRequested) {
    // No client certificate over TLS 1.2: an empty list.
    Bytes cm = Msg(hs::kCertificate, Bytes{0, 0, 0});
    QueueRecord(rec::kHandshake, cm);
    f.t->Update(cm);
  }
  Writer ckx;
  auto l = ckx.Open(1);
  ckx.Put(key->Public());
  ckx.Close(l);
  Bytes ckm = Msg(hs::kClientKeyExchange, ckx.Out());
  QueueRecord(rec::kHandshake, ckm);
  f.t->Update(ckm);

  if (f.ems) {
    f.master = Prf(suite.hash, preMaster, "extended master secret", f.t->Sum(), 48);
  } else {
    Bytes seed(f.hello.random.begin(), f.hello.random.end());
    seed.insert(seed.end(), f.serverRandom.begin(), f.serverRandom.end());
    f.master = Prf(suite.hash, preMaster, "master secret", seed, 48);
  }
  std::size_t ivLen = suite.aead == AeadKind::kChaCha20Poly1305 ? 12 : 4;
  Bytes seed(f.serverRandom.begin(), f.serverRandom.end());
  seed.insert(seed.end(), f.hello.random.begin(), f.hello.random.end());
  f.keyBlock = Prf(suite.hash, f.master, "key expansion", seed, 2 * suite.keyLen + 2 * ivLen);
  ByteView kb(f.keyBlock);
  ByteView cKey = kb.subspan(0, suite.keyLen), cIv = kb.subspan(2 * suite.keyLen, ivLen);
  f.sKey = kb.subspan(suite.keyLen, suite.keyLen);
  f.sIv = kb.subspan(2 * suite.keyLen + ivLen, ivLen);

  std::uint8_t one = 1;
  QueueRecord(rec::kChangeCipherSpec, ByteView(&one, 1));
  writeProt_ = MakeProtection12(suite, cKey, cIv, true);
  Bytes fin = Msg(hs::kFinished, Prf(suite.hash, f.master, "client finished", f.t->Sum(), 12));
  QueueRecord(rec::kHandshake, fin);
  f.t->Update(fin);
  f.next = Flight12::Step::kChangeCipherSpec;
  co_return co_await Flush();
}

// The server's ChangeCipherSpec, maybe after a session ticket.
Task<Error> Engine::DoReadChangeCipherSpec12(Flight12& f) {
  wantCcs_ = true;
  for (;;) {
    if (hsbuf_.size() >= 4) {
      std::size_t len = static_cast<std::size_t>(hsbuf_[1]) << 16 | static_cast<std::size_t>(hsbuf_[2]) << 8 | hsbuf_[3];
      if (len > kMaxHandshakeMessage) co_return co_await Fail(alert::kIllegalParameter, Err("handshake message too large"));
      if (hsbuf_.size() >= 4 + len) {
        if (hsbuf_[0] != hs::kNewSessionTicket)
          co_return co_await Fail(alert::kUnexpectedMessage, Err("unexpected handshake message before ChangeCipherSpec"));
        f.t->Update(ByteView(hsbuf_).first(4 + len));
        hsbuf_.erase(hsbuf_.begin(), hsbuf_.begin() + static_cast<std::ptrdiff_t>(4 + len));
        continue;
      }
    }
    Rec rr;
    if (Error e = co_await ReadRecord(rr)) co_return e;
    if (rr.type == rec::kChangeCipherSpec) break;
    if (rr.type == rec::kAlert) {
      if (rr.len != 2) co_return co_await Fail(alert::kDecodeError, Err("malformed alert"));
      co_return AlertError(rr.data[1]);
    }
    if (rr.type != rec::kHandshake) co_return co_await Fail(alert::kUnexpectedMessage, Err("unexpected record"));
    hsbuf_.insert(hsbuf_.end(), rr.data, rr.data + rr.len);
  }
  wantCcs_ = false;
  if (!hsbuf_.empty()) co_return co_await Fail(alert::kUnexpectedMessage, Err("handshake data before ChangeCipherSpec"));
  readProt_ = MakeProtection12(*f.suite, f.sKey, f.sIv, false);
  f.next = Flight12::Step::kServerFinished;
  co_return Error{};
}

Task<Error> Engine::DoReadServerFinished12(Flight12& f) {
  Bytes& msg = f.msg;
  if (Error e = co_await ReadHandshakeMsg(msg)) co_return e;
  if (msg[0] != hs::kFinished) co_return co_await Fail(alert::kUnexpectedMessage, Err("expected a Finished"));
  Bytes want = Prf(f.suite->hash, f.master, "server finished", f.t->Sum(), 12);
  if (!SecretEqual(want, ByteView(msg).subspan(4)))
    co_return co_await Fail(alert::kDecryptError, Err("server's Finished message was incorrect"));
  f.next = Flight12::Step::kDone;
  co_return Error{};
}

}  // namespace ostrel::transport::tls13
