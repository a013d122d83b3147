// The TLS 1.2 client handshake for hellos that offer it: ECDHE key exchange
// with AEAD suites only, extended master secret when the server agrees.
#include <algorithm>
#include <cstring>

#include "core/kernel/transport/tls13/engine.hpp"
#include "core/kernel/transport/tls13/verify.hpp"
#include "core/kernel/transport/tls13/wire.hpp"

namespace ostrel::tls13 {

namespace {

struct Suite12 {
  std::uint16_t id;
  AeadKind aead;
  std::size_t keyLen;
  HashKind hash;
  bool ecdsa;
};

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

Task<Error> Engine::ClientHandshake12(ClientHelloState& hello, Bytes sh) {
  const ClientConfig& cfg = *ccfg_;
  const HelloShape& shape = cfg.shape ? *cfg.shape : DefaultHelloShape();
  Reader r(ByteView(sh).subspan(4));
  std::uint16_t version = 0, suiteId = 0;
  ByteView random, sid;
  std::uint8_t comp = 0;
  Reader exts;
  if (!r.U16(version) || !r.Take(32, random) || !r.Vec(1, sid) || !r.U16(suiteId) || !r.U8(comp))
    co_return co_await Fail(alert::kDecodeError, Err("malformed ServerHello"));
  bool ems = false;
  if (!r.Empty()) {
    if (!r.Vec(2, exts) || !r.Empty()) co_return co_await Fail(alert::kDecodeError, Err("malformed ServerHello"));
    while (!exts.Empty()) {
      std::uint16_t type = 0;
      Reader e;
      if (!exts.U16(type) || !exts.Vec(2, e)) co_return co_await Fail(alert::kDecodeError, Err("malformed ServerHello"));
      if (type == ext::kExtendedMasterSecret) {
        ems = true;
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
        if (std::find(hello.alpn.begin(), hello.alpn.end(), proto) == hello.alpn.end())
          co_return co_await Fail(alert::kIllegalParameter, Err("server selected unadvertised ALPN protocol"));
        state.negotiatedProtocol = proto;
      }
    }
  }
  if (version != kVersionTls12)
    co_return co_await Fail(alert::kProtocolVersion,
                            Err("server selected unsupported protocol version " + std::to_string(version)));
  bool offered13 = std::find(shape.versions.begin(), shape.versions.end(), kVersionTls13) != shape.versions.end();
  if (offered13 && std::equal(random.end() - 8, random.end(), kDowngrade12))
    co_return co_await Fail(alert::kIllegalParameter, Err("downgrade attempt detected, possibly due to a MitM attack or a broken middlebox"));
  const Suite12* suite = FindSuite12(suiteId);
  if (!suite || std::find(hello.cipherSuites.begin(), hello.cipherSuites.end(), suiteId) == hello.cipherSuites.end())
    co_return co_await Fail(alert::kHandshakeFailure, Err("server chose an unconfigured cipher suite"));
  if (comp != 0) co_return co_await Fail(alert::kIllegalParameter, Err("server selected unsupported compression format"));
  if (hello.offersEms && !ems) {
    // Allowed: the server does without; the classic master secret is used.
  }
  ems = ems && hello.offersEms;
  Bytes serverRandom(random.begin(), random.end());
  state.version = kVersionTls12;
  state.cipherSuite = suiteId;
  Transcript t(suite->hash);
  t.Update(hello.raw);
  t.Update(sh);

  Bytes msg;
  if (Error e = co_await ReadHandshakeMsg(msg)) co_return e;
  if (msg[0] != hs::kCertificate) co_return co_await Fail(alert::kUnexpectedMessage, Err("expected a Certificate"));
  {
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
  }
  t.Update(msg);
  PKey peerKey = PublicKeyOfCertificate(state.peerCertificates.front());
  if (!peerKey) co_return co_await Fail(alert::kBadCertificate, Err("failed to parse certificate from server"));
  {
    Error v;
    if (cfg.verifyConnection) {
      v = cfg.verifyConnection(state);
    } else {
      std::optional<std::time_t> at;
      if (cfg.now) at = cfg.now();
      v = VerifyChain(state.peerCertificates, cfg.serverName, cfg.insecureSkipVerify, cfg.pin, cfg.roots, at);
    }
    if (v) co_return co_await Fail(alert::kBadCertificate, v);
  }

  if (Error e = co_await ReadHandshakeMsg(msg)) co_return e;
  if (msg[0] == 22) {  // CertificateStatus: not used
    t.Update(msg);
    if (Error e = co_await ReadHandshakeMsg(msg)) co_return e;
  }
  if (msg[0] != hs::kServerKeyExchange)
    co_return co_await Fail(alert::kUnexpectedMessage, Err("expected a ServerKeyExchange"));
  std::uint16_t group = 0;
  Bytes serverPub;
  {
    ByteView body = ByteView(msg).subspan(4);
    Reader kr(body);
    std::uint8_t curveType = 0;
    ByteView pub;
    if (!kr.U8(curveType) || !kr.U16(group) || !kr.Vec(1, pub) || curveType != 3 || pub.empty())
      co_return co_await Fail(alert::kDecodeError, Err("malformed ServerKeyExchange"));
    std::size_t paramsLen = body.size() - kr.Left();
    std::uint16_t scheme = 0;
    ByteView sig;
    if (!kr.U16(scheme) || !kr.Vec(2, sig) || !kr.Empty())
      co_return co_await Fail(alert::kDecodeError, Err("malformed ServerKeyExchange"));
    if (std::find(shape.signatureAlgorithms.begin(), shape.signatureAlgorithms.end(), scheme) ==
            shape.signatureAlgorithms.end() ||
        !SchemeFitsKey(scheme, peerKey.get(), true))
      co_return co_await Fail(alert::kIllegalParameter, Err("certificate used with invalid signature algorithm"));
    Bytes signedData(hello.random.begin(), hello.random.end());
    signedData.insert(signedData.end(), serverRandom.begin(), serverRandom.end());
    signedData.insert(signedData.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(paramsLen));
    if (Error e = VerifySignature(scheme, peerKey.get(), signedData, sig))
      co_return co_await Fail(alert::kDecryptError, e);
    if (std::find(shape.groups.begin(), shape.groups.end(), group) == shape.groups.end() ||
        (group != kGroupX25519 && group != kGroupP256))
      co_return co_await Fail(alert::kIllegalParameter, Err("server selected unsupported curve"));
    serverPub.assign(pub.begin(), pub.end());
  }
  t.Update(msg);
  state.group = group;

  if (Error e = co_await ReadHandshakeMsg(msg)) co_return e;
  bool certRequested = false;
  if (msg[0] == hs::kCertificateRequest) {
    certRequested = true;
    t.Update(msg);
    if (Error e = co_await ReadHandshakeMsg(msg)) co_return e;
  }
  if (msg[0] != hs::kServerHelloDone || msg.size() != 4)
    co_return co_await Fail(alert::kUnexpectedMessage, Err("expected a ServerHelloDone"));
  t.Update(msg);

  auto key = GenerateKeyShare(group);
  auto [preMaster, agreeErr] = key->Agree(serverPub);
  if (agreeErr) co_return co_await Fail(alert::kIllegalParameter, agreeErr);
  if (certRequested) {
    // No client certificate over TLS 1.2: an empty list.
    Bytes cm = Msg(hs::kCertificate, Bytes{0, 0, 0});
    QueueRecord(rec::kHandshake, cm);
    t.Update(cm);
  }
  Writer ckx;
  auto l = ckx.Open(1);
  ckx.Put(key->Public());
  ckx.Close(l);
  Bytes ckm = Msg(hs::kClientKeyExchange, ckx.Out());
  QueueRecord(rec::kHandshake, ckm);
  t.Update(ckm);

  Bytes master;
  if (ems) {
    master = Prf(suite->hash, preMaster, "extended master secret", t.Sum(), 48);
  } else {
    Bytes seed(hello.random.begin(), hello.random.end());
    seed.insert(seed.end(), serverRandom.begin(), serverRandom.end());
    master = Prf(suite->hash, preMaster, "master secret", seed, 48);
  }
  std::size_t ivLen = suite->aead == AeadKind::kChaCha20Poly1305 ? 12 : 4;
  Bytes seed(serverRandom.begin(), serverRandom.end());
  seed.insert(seed.end(), hello.random.begin(), hello.random.end());
  Bytes block = Prf(suite->hash, master, "key expansion", seed, 2 * suite->keyLen + 2 * ivLen);
  ByteView kb(block);
  ByteView cKey = kb.subspan(0, suite->keyLen), sKey = kb.subspan(suite->keyLen, suite->keyLen);
  ByteView cIv = kb.subspan(2 * suite->keyLen, ivLen), sIv = kb.subspan(2 * suite->keyLen + ivLen, ivLen);

  std::uint8_t one = 1;
  QueueRecord(rec::kChangeCipherSpec, ByteView(&one, 1));
  writeProt_ = MakeProtection12(*suite, cKey, cIv, true);
  Bytes fin = Msg(hs::kFinished, Prf(suite->hash, master, "client finished", t.Sum(), 12));
  QueueRecord(rec::kHandshake, fin);
  t.Update(fin);
  if (Error e = co_await Flush()) co_return e;

  // The server's ChangeCipherSpec, maybe after a session ticket.
  wantCcs_ = true;
  for (;;) {
    if (hsbuf_.size() >= 4) {
      std::size_t len = static_cast<std::size_t>(hsbuf_[1]) << 16 | static_cast<std::size_t>(hsbuf_[2]) << 8 | hsbuf_[3];
      if (len > kMaxHandshakeMessage) co_return co_await Fail(alert::kIllegalParameter, Err("handshake message too large"));
      if (hsbuf_.size() >= 4 + len) {
        if (hsbuf_[0] != hs::kNewSessionTicket)
          co_return co_await Fail(alert::kUnexpectedMessage, Err("unexpected handshake message before ChangeCipherSpec"));
        t.Update(ByteView(hsbuf_).first(4 + len));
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
  readProt_ = MakeProtection12(*suite, sKey, sIv, false);
  if (Error e = co_await ReadHandshakeMsg(msg)) co_return e;
  if (msg[0] != hs::kFinished) co_return co_await Fail(alert::kUnexpectedMessage, Err("expected a Finished"));
  Bytes want = Prf(suite->hash, master, "server finished", t.Sum(), 12);
  if (!SecretEqual(want, ByteView(msg).subspan(4)))
    co_return co_await Fail(alert::kDecryptError, Err("server's Finished message was incorrect"));
  co_return Error{};
}

}  // namespace ostrel::tls13
