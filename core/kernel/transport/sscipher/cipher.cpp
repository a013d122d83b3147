/*
 * Turns a method name and a password or key into a shared, read-only Method, which then makes its
 * session ciphers. Two lookups scan one constant table, by exact name or by upper-cased registry
 * name, and derive the key with Kdf unless the caller brings one. Names that begin with 2022- have
 * a table of their own and need Base64 keys. A failed lookup returns an error with a null method.
 */
#include "core/kernel/transport/sscipher/cipher.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>

#include "core/kernel/common/blake3/blake3.hpp"
#include "core/kernel/common/errors/format.hpp"

namespace ostrel::transport::shadowsocks {

const Error& ErrAuthFailed() {
  static const Error e = Error::New("cipher: message authentication failed");
  return e;
}
const Error& ErrZeroChunk() {
  static const Error e = Error::New("zero chunk");
  return e;
}

namespace {

// One row of the method table. The stream rows pass {} for aead to reach the last field, and the
// AEAD rows leave stream at its default; the family says which of the two counts.
struct Entry {
  std::string_view name;       // the outbound's exact name
  std::string_view registry;   // the registry's upper-case name, or empty
  Family family;
  std::size_t keySize;
  std::size_t saltSize;
  AEADKind aead = AEADKind::AESGCM;
  StreamKind stream = StreamKind::AESCTR;
};

// The none row must stay first, because PickCipher takes kMethods[0] for DUMMY. A row with an
// empty registry name is skipped by the loop in PickCipher. The two numbers are the key length and
// the salt or IV length in bytes: aes-192-ctr takes a 24-byte key and a 16-byte IV.
constexpr Entry kMethods[] = {
    {"none", "", Family::None, 0, 0},
    {"aes-128-gcm", "AEAD_AES_128_GCM", Family::AEAD, 16, 16, AEADKind::AESGCM},
    {"aes-192-gcm", "AEAD_AES_192_GCM", Family::AEAD, 24, 24, AEADKind::AESGCM},
    {"aes-256-gcm", "AEAD_AES_256_GCM", Family::AEAD, 32, 32, AEADKind::AESGCM},
    {"chacha20-ietf-poly1305", "AEAD_CHACHA20_POLY1305", Family::AEAD, 32, 32, AEADKind::ChaCha20Poly1305},
    {"xchacha20-ietf-poly1305", "AEAD_XCHACHA20_POLY1305", Family::AEAD, 32, 32, AEADKind::XChaCha20Poly1305},
    {"chacha8-ietf-poly1305", "AEAD_CHACHA8_POLY1305", Family::AEAD, 32, 32, AEADKind::ChaCha8Poly1305},
    // The 20-round cipher under the 8-round name: servers that know only
    // xchacha20-ietf-poly1305 take it.
    {"xchacha8-ietf-poly1305", "AEAD_XCHACHA8_POLY1305", Family::AEAD, 32, 32, AEADKind::XChaCha20Poly1305},
    {"rabbit128-poly1305", "", Family::AEAD, 16, 16, AEADKind::Rabbit128Poly1305},
    {"aes-128-ccm", "AEAD_AES_128_CCM", Family::AEAD, 16, 16, AEADKind::AESCCM},
    {"aes-192-ccm", "AEAD_AES_192_CCM", Family::AEAD, 24, 24, AEADKind::AESCCM},
    {"aes-256-ccm", "AEAD_AES_256_CCM", Family::AEAD, 32, 32, AEADKind::AESCCM},
    {"aes-128-gcm-siv", "", Family::AEAD, 16, 16, AEADKind::AESGCMSIV},
    {"aes-256-gcm-siv", "", Family::AEAD, 32, 32, AEADKind::AESGCMSIV},
    {"aegis-128l", "", Family::AEAD, 16, 16, AEADKind::AEGIS128L},
    {"aegis-256", "", Family::AEAD, 32, 32, AEADKind::AEGIS256},
    {"lea-128-gcm", "", Family::AEAD, 16, 16, AEADKind::LEAGCM},
    {"lea-192-gcm", "", Family::AEAD, 24, 24, AEADKind::LEAGCM},
    {"lea-256-gcm", "", Family::AEAD, 32, 32, AEADKind::LEAGCM},
    {"ascon128", "", Family::AEAD, 16, 16, AEADKind::Ascon128},
    {"ascon128a", "", Family::AEAD, 16, 16, AEADKind::Ascon128a},
    {"aez-384", "", Family::AEAD, 48, 48, AEADKind::AEZ384},
    {"deoxys-ii-256-128", "", Family::AEAD, 32, 32, AEADKind::DeoxysII256},
    {"aes-128-ctr", "AES-128-CTR", Family::Stream, 16, 16, {}, StreamKind::AESCTR},
    {"aes-192-ctr", "AES-192-CTR", Family::Stream, 24, 16, {}, StreamKind::AESCTR},
    {"aes-256-ctr", "AES-256-CTR", Family::Stream, 32, 16, {}, StreamKind::AESCTR},
    {"aes-128-cfb", "AES-128-CFB", Family::Stream, 16, 16, {}, StreamKind::AESCFB},
    {"aes-192-cfb", "AES-192-CFB", Family::Stream, 24, 16, {}, StreamKind::AESCFB},
    {"aes-256-cfb", "AES-256-CFB", Family::Stream, 32, 16, {}, StreamKind::AESCFB},
    {"rc4-md5", "RC4-MD5", Family::Stream, 16, 16, {}, StreamKind::RC4MD5},
    {"chacha20-ietf", "CHACHA20-IETF", Family::Stream, 32, 12, {}, StreamKind::ChaCha20IETF},
    {"xchacha20", "XCHACHA20", Family::Stream, 32, 24, {}, StreamKind::XChaCha20},
    {"chacha20", "CHACHA20", Family::Stream, 32, 8, {}, StreamKind::ChaCha20},
};

// No salt length is kept, because NewMethod2022 uses keySize for both: 2022-blake3-aes-128-gcm has
// a 16-byte key and a 16-byte salt.
struct Entry2022 {
  std::string_view name;
  std::size_t keySize;
  AEADKind aead;
};
constexpr Entry2022 k2022[] = {
    {"2022-blake3-aes-128-gcm", 16, AEADKind::AESGCM},
    {"2022-blake3-aes-256-gcm", 32, AEADKind::AESGCM},
    {"2022-blake3-chacha20-poly1305", 32, AEADKind::ChaCha20Poly1305},
    {"2022-blake3-chacha8-poly1305", 32, AEADKind::ChaCha8Poly1305},
    {"2022-blake3-aes-128-ccm", 16, AEADKind::AESCCM},
    {"2022-blake3-aes-256-ccm", 32, AEADKind::AESCCM},
};

// Decodes one key and insists on its exact length. An output as long as the text is enough, since
// four characters give at most three bytes: a 16-byte key comes as 24 characters. The null end
// pointer makes libsodium refuse leftover characters.
errors::Result<Bytes> DecodeKey(std::string_view text, std::size_t keySize) {
  Bytes out(text.size());
  std::size_t n = 0;
  if (text.empty() || sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &n, nullptr,
                                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return {{}, Error::New("bad key: not standard base64")};
  out.resize(n);
  if (n != keySize) return {{}, Errorf("bad key: need %d bytes, got %d", static_cast<int>(keySize), static_cast<int>(n))};
  return {std::move(out), {}};
}

std::array<std::uint8_t, 16> KeyHash(const Bytes& key) {
  std::array<std::uint8_t, 16> h;
  blake3::Hash(key, h);
  return h;
}

struct Alias {
  std::string_view from, to;
};
constexpr Alias kAliases[] = {
    {"AES-128-GCM", "AEAD_AES_128_GCM"},
    {"AES-192-GCM", "AEAD_AES_192_GCM"},
    {"AES-256-GCM", "AEAD_AES_256_GCM"},
    {"AES-128-CCM", "AEAD_AES_128_CCM"},
    {"AES-192-CCM", "AEAD_AES_192_CCM"},
    {"AES-256-CCM", "AEAD_AES_256_CCM"},
    {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"},
    {"XCHACHA20-IETF-POLY1305", "AEAD_XCHACHA20_POLY1305"},
    {"CHACHA8-IETF-POLY1305", "AEAD_CHACHA8_POLY1305"},
    {"XCHACHA8-IETF-POLY1305", "AEAD_XCHACHA8_POLY1305"},
};

MethodPtr Make(const Entry& e, Bytes key) {
  return std::make_shared<Method>(std::string(e.name), e.family, e.saltSize, std::move(key), e.aead, e.stream);
}

}  // namespace

// Each copy of a Method owns its key bytes and wipes them here, before the vector returns the
// memory.
Method::~Method() { sodium_memzero(key_.data(), key_.size()); }

AEADPtr Method::SessionAEAD(std::span<const std::uint8_t> salt) const {
  // 48 bytes is the longest key in the tables (aez-384); a method with a longer key needs a larger
  // array, since s spans key_.size() bytes of it.
  std::uint8_t sub[48];
  std::span<std::uint8_t> s(sub, key_.size());
  HKDFSHA1Subkey(key_, salt, s);
  AEADPtr a = NewAEAD(aead_, s);
  sodium_memzero(sub, sizeof sub);
  return a;
}

KeyStreamPtr Method::SessionStream(std::span<const std::uint8_t> iv, bool decrypt) const {
  return NewKeyStream(stream_, key_, iv, decrypt);
}

errors::Result<MethodPtr> NewMethod2022(std::string_view name, std::string_view password, Clock clk) {
  const Entry2022* e = nullptr;
  for (const Entry2022& x : k2022)
    if (x.name == name) e = &x;
  if (!e) return {nullptr, Error::New("unknown method: " + std::string(name))};
  if (password.empty()) return {nullptr, Error::New("missing psk")};
  std::vector<Bytes> keys;
  // Each pass takes the text up to the next colon. For K1:K2:K3 it decodes K1, K2 and then K3,
  // where find returns npos, substr runs to the end and the loop stops. A leading, doubled or
  // trailing colon yields an empty part, which DecodeKey refuses.
  for (std::size_t start = 0;;) {
    std::size_t colon = password.find(':', start);
    auto [k, err] = DecodeKey(password.substr(start, colon == std::string_view::npos ? colon : colon - start), e->keySize);
    if (err) return {nullptr, err};
    keys.push_back(std::move(k));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (keys.size() > 1 && (e->aead == AEADKind::ChaCha20Poly1305 || e->aead == AEADKind::ChaCha8Poly1305))
    return {nullptr, Error::New("identity headers need an AES method")};
  // The last key is the user key; pop_back then drops the moved-from slot, so that keys holds just
  // the identity keys in their given order.
  Bytes user = std::move(keys.back());
  keys.pop_back();
  auto m = std::make_shared<Method>(std::string(e->name), Family::SS2022, e->keySize, std::move(user), e->aead,
                                    StreamKind::AESCTR);
  m->identity_ = std::move(keys);
  m->clock_ = std::move(clk);
  return {m, {}};
}

// Works on a copy, since the method passed in is shared and const. Key, identity keys and clock
// carry over, while the user list is replaced, not extended. Each user key must be as long as the
// method's own, and one bad key fails the whole call with that user's name in the error.
errors::Result<MethodPtr> WithUsers(const MethodPtr& method, const std::vector<std::pair<std::string, std::string>>& users) {
  if (!method || method->Kind() != Family::SS2022) return {nullptr, Error::New("users need a 2022 method")};
  if (!users.empty() && method->IsChaCha()) return {nullptr, Error::New("identity headers need an AES method")};
  auto m = std::make_shared<Method>(*method);
  m->users_.clear();
  for (const auto& [name, text] : users) {
    auto [k, err] = DecodeKey(text, method->Key().size());
    if (err) return {nullptr, Errorf("user %s: %w", name, err)};
    User2022 u{name, std::move(k), {}};
    u.hash = KeyHash(u.key);
    m->users_.push_back(std::move(u));
  }
  return {m, {}};
}

const std::vector<std::string>& Methods2022() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const Entry2022& e : k2022) v.emplace_back(e.name);
    return v;
  }();
  return names;
}

// Kdf gives exactly keySize bytes, and none at all for the none method, so no length check is
// needed here.
errors::Result<MethodPtr> NewMethod(std::string_view name, std::string_view password) {
  if (name.starts_with("2022-")) return NewMethod2022(name, password);
  for (const Entry& e : kMethods)
    if (e.name == name) return {Make(e, Kdf(password, e.keySize)), {}};
  return {nullptr, Error::New("unknown method: " + std::string(name))};
}

// For aes-128-gcm the upper-cased name AES-128-GCM is an alias of AEAD_AES_128_GCM, whose row
// gives the sizes. A key given by the caller wins over the password and must fit the row: 16 bytes
// for AES-256-GCM fail because 32 are needed.
errors::Result<MethodPtr> PickCipher(std::string_view name, std::span<const std::uint8_t> key,
                                       std::string_view password) {
  std::string up(name);
  std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (up == "DUMMY") return {Make(kMethods[0], {}), {}};
  for (const Alias& a : kAliases)
    if (a.from == up) up = a.to;
  for (const Entry& e : kMethods) {
    if (e.registry.empty() || e.registry != up) continue;
    Bytes k = key.empty() ? Kdf(password, e.keySize) : Bytes(key.begin(), key.end());
    if (k.size() != e.keySize) return {nullptr, Errorf("key size error: need %d bytes", static_cast<int>(e.keySize))};
    return {Make(e, std::move(k)), {}};
  }
  static const Error unsupported = Error::New("cipher not supported");
  return {nullptr, unsupported};
}

// Filled once in table order from every row, so none is listed and the 2022 names are not.
const std::vector<std::string>& SupportedMethods() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const Entry& e : kMethods) v.emplace_back(e.name);
    return v;
  }();
  return names;
}

}  // namespace ostrel::transport::shadowsocks
