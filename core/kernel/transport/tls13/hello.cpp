/*
 * Writes a TLS ClientHello from a shape and a set of options, and reads a peer's ClientHello back
 * into fields. On the writing side a builder settles the fixed fields and key shares first,
 * collects the extensions in a writer of their own, then wraps the message around them and may
 * wrap it a second time to add padding. The options are both input and output: GREASE values and
 * the extension order drawn for one hello are stored there, so a second hello built from the same
 * options repeats them. On the reading side each extension is handed to its parser as a bounded
 * reader, and one malformed extension fails the whole hello.
 */
#include "core/kernel/transport/tls13/hello.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <random>
#include <set>

#include "core/kernel/transport/tls13/wire.hpp"

namespace ostrel::transport::tls13 {

// Both bytes must be equal and end in the nibble a: 0x2a2a passes, while 0x1a2a meets the mask
// test but fails the byte comparison.
bool IsGrease(std::uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

const HelloShape& DefaultHelloShape() {
  static const HelloShape shape = [] {
    HelloShape s;
    s.cipherSuites = {kAes128GcmSha256, kAes256GcmSha384, kChaCha20Poly1305Sha256};
    s.groups = {kGroupX25519, kGroupP256, kGroupX25519MLKEM768};
    // One share for three offered groups: a server that wants P-256 or the hybrid group has to ask
    // for it with a retry, which comes back here as retryGroup.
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
  // The error_code overload reports a bad address through ec instead of throwing, so an ordinary
  // host name simply yields false.
  boost::asio::ip::make_address(name, ec);
  return !ec;
}

struct Greases {
  std::uint16_t cipher, group, ext1, ext2, version;
};

// Keeps the high nibble of a random byte and doubles the result: 0x37 becomes 0x3a, then 0x3a3a.
// This form satisfies IsGrease for every r.
std::uint16_t GreaseValue(std::uint8_t r) {
  std::uint16_t v = static_cast<std::uint16_t>((r & 0xf0) | 0x0a);
  return static_cast<std::uint16_t>(v << 8 | v);
}

// Draws the five values once and keeps them in opts.greaseSeed; a seed that already holds five is
// used as it stands, so a hello after a retry shows the same GREASE. A seed of another length is
// replaced.
Greases DrawGreases(HelloOptions& opts) {
  if (opts.greaseSeed.size() != 5) {
    std::uint8_t r[5];
    RandomBytes(r);
    opts.greaseSeed.clear();
    for (auto b : r) opts.greaseSeed.push_back(GreaseValue(b));
    // The two GREASE extensions need different types, since a hello may not repeat one. Flipping
    // one bit in each high nibble keeps the GREASE form: 0x3a3a turns into 0x2a2a.
    if (opts.greaseSeed[3] == opts.greaseSeed[2]) opts.greaseSeed[3] ^= 0x1010;
  }
  auto& g = opts.greaseSeed;
  return {g[0], g[1], g[2], g[3], g[4]};
}

// kGrease in a shape's list is a placeholder for the value drawn for that list; other values pass
// through unchanged.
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

// Entries that keep their place when the order is shuffled; the rest trade places among
// themselves.
bool Fixed(Ext e) {
  return e == Ext::kGrease || e == Ext::kGreaseLast || e == Ext::kPadding || e == Ext::kPreSharedKey;
}

// The ClientHello of one shape and set of options, built in the order of
// its steps: the fixed fields, the key shares, the extension order, the
// extensions one by one, and the message around them.
class HelloBuilder {
 public:
  HelloBuilder(const HelloShape& shape, HelloOptions& opts) : shape_(shape), opts_(opts), g_(DrawGreases(opts)) {}

  // The order of steps matters: the extension bodies read the ALPN list and the keys settled by
  // the first two steps, and Assemble copies the finished extension bytes. On an error the state
  // comes back only partly filled.
  errors::Result<ClientHelloState> Build() {
    if (Error e = FixedFields()) return {std::move(st_), e};
    if (Error e = KeyShares()) return {std::move(st_), e};
    for (Ext e : ExtensionOrder()) PutExtension(e);
    PutCookie();
    Assemble();
    return {std::move(st_), Error{}};
  }

 private:
  Error FixedFields() {
    if (opts_.reuseRandom)
      st_.random = *opts_.reuseRandom;
    else
      RandomBytes(st_.random);
    if (opts_.reuseSessionId) {
      st_.sessionId = *opts_.reuseSessionId;
    } else {
      st_.sessionId.resize(32);
      RandomBytes(st_.sessionId);
    }
    // The shape's protocols win when the caller names none or when the shape forces its own.
    st_.alpn = opts_.alpn.empty() || shape_.forceAlpn ? shape_.alpn : opts_.alpn;
    // The state lists the real suites without the GREASE placeholder, while Message writes the
    // shape's full list, placeholder replaced.
    for (auto c : shape_.cipherSuites)
      if (c != kGrease) st_.cipherSuites.push_back(c);
    const auto& versions = shape_.versions;
    st_.offersTls12 = std::find(versions.begin(), versions.end(), kVersionTls12) != versions.end();
    bool offers13 = std::find(versions.begin(), versions.end(), kVersionTls13) != versions.end();
    if (!offers13 && !st_.offersTls12) return Error::New("tls: no supported versions in the hello");
    return {};
  }

  // Key shares: reused, or the shape's (or the retry's single group).
  Error KeyShares() {
    shareGroups_ = shape_.keyShares;
    if (opts_.retryGroup) shareGroups_ = {*opts_.retryGroup};
    if (opts_.reuseKeys) {
      // The keys are moved out of the options, so they serve one build; a further hello needs them
      // set again. PutKeyShares copes with a count that differs from the groups.
      st_.keys = std::move(*opts_.reuseKeys);
      return {};
    }
    for (auto grp : shareGroups_) {
      // A GREASE entry gets no key, so st_.keys can be shorter than shareGroups_; PutKeyShares
      // counts through the keys separately for that reason.
      if (grp == kGrease) continue;
      auto k = GenerateKeyShare(grp);
      if (!k) return Error::New("tls: unsupported key share group");
      st_.keys.push_back(std::move(k));
    }
    return {};
  }

  // An order already in the options is taken without shuffling, which is how a second hello
  // repeats the first. Otherwise the shape's order is used, shuffled if it asks, and stored.
  std::vector<Ext> ExtensionOrder() {
    std::vector<Ext> order = opts_.order.empty() ? shape_.extensions : opts_.order;
    bool drawOrder = opts_.order.empty();
    if ((opts_.echInner || opts_.echOuter) && std::find(order.begin(), order.end(), Ext::kEchGrease) == order.end()) {
      // A shape without the extension gets it before its closing entries.
      auto at = std::find_if(order.begin(), order.end(),
                             [](Ext e) { return e == Ext::kGreaseLast || e == Ext::kPadding || e == Ext::kPreSharedKey; });
      // With no closing entry found, at is the end and the extension is appended. It is not a
      // fixed entry, so a shuffle may still move it.
      order.insert(at, Ext::kEchGrease);
    }
    if (shape_.shuffle && drawOrder) {
      // Only the slots of movable entries are refilled. For GREASE, A, B, last GREASE, padding the
      // movable slots are 1 and 2, so A and B may swap while the other three stay put.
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
    if (drawOrder) opts_.order = order;
    return order;
  }

  std::uint16_t TypeOf(Ext e) const {
    switch (e) {
      // Depends on firstGrease_ still being set: PutExtension writes the type before PutBody
      // clears the flag, so the first GREASE gets ext1 and a later one ext2.
      case Ext::kGrease: return firstGrease_ ? g_.ext1 : g_.ext2;
      case Ext::kGreaseLast: return g_.ext2;
      case Ext::kServerName: return ext::kServerName;
      case Ext::kExtendedMasterSecret: return ext::kExtendedMasterSecret;
      case Ext::kRenegotiationInfo: return ext::kRenegotiationInfo;
      case Ext::kSupportedGroups: return ext::kSupportedGroups;
      case Ext::kEcPointFormats: return ext::kEcPointFormats;
      case Ext::kSessionTicket: return ext::kSessionTicket;
      case Ext::kAlpn: return ext::kAlpn;
      case Ext::kStatusRequest: return ext::kStatusRequest;
      case Ext::kSignatureAlgorithms: return ext::kSignatureAlgorithms;
      case Ext::kSct: return ext::kSct;
      case Ext::kKeyShare: return ext::kKeyShare;
      case Ext::kPskModes: return ext::kPskModes;
      case Ext::kSupportedVersions: return ext::kSupportedVersions;
      case Ext::kCompressCertificate: return ext::kCompressCertificate;
      case Ext::kApplicationSettings: return ext::kApplicationSettings;
      case Ext::kApplicationSettingsNew: return ext::kApplicationSettingsNew;
      case Ext::kRecordSizeLimit: return ext::kRecordSizeLimit;
      case Ext::kDelegatedCredentials: return ext::kDelegatedCredentials;
      case Ext::kSignatureAlgorithmsCert: return ext::kSignatureAlgorithmsCert;
      case Ext::kEchGrease: return ext::kEncryptedClientHello;
      default: return 0;
    }
  }

  void PutExtension(Ext e) {
    if (e == Ext::kPadding) {
      // Only noted here, because the amount of padding depends on the size of the finished
      // message. Assemble adds it after all other extensions, whatever its place in the order.
      padding_ = true;
      return;
    }
    if (e == Ext::kPreSharedKey) return;  // no session to resume
    // Server name indication carries DNS names, not addresses, so an IP literal leaves the
    // extension out.
    if (e == Ext::kServerName && (opts_.serverName.empty() || IsIpLiteral(opts_.serverName))) return;
    // An empty protocol list is malformed, as ParseAlpn also holds, so the extension is dropped
    // instead.
    if (e == Ext::kAlpn && st_.alpn.empty()) return;
    exts_.U16(TypeOf(e));
    auto body = exts_.Open(2);
    PutBody(e);
    exts_.Close(body);
    if (e == Ext::kExtendedMasterSecret) st_.offersEms = true;
  }

  void PutBody(Ext e) {
    Writer& w = exts_;
    switch (e) {
      case Ext::kGrease:
        // The first GREASE extension has an empty body and a later one a single zero byte.
        if (!firstGrease_) w.U8(0);
        firstGrease_ = false;
        break;
      case Ext::kGreaseLast: w.U8(0); break;
      case Ext::kServerName: PutServerName(); break;
      // A zero length byte: on a first handshake there is no earlier connection to bind to.
      case Ext::kRenegotiationInfo: w.U8(0); break;
      case Ext::kSupportedGroups: U16List(w, shape_.groups, g_.group, 2); break;
      case Ext::kEcPointFormats: {
        auto l = w.Open(1);
        w.U8(0);
        w.Close(l);
        break;
      }
      case Ext::kAlpn: AlpnList(w, st_.alpn); break;
      case Ext::kStatusRequest:
        // Asks for an OCSP response, with an empty responder list and empty request extensions.
        w.U8(1);
        w.U16(0);
        w.U16(0);
        break;
      case Ext::kSignatureAlgorithms: U16List(w, shape_.signatureAlgorithms, 0, 2); break;
      case Ext::kSignatureAlgorithmsCert: U16List(w, shape_.signatureAlgorithmsCert, 0, 2); break;
      case Ext::kKeyShare: PutKeyShares(); break;
      case Ext::kPskModes: {
        auto l = w.Open(1);
        // Mode 1 is a pre-shared key combined with a Diffie-Hellman exchange.
        w.U8(1);
        w.Close(l);
        break;
      }
      // The version list has a one-byte length prefix, unlike the groups and signature lists with
      // two; ParseHelloExtension reads it with the same width.
      case Ext::kSupportedVersions: U16List(w, shape_.versions, g_.version, 1); break;
      case Ext::kCompressCertificate: U16List(w, shape_.certCompression, 0, 1); break;
      case Ext::kApplicationSettings:
      case Ext::kApplicationSettingsNew: AlpnList(w, shape_.applicationSettings); break;
      case Ext::kRecordSizeLimit: w.U16(shape_.recordSizeLimit); break;
      case Ext::kDelegatedCredentials: U16List(w, shape_.delegatedCredentials, 0, 2); break;
      case Ext::kEchGrease: PutEch(); break;
      // Types without a case, such as the extended master secret and the session ticket, go out
      // with an empty body.
      default: break;
    }
  }

  // Two nested lengths around a name of type 0, a host name. For a four-byte name the inner length
  // is 4 and the list length 1 + 2 + 4 = 7.
  void PutServerName() {
    auto l = exts_.Open(2);
    exts_.U8(0);
    auto n = exts_.Open(2);
    exts_.Put(opts_.serverName);
    exts_.Close(n);
    exts_.Close(l);
  }

  void PutKeyShares() {
    auto l = exts_.Open(2);
    std::size_t ki = 0;
    for (auto grp : shareGroups_) {
      if (grp == kGrease) {
        // The same GREASE value as in the supported groups list, since a share must belong to an
        // offered group. Its key is one zero byte.
        exts_.U16(g_.group);
        exts_.U16(1);
        exts_.U8(0);
        continue;
      }
      if (ki >= st_.keys.size()) break;
      const auto& k = st_.keys[ki++];
      // The group comes from the key itself, so a reused key is labelled with its own group even
      // if the shape's list says another.
      exts_.U16(k->Group());
      auto n = exts_.Open(2);
      exts_.Put(k->Public());
      exts_.Close(n);
    }
    exts_.Close(l);
  }

  // The inner hello's marker, the outer hello's real extension with room
  // for its payload, or a GREASE one of random bytes.
  void PutEch() {
    Writer& w = exts_;
    if (opts_.echInner) {
      w.U8(1);
      return;
    }
    if (opts_.echOuter) {
      w.U8(0);
      w.U16(opts_.echKdf);
      w.U16(opts_.echAead);
      w.U8(opts_.echConfigId);
      auto enc = w.Open(2);
      w.Put(opts_.echEnc);
      w.Close(enc);
      w.U16(static_cast<std::uint16_t>(opts_.echPayloadLen));
      // Records the position within exts_ and leaves zeros for the sealed payload, the form in
      // which ECH authenticates the outer hello. The bytes written before it make the position
      // nonzero, so zero can mean there is no payload.
      echPayloadAt_ = w.Out().size();
      w.Out().insert(w.Out().end(), opts_.echPayloadLen, 0);
      return;
    }
    // One byte of config id, 32 for an encapsulated key the size of an X25519 public key, and 176
    // of payload, so the body has the layout of a real outer extension.
    std::uint8_t r[1 + 32 + 176];
    RandomBytes(r);
    w.U8(0);     // outer
    w.U16(1);    // HKDF-SHA256
    w.U16(1);    // AES-128-GCM
    w.U8(r[0]);  // config id
    auto enc = w.Open(2);
    w.Put(ByteView(r + 1, 32));
    w.Close(enc);
    auto pl = w.Open(2);
    w.Put(ByteView(r + 33, 176));
    w.Close(pl);
  }

  // Runs after the ordered extensions, so the cookie follows them all and only padding can come
  // later. Its two lengths are the extension's and the cookie's own.
  void PutCookie() {
    if (opts_.cookie.empty()) return;
    exts_.U16(ext::kCookie);
    auto m = exts_.Open(2);
    auto n = exts_.Open(2);
    exts_.Put(opts_.cookie);
    exts_.Close(n);
    exts_.Close(m);
  }

  // The message around the extensions, padded when the shape asks and the
  // hello falls in the range some servers mishandle.
  void Assemble() {
    st_.raw = Message(0, false);
    if (padding_) {
      std::size_t len = st_.raw.size();
      if (len > 0xff && len < 0x200) {
        std::size_t padLen = 0x200 - len;
        // Four bytes go to the padding extension's header. A message of 300 bytes lacks 212, so
        // the body is 208 and the total 512. At 510 only 2 are lacking, so the body is the minimum
        // of 1 and the total becomes 515.
        padLen = padLen >= 4 + 1 ? padLen - 4 : 1;
        st_.raw = Message(padLen, true);
      }
    }
  }

  // Only reads the random, session id and extensions already settled, so Assemble can call it
  // twice and the results differ just in the padding and the lengths around it.
  Bytes Message(std::size_t padLen, bool withPad) {
    Writer w;
    w.U8(1);
    auto hs = w.Open(3);
    // The legacy version field stays at TLS 1.2 even for TLS 1.3, whose versions travel in their
    // own extension.
    w.U16(kVersionTls12);
    w.Put(st_.random);
    auto sid = w.Open(1);
    w.Put(st_.sessionId);
    w.Close(sid);
    auto cs = w.Open(2);
    for (auto c : shape_.cipherSuites) w.U16(WithGrease(c, g_.cipher));
    w.Close(cs);
    w.U8(1);
    w.U8(0);
    auto el = w.Open(2);
    // Where the extensions start is where the writer stands now.
    if (echPayloadAt_) st_.echPayloadOffset = w.Out().size() + echPayloadAt_;
    w.Put(exts_.Out());
    if (withPad) {
      w.U16(ext::kPadding);
      w.U16(static_cast<std::uint16_t>(padLen));
      w.Out().insert(w.Out().end(), padLen, 0);
    }
    w.Close(el);
    w.Close(hs);
    return std::move(w.Out());
  }

  const HelloShape& shape_;
  HelloOptions& opts_;
  Greases g_;
  ClientHelloState st_;
  std::vector<std::uint16_t> shareGroups_;
  Writer exts_;
  bool padding_ = false;
  bool firstGrease_ = true;
  std::size_t echPayloadAt_ = 0;  // the payload's place in exts_, when there is one
};

}  // namespace

// Changes opts: it stores the GREASE seed and extension order and takes any reused keys. Pass the
// same object again for the hello after a retry.
errors::Result<ClientHelloState> BuildClientHello(const HelloShape& shape, HelloOptions& opts) {
  return HelloBuilder(shape, opts).Build();
}

// The strict form: bytes left after the extensions are an error. The error is checked first
// because consumed may still be zero after a failed parse.
errors::Result<ParsedClientHello> ParseClientHello(ByteView body) {
  std::size_t consumed = 0;
  auto r = ParseClientHelloPrefix(body, consumed);
  if (!r.err() && consumed != body.size()) r.err() = Error::New("tls: malformed ClientHello");
  return r;
}

namespace {

bool ParseServerName(Reader e, ParsedClientHello& h) {
  Reader list;
  if (!e.Vec(2, list) || !e.Empty()) return false;
  while (!list.Empty()) {
    std::uint8_t kind = 0;
    ByteView name;
    if (!list.U8(kind) || !list.Vec(2, name)) return false;
    // The first host name is kept, and later ones or other name types are skipped. An empty name,
    // or one with a NUL that would cut it short as a C string, fails the hello.
    if (kind == 0 && h.serverName.empty()) {
      h.serverName.assign(reinterpret_cast<const char*>(name.data()), name.size());
      if (h.serverName.empty() || h.serverName.find('\0') != std::string::npos) return false;
    }
  }
  return true;
}

// A list of 16-bit values behind a length prefix of prefix bytes.
bool ParseU16List(Reader e, int prefix, std::vector<std::uint16_t>& out) {
  Reader list;
  // The even length checked here is why the reads in the loop need no check. An empty list is
  // accepted.
  if (!e.Vec(prefix, list) || !e.Empty() || list.Left() % 2) return false;
  while (!list.Empty()) {
    std::uint16_t v = 0;
    list.U16(v);
    out.push_back(v);
  }
  return true;
}

// An empty list is valid, as a client may leave the choice of group to a retry. A repeated group
// or an empty key is not.
bool ParseKeyShares(Reader e, ParsedClientHello& h) {
  Reader list;
  if (!e.Vec(2, list) || !e.Empty()) return false;
  while (!list.Empty()) {
    std::uint16_t grp = 0;
    ByteView key;
    if (!list.U16(grp) || !list.Vec(2, key) || key.empty()) return false;
    for (const auto& ks : h.keyShares)
      if (ks.first == grp) return false;
    h.keyShares.emplace_back(grp, Bytes(key.begin(), key.end()));
  }
  return true;
}

bool ParseAlpn(Reader e, ParsedClientHello& h) {
  Reader list;
  if (!e.Vec(2, list) || !e.Empty() || list.Empty()) return false;
  while (!list.Empty()) {
    ByteView p;
    if (!list.Vec(1, p) || p.empty()) return false;
    h.alpn.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
  }
  return true;
}

// The outer form keeps where its payload stands in body, which the server
// zeroes to open it.
bool ParseEch(Reader e, ParsedClientHello& h, ByteView body) {
  std::uint8_t t = 0;
  if (!e.U8(t)) return false;
  h.echType = t;
  // Type 1, the inner marker, must have nothing after it; type 0 goes on to the outer form, and
  // other values are malformed.
  if (t == 1) return e.Empty();
  if (t != 0) return false;
  ByteView enc, payload;
  if (!e.U16(h.echKdf) || !e.U16(h.echAead) || !e.U8(h.echConfigId) || !e.Vec(2, enc) || !e.Vec(2, payload) ||
      !e.Empty() || payload.empty())
    return false;
  h.echEnc.assign(enc.begin(), enc.end());
  h.echPayload.assign(payload.begin(), payload.end());
  // Works because payload is a view into body, so both pointers must belong to the same buffer.
  // The offset counts from the body, without the four-byte handshake header that the builder's
  // echPayloadOffset includes.
  h.echPayloadOffset = static_cast<std::size_t>(payload.data() - body.data());
  return true;
}

// One extension of type into h; false when it is malformed.
bool ParseHelloExtension(std::uint16_t type, Reader e, ParsedClientHello& h, ByteView body) {
  switch (type) {
    case ext::kServerName: return ParseServerName(e, h);
    case ext::kSupportedVersions: return ParseU16List(e, 1, h.supportedVersions);
    case ext::kSupportedGroups: return ParseU16List(e, 2, h.groups);
    case ext::kSignatureAlgorithms: return ParseU16List(e, 2, h.signatureAlgorithms);
    case ext::kKeyShare: return ParseKeyShares(e, h);
    case ext::kAlpn: return ParseAlpn(e, h);
    case ext::kCookie: {
      ByteView c;
      if (!e.Vec(2, c) || !e.Empty()) return false;
      h.cookie.assign(c.begin(), c.end());
      return true;
    }
    case ext::kEncryptedClientHello: return ParseEch(e, h, body);
    case 0xfd00: h.hasOuterExtensions = true; return true;
    // For this type and early data only the presence is noted; their contents are not checked.
    case ext::kPskModes: h.hasPskModes = true; return true;
    case ext::kEarlyData: h.hasEarlyData = true; return true;
    // An unknown type, GREASE included, is ignored rather than refused, though its place stays in
    // extensionOrder.
    default: return true;
  }
}

}  // namespace

// Parses a hello that may have bytes after its extensions and reports in consumed where it ends.
// The caller decides what the remainder means. A failure before the extension block is read leaves
// consumed untouched.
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
  // A hello may end after the compression methods with no extension block at all, and then the
  // whole body is consumed.
  if (r.Empty()) {
    consumed = body.size();
    return {std::move(h), {}};
  }
  Reader exts;
  if (!r.Vec(2, exts)) return bad();
  // With 300 bytes in body and 40 left in the reader, consumed is 260. It is set before the
  // extensions are parsed, so it can hold a value even when one of them fails.
  consumed = body.size() - r.Left();
  std::set<std::uint16_t> seen;
  while (!exts.Empty()) {
    std::uint16_t type = 0;
    Reader e;
    if (!exts.U16(type) || !exts.Vec(2, e)) return bad();
    // A repeated type fails the hello, so each extension parser runs at most once and its lists
    // start out empty.
    if (!seen.insert(type).second) return bad();
    h.extensionOrder.push_back(type);
    if (!ParseHelloExtension(type, e, h, body)) return bad();
  }
  return {std::move(h), {}};
}

}  // namespace ostrel::transport::tls13
