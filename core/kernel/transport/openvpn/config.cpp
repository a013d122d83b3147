/*
 * Turns the text settings of a client profile into the exact spellings the rest of the transport
 * compares against, and rejects what it does not support. Prepare is the entry point and has to
 * run before a client is built from the config: it normalises the fields in place, validates them,
 * then decodes the tls-crypt key into TLSCryptKey. The size helpers expect names that have already
 * passed through it.
 */
#include "core/kernel/transport/openvpn/config.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <openssl/pem.h>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::transport::openvpn {

namespace {

// A new cipher also needs a place in isDataChannelAEAD, DataCipherKeyLength and the validator's
// message, which indexes this array by hand. A new digest likewise needs its size in
// authDigestSize.
constexpr std::array<std::string_view, 7> kCiphers = {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM", "AES-128-CBC",
                                                      "AES-192-CBC", "AES-256-CBC", "CHACHA20-POLY1305"};
constexpr std::array<std::string_view, 5> kAuths = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512"};

std::string_view Trim(std::string_view s) { return TrimSpace(s); }
bool Blank(std::string_view s) { return Trim(s).empty(); }

std::string Lower(std::string_view s) {
  std::string r(Trim(s));
  // The cast is needed because std::tolower is undefined for negative char values.
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}
std::string Upper(std::string_view s) {
  std::string r(Trim(s));
  for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

// Whether the text holds one PEM block that decodes.
bool HasPemBlock(std::string_view text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return false;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Any kind of PEM block passes; whether it really is a certificate or key shows when the client
  // loads it. The three outputs start as null, so they can be freed after a failed read too.
  const bool ok = PEM_read_bio(bio, &name, &header, &data, &len) == 1;
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
  return ok;
}

template <std::size_t N>
bool Contains(const std::array<std::string_view, N>& a, std::string_view v) {
  return std::find(a.begin(), a.end(), v) != a.end();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The result points into the caller's text and must not outlive it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Unknown values pass through in lower case, so that the validator can name them in its error. For
// example, " TCP4 " becomes "tcp" and "sctp" stays as it is.
std::string normalizeProto(std::string_view s) {
  std::string p = Lower(s);
  if (p.empty() || p == "udp" || p == "udp4") return "udp";
  if (p == "tcp" || p == "tcp4" || p == "tcp-client" || p == "tcp4-client") return "tcp";
  return p;
}

// An empty value takes the default, and the short form "aes-cbc" becomes "AES-128-CBC". Other
// names are only trimmed and put in upper case.
std::string normalizeCipher(std::string_view s) {
  std::string c = Upper(s);
  if (c.empty()) return "AES-128-GCM";
  if (c == "AES-CBC") return "AES-128-CBC";
  return c;
}

std::string normalizeAuth(std::string_view s) {
  std::string a = Upper(s);
  if (a.empty()) return "SHA256";
  if (a == "SHA-1") return "SHA1";
  return a;
}

std::string normalizeCompLZO(std::string_view s) {
  std::string v = Lower(s);
  if (v == "yes" || v == "adaptive") return "yes";
  return v;
}

bool isDataChannelAEAD(std::string_view cipher) {
  return cipher == "AES-128-GCM" || cipher == "AES-192-GCM" || cipher == "AES-256-GCM" ||
         cipher == "CHACHA20-POLY1305";
}

std::size_t authDigestSize(std::string_view auth) {
  if (auth == "MD5") return 16;
  if (auth == "SHA1") return 20;
  if (auth == "SHA256") return 32;
  if (auth == "SHA384") return 48;
  if (auth == "SHA512") return 64;
  return 0;
}

Error ClientConfig::Prepare() {
  RemoteHost = std::string(Trim(RemoteHost));
  Proto = normalizeProto(Proto);
  if (Dev.empty()) Dev = "tun";
  Dev = Lower(Dev);
  Cipher = normalizeCipher(Cipher);
  Auth = normalizeAuth(Auth);
  CompLZO = normalizeCompLZO(CompLZO);
  // Validation compares exact spellings, so it has to follow the normalising above. A failure
  // leaves the fields normalised but the key undecoded.
  if (auto err = ValidateInstallScriptSubset()) return err;
  if (!Blank(TLSCrypt)) {
    auto key = DecodeStaticKey(TLSCrypt);
    if (!key.ok()) return Errorf("parse tls-crypt key: %w", key.err());
    TLSCryptKey = std::move(key).value();
  }
  return {};
}

Error ClientConfig::ValidateInstallScriptSubset() const {
  if (RemoteHost.empty() || RemotePort == 0) return Error::New("openvpn config requires remote host and port");
  if (Dev != "tun") return Errorf("unsupported openvpn dev %q: only dev tun is supported", Dev);
  if (Proto != "udp" && Proto != "tcp")
    return Errorf("unsupported openvpn proto %q: only udp and tcp are supported", Proto);
  if (!Contains(kCiphers, Cipher))
    return Errorf("unsupported openvpn cipher %q: only %s, %s, %s, %s, %s, %s and %s are supported", Cipher,
                  kCiphers[0], kCiphers[1], kCiphers[2], kCiphers[3], kCiphers[4], kCiphers[5], kCiphers[6]);
  if (!Contains(kAuths, Auth))
    return Errorf("unsupported openvpn auth %q: only %s, %s, %s, %s and %s are supported", Auth, kAuths[0],
                  kAuths[1], kAuths[2], kAuths[3], kAuths[4]);
  if (Blank(CA)) return Errorf("openvpn config requires inline <%s> block", "ca");
  if (!HasPemBlock(CA)) return Error::New("inline <ca> block is not PEM");
  // Certificate and key come as a pair or not at all. Without them a username is required, so that
  // the client has some way to identify itself.
  if (!Blank(Cert) || !Blank(Key)) {
    if (Blank(Cert) || Blank(Key))
      return Error::New("openvpn cert and key must both be set when using client certificate auth");
    if (!HasPemBlock(Cert)) return Error::New("inline <cert> block is not PEM");
    if (!HasPemBlock(Key)) return Error::New("inline <key> block is not PEM");
  } else if (Blank(Username)) {
    return Error::New("openvpn requires either cert+key or username (auth-user-pass)");
  }
  if (PingInterval < Duration::zero()) return Error::New("openvpn ping interval must be positive");
  if (PingRestart < Duration::zero()) return Error::New("openvpn ping restart must be positive");
  return {};
}

std::string ClientConfig::RemoteAddress() const {
  const std::string port = std::to_string(RemotePort);
  // A colon in the host means an IPv6 literal; the brackets keep its colons apart from the one
  // before the port.
  if (RemoteHost.find(':') != std::string::npos) return "[" + RemoteHost + "]:" + port;
  return RemoteHost + ":" + port;
}

std::size_t ClientConfig::DataCipherKeyLength() const {
  if (Cipher == "CHACHA20-POLY1305" || Cipher == "AES-256-GCM" || Cipher == "AES-256-CBC") return 32;
  if (Cipher == "AES-192-GCM" || Cipher == "AES-192-CBC") return 24;
  // The AES-128 ciphers end up here, but so would an unknown name; the validator has to rule that
  // out beforehand.
  return 16;
}

errors::Result<Bytes> DecodeStaticKey(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN OpenVPN Static key";
  static constexpr std::string_view kEnd = "-----END OpenVPN Static key";
  std::string hex;
  std::size_t pos = 0;
  // The last line may lack a newline: nl then becomes the text size and pos ends one past it,
  // which stops the loop.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = Trim(text.substr(pos, nl - pos));
    pos = nl + 1;
    // Only the hex digits of the remaining lines are joined, so a byte may be split across two
    // lines.
    if (line.empty() || line.front() == '#' || line.starts_with(kBegin) || line.starts_with(kEnd)) continue;
    hex.append(line);
  }
  Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]);
    // The digit is checked before the length, so a stray character at the end is reported as such
    // and not as an odd length.
    if (hi < 0) return Errorf("encoding/hex: invalid byte: U+%04X %q", static_cast<unsigned>(hex[i]), std::string(1, hex[i]));
    if (i + 1 >= hex.size()) return Error::New("encoding/hex: odd length hex string");
    const int lo = HexDigit(hex[i + 1]);
    if (lo < 0)
      return Errorf("encoding/hex: invalid byte: U+%04X %q", static_cast<unsigned>(hex[i + 1]),
                    std::string(1, hex[i + 1]));
    // Two digits make one byte: "a7" gives 10 << 4 | 7, which is 167.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  // 256 bytes take 512 hex digits. An empty text or one with only comments decodes to 0 bytes and
  // is refused here.
  if (out.size() != 256) return Errorf("invalid static key length %d, expected 256 bytes", out.size());
  return {std::move(out), {}};
}

}  // namespace ostrel::transport::openvpn
