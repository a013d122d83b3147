/*
 * Builds and parses the text and key records that set up an OpenVPN session, and derives the data
 * channel keys from them. A client record is filled with fresh random values and marshalled; the
 * server's record supplies the other half of the randomness. DeriveClientKeyMaterial needs both
 * halves in one KeySource2 together with the two session ids, and runs openvpnPRF twice.
 * ParsePushReply then turns the server's pushed options into addresses, routes, DNS servers and a
 * peer id. Strings in the records go through appendOpenVPNString and readOpenVPNString, which
 * share one length-prefixed format.
 */
#include "core/kernel/transport/openvpn/keymethod.hpp"

#include <cctype>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::transport::openvpn {

namespace {

bool Fill(std::span<std::uint8_t> b) { return RAND_bytes(b.data(), static_cast<int>(b.size())) == 1; }

std::string_view TrimZeros(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

// Splits on runs of white space and returns views into s, so the result must not outlive the text
// behind it.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

errors::Result<boost::asio::ip::address> ParseAddr(std::string_view s) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(s), ec);
  if (ec) return Errorf("ParseAddr(%q): unable to parse IP", std::string(s));
  return {a, {}};
}

// An address and mask of an ifconfig or route option.
struct V4Pair {
  boost::asio::ip::address_v4 addr, mask;
  Error err;
};
// The two message formats each take the offending text and the parse error. An IPv6 address parses
// without error and is then turned down with notV4Msg.
V4Pair ParseV4Pair(std::string_view a, std::string_view m, const char* addrMsg, const char* maskMsg,
                   const char* notV4Msg) {
  V4Pair r;
  auto addr = ParseAddr(a);
  if (!addr.ok()) return {{}, {}, Errorf(RuntimeFormat{addrMsg}, std::string(a), addr.err())};
  auto mask = ParseAddr(m);
  if (!mask.ok()) return {{}, {}, Errorf(RuntimeFormat{maskMsg}, std::string(m), mask.err())};
  if (!addr.value().is_v4() || !mask.value().is_v4()) return {{}, {}, Error::New(notV4Msg)};
  r.addr = addr.value().to_v4();
  r.mask = mask.value().to_v4();
  return r;
}

}  // namespace

const Error& ErrStringTruncated() {
  static const Error e = Error::New("openvpn string truncated");
  return e;
}

// The length prefix is two bytes, high byte first, and counts the closing NUL: "abc" becomes 00 04
// 61 62 63 00. An empty string is written as length 0 with no NUL.
void appendOpenVPNString(Bytes& b, std::string_view s) {
  if (s.empty()) {
    b.push_back(0);
    b.push_back(0);
    return;
  }
  // With the NUL added, 65534 characters give 65535, the largest length two bytes can carry.
  // Anything longer is cut without an error.
  if (s.size() > 65534) s = s.substr(0, 65534);
  const std::size_t l = s.size() + 1;
  b.push_back(static_cast<std::uint8_t>(l >> 8));
  b.push_back(static_cast<std::uint8_t>(l));
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}

// Returns the text and the offset just past it, so calls can be chained. The offset returned with
// an error is no place to resume from.
StringRead readOpenVPNString(ByteView b, std::size_t offset) {
  // The first test keeps the subtraction from wrapping when offset lies beyond the end.
  if (offset > b.size() || b.size() - offset < 2) return {{}, offset, ErrStringTruncated()};
  const std::size_t l = std::size_t{b[offset]} << 8 | b[offset + 1];
  offset += 2;
  if (l == 0) return {{}, offset, {}};
  if (b.size() - offset < l) return {{}, offset, ErrStringTruncated()};
  std::string s(reinterpret_cast<const char*>(b.data() + offset), l);
  // Just one closing NUL is dropped, and a string sent without one is accepted as it is. NULs
  // inside the text are kept.
  if (s.back() == '\0') s.pop_back();
  return {std::move(s), offset + l, {}};
}

errors::Result<KeyMethod2Record> NewClientKeyMethod2Record(std::string options, std::string peerInfo,
                                                           std::string username, std::string password) {
  KeyMethod2Record r;
  if (!Fill(r.sources.client.preMaster) || !Fill(r.sources.client.random1) || !Fill(r.sources.client.random2))
    return Error::New("crypto/rand: read failed");
  r.options = std::move(options);
  r.peerInfo = std::move(peerInfo);
  r.username = std::move(username);
  r.password = std::move(password);
  return {std::move(r), {}};
}

// The order is fixed by the protocol: four zero bytes, the method number, the three random values,
// then options, username, password and peer info. Strings that are unset still take their two
// length bytes, so the later ones keep their place.
Bytes KeyMethod2Record::MarshalClient() const {
  Bytes b(4, 0);
  b.push_back(2);
  const auto& c = sources.client;
  b.insert(b.end(), c.preMaster.begin(), c.preMaster.end());
  b.insert(b.end(), c.random1.begin(), c.random1.end());
  b.insert(b.end(), c.random2.begin(), c.random2.end());
  appendOpenVPNString(b, options);
  appendOpenVPNString(b, username);
  appendOpenVPNString(b, password);
  appendOpenVPNString(b, peerInfo);
  return b;
}

errors::Result<KeyMethod2Record> ParseServerKeyMethod2Record(ByteView b) {
  // 69 is 4 prefix bytes, 1 method byte and two random values of 32 bytes. The server sends no
  // pre-master secret, so its first random value starts at byte 5.
  if (b.size() < 69) return Error::New("key method 2 packet too short");
  if (b[0] != 0 || b[1] != 0 || b[2] != 0 || b[3] != 0) return Error::New("invalid key method 2 prefix");
  if ((b[4] & 0x0F) != 2) return Errorf("unsupported key method %d", b[4]);
  KeyMethod2Record r;
  std::copy_n(b.data() + 5, 32, r.sources.server.random1.begin());
  std::copy_n(b.data() + 37, 32, r.sources.server.random2.begin());
  auto opts = readOpenVPNString(b, 69);
  if (opts.err) return Errorf("read options: %w", opts.err);
  r.options = std::move(opts.text);
  std::size_t off = opts.offset;
  for (std::string* s : {&r.username, &r.password, &r.peerInfo}) {
    auto next = readOpenVPNString(b, off);
    // The strings after the options may be absent. The first one that cannot be read ends the
    // loop, and the remaining fields stay empty.
    if (next.err) break;
    *s = std::move(next.text);
    off = next.offset;
  }
  return {std::move(r), {}};
}

// Describes the tunnel settings in the form exchanged in the key method 2 record. Without LZO,
// AES-256-GCM over tcp yields link-mtu 1550, TCPv4_CLIENT and keysize 256; compLZO "yes" lowers
// link-mtu to 1544 and inserts comp-lzo before the cipher.
std::string InstallScriptOptionsString(std::string_view proto, std::string_view cipher, std::string_view auth,
                                       std::string_view compLZO) {
  const bool lzo = compLZO == "yes";
  const bool big = cipher == "AES-256-GCM" || cipher == "AES-256-CBC" || cipher == "CHACHA20-POLY1305";
  return Sprintf("V4,dev-type tun,link-mtu %s,tun-mtu 1500,proto %s,%scipher %s,auth %s,keysize %s,key-method 2,"
                 "tls-client",
                 lzo ? "1544" : "1550", proto == "tcp" ? "TCPv4_CLIENT" : "UDPv4", lzo ? "comp-lzo," : "", cipher,
                 auth, big ? "256" : "128");
}

std::string InstallScriptPeerInfo(std::string_view cipher, std::string_view compLZO) {
  return Sprintf("IV_VER=ostrel-openvpn\nIV_PROTO=6\n%sIV_CIPHERS=%s\n", compLZO == "yes" ? "IV_LZO=1\n" : "",
                 cipher);
}

// The TLS 1.0 pseudo-random function: one half of the secret keys an MD5 stream, the other a SHA-1
// stream, and the two are XORed. The label goes in front of the seeds, without a NUL.
Bytes openvpnPRF(ByteView secret, std::string_view label, const std::vector<ByteView>& seeds, std::size_t length) {
  Bytes seed(label.begin(), label.end());
  for (auto s : seeds) seed.insert(seed.end(), s.begin(), s.end());
  // Rounded up so that an odd secret shares its middle byte between the halves: 49 bytes give two
  // halves of 25, and 48 bytes give two of 24.
  const std::size_t half = (secret.size() + 1) / 2;
  auto pHash = [&](const EVP_MD* md, ByteView key) {
    Bytes out;
    unsigned len = 0;
    std::uint8_t a[EVP_MAX_MD_SIZE], block[EVP_MAX_MD_SIZE];
    HMAC(md, key.data(), static_cast<int>(key.size()), seed.data(), seed.size(), a, &len);
    // Each round emits HMAC(a + seed) and then replaces a with HMAC(a). For 48 bytes MD5 needs
    // three rounds of 16, and SHA-1 three rounds of 20 with the last 12 bytes cut off.
    while (out.size() < length) {
      Bytes in(a, a + len);
      in.insert(in.end(), seed.begin(), seed.end());
      unsigned blen = 0;
      HMAC(md, key.data(), static_cast<int>(key.size()), in.data(), in.size(), block, &blen);
      out.insert(out.end(), block, block + blen);
      HMAC(md, key.data(), static_cast<int>(key.size()), a, len, a, &len);
    }
    out.resize(length);
    return out;
  };
  Bytes md5 = pHash(EVP_md5(), secret.first(half));
  const Bytes sha1 = pHash(EVP_sha1(), secret.subspan(secret.size() - half));
  for (std::size_t i = 0; i < length; ++i) md5[i] ^= sha1[i];
  return md5;
}

// The first PRF call mixes the pre-master secret with both first random values into a 48-byte
// master secret; the second expands that with the second random values and the session ids. Client
// values come before server values in both calls, and swapping them would give keys the server
// does not have.
errors::Result<KeyMaterial> DeriveClientKeyMaterial(const KeySource2& s, const SessionID& client,
                                                    const SessionID& server, std::size_t keyLength) {
  if (keyLength != 16 && keyLength != 24 && keyLength != 32)
    return Errorf("unsupported data cipher key length %d", keyLength);
  const Bytes master =
      openvpnPRF(s.client.preMaster, "OpenVPN master secret", {s.client.random1, s.server.random1}, 48);
  const Bytes block = openvpnPRF(master, "OpenVPN key expansion",
                                 {s.client.random2, s.server.random2, client, server}, 256);
  KeyMaterial k;
  // The 256 bytes form four slots of 64: send cipher, send HMAC, receive cipher, receive HMAC. A
  // shorter cipher key leaves the rest of its slot unused, so the offsets do not depend on
  // keyLength.
  k.sendCipherKey.assign(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(keyLength));
  std::copy_n(block.begin() + 64, 64, k.sendHMACKey.begin());
  k.recvCipherKey.assign(block.begin() + 128, block.begin() + 128 + static_cast<std::ptrdiff_t>(keyLength));
  std::copy_n(block.begin() + 192, 64, k.recvHMACKey.begin());
  return {std::move(k), {}};
}

std::vector<std::string> splitPushOptions(std::string_view text) {
  text = TrimZeros(text);
  std::vector<std::string> out;
  bool first = true;
  std::size_t pos = 0;
  // The last piece has no comma, so comma becomes text.size() and pos moves one past it, which
  // ends the loop. "PUSH_REPLY,route a b,,peer-id 3" gives "route a b" and "peer-id 3".
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = text.substr(pos, comma - pos);
    pos = comma + 1;
    if (first && piece == "PUSH_REPLY") {
      first = false;
      continue;
    }
    first = false;
    piece = TrimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

int ipv4MaskSize(const boost::asio::ip::address_v4& mask) {
  const std::uint32_t m = mask.to_uint();
  int bits = 0;
  while (bits < 32 && (m >> (31 - bits) & 1)) ++bits;
  // The bits < 32 test also avoids a shift by 32, which is undefined for a 32-bit value.
  if (bits < 32 && (m << bits) != 0) return -1;
  return bits;
}

errors::Result<constant::Prefix> parseIPv4Route(std::string_view network, std::string_view mask) {
  auto p = ParseV4Pair(network, mask, "parse route network %q: %w", "parse route mask %q: %w",
                       "openvpn route requires ipv4 address and mask");
  if (p.err) return p.err;
  const int bits = ipv4MaskSize(p.mask);
  if (bits < 0) return Errorf("invalid route mask %q", std::string(mask));
  return {constant::Prefix(p.addr, bits), {}};
}

// Errors in the client's own addresses or the peer id fail the whole reply, while routes and DNS
// entries that do not parse are dropped. Unknown options, and known ones with too few words, are
// ignored.
errors::Result<PushReply> ParsePushReply(std::string_view text) {
  text = TrimZeros(text);
  if (!text.starts_with("PUSH_REPLY")) return Errorf("unexpected openvpn push message %q", text);
  PushReply r;
  r.raw = std::string(text);
  for (const auto& opt : splitPushOptions(text)) {
    const auto w = Fields(opt);
    if (w.empty()) continue;
    const std::string_view k = w[0];
    if (k == "ifconfig" && w.size() >= 3) {
      auto p = ParseV4Pair(w[1], w[2], "parse pushed ipv4 address %q: %w", "parse pushed ipv4 mask %q: %w",
                           "openvpn ifconfig requires ipv4 address and mask");
      if (p.err) return p.err;
      const int bits = ipv4MaskSize(p.mask);
      r.prefixes.emplace_back(p.addr, bits < 0 ? 32 : bits);
    } else if (k == "ifconfig-ipv6" && w.size() >= 2) {
      auto p = constant::ParsePrefix(w[1]);
      if (!p.ok()) return Errorf("parse pushed ipv6 address %q: %w", w[1], p.err());
      r.prefixes.push_back(p.value());
    } else if (k == "route" && w.size() >= 3) {
      // A route that does not parse is dropped; the rest of the reply stands.
      auto route = parseIPv4Route(w[1], w[2]);
      if (route.ok()) r.routes.push_back(route.value());
    } else if (k == "route-ipv6" && w.size() >= 2) {
      auto p = constant::ParsePrefix(w[1]);
      if (p.ok()) r.routes.push_back(p.value());
    } else if (k == "dhcp-option" && w.size() >= 3) {
      if (w[1] != "DNS") continue;
      auto a = ParseAddr(w[2]);
      if (a.ok()) r.dns.push_back(a.value());
    } else if (k == "peer-id" && w.size() >= 2) {
      std::uint64_t v = 0;
      // At most nine digits are accepted, which keeps v far below overflow. When ok is false the
      // sum in v means nothing, and the check after the loop tests ok first.
      bool ok = !w[1].empty() && w[1].size() <= 9;
      for (char c : w[1]) {
        if (c < '0' || c > '9') ok = false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      // The peer id travels in three header bytes, so 16777215 is the largest value accepted and
      // 16777216 is out of range.
      if (!ok || v > 0xFFFFFF)
        return Errorf("parse pushed peer-id %q: %w", w[1],
                      Errorf("strconv.ParseUint: parsing %q: %s", w[1], ok ? "value out of range" : "invalid syntax"));
      r.peerID = static_cast<std::uint32_t>(v);
    } else if (k == "redirect-gateway") {
      r.redirect = true;
    } else if (k == "block-ipv6") {
      r.blockIPv6 = true;
    }
  }
  // One address of either family is enough, from ifconfig or ifconfig-ipv6.
  if (r.prefixes.empty()) return Error::New("openvpn push reply missing ifconfig address");
  return {std::move(r), {}};
}

}  // namespace ostrel::transport::openvpn
