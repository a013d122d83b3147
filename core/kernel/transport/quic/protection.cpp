/*
 * Derives QUIC packet keys from a secret and uses them to seal, open and mask packets through
 * OpenSSL's EVP interface. A PacketKey expands its secret into an AEAD key, an IV and a
 * header-protection key, and keeps separate cipher contexts for sealing, opening and masking, so
 * the AEAD needs only a new nonce per packet. When sending, Seal must run before ProtectHeader,
 * because the mask is sampled from the ciphertext; when receiving, UnprotectHeader comes first and
 * Open second. The const methods change those contexts, so calls of the same kind on one key must
 * not run at the same time.
 */
#include "core/kernel/transport/quic/protection.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <stdexcept>

namespace ostrel::transport::quic {
namespace {

const EVP_MD* SuiteMd(Suite s) { return s == Suite::Aes256Gcm ? EVP_sha384() : EVP_sha256(); }

const EVP_CIPHER* SuiteAead(Suite s) {
  switch (s) {
    case Suite::Aes128Gcm: return EVP_aes_128_gcm();
    case Suite::Aes256Gcm: return EVP_aes_256_gcm();
    case Suite::Chacha20Poly1305: return EVP_chacha20_poly1305();
  }
  return nullptr;
}

// The buffer is sized for the largest digest and then cut to what the hash wrote: 32 bytes for
// SHA-256, 48 for SHA-384.
std::vector<std::uint8_t> Hmac(const EVP_MD* md, Bytes key, Bytes data) {
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  out.resize(len);
  return out;
}

// The HMAC key of the extract step in InitialKeys. Both ends must hold the same bytes, or their
// Initial keys differ.
constexpr std::uint8_t kInitialSalt[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                           0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::uint8_t kRetryKey[16] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                        0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr std::uint8_t kRetryNonce[12] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                          0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};

}  // namespace

std::size_t SuiteKeyLen(Suite s) { return s == Suite::Aes128Gcm ? 16 : 32; }
std::size_t SuiteHashLen(Suite s) { return s == Suite::Aes256Gcm ? 48 : 32; }

// The info block is a two-byte big-endian output length, a label length that counts the "tls13 "
// prefix, the prefixed label, and a zero byte for an empty context. For "quic key" with len 16
// that is 00 10 0e, fourteen label bytes, then 00.
std::vector<std::uint8_t> ExpandLabel(Suite s, Bytes secret, std::string_view label, std::size_t len) {
  const EVP_MD* md = SuiteMd(s);
  std::vector<std::uint8_t> info;
  info.push_back(static_cast<std::uint8_t>(len >> 8));
  info.push_back(static_cast<std::uint8_t>(len));
  info.push_back(static_cast<std::uint8_t>(6 + label.size()));
  for (char c : std::string_view("tls13 ")) info.push_back(static_cast<std::uint8_t>(c));
  for (char c : label) info.push_back(static_cast<std::uint8_t>(c));
  info.push_back(0);
  std::vector<std::uint8_t> out, t;
  // Each block is the HMAC of the previous block, the info and a counter that starts at 1. 48
  // bytes from SHA-256 take two rounds, and the last 16 of the 64 bytes are cut off.
  for (std::uint8_t i = 1; out.size() < len; ++i) {
    std::vector<std::uint8_t> in = t;
    in.insert(in.end(), info.begin(), info.end());
    in.push_back(i);
    t = Hmac(md, secret, in);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(len);
  return out;
}

std::vector<std::uint8_t> ExtractSha256(Bytes salt, Bytes ikm) { return Hmac(EVP_sha256(), salt, ikm); }

// Owns the cipher contexts. Freeing a null one does nothing, so when Init throws halfway, whatever
// it had created is still released.
struct PacketKey::Ctx {
  EVP_CIPHER_CTX* seal = nullptr;
  EVP_CIPHER_CTX* open = nullptr;
  EVP_CIPHER_CTX* hp = nullptr;
  ~Ctx() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
    EVP_CIPHER_CTX_free(hp);
  }
};

PacketKey::PacketKey(Suite suite, Bytes secret) { Init(suite, {secret.begin(), secret.end()}, nullptr); }
// Defaulted here and not in the header, because unique_ptr needs the complete Ctx to destroy it.
PacketKey::PacketKey() = default;
PacketKey::PacketKey(PacketKey&&) noexcept = default;
PacketKey& PacketKey::operator=(PacketKey&&) noexcept = default;
PacketKey::~PacketKey() = default;

// A null hp derives the header-protection key from the secret; a key update passes the old one,
// which must not change between phases. aead_ is set last, so valid() turns true only once the
// cipher inits have succeeded.
void PacketKey::Init(Suite suite, std::vector<std::uint8_t> secret, const std::vector<std::uint8_t>* hp) {
  suite_ = suite;
  secret_ = std::move(secret);
  key_ = ExpandLabel(suite, secret_, "quic key", SuiteKeyLen(suite));
  iv_ = ExpandLabel(suite, secret_, "quic iv", 12);
  hp_ = hp ? *hp : ExpandLabel(suite, secret_, "quic hp", SuiteKeyLen(suite));
  auto ctx = std::make_unique<Ctx>();
  ctx->seal = EVP_CIPHER_CTX_new();
  ctx->open = EVP_CIPHER_CTX_new();
  ctx->hp = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* c = SuiteAead(suite);
  // The key is set once without an IV; SetNonce adds the IV for each packet, which avoids
  // repeating the key setup.
  if (EVP_EncryptInit_ex(ctx->seal, c, nullptr, key_.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx->open, c, nullptr, key_.data(), nullptr) != 1)
    throw std::runtime_error("quic: aead init failed");
  const EVP_CIPHER* h = suite == Suite::Aes128Gcm   ? EVP_aes_128_ecb()
                        : suite == Suite::Aes256Gcm ? EVP_aes_256_ecb()
                                                    : EVP_chacha20();
  // For AES the sample is plaintext under a fixed key, so the context can be keyed once here.
  // ChaCha20 takes the sample as its IV, so Mask has to initialise it on each call.
  if (suite != Suite::Chacha20Poly1305) {
    if (EVP_EncryptInit_ex(ctx->hp, h, nullptr, hp_.data(), nullptr) != 1)
      throw std::runtime_error("quic: hp init failed");
    EVP_CIPHER_CTX_set_padding(ctx->hp, 0);
  }
  aead_ = std::move(ctx);
}

// XORs the packet number, big-endian, into the last eight bytes of the IV: for pn 0x0102, out[10]
// is XORed with 0x01 and out[11] with 0x02. A packet number must not be sealed twice under one
// key, or the nonce repeats.
static void Nonce(const std::vector<std::uint8_t>& iv, std::uint64_t pn, std::uint8_t out[12]) {
  std::memcpy(out, iv.data(), 12);
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
}

// The per-packet nonce. For AES-GCM the whole IV goes in by parameter (a
// fixed field of length -1 is the whole IV): re-initialising the cipher with
// only an IV asks the provider for the IV length on every packet first.
bool PacketKey::SetNonce(EVP_CIPHER_CTX* c, const std::uint8_t* nonce, bool seal) const {
  if (suite_ == Suite::Chacha20Poly1305)
    return (seal ? EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce)
                 : EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce)) == 1;
  OSSL_PARAM p[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED,
                                                       const_cast<std::uint8_t*>(nonce), static_cast<std::size_t>(-1)),
                     OSSL_PARAM_END};
  return EVP_CIPHER_CTX_set_params(c, p) == 1;
}

// The aad must be the header as it was before masking, since the receiver authenticates it after
// unmasking. On false the payload may already be overwritten.
bool PacketKey::Seal(std::uint64_t pn, Bytes aad, MutBytes payload, std::uint8_t* tag) const {
  std::uint8_t nonce[12];
  Nonce(iv_, pn, nonce);
  EVP_CIPHER_CTX* c = aead_->seal;
  int len = 0;
  if (!SetNonce(c, nonce, true)) return false;
  if (EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (!payload.empty() &&
      EVP_EncryptUpdate(c, payload.data(), &len, payload.data(), static_cast<int>(payload.size())) != 1)
    return false;
  if (EVP_EncryptFinal_ex(c, payload.data() + payload.size(), &len) != 1) return false;
  // The tag by parameter straight to the cipher: the control call would
  // build the same parameter after a longer dispatch, on every packet.
  OSSL_PARAM p[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagLen), OSSL_PARAM_END};
  return EVP_CIPHER_CTX_get_params(c, p) == 1;
}

// Plaintext is written over the ciphertext before the final call checks the tag, so on false the
// buffer must be thrown away.
bool PacketKey::Open(std::uint64_t pn, Bytes aad, MutBytes sealed) const {
  if (sealed.size() < kTagLen) return false;
  std::uint8_t nonce[12];
  Nonce(iv_, pn, nonce);
  EVP_CIPHER_CTX* c = aead_->open;
  std::size_t n = sealed.size() - kTagLen;
  int len = 0;
  if (!SetNonce(c, nonce, false)) return false;
  if (EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  // With a bare tag there is nothing to decrypt, but the final call still checks the tag against
  // the aad.
  if (n && EVP_DecryptUpdate(c, sealed.data(), &len, sealed.data(), static_cast<int>(n)) != 1) return false;
  OSSL_PARAM p[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, sealed.data() + n, kTagLen),
                     OSSL_PARAM_END};
  if (EVP_CIPHER_CTX_set_params(c, p) != 1) return false;
  return EVP_DecryptFinal_ex(c, sealed.data() + n, &len) == 1;
}

std::array<std::uint8_t, 5> PacketKey::Mask(const std::uint8_t* sample) const {
  std::array<std::uint8_t, 5> mask{};
  std::uint8_t out[32];
  int len = 0;
  if (suite_ == Suite::Chacha20Poly1305) {
    // The sample is the cipher's IV: 4-byte little-endian counter, then nonce.
    EVP_EncryptInit_ex(aead_->hp, EVP_chacha20(), nullptr, hp_.data(), sample);
    // Encrypting zeros yields the bare keystream, which is the mask.
    const std::uint8_t zeros[5] = {};
    EVP_EncryptUpdate(aead_->hp, out, &len, zeros, 5);
  } else {
    EVP_EncryptUpdate(aead_->hp, out, &len, sample, kSampleLen);
  }
  std::memcpy(mask.data(), out, 5);
  return mask;
}

// The new secret is expanded from the current one, so calling Next on the result gives the phase
// after that. This key stays usable for late packets of its own phase.
PacketKey PacketKey::Next() const {
  PacketKey k;
  k.Init(suite_, ExpandLabel(suite_, secret_, "quic ku", secret_.size()), &hp_);
  return k;
}

// Both ends compute the same two secrets and take opposite roles, so the client's write key is the
// server's read key.
KeyPair InitialKeys(Bytes dcid, bool client) {
  auto initial = ExtractSha256(kInitialSalt, dcid);
  auto cs = ExpandLabel(Suite::Aes128Gcm, initial, "client in", 32);
  auto ss = ExpandLabel(Suite::Aes128Gcm, initial, "server in", 32);
  KeyPair kp;
  kp.write = PacketKey(Suite::Aes128Gcm, client ? cs : ss);
  kp.read = PacketKey(Suite::Aes128Gcm, client ? ss : cs);
  return kp;
}

// The tag of an AES-128-GCM encryption of nothing: all the input is aad, with the original ID
// behind its length byte. The final call produces no output in GCM, so only the control call fills
// the tag.
std::array<std::uint8_t, 16> RetryTag(Bytes odcid, Bytes retryWithoutTag) {
  std::vector<std::uint8_t> aad;
  aad.push_back(static_cast<std::uint8_t>(odcid.size()));
  aad.insert(aad.end(), odcid.begin(), odcid.end());
  aad.insert(aad.end(), retryWithoutTag.begin(), retryWithoutTag.end());
  std::array<std::uint8_t, 16> tag{};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, kRetryKey, kRetryNonce);
  EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptFinal_ex(c, tag.data(), &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(c);
  return tag;
}

// The sample starts four bytes after pnOffset whatever pnLen is, because the receiver does not
// know the length yet. With pnOffset 18 the packet needs 18 + 4 + 16 = 38 bytes.
std::size_t ProtectHeader(const PacketKey& k, MutBytes packet, std::size_t pnOffset, std::size_t pnLen) {
  if (packet.size() < pnOffset + 4 + kSampleLen) return 0;
  auto mask = k.Mask(packet.data() + pnOffset + 4);
  bool isLong = packet[0] & 0x80;
  // Long headers mask the low four bits, short ones the low five. The top bit stays clear of the
  // mask, so the receiver makes the same choice.
  packet[0] ^= mask[0] & (isLong ? 0x0f : 0x1f);
  for (std::size_t i = 0; i < pnLen; ++i) packet[pnOffset + i] ^= mask[1 + i];
  return pnLen;
}

std::size_t UnprotectHeader(const PacketKey& k, MutBytes packet, std::size_t pnOffset) {
  if (packet.size() < pnOffset + 4 + kSampleLen) return 0;
  auto mask = k.Mask(packet.data() + pnOffset + 4);
  bool isLong = packet[0] & 0x80;
  packet[0] ^= mask[0] & (isLong ? 0x0f : 0x1f);
  // Readable only after the first byte is unmasked: low bits 01 mean a two-byte number. The result
  // is 1 to 4, so 0 can stand for a packet that is too short.
  std::size_t pnLen = (packet[0] & 0x03) + 1;
  for (std::size_t i = 0; i < pnLen; ++i) packet[pnOffset + i] ^= mask[1 + i];
  return pnLen;
}

}  // namespace ostrel::transport::quic
