/*
 * Checks the shared settings and turns them into tables, a text seed for the keys and the byte
 * form of a target address. The pattern list chosen here fixes the order of the tables. Key text
 * goes through DecodeHex and, where it is taken as a private scalar, RecoverPublicKey, so the seed
 * rests on the public point. EncodeAddress and DecodeAddressBytes are two halves of one wire
 * layout and have to change together. The functions keep no state between calls.
 */
#include "core/kernel/transport/sudoku/config.hpp"

#include <sodium.h>

#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "core/kernel/common/convert/hex.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/transport/sudoku/record.hpp"

namespace ostrel::transport::sudoku {
namespace {

// The group order, little-endian.
constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Reads s as 32 little-endian bytes and accepts only a number below the group order. The walk
// starts at the top byte because the first difference found there decides: s[31] = 0x0f gives true
// at once, 0x11 gives false.
bool CanonicalScalar(const std::uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  // Reached only when s equals the order, which is not a reduced scalar either.
  return false;
}

// A non-empty list wins over the single value. With neither given the result still holds one blank
// entry, so BuildTables yields at least one table or an error.
std::vector<std::string> PatternList(std::string_view custom_table, const std::vector<std::string>& custom_tables) {
  if (!custom_tables.empty()) return custom_tables;
  if (!Trim(custom_table).empty()) return {std::string(custom_table)};
  return {std::string()};
}

// Keeps the order of the patterns. One bad pattern fails the whole set, so a caller does not get a
// shorter list than it asked for.
errors::Result<std::vector<TablePtr>> BuildTables(std::string_view seed, std::string_view table_type,
                                                  const std::vector<std::string>& patterns) {
  std::vector<TablePtr> out;
  for (const auto& p : patterns) {
    auto [t, err] = NewTableWithCustom(seed, table_type, Trim(p));
    if (err) return err;
    out.push_back(std::move(t));
  }
  return errors::Result<std::vector<TablePtr>>(std::move(out), Error{});
}

}  // namespace

// The contents of out count only on true: odd-length text leaves it untouched, and a bad digit
// leaves the bytes decoded before it. Empty text is valid and gives no bytes.
bool DecodeHex(std::string_view s, std::vector<std::uint8_t>& out) {
  if (s.size() % 2) return false;
  out.clear();
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); i += 2) {
    // The first digit is the high half: "a7" gives h = 10, l = 7 and the byte 0xa7. The even
    // length keeps i + 1 in range.
    int h = nib(s[i]), l = nib(s[i + 1]);
    if (h < 0 || l < 0) return false;
    out.push_back(static_cast<std::uint8_t>(h << 4 | l));
  }
  return true;
}

std::string HexString(std::span<const std::uint8_t> b) { return convert::HexEncode(b); }

std::vector<TablePtr> ProtocolConfig::Candidates() const {
  if (!Tables.empty()) return Tables;
  if (Table) return {Table};
  return {};
}

// Stops at the first broken rule and changes no field. The mask texts are trimmed only in local
// copies, so later users have to normalise them again, as IsHTTPTunnelMode does.
Error ProtocolConfig::Validate() const {
  if (!Table && Tables.empty()) return Error::New("table cannot be nil (or provide tables)");
  for (std::size_t i = 0; i < Tables.size(); ++i)
    if (!Tables[i]) return Errorf("tables[%d] cannot be nil", static_cast<int>(i));
  // A blank key would leave the tables and records keyed by a public value.
  if (Trim(Key).empty()) return Error::New("key cannot be empty");
  // Compared as written, unlike the mask settings below, so "AES-128-GCM" is refused.
  if (AEADMethod != "aes-128-gcm" && AEADMethod != "chacha20-poly1305" && AEADMethod != "none")
    return Errorf("invalid aead-method: %s, must be one of: aes-128-gcm, chacha20-poly1305, none", AEADMethod);
  if (PaddingMin < 0 || PaddingMin > 100) return Errorf("padding-min must be between 0 and 100, got %d", PaddingMin);
  if (PaddingMax < 0 || PaddingMax > 100) return Errorf("padding-max must be between 0 and 100, got %d", PaddingMax);
  if (PaddingMax < PaddingMin)
    return Errorf("padding-max (%d) must be >= padding-min (%d)", PaddingMax, PaddingMin);
  if (HandshakeTimeoutSeconds < 0)
    return Errorf("handshake-timeout must be >= 0, got %d", HandshakeTimeoutSeconds);
  auto mode = Lower(Trim(HTTPMaskMode));
  if (!mode.empty() && mode != "legacy" && mode != "stream" && mode != "poll" && mode != "auto" && mode != "ws")
    return Errorf("invalid http-mask-mode: %s, must be one of: legacy, stream, poll, auto, ws", HTTPMaskMode);
  auto root = Trim(HTTPMaskPathRoot);
  if (!root.empty()) {
    // Slashes at both ends are dropped first: "/abc/" has b = 1 and e = 3 and leaves "abc". A lone
    // "/" leaves nothing and is refused, as is "a/b" with its inner slash.
    auto b = root.find_first_not_of('/');
    auto e = root.find_last_not_of('/');
    std::string seg = b == std::string::npos ? std::string() : root.substr(b, e - b + 1);
    if (seg.empty() || seg.find('/') != std::string::npos)
      return Error::New("invalid http-mask-path-root: must be a single path segment");
    for (char c : seg)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
        return Errorf("invalid http-mask-path-root: contains invalid character %s", std::string("'") + c + "'");
  }
  auto mux = Lower(Trim(HTTPMaskMultiplex));
  if (!mux.empty() && mux != "off" && mux != "auto" && mux != "on")
    return Errorf("invalid http-mask-multiplex: %s, must be one of: off, auto, on", HTTPMaskMultiplex);
  return {};
}

// The two addresses are tested only for being present, not for their form.
Error ProtocolConfig::ValidateClient() const {
  if (auto e = Validate()) return e;
  if (ServerAddress.empty()) return Error::New("server address cannot be empty");
  if (TargetAddress.empty()) return Error::New("target address cannot be empty");
  return {};
}

errors::Result<std::string> NormalizeTableType(std::string_view text) {
  auto [m, err] = ParseASCIIMode(text);
  if (err)
    return Error::New("table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii");
  return errors::Result<std::string>(m.Canonical(), Error{});
}

// Parses the type up front, so a bad one is reported before a table is built.
errors::Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view seed, std::string_view table_type,
                                                                  std::string_view custom_table,
                                                                  const std::vector<std::string>& custom_tables) {
  auto [m, err] = ParseASCIIMode(table_type);
  if (err) return err;
  return BuildTables(seed, table_type, PatternList(custom_table, custom_tables));
}

// With an entropy uplink, patterns A and B give three tables: plain, A, B. A list that already
// starts with a blank pattern gets no second plain table in front.
errors::Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(
    std::string_view seed, std::string_view table_type, std::string_view custom_table,
    const std::vector<std::string>& custom_tables) {
  auto [m, err] = ParseASCIIMode(table_type);
  if (err) return err;
  auto patterns = PatternList(custom_table, custom_tables);
  // Clients without custom patterns are accepted too: the plain table first.
  if (m.uplink == ModeToken::kEntropy && !patterns.empty() && !Trim(patterns.front()).empty())
    patterns.insert(patterns.begin(), std::string());
  return BuildTables(seed, table_type, patterns);
}

// A 32-byte key is the scalar itself, a 64-byte key two scalars whose sum is the key. Each one
// must be below the group order before it is used.
errors::Result<std::array<std::uint8_t, 32>> RecoverPublicKey(std::string_view hex_key) {
  std::vector<std::uint8_t> b;
  if (!DecodeHex(hex_key, b)) return Error::New("invalid hex: encoding/hex: invalid byte or odd length");
  std::array<std::uint8_t, 32> s{};
  auto bad_scalar = Error::New("invalid scalar encoding");
  if (b.size() == 32) {
    if (!CanonicalScalar(b.data())) return Errorf("invalid scalar: %w", bad_scalar);
    std::copy(b.begin(), b.end(), s.begin());
  } else if (b.size() == 64) {
    if (!CanonicalScalar(b.data())) return Errorf("invalid scalar r: %w", bad_scalar);
    if (!CanonicalScalar(b.data() + 32)) return Errorf("invalid scalar k: %w", bad_scalar);
    // Adds modulo the group order, so the sum is reduced again: 3 and 4 give 7, while order - 1
    // and 1 give 0, the case handled after the multiplication.
    crypto_core_ed25519_scalar_add(s.data(), b.data(), b.data() + 32);
  } else {
    return Error::New("invalid key length: must be 32 bytes (Master) or 64 bytes (Split)");
  }
  std::array<std::uint8_t, 32> point{};
  // The noclamp form takes the scalar as it stands; clamping would change some of its bits and
  // give another point.
  if (crypto_scalarmult_ed25519_base_noclamp(point.data(), s.data()) != 0) {
    // A zero scalar gives the identity, which libsodium refuses to return.
    point.fill(0);
    point[0] = 1;
  }
  return errors::Result<std::array<std::uint8_t, 32>>(point, Error{});
}

std::string EncodePoint(const std::array<std::uint8_t, 32>& point) { return HexString(point); }

namespace {
// A 32-byte text that decodes as a curve point: its canonical hex.
bool PointSeed(const std::string& t, std::string& out) {
  std::vector<std::uint8_t> b;
  if (!DecodeHex(t, b) || b.size() != 32) return false;
  // libsodium also turns down points of small order or outside the main subgroup, so lying on the
  // curve is not enough.
  if (crypto_core_ed25519_is_valid_point(b.data()) != 1) return false;
  // Encoding the bytes again gives upper-case and lower-case input the same seed.
  out = HexString(b);
  return true;
}
}  // namespace

// Text that passes PointSeed is kept as a point, and other 32-byte or 64-byte hex is replaced by
// the point of its scalar. This lets a holder of the private key and a holder of the public key
// reach one seed. Other text, such as a plain password, is used trimmed.
std::string ClientAEADSeed(std::string_view key) {
  auto t = Trim(key);
  if (t.empty()) return {};
  std::vector<std::uint8_t> b;
  if (!DecodeHex(t, b)) return t;
  std::string seed;
  if (PointSeed(t, seed)) return seed;
  if (b.size() == 32 || b.size() == 64) {
    auto [p, err] = RecoverPublicKey(t);
    // A failed recovery is no error here: the trimmed text itself becomes the seed.
    if (!err) return EncodePoint(p);
  }
  return t;
}

std::string ServerAEADSeed(std::string_view key) {
  std::string seed;
  if (PointSeed(Trim(key), seed)) return seed;
  return ClientAEADSeed(key);
}

errors::Result<std::vector<std::uint8_t>> EncodeAddress(std::string_view hp) {
  std::string host, port;
  if (!hp.empty() && hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return Errorf("address %s: missing ']' in address", std::string(hp));
    if (close + 1 >= hp.size() || hp[close + 1] != ':') return Errorf("address %s: missing port in address", std::string(hp));
    // In "[::1]:443" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    host = hp.substr(1, close - 1);
    port = hp.substr(close + 2);
  } else {
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return Errorf("address %s: missing port in address", std::string(hp));
    host = hp.substr(0, colon);
    // A bare IPv6 address leaves a colon in the host and is refused, since its last group could be
    // mistaken for a port.
    if (host.find(':') != std::string::npos) return Errorf("address %s: too many colons in address", std::string(hp));
    port = hp.substr(colon + 1);
  }
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // ptr has to reach the end, or "80x" would pass as 80. A number too large for unsigned shows up
  // in ec.
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || p > 65535)
    return Errorf("strconv.ParseUint: parsing %s: invalid syntax", Quote(port));
  // The layout has no place for an IPv6 zone, so "fe80::1%eth0" is cut to "fe80::1" before
  // parsing.
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  std::vector<std::uint8_t> out;
  boost::system::error_code ec2;
  auto ip = boost::asio::ip::make_address(host, ec2);
  if (!ec2) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    if (ip.is_v4()) {
      out.push_back(1);
      auto a = ip.to_v4().to_bytes();
      out.insert(out.end(), a.begin(), a.end());
    } else {
      out.push_back(4);
      auto a = ip.to_v6().to_bytes();
      out.insert(out.end(), a.begin(), a.end());
    }
  } else {
    // The length takes one byte, so 255 is the longest name that fits.
    if (host.size() >= 256) return Error::New("domain too long");
    out.push_back(3);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  out.push_back(static_cast<std::uint8_t>(p >> 8));
  out.push_back(static_cast<std::uint8_t>(p));
  return errors::Result<std::vector<std::uint8_t>>(std::move(out), Error{});
}

namespace {
std::string JoinHostPort(std::string host, unsigned port) {
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

// b must hold exactly 4 or 16 bytes, as DecodeAddressBytes ensures; the copies below do not check
// it.
std::string IpText(std::span<const std::uint8_t> b) {
  if (b.size() == 4) {
    boost::asio::ip::address_v4::bytes_type a;
    std::copy(b.begin(), b.end(), a.begin());
    return boost::asio::ip::address_v4(a).to_string();
  }
  boost::asio::ip::address_v6::bytes_type a;
  std::copy(b.begin(), b.end(), a.begin());
  boost::asio::ip::address_v6 v6(a);
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  return v6.to_string();
}
}  // namespace

// Empty input gives EOF and a cut-off address UnexpectedEOF, so a caller can tell the two apart.
// `used` is written only on success.
errors::Result<std::string> DecodeAddressBytes(std::span<const std::uint8_t> b, std::size_t* used) {
  if (b.empty()) return errors::EOF_();
  std::uint8_t type = b[0];
  std::size_t off = 1, n;
  if (type == 1) n = 4;
  else if (type == 4) n = 16;
  else if (type == 3) {
    if (b.size() < 2) return errors::UnexpectedEOF();
    n = b[1];
    off = 2;
  } else {
    return Errorf("unknown address type: %d", static_cast<int>(type));
  }
  // Covers host and port at once, so the reads below stay in range: IPv4 needs 1 + 4 + 2 = 7
  // bytes, an 11-byte name 2 + 11 + 2 = 15.
  if (b.size() < off + n + 2) return errors::UnexpectedEOF();
  auto body = b.subspan(off, n);
  std::string host = type == 3 ? std::string(body.begin(), body.end()) : IpText(body);
  if (used) *used = off + n + 2;
  return errors::Result<std::string>(JoinHostPort(host, (b[off + n] << 8) | b[off + n + 1]), Error{});
}

}  // namespace ostrel::transport::sudoku
