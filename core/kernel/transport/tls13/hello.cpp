#include "core/kernel/transport/tls13/hello.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <random>
#include <set>

#include "core/kernel/transport/tls13/wire.hpp"

namespace ostrel::tls13 {

bool IsGrease(std::uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

const HelloShape& DefaultHelloShape() {
  static const HelloShape shape = [] {
    HelloShape s;
    s.cipherSuites = {kAes128GcmSha256, kAes256GcmSha384, kChaCha20Poly1305Sha256};
    s.groups = {kGroupX25519, kGroupP256, kGroupX25519MLKEM768};
    s.keyShares = {kGroupX25519};
    s.versions = {kVersionTls13};
    s.signatureAlgorithms = {kEcdsaP256Sha256, kRsaPssRsaeSha256, kEd25519, kEcdsaP384Sha384, kRsaPssRsaeSha384,
                             kRsaPssRsaeSha512, kRsaPssPssSha256, kRsaPssPssSha384, kRsaPssPssSha512,
                             kEcdsaP521Sha512};
    s.extensions = {Ext::kServerName,         Ext::kSupportedGroups, Ext::kSignatureAlgorithms, Ext::kAlpn,
                    Ext::kSupportedVersions, Ext::kKeyShare,        Ext::kPskModes};
    return s;
  }();
  return shape;
}

namespace {

bool IsIpLiteral(const std::string& name) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  return !ec;
}

struct Greases {
  std::uint16_t cipher, group, ext1, ext2, version;
};

std::uint16_t GreaseValue(std::uint8_t r) {
  std::uint16_t v = static_cast<std::uint16_t>((r & 0xf0) | 0x0a);
  return static_cast<std::uint16_t>(v << 8 | v);
}

Greases DrawGreases(HelloOptions& opts) {
  if (opts.greaseSeed.size() != 5) {
    std::uint8_t r[5];
    RandomBytes(r);
    opts.greaseSeed.clear();
    for (auto b : r) opts.greaseSeed.push_back(GreaseValue(b));
    if (opts.greaseSeed[3] == opts.greaseSeed[2]) opts.greaseSeed[3] ^= 0x1010;
  }
  auto& g = opts.greaseSeed;
  return {g[0], g[1], g[2], g[3], g[4]};
}

std::uint16_t WithGrease(std::uint16_t v, std::uint16_t grease) { return v == kGrease ? grease : v; }

void U16List(Writer& w, const std::vector<std::uint16_t>& v, std::uint16_t grease, int prefix) {
  auto m = w.Open(prefix);
  for (auto x : v) w.U16(WithGrease(x, grease));
  w.Close(m);
}

void AlpnList(Writer& w, const std::vector<std::string>& protos) {
  auto m = w.Open(2);
  for (const auto& p : protos) {
    auto n = w.Open(1);
    w.Put(p);
    w.Close(n);
  }
  w.Close(m);
}

bool Fixed(Ext e) {
  return e == Ext::kGrease || e == Ext::kGreaseLast || e == Ext::kPadding || e == Ext::kPreSharedKey;
}

}  // namespace

errors::Result<ClientHelloState> BuildClientHello(const HelloShape& shape, HelloOptions& opts) {
  ClientHelloState st;
  Greases g = DrawGreases(opts);
  if (opts.reuseRandom)
    st.random = *opts.reuseRandom;
  else
    RandomBytes(st.random);
  if (opts.reuseSessionId) {
    st.sessionId = *opts.reuseSessionId;
  } else {
    st.sessionId.resize(32);
    RandomBytes(st.sessionId);
  }
  st.alpn = opts.alpn.empty() || shape.forceAlpn ? shape.alpn : opts.alpn;
  for (auto c : shape.cipherSuites)
    if (c != kGrease) st.cipherSuites.push_back(c);
  st.offersTls12 = std::find(shape.versions.begin(), shape.versions.end(), kVersionTls12) != shape.versions.end();
  bool offers13 = std::find(shape.versions.begin(), shape.versions.end(), kVersionTls13) != shape.versions.end();
  if (!offers13 && !st.offersTls12) return {std::move(st), Error::New("tls: no supported versions in the hello")};

  // Key shares: reused, or the shape's (or the retry's single group).
  std::vector<std::uint16_t> shareGroups = shape.keyShares;
  if (opts.retryGroup) shareGroups = {*opts.retryGroup};
  if (opts.reuseKeys) {
    st.keys = std::move(*opts.reuseKeys);
  } else {
    for (auto grp : shareGroups) {
      if (grp == kGrease) continue;
      auto k = GenerateKeyShare(grp);
      if (!k) return {std::move(st), Error::New("tls: unsupported key share group")};
      st.keys.push_back(std::move(k));
    }
  }

  std::vector<Ext> order = opts.order.empty() ? shape.extensions : opts.order;
  bool drawOrder = opts.order.empty();
  if ((opts.echInner || opts.echOuter) && std::find(order.begin(), order.end(), Ext::kEchGrease) == order.end()) {
    // A shape without the extension gets it before its closing entries.
    auto at = std::find_if(order.begin(), order.end(),
                           [](Ext e) { return e == Ext::kGreaseLast || e == Ext::kPadding || e == Ext::kPreSharedKey; });
    order.insert(at, Ext::kEchGrease);
  }
  std::size_t echPayloadAt = 0;
  if (shape.shuffle && drawOrder) {
    std::vector<std::size_t> movable;
    for (std::size_t i = 0; i < order.size(); ++i)
      if (!Fixed(order[i])) movable.push_back(i);
    std::vector<Ext> vals;
    for (auto i : movable) vals.push_back(order[i]);
    std::random_device rd;
    std::mt19937 rng(rd());
    std::shuffle(vals.begin(), vals.end(), rng);
    for (std::size_t j = 0; j < movable.size(); ++j) order[movable[j]] = vals[j];
  }

  // A second hello (after a retry request) keeps the first one's order.
  if (drawOrder) opts.order = order;
  Writer exts;
  bool padding = false;
  bool cookieDone = false;
  auto putCookie = [&] {
    if (opts.cookie.empty() || cookieDone) return;
    exts.U16(ext::kCookie);
    auto m = exts.Open(2);
    auto n = exts.Open(2);
    exts.Put(opts.cookie);
    exts.Close(n);
    exts.Close(m);
    cookieDone = true;
  };
  bool firstGrease = true;
  for (Ext e : order) {
    if (e == Ext::kPadding) {
      padding = true;
      continue;
    }
    if (e == Ext::kPreSharedKey) continue;  // no session to resume
    if (e == Ext::kServerName && (opts.serverName.empty() || IsIpLiteral(opts.serverName))) continue;
    if (e == Ext::kAlpn && st.alpn.empty()) continue;
    std::uint16_t type = 0;
    switch (e) {
      case Ext::kGrease: type = firstGrease ? g.ext1 : g.ext2; break;
      case Ext::kGreaseLast: type = g.ext2; break;
      case Ext::kServerName: type = ext::kServerName; break;
      case Ext::kExtendedMasterSecret: type = ext::kExtendedMasterSecret; break;
      case Ext::kRenegotiationInfo: type = ext::kRenegotiationInfo; break;
      case Ext::kSupportedGroups: type = ext::kSupportedGroups; break;
      case Ext::kEcPointFormats: type = ext::kEcPointFormats; break;
      case Ext::kSessionTicket: type = ext::kSessionTicket; break;
      case Ext::kAlpn: type = ext::kAlpn; break;
      case Ext::kStatusRequest: type = ext::kStatusRequest; break;
      case Ext::kSignatureAlgorithms: type = ext::kSignatureAlgorithms; break;
      case Ext::kSct: type = ext::kSct; break;
      case Ext::kKeyShare: type = ext::kKeyShare; break;
      case Ext::kPskModes: type = ext::kPskModes; break;
      case Ext::kSupportedVersions: type = ext::kSupportedVersions; break;
      case Ext::kCompressCertificate: type = ext::kCompressCertificate; break;
      case Ext::kApplicationSettings: type = ext::kApplicationSettings; break;
      case Ext::kApplicationSettingsNew: type = ext::kApplicationSettingsNew; break;
      case Ext::kRecordSizeLimit: type = ext::kRecordSizeLimit; break;
      case Ext::kDelegatedCredentials: type = ext::kDelegatedCredentials; break;
      case Ext::kSignatureAlgorithmsCert: type = ext::kSignatureAlgorithmsCert; break;
      case Ext::kEchGrease: type = ext::kEncryptedClientHello; break;
      default: break;
    }
    exts.U16(type);
    auto body = exts.Open(2);
    switch (e) {
      case Ext::kGrease:
        if (!firstGrease) exts.U8(0);
        firstGrease = false;
        break;
      case Ext::kGreaseLast: exts.U8(0); break;
      case Ext::kServerName: {
        auto l = exts.Open(2);
        exts.U8(0);
        auto n = exts.Open(2);
        exts.Put(opts.serverName);
        exts.Close(n);
        exts.Close(l);
        break;
      }
      case Ext::kRenegotiationInfo: exts.U8(0); break;
      case Ext::kSupportedGroups: U16List(exts, shape.groups, g.group, 2); break;
      case Ext::kEcPointFormats: {
        auto l = exts.Open(1);
        exts.U8(0);
        exts.Close(l);
        break;
      }
      case Ext::kAlpn: AlpnList(exts, st.alpn); break;
      case Ext::kStatusRequest:
        exts.U8(1);
        exts.U16(0);
        exts.U16(0);
        break;
      case Ext::kSignatureAlgorithms: U16List(exts, shape.signatureAlgorithms, 0, 2); break;
      case Ext::kSignatureAlgorithmsCert: U16List(exts, shape.signatureAlgorithmsCert, 0, 2); break;
      case Ext::kKeyShare: {
        auto l = exts.Open(2);
        std::size_t ki = 0;
        for (auto grp : shareGroups) {
          if (grp == kGrease) {
            exts.U16(g.group);
            exts.U16(1);
            exts.U8(0);
            continue;
          }
          if (ki >= st.keys.size()) break;
          const auto& k = st.keys[ki++];
          exts.U16(k->Group());
          auto n = exts.Open(2);
          exts.Put(k->Public());
          exts.Close(n);
        }
        exts.Close(l);
        break;
      }
      case Ext::kPskModes: {
        auto l = exts.Open(1);
        exts.U8(1);
        exts.Close(l);
        break;
      }
      case Ext::kSupportedVersions: U16List(exts, shape.versions, g.version, 1); break;
      case Ext::kCompressCertificate: U16List(exts, shape.certCompression, 0, 1); break;
      case Ext::kApplicationSettings:
      case Ext::kApplicationSettingsNew: AlpnList(exts, shape.applicationSettings); break;
      case Ext::kRecordSizeLimit: exts.U16(shape.recordSizeLimit); break;
      case Ext::kDelegatedCredentials: U16List(exts, shape.delegatedCredentials, 0, 2); break;
      case Ext::kEchGrease: {
        if (opts.echInner) {
          exts.U8(1);
          break;
        }
        if (opts.echOuter) {
          exts.U8(0);
          exts.U16(opts.echKdf);
          exts.U16(opts.echAead);
          exts.U8(opts.echConfigId);
          auto enc = exts.Open(2);
          exts.Put(opts.echEnc);
          exts.Close(enc);
          exts.U16(static_cast<std::uint16_t>(opts.echPayloadLen));
          echPayloadAt = exts.Out().size();
          exts.Out().insert(exts.Out().end(), opts.echPayloadLen, 0);
          break;
        }
        std::uint8_t r[1 + 32 + 176];
        RandomBytes(r);
        exts.U8(0);     // outer
        exts.U16(1);    // HKDF-SHA256
        exts.U16(1);    // AES-128-GCM
        exts.U8(r[0]);  // config id
        auto enc = exts.Open(2);
        exts.Put(ByteView(r + 1, 32));
        exts.Close(enc);
        auto pl = exts.Open(2);
        exts.Put(ByteView(r + 33, 176));
        exts.Close(pl);
        break;
      }
      default: break;
    }
    exts.Close(body);
    if (e == Ext::kExtendedMasterSecret) st.offersEms = true;
  }
  putCookie();

  auto assemble = [&](std::size_t padLen, bool withPad) {
    Writer w;
    w.U8(1);
    auto hs = w.Open(3);
    w.U16(kVersionTls12);
    w.Put(st.random);
    auto sid = w.Open(1);
    w.Put(st.sessionId);
    w.Close(sid);
    auto cs = w.Open(2);
    for (auto c : shape.cipherSuites) w.U16(WithGrease(c, g.cipher));
    w.Close(cs);
    w.U8(1);
    w.U8(0);
    auto el = w.Open(2);
    w.Put(exts.Out());
    if (withPad) {
      w.U16(ext::kPadding);
      w.U16(static_cast<std::uint16_t>(padLen));
      w.Out().insert(w.Out().end(), padLen, 0);
    }
    w.Close(el);
    w.Close(hs);
    return std::move(w.Out());
  };
  st.raw = assemble(0, false);
  if (padding) {
    std::size_t len = st.raw.size();
    if (len > 0xff && len < 0x200) {
      std::size_t padLen = 0x200 - len;
      padLen = padLen >= 4 + 1 ? padLen - 4 : 1;
      st.raw = assemble(padLen, true);
    }
  }
  if (echPayloadAt) {
    // Header, version, random, session id, suites, compression, then the
    // extension block's length.
    std::size_t extStart = 4 + 2 + 32 + 1 + st.sessionId.size() + 2 + 2 * shape.cipherSuites.size() + 2 + 2;
    st.echPayloadOffset = extStart + echPayloadAt;
  }
  return {std::move(st), Error{}};
}

errors::Result<ParsedClientHello> ParseClientHello(ByteView body) {
  std::size_t consumed = 0;
  auto r = ParseClientHelloPrefix(body, consumed);
  if (!r.err() && consumed != body.size()) r.err() = Error::New("tls: malformed ClientHello");
  return r;
}

errors::Result<ParsedClientHello> ParseClientHelloPrefix(ByteView body, std::size_t& consumed) {
  ParsedClientHello h;
  auto bad = [&] { return errors::Result<ParsedClientHello>{std::move(h), Error::New("tls: malformed ClientHello")}; };
  Reader r(body);
  ByteView random, sid, comp;
  Reader suites;
  if (!r.U16(h.legacyVersion) || !r.Take(32, random) || !r.Vec(1, sid) || sid.size() > 32 || !r.Vec(2, suites) ||
      !r.Vec(1, comp) || comp.empty())
    return bad();
  std::copy(random.begin(), random.end(), h.random.begin());
  h.sessionId.assign(sid.begin(), sid.end());
  if (suites.Left() == 0 || suites.Left() % 2) return bad();
  while (!suites.Empty()) {
    std::uint16_t c = 0;
    suites.U16(c);
    h.cipherSuites.push_back(c);
  }
  if (r.Empty()) {
    consumed = body.size();
    return {std::move(h), {}};
  }
  Reader exts;
  if (!r.Vec(2, exts)) return bad();
  consumed = body.size() - r.Left();
  std::set<std::uint16_t> seen;
  while (!exts.Empty()) {
    std::uint16_t type = 0;
    Reader e;
    if (!exts.U16(type) || !exts.Vec(2, e)) return bad();
    if (!seen.insert(type).second) return bad();
    h.extensionOrder.push_back(type);
    switch (type) {
      case ext::kServerName: {
        Reader list;
        if (!e.Vec(2, list) || !e.Empty()) return bad();
        while (!list.Empty()) {
          std::uint8_t kind = 0;
          ByteView name;
          if (!list.U8(kind) || !list.Vec(2, name)) return bad();
          if (kind == 0 && h.serverName.empty()) {
            h.serverName.assign(reinterpret_cast<const char*>(name.data()), name.size());
            if (h.serverName.empty() || h.serverName.find('\0') != std::string::npos) return bad();
          }
        }
        break;
      }
      case ext::kSupportedVersions: {
        Reader list;
        if (!e.Vec(1, list) || !e.Empty() || list.Left() % 2) return bad();
        while (!list.Empty()) {
          std::uint16_t v = 0;
          list.U16(v);
          h.supportedVersions.push_back(v);
        }
        break;
      }
      case ext::kSupportedGroups:
      case ext::kSignatureAlgorithms: {
        Reader list;
        if (!e.Vec(2, list) || !e.Empty() || list.Left() % 2) return bad();
        auto& out = type == ext::kSupportedGroups ? h.groups : h.signatureAlgorithms;
        while (!list.Empty()) {
          std::uint16_t v = 0;
          list.U16(v);
          out.push_back(v);
        }
        break;
      }
      case ext::kKeyShare: {
        Reader list;
        if (!e.Vec(2, list) || !e.Empty()) return bad();
        while (!list.Empty()) {
          std::uint16_t grp = 0;
          ByteView key;
          if (!list.U16(grp) || !list.Vec(2, key) || key.empty()) return bad();
          for (const auto& ks : h.keyShares)
            if (ks.first == grp) return bad();
          h.keyShares.emplace_back(grp, Bytes(key.begin(), key.end()));
        }
        break;
      }
      case ext::kAlpn: {
        Reader list;
        if (!e.Vec(2, list) || !e.Empty() || list.Empty()) return bad();
        while (!list.Empty()) {
          ByteView p;
          if (!list.Vec(1, p) || p.empty()) return bad();
          h.alpn.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
        }
        break;
      }
      case ext::kCookie: {
        ByteView c;
        if (!e.Vec(2, c) || !e.Empty()) return bad();
        h.cookie.assign(c.begin(), c.end());
        break;
      }
      case ext::kEncryptedClientHello: {
        std::uint8_t t = 0;
        if (!e.U8(t)) return bad();
        h.echType = t;
        if (t == 0) {
          ByteView enc, payload;
          if (!e.U16(h.echKdf) || !e.U16(h.echAead) || !e.U8(h.echConfigId) || !e.Vec(2, enc) ||
              !e.Vec(2, payload) || !e.Empty() || payload.empty())
            return bad();
          h.echEnc.assign(enc.begin(), enc.end());
          h.echPayload.assign(payload.begin(), payload.end());
          h.echPayloadOffset = static_cast<std::size_t>(payload.data() - body.data());
        } else if (t != 1 || !e.Empty()) {
          return bad();
        }
        break;
      }
      case 0xfd00: h.hasOuterExtensions = true; break;
      case ext::kPskModes: h.hasPskModes = true; break;
      case ext::kEarlyData: h.hasEarlyData = true; break;
      default: break;
    }
  }
  return {std::move(h), {}};
}

}  // namespace ostrel::tls13
