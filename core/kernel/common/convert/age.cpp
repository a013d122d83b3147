/*
 * Decrypts files in the age v1 format with X25519 identities. Decrypt removes the armour if there
 * is any, ParseHeader splits off the stanzas and the MAC, and an identity's Unwrap opens a stanza
 * to get the file key. HKDF turns that key into one key that checks the header MAC and another
 * that opens the payload chunk by chunk. Plaintext is returned only after the MAC and every chunk
 * have verified. The identities come from Bech32 secret keys, and DecryptBytes ties both halves
 * together for text that may or may not be armoured.
 */
#include "core/kernel/common/convert/age.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/convert/decrypt.hpp"
#include "core/kernel/common/errors/format.hpp"

namespace ostrel::age {

namespace {

constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr std::string_view kArmorEnd = "-----END AGE ENCRYPTED FILE-----";
constexpr std::string_view kSecretKeyHrp = "age-secret-key-";
constexpr std::string_view kRecipientHrp = "age";
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr std::size_t kFileKeySize = 16;
constexpr std::size_t kChunkSize = 64 * 1024;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kStreamNonceSize = 16;
constexpr std::size_t kBodyColumns = 64;

// Wipes the key material it holds when it goes.
struct SecretBuf {
  std::string b;
  SecretBuf() = default;
  explicit SecretBuf(std::size_t n) : b(n, '\0') {}
  SecretBuf(const SecretBuf&) = delete;
  SecretBuf& operator=(const SecretBuf&) = delete;
  ~SecretBuf() { convert::SecureZero(b); }
  unsigned char* data() { return reinterpret_cast<unsigned char*>(b.data()); }
  std::size_t size() const { return b.size(); }
};

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// --- Bech32 (BIP 173), without the 90-character limit ---

constexpr std::string_view kBech32Charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Runs the checksum over 5-bit values in a 30-bit state: the five bits shifted out at the top
// choose which generator words are folded back in. A complete, valid string ends at 1.
std::uint32_t Bech32Polymod(const std::vector<std::uint8_t>& values) {
  constexpr std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= gen[i];
  }
  return chk;
}

// Feeds the prefix into the checksum as the high three bits of each character, a zero, then the
// low five bits. For "age" that gives 3 3 3 0 1 7 5.
std::vector<std::uint8_t> HrpExpand(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
  return out;
}

// Regroups bits; pad adds the zero bits a last partial group needs.
bool ConvertBits(const std::vector<std::uint8_t>& in, int from, int to, bool pad, std::vector<std::uint8_t>& out) {
  // Old bits fall off the top of acc without harm, because only the lowest `bits` bits are still
  // pending, fewer than from + to. Encoding 32 bytes is 256 bits: 51 groups of five and one spare
  // bit, which padding makes the 52nd group.
  std::uint32_t acc = 0;
  int bits = 0;
  const std::uint32_t maxv = (1u << to) - 1;
  for (std::uint8_t v : in) {
    if ((v >> from) != 0) return false;
    acc = (acc << from) | v;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & maxv));
    }
  }
  if (pad) {
    if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (to - bits)) & maxv));
  } else if (bits >= from || ((acc << (to - bits)) & maxv) != 0) {
    // Without padding, a whole spare group or spare bits that are not zero are refused; otherwise
    // several strings would decode to the same bytes. The 52 groups of a 32-byte key hold 260
    // bits, so four spare bits must be zero.
    return false;
  }
  return true;
}

Error Bech32Decode(std::string_view s, std::string& hrp, std::string& data) {
  bool lower = false, upper = false;
  for (char c : s) {
    if (c < 33 || c > 126) return Error::New("invalid character in bech32 string");
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  if (lower && upper) return Error::New("mixed case in bech32 string");
  // The prefix may itself contain '1', so the last one separates. At least six checksum symbols
  // must follow it: with sep at 3 the string needs 10 characters or more.
  std::size_t sep = s.rfind('1');
  if (sep == std::string_view::npos || sep < 1 || sep + 7 > s.size())
    return Error::New("separator '1' at invalid position");
  hrp.clear();
  // The checksum is defined over the lower-case prefix, and callers compare hrp with lower-case
  // constants, so an upper-case key works too.
  for (char c : s.substr(0, sep)) hrp.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  std::vector<std::uint8_t> values = HrpExpand(hrp);
  std::vector<std::uint8_t> five;
  for (char c : s.substr(sep + 1)) {
    char l = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    std::size_t v = kBech32Charset.find(l);
    if (v == std::string_view::npos) return Error::New("invalid character in bech32 data");
    five.push_back(static_cast<std::uint8_t>(v));
  }
  values.insert(values.end(), five.begin(), five.end());
  // Ending at 1 marks Bech32 proper; the Bech32m variant ends at another constant and fails here.
  if (Bech32Polymod(values) != 1) return Error::New("invalid bech32 checksum");
  // The six checksum symbols were needed above but carry no data.
  five.resize(five.size() - 6);
  std::vector<std::uint8_t> bytes;
  if (!ConvertBits(five, 5, 8, false, bytes)) return Error::New("invalid bech32 data padding");
  data.assign(bytes.begin(), bytes.end());
  return {};
}

// Expects hrp in lower case, as it is copied and checksummed unchanged.
std::string Bech32Encode(std::string_view hrp, std::string_view data) {
  std::vector<std::uint8_t> in(data.begin(), data.end());
  std::vector<std::uint8_t> five;
  ConvertBits(in, 8, 5, true, five);
  std::vector<std::uint8_t> values = HrpExpand(hrp);
  values.insert(values.end(), five.begin(), five.end());
  // Six zeros stand where the checksum will go; the xor with 1 then makes the finished string end
  // at 1 in Bech32Polymod.
  values.insert(values.end(), 6, 0);
  std::uint32_t mod = Bech32Polymod(values) ^ 1;
  std::string out(hrp);
  out.push_back('1');
  for (std::uint8_t v : five) out.push_back(kBech32Charset[v]);
  // Cuts the 30 bits into six symbols from the top, with shifts of 25, 20, 15, 10, 5 and 0.
  for (int i = 0; i < 6; ++i) out.push_back(kBech32Charset[(mod >> (5 * (5 - i))) & 31]);
  return out;
}

// --- primitives over OpenSSL ---

bool Hkdf(std::string_view ikm, std::string_view salt, std::string_view info, unsigned char* out, std::size_t n) {
  // Extract and expand run in a single derive call with SHA-256. Failures only clear ok, so the
  // context is freed at the one exit below.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  if (ctx == nullptr) return false;
  // An empty salt must still be set: OpenSSL then uses a block of zeros,
  // which is what HKDF defines for an absent salt.
  static const unsigned char kNone = 0;
  bool ok = EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.empty() ? &kNone : U(salt), static_cast<int>(salt.size())) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, U(ikm), static_cast<int>(ikm.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, U(info), static_cast<int>(info.size())) > 0;
  std::size_t len = n;
  // A short result counts as failure, so a true return means all n bytes were written.
  ok = ok && EVP_PKEY_derive(ctx, out, &len) > 0 && len == n;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// ChaCha20-Poly1305 open; false when the tag does not verify.
bool Open(const unsigned char key[32], const unsigned char nonce[12], std::string_view sealed, unsigned char* out) {
  if (sealed.size() < kTagSize) return false;
  // out needs room for this many bytes, the sealed size less its 16-byte tag.
  std::size_t n = sealed.size() - kTagSize;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nonce) > 0 &&
            (n == 0 || EVP_DecryptUpdate(ctx, out, &len, U(sealed), static_cast<int>(n)) > 0) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize),
                                const_cast<unsigned char*>(U(sealed.substr(n)))) > 0;
  int fin = 0;
  // The tag is verified only here, after out has been filled, so on false the caller must discard
  // what out holds.
  ok = ok && EVP_DecryptFinal_ex(ctx, out + len, &fin) > 0;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// The caller owns the result, which is null when OpenSSL refuses the key.
EVP_PKEY* X25519Private(const unsigned char* key) {
  return EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key, 32);
}

bool X25519Public(EVP_PKEY* priv, unsigned char out[32]) {
  std::size_t len = 32;
  return EVP_PKEY_get_raw_public_key(priv, out, &len) > 0 && len == 32;
}

// priv is only borrowed; peer and ctx are freed whether or not the derivation worked.
bool X25519Shared(EVP_PKEY* priv, std::string_view peerPublic, unsigned char out[32]) {
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, U(peerPublic), peerPublic.size());
  if (peer == nullptr) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
  std::size_t len = 32;
  bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_derive_set_peer(ctx, peer) > 0 &&
            EVP_PKEY_derive(ctx, out, &len) > 0 && len == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  return ok;
}

// Unpadded standard Base64 in its one canonical spelling, as age writes it.
bool DecodeStrict(std::string_view in, std::string& out) {
  for (char c : in)
    if (c == '\r' || c == '\n' || c == '=') return false;
  // A true value here is an error from the decoder.
  if (convert::Base64Decode(in, false, out)) return false;
  // Encoding again catches spare bits that are set: "AB" would stand for the same single zero byte
  // as "AA", but only "AA" matches its own encoding.
  return convert::Base64Encode(out, false) == in;
}

// --- X25519 identity ---

class X25519Identity final : public Identity {
 public:
  // Takes over key, which must not be null. The public half is kept because Unwrap needs it in the
  // salt.
  explicit X25519Identity(EVP_PKEY* key) : key_(key) { X25519Public(key_, public_.data()); }
  ~X25519Identity() override { EVP_PKEY_free(key_); }
  X25519Identity(const X25519Identity&) = delete;
  X25519Identity& operator=(const X25519Identity&) = delete;

  std::string Recipient() const {
    return Bech32Encode(kRecipientHrp, std::string_view(reinterpret_cast<const char*>(public_.data()), 32));
  }

  // Tries the X25519 stanzas in order. A malformed one is an error, while one sealed for somebody
  // else merely fails Open and the search goes on. An empty string with a nil error means that
  // nothing matched.
  errors::Result<std::string> Unwrap(const std::vector<Stanza>& stanzas) const override {
    for (const Stanza& s : stanzas) {
      if (s.type != "X25519") continue;
      if (s.args.size() != 1) return Error::New("invalid X25519 recipient block");
      std::string share;
      if (!DecodeStrict(s.args[0], share) || share.size() != 32)
        return Error::New("invalid X25519 recipient block");
      // A 16-byte file key and its tag make 32 bytes; the exact size also ensures that Open writes
      // no more than key can hold.
      if (s.body.size() != kFileKeySize + kTagSize) return Error::New("invalid X25519 recipient block");
      SecretBuf shared(32);
      if (!X25519Shared(key_, share, shared.data())) return Error::New("invalid X25519 recipient block");
      // A low-order share gives the all-zero secret.
      unsigned char any = 0;
      // Goes through all 32 bytes without an early exit, so the running time doesn't depend on the
      // secret.
      for (std::size_t i = 0; i < 32; ++i) any |= shared.data()[i];
      if (any == 0) return Error::New("invalid X25519 recipient block");
      // The salt is the sender's share followed by our own public key, 64 bytes in that order;
      // swapping them would derive another wrapping key.
      std::string salt = share;
      salt.append(reinterpret_cast<const char*>(public_.data()), 32);
      SecretBuf wrap(32);
      if (!Hkdf(shared.b, salt, kX25519Label, wrap.data(), 32)) return Error::New("X25519 key derivation failed");
      // The format fixes this nonce at zero; the wrapping key comes from the stanza's own share.
      static const unsigned char kZeroNonce[12] = {};
      SecretBuf key(kFileKeySize);
      // Moved, not copied: the key's one buffer goes to the caller.
      if (Open(wrap.data(), kZeroNonce, s.body, key.data())) return {std::move(key.b), {}};
    }
    return {std::string(), {}};
  }

 private:
  EVP_PKEY* key_;
  std::array<unsigned char, 32> public_{};
};

// --- header ---

struct Header {
  std::vector<Stanza> stanzas;
  std::string mac;          // 32 bytes
  std::size_t macEnd = 0;   // bytes covered by the MAC: up to and including "---"
  std::size_t payload = 0;  // offset of the payload
};

// The next "\n"-ended line at pos, without its line feed.
bool NextLine(std::string_view file, std::size_t& pos, std::string_view& line) {
  // A last line without a line feed counts as missing, so a header cut short is an error; pos then
  // stays where it was.
  std::size_t nl = file.find('\n', pos);
  if (nl == std::string_view::npos) return false;
  line = file.substr(pos, nl - pos);
  pos = nl + 1;
  return true;
}

bool ValidArg(std::string_view a) {
  if (a.empty()) return false;
  for (char c : a)
    if (c < 33 || c > 126) return false;
  return true;
}

// Walks the header line by line: the version, one or more stanzas, then the closing line with the
// MAC. h.payload is set to the first byte after that line.
Error ParseHeader(std::string_view file, Header& h) {
  std::size_t pos = 0;
  std::string_view line;
  if (!NextLine(file, pos, line)) return Error::New("failed to read header: unexpected end of file");
  if (line != kVersionLine) {
    // A matching start with a different ending is reported as an unsupported version rather than
    // as an unknown format.
    if (line.substr(0, 16) == "age-encryption.o") return Error::New(Sprintf("unsupported version: %q", line));
    return Error::New("failed to read header: unknown format");
  }
  for (;;) {
    std::size_t lineStart = pos;
    if (!NextLine(file, pos, line)) return Error::New("failed to read header: unexpected end of file");
    if (line.substr(0, 3) == "---") {
      if (line.size() < 4 || line[3] != ' ') return Error::New("failed to read header: malformed closing line");
      if (!DecodeStrict(line.substr(4), h.mac) || h.mac.size() != 32)
        return Error::New("failed to read header: malformed closing line");
      // The MAC covers the three dashes but not the space and the MAC text after them, which could
      // not cover themselves.
      h.macEnd = lineStart + 3;
      h.payload = pos;
      break;
    }
    if (line.substr(0, 3) != "-> ") return Error::New("failed to read header: malformed stanza opening line");
    Stanza s;
    std::string_view rest = line.substr(3);
    for (;;) {
      // Without a space, sp is npos and substr takes all that is left. Two spaces in a row give an
      // empty argument, which ValidArg refuses.
      std::size_t sp = rest.find(' ');
      std::string_view a = rest.substr(0, sp);
      if (!ValidArg(a)) return Error::New("failed to read header: malformed stanza opening line");
      s.args.emplace_back(a);
      if (sp == std::string_view::npos) break;
      rest = rest.substr(sp + 1);
    }
    // The loop above has stored at least one argument, so front() exists; the first one is the
    // type.
    s.type = s.args.front();
    s.args.erase(s.args.begin());
    for (;;) {
      if (!NextLine(file, pos, line)) return Error::New("failed to read header: unexpected end of file");
      if (line.size() > kBodyColumns) return Error::New("failed to read header: stanza body line too long");
      std::string part;
      if (!DecodeStrict(line, part)) return Error::New("failed to read header: malformed body line");
      s.body += part;
      // A body ends at its first line shorter than 64 columns. A 32-byte body takes one line of 43
      // characters; one of 48 bytes fills a line and needs an empty one after it.
      if (line.size() < kBodyColumns) break;
    }
    h.stanzas.push_back(std::move(s));
  }
  if (h.stanzas.empty()) return Error::New("failed to read header: no recipient stanzas");
  return {};
}

// --- armour ---

Error Dearmor(std::string_view text, std::string& out) {
  // Surrounding white space is allowed; CRLF line ends too.
  std::size_t b = 0;
  while (b < text.size() && (text[b] == ' ' || text[b] == '\t' || text[b] == '\r' || text[b] == '\n')) ++b;
  // Only leading white space goes here; what follows the footer is checked once the lines are
  // split.
  text.remove_prefix(b);
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view l = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (lines.empty() || lines.front() != kArmorBegin) return Error::New("armor: invalid header line");
  std::size_t end = 1;
  while (end < lines.size() && lines[end] != kArmorEnd) ++end;
  if (end == lines.size()) return Error::New("armor: missing footer line");
  for (std::size_t i = end + 1; i < lines.size(); ++i)
    for (char c : lines[i])
      if (c != ' ' && c != '\t') return Error::New("armor: trailing data after footer");
  out.clear();
  std::string joined;
  for (std::size_t i = 1; i < end; ++i) {
    std::string_view l = lines[i];
    bool last = i + 1 == end;
    // Lines before the last must be exactly 64 columns and the last 1 to 64, so a given content
    // has one layout.
    if (l.size() > kBodyColumns || (!last && l.size() != kBodyColumns))
      return Error::New("armor: column limit exceeded");
    if (last && l.empty()) return Error::New("armor: unexpected empty line");
    joined.append(l);
  }
  if (joined.size() % 4 != 0) return Error::New("armor: invalid base64 padding");
  if (Error e = convert::Base64Decode(joined, true, out)) return Errorf("armor: %w", e);
  // The padded text must equal its own encoding, which rules out spare bits that are set.
  if (convert::Base64Encode(out, true) != joined) return Error::New("armor: non-canonical base64");
  return {};
}

// --- payload ---

Error DecryptPayload(std::string_view fileKey, std::string_view payload, std::string& out) {
  // The payload is a 16-byte nonce followed by sealed chunks of up to 65536 plain bytes and a
  // 16-byte tag each.
  if (payload.size() < kStreamNonceSize) return Error::New("failed to read nonce: unexpected end of file");
  std::string_view nonce = payload.substr(0, kStreamNonceSize);
  payload.remove_prefix(kStreamNonceSize);
  SecretBuf key(32);
  // With the nonce as salt, the same file key gives a different payload key for each nonce.
  if (!Hkdf(fileKey, nonce, "payload", key.data(), 32)) return Error::New("payload key derivation failed");
  std::string plain;
  std::uint64_t counter = 0;
  bool first = true;
  for (;;) {
    // With 70000 bytes after the nonce, the first round takes 65552 and is not the last; the
    // second takes the remaining 4448 and yields 4432 plain bytes.
    std::size_t take = std::min(payload.size(), kChunkSize + kTagSize);
    bool last = take == payload.size();
    if (take < kTagSize) return Error::New("unexpected end of file");
    // Only an empty file has an empty chunk, and it is the only one.
    if (take == kTagSize && !first) return Error::New("last chunk is empty, try age v1.0.0");
    unsigned char n[12] = {};
    // The chunk nonce is an 11-byte big-endian counter and a flag byte. Eight counter bytes fill
    // n[3] to n[10], so chunk 258 sets n[9] to 1 and n[10] to 2.
    for (int i = 0; i < 8; ++i) n[3 + i] = static_cast<unsigned char>(counter >> (8 * (7 - i)));
    // The flag exposes a file cut at a chunk boundary: the chunk that now comes last was sealed
    // with 0 here, so its tag fails.
    if (last) n[11] = 1;
    std::size_t at = plain.size();
    plain.resize(at + take - kTagSize);
    if (!Open(key.data(), n, payload.substr(0, take), reinterpret_cast<unsigned char*>(plain.data()) + at)) {
      // One bad chunk discards the chunks already opened as well, and out is left untouched.
      convert::SecureZero(plain);
      return Error::New("failed to decrypt and authenticate payload chunk");
    }
    payload.remove_prefix(take);
    if (last) break;
    ++counter;
    first = false;
  }
  out = std::move(plain);
  return {};
}

}  // namespace

errors::Result<IdentityPtr> ParseX25519Identity(std::string_view text) {
  std::string hrp, data;
  if (Error e = Bech32Decode(text, hrp, data)) return {nullptr, Errorf("malformed secret key: %w", e)};
  // hrp is already in lower case here, whatever the case of the text.
  if (hrp != kSecretKeyHrp) return {nullptr, Error::New(Sprintf("malformed secret key: unknown type %q", hrp))};
  if (data.size() != 32) {
    convert::SecureZero(data);
    return {nullptr, Error::New("malformed secret key: wrong length")};
  }
  EVP_PKEY* key = X25519Private(U(data));
  // OpenSSL holds its own copy by now, so the decoded key is wiped before the result is even
  // checked.
  convert::SecureZero(data);
  if (key == nullptr) return {nullptr, Error::New("malformed secret key: invalid X25519 key")};
  return {std::make_shared<X25519Identity>(key), {}};
}

errors::Result<std::string> X25519Recipient(std::string_view secretKey) {
  auto [id, err] = ParseX25519Identity(secretKey);
  if (err) return {{}, err};
  // The cast holds because ParseX25519Identity creates no other kind of identity.
  return {static_cast<const X25519Identity&>(*id).Recipient(), {}};
}

errors::Result<std::vector<IdentityPtr>> parseIdentities(std::string_view text) {
  std::vector<IdentityPtr> ids;
  std::size_t pos = 0;
  int lineNo = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Without a final line feed pos jumps to the end, so the last line is still read and the loop
    // stops.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Counted before blank and comment lines are skipped, so the number in an error matches the
    // text.
    ++lineNo;
    line = convert::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    auto [id, err] = ParseX25519Identity(line);
    if (err) return {{}, Errorf("error at line %d: %w", lineNo, err)};
    ids.push_back(std::move(id));
  }
  if (ids.empty()) return {{}, Error::New("no identities found")};
  return {std::move(ids), {}};
}

// The identities are tried in order and the first that yields a file key is used. Null entries are
// skipped.
errors::Result<std::string> Decrypt(std::string_view file, const std::vector<IdentityPtr>& identities) {
  if (identities.empty()) return {{}, Error::New("no identities specified")};
  std::string dearmored;
  std::string_view t = file;
  std::size_t b = 0;
  while (b < t.size() && (t[b] == ' ' || t[b] == '\t' || t[b] == '\r' || t[b] == '\n')) ++b;
  if (t.substr(b, kArmorBegin.size()) == kArmorBegin) {
    if (Error e = Dearmor(t, dearmored)) return {{}, e};
    // file now points into dearmored, which has to live as long as the header and payload are read
    // from it.
    file = dearmored;
  }
  Header h;
  if (Error e = ParseHeader(file, h)) return {{}, e};
  for (const Stanza& s : h.stanzas)
    if (s.type == "scrypt" && h.stanzas.size() != 1)
      return {{}, Error::New("an scrypt recipient must be the only one")};

  SecretBuf fileKey;
  bool found = false;
  for (const IdentityPtr& id : identities) {
    if (!id) continue;
    auto [key, e] = id->Unwrap(h.stanzas);
    // Moved before the error check, so that fileKey wipes the key on every path out.
    fileKey.b = std::move(key);
    if (e) return {{}, e};
    // An empty key without an error means no match, so the next identity gets its turn; an error
    // ends the whole attempt.
    if (fileKey.b.size() == kFileKeySize) {
      found = true;
      break;
    }
  }
  if (!found) return {{}, Error::New("no identity matched any of the recipients")};

  SecretBuf macKey(32);
  // The "header" label keeps this key apart from the payload key, which is derived from the same
  // file key.
  if (!Hkdf(fileKey.b, "", "header", macKey.data(), 32)) return {{}, Error::New("header key derivation failed")};
  unsigned char mac[32];
  unsigned int macLen = 0;
  // Computed over the file's own bytes rather than the parsed fields, so any change to the header
  // text shows.
  if (HMAC(EVP_sha256(), macKey.data(), 32, U(file), h.macEnd, mac, &macLen) == nullptr || macLen != 32)
    return {{}, Error::New("header MAC failed")};
  // Compares in constant time. ParseHeader has made sure that h.mac holds 32 bytes, and a mismatch
  // stops before the payload is touched.
  if (CRYPTO_memcmp(mac, h.mac.data(), 32) != 0) return {{}, Error::New("bad header MAC")};

  std::string plain;
  if (Error e = DecryptPayload(fileKey.b, file.substr(h.payload), plain)) return {{}, e};
  return {std::move(plain), {}};
}

errors::Result<std::string> DecryptBytes(std::string_view data, const std::vector<std::string>& identities) {
  // Data that doesn't start with the armour line at its very first byte is returned as it is, and
  // the identities are not even parsed; this includes binary age files and armour after white
  // space.
  if (data.substr(0, kArmorBegin.size()) != kArmorBegin) return {std::string(data), {}};
  std::vector<IdentityPtr> all;
  for (const std::string& text : identities) {
    auto [ids, err] = parseIdentities(text);
    // One unreadable identity text fails the call, even if another would have matched.
    if (err) return {{}, err};
    all.insert(all.end(), ids.begin(), ids.end());
  }
  return Decrypt(data, all);
}

}  // namespace ostrel::age
