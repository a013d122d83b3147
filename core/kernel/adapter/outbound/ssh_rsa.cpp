#include "core/kernel/adapter/outbound/ssh_rsa.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/kernel/common/convert/base64.hpp"

namespace ostrel::outbound::detail {

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Big-endian length-prefixed fields of the SSH wire form.
class WireReader {
 public:
  explicit WireReader(std::string_view s) : s_(s) {}
  std::optional<std::uint32_t> U32() {
    if (s_.size() < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(s_[static_cast<std::size_t>(i)]);
    s_.remove_prefix(4);
    return v;
  }
  std::optional<std::string_view> String() {
    auto n = U32();
    if (!n || *n > s_.size()) return std::nullopt;
    std::string_view out = s_.substr(0, *n);
    s_.remove_prefix(*n);
    return out;
  }
  Bn Mpint() {
    auto b = String();
    if (!b) return nullptr;
    return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(b->data()), static_cast<int>(b->size()), nullptr));
  }

 private:
  std::string_view s_;
};

void PutString(std::string& out, std::string_view s) {
  const auto n = static_cast<std::uint32_t>(s.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  out.append(s);
}

// An mpint: big-endian, a leading zero byte when the top bit is set.
void PutMpint(std::string& out, const BIGNUM* b) {
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(b)), '\0');
  BN_bn2bin(b, reinterpret_cast<unsigned char*>(bytes.data()));
  if (!bytes.empty() && (static_cast<std::uint8_t>(bytes[0]) & 0x80)) bytes.insert(bytes.begin(), '\0');
  PutString(out, bytes);
}

// --- bcrypt_pbkdf, the key derivation of passphrase-protected OpenSSH keys

// Blowfish's initial state: the fraction of pi, 1042 words (P then the
// four S-boxes), computed once with Machin's formula in fixed point.
const std::vector<std::uint32_t>& PiWords() {
  static const std::vector<std::uint32_t> words = [] {
    constexpr int kWords = 18 + 4 * 256, kGuard = 64, kBits = kWords * 32 + kGuard;
    // atan(1/x) * 2^kBits by its series.
    auto atanInv = [&](BN_ULONG x) {
      Bn sum(BN_new()), term(BN_new()), part(BN_new());
      BN_zero(sum.get());
      BN_set_bit(term.get(), kBits);
      BN_div_word(term.get(), x);
      for (BN_ULONG k = 0; !BN_is_zero(term.get()); ++k) {
        BN_copy(part.get(), term.get());
        BN_div_word(part.get(), 2 * k + 1);
        if (k % 2 == 0) BN_add(sum.get(), sum.get(), part.get());
        else BN_sub(sum.get(), sum.get(), part.get());
        BN_div_word(term.get(), x * x);
      }
      return sum;
    };
    Bn a = atanInv(5), b = atanInv(239), pi(BN_new());
    BN_mul_word(a.get(), 16);
    BN_mul_word(b.get(), 4);
    BN_sub(pi.get(), a.get(), b.get());
    BN_mask_bits(pi.get(), kBits);  // the fraction only
    BN_rshift(pi.get(), pi.get(), kGuard);
    std::vector<unsigned char> bytes(kWords * 4);
    BN_bn2binpad(pi.get(), bytes.data(), static_cast<int>(bytes.size()));
    std::vector<std::uint32_t> out(kWords);
    for (std::size_t i = 0; i < out.size(); ++i)
      for (std::size_t j = 0; j < 4; ++j) out[i] = out[i] << 8 | bytes[4 * i + j];
    return out;
  }();
  return words;
}

// The expensive-key-schedule Blowfish of bcrypt.
class EksBlowfish {
 public:
  EksBlowfish() {
    const auto& w = PiWords();
    std::copy(w.begin(), w.begin() + 18, p_);
    std::copy(w.begin() + 18, w.end(), &s_[0][0]);
  }
  // Key into P, then the state re-encrypted with data mixed in (none when
  // data is empty).
  void Expand(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key) {
    std::size_t j = 0;
    for (auto& p : p_) p ^= Word(key, j);
    j = 0;
    std::uint32_t l = 0, r = 0;
    auto next = [&](std::uint32_t* out) {
      if (!data.empty()) {
        l ^= Word(data, j);
        r ^= Word(data, j);
      }
      Encipher(l, r);
      out[0] = l;
      out[1] = r;
    };
    for (int i = 0; i < 18; i += 2) next(&p_[i]);
    for (auto& box : s_)
      for (int k = 0; k < 256; k += 2) next(&box[k]);
  }
  void Encipher(std::uint32_t& xl, std::uint32_t& xr) const {
    std::uint32_t l = xl ^ p_[0], r = xr;
    for (int i = 1; i <= 16; i += 2) {
      r ^= F(l) ^ p_[i];
      l ^= F(r) ^ p_[i + 1];
    }
    xl = r ^ p_[17];
    xr = l;
  }

 private:
  static std::uint32_t Word(std::span<const std::uint8_t> d, std::size_t& j) {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
      if (j >= d.size()) j = 0;
      w = w << 8 | d[j++];
    }
    return w;
  }
  std::uint32_t F(std::uint32_t x) const {
    return ((s_[0][x >> 24] + s_[1][(x >> 16) & 0xff]) ^ s_[2][(x >> 8) & 0xff]) + s_[3][x & 0xff];
  }
  std::uint32_t p_[18];
  std::uint32_t s_[4][256];
};

using Digest = std::array<std::uint8_t, 64>;

Digest Sha512(std::span<const std::uint8_t> in) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), d.data(), &n, EVP_sha512(), nullptr);
  return d;
}

std::array<std::uint8_t, 32> BcryptHash(const Digest& pass, const Digest& salt) {
  EksBlowfish bf;
  bf.Expand(salt, pass);
  for (int i = 0; i < 64; ++i) {
    bf.Expand({}, salt);
    bf.Expand({}, pass);
  }
  constexpr std::string_view kText = "OxychromaticBlowfishSwatDynamite";
  std::uint32_t c[8];
  for (int i = 0; i < 8; ++i)
    c[i] = std::uint32_t(std::uint8_t(kText[4 * i])) << 24 | std::uint32_t(std::uint8_t(kText[4 * i + 1])) << 16 |
           std::uint32_t(std::uint8_t(kText[4 * i + 2])) << 8 | std::uint8_t(kText[4 * i + 3]);
  for (int i = 0; i < 64; ++i)
    for (int b = 0; b < 8; b += 2) bf.Encipher(c[b], c[b + 1]);
  std::array<std::uint8_t, 32> out{};
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 4; ++k) out[static_cast<std::size_t>(4 * i + k)] = static_cast<std::uint8_t>(c[i] >> (8 * k));
  return out;
}

std::vector<std::uint8_t> BcryptPbkdf(std::string_view pass, std::string_view salt, std::uint32_t rounds,
                                      std::size_t keyLen) {
  std::vector<std::uint8_t> key(keyLen);
  // Output bytes are spread: block i gives key bytes i, i + stride, ...
  const std::size_t stride = (keyLen + 31) / 32;
  std::size_t amt = (keyLen + stride - 1) / stride, remaining = keyLen;
  const Digest sha2pass = Sha512({reinterpret_cast<const std::uint8_t*>(pass.data()), pass.size()});
  std::vector<std::uint8_t> countSalt(salt.begin(), salt.end());
  countSalt.resize(salt.size() + 4);
  for (std::uint32_t count = 1; remaining > 0; ++count) {
    for (std::size_t i = 0; i < 4; ++i) countSalt[salt.size() + i] = static_cast<std::uint8_t>(count >> (24 - 8 * i));
    auto tmp = BcryptHash(sha2pass, Sha512(countSalt));
    auto out = tmp;
    for (std::uint32_t r = 1; r < rounds; ++r) {
      tmp = BcryptHash(sha2pass, Sha512(tmp));
      for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= tmp[i];
    }
    amt = std::min(amt, remaining);
    std::size_t i = 0;
    for (; i < amt; ++i) {
      const std::size_t dest = i * stride + (count - 1);
      if (dest >= keyLen) break;
      key[dest] = out[i];
    }
    remaining -= i;
  }
  return key;
}

// The private part of a passphrase-protected key, decrypted: bcrypt_pbkdf
// gives the key and IV of an AES-CTR or AES-CBC cipher.
std::optional<std::string> Decrypt(std::string_view cipher, std::string_view kdfOptions, std::string_view data,
                                   const std::string& passphrase) {
  const EVP_CIPHER* c = cipher == "aes256-ctr"   ? EVP_aes_256_ctr()
                        : cipher == "aes192-ctr" ? EVP_aes_192_ctr()
                        : cipher == "aes128-ctr" ? EVP_aes_128_ctr()
                        : cipher == "aes256-cbc" ? EVP_aes_256_cbc()
                        : cipher == "aes128-cbc" ? EVP_aes_128_cbc()
                                                 : nullptr;
  WireReader opts(kdfOptions);
  auto salt = opts.String();
  auto rounds = opts.U32();
  if (!c || !salt || !rounds || *rounds == 0 || passphrase.empty()) return std::nullopt;
  const auto keyLen = static_cast<std::size_t>(EVP_CIPHER_get_key_length(c)),
             ivLen = static_cast<std::size_t>(EVP_CIPHER_get_iv_length(c));
  std::vector<std::uint8_t> kiv = BcryptPbkdf(passphrase, *salt, *rounds, keyLen + ivLen);
  std::string out(data.size() + 32, '\0');
  int n = 0, tail = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = ctx && EVP_DecryptInit_ex(ctx, c, nullptr, kiv.data(), kiv.data() + keyLen) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                              reinterpret_cast<const unsigned char*>(data.data()),
                              static_cast<int>(data.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(kiv.data(), kiv.size());
  if (!ok) return std::nullopt;
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

EVP_PKEY* FromPem(const std::string& text, const std::string& passphrase) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return nullptr;
  // With no callback the last argument is the passphrase itself.
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(passphrase.c_str()));
  BIO_free(bio);
  return k;
}

// An "openssh-key-v1" RSA key, plain or under the passphrase: n, e, d in
// the private part.
EVP_PKEY* FromOpenSsh(const std::string& text, const std::string& passphrase) {
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
  const std::size_t from = text.find(kBegin), to = text.find(kEnd);
  if (from == std::string::npos || to == std::string::npos || to < from) return nullptr;
  std::string b64;
  const std::string_view body = std::string_view(text).substr(from + kBegin.size(), to - from - kBegin.size());
  for (char c : body)
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64.push_back(c);
  std::string raw;
  if (convert::Base64Decode(b64, true, raw)) return nullptr;
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (!std::string_view(raw).starts_with(kMagic)) return nullptr;
  WireReader r(std::string_view(raw).substr(kMagic.size()));
  auto cipher = r.String(), kdf = r.String(), kdfOptions = r.String();
  auto count = r.U32();
  if (!cipher || !kdf || !kdfOptions || !count || *count != 1) return nullptr;
  if (!r.String()) return nullptr;  // the public key
  auto priv = r.String();
  if (!priv) return nullptr;
  std::optional<std::string> plain;
  if (*cipher != "none") {
    if (*kdf != "bcrypt" || !(plain = Decrypt(*cipher, *kdfOptions, *priv, passphrase))) return nullptr;
    priv = *plain;
  }
  WireReader p(*priv);
  auto check1 = p.U32(), check2 = p.U32();
  auto type = p.String();
  if (!check1 || !check2 || *check1 != *check2 || !type || *type != "ssh-rsa") return nullptr;
  Bn n = p.Mpint(), e = p.Mpint(), d = p.Mpint();
  if (!n || !e || !d) return nullptr;

  EVP_PKEY* k = nullptr;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  if (bld && ctx && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get()) && (params = OSSL_PARAM_BLD_to_param(bld)) &&
      EVP_PKEY_fromdata_init(ctx) == 1)
    EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return k;
}

}  // namespace

struct RsaSigner::Key {
  EVP_PKEY* pkey = nullptr;
  Bn n, e;
  ~Key() { EVP_PKEY_free(pkey); }
};

RsaSigner::RsaSigner(std::unique_ptr<Key> k) : key_(std::move(k)) {}
RsaSigner::~RsaSigner() = default;

std::shared_ptr<const RsaSigner> RsaSigner::FromText(const std::string& text, const std::string& passphrase) {
  auto k = std::make_unique<Key>();
  k->pkey = text.find("BEGIN OPENSSH PRIVATE KEY") != std::string::npos ? FromOpenSsh(text, passphrase)
                                                                      : FromPem(text, passphrase);
  ERR_clear_error();
  if (!k->pkey || EVP_PKEY_get_base_id(k->pkey) != EVP_PKEY_RSA) return nullptr;
  BIGNUM *n = nullptr, *e = nullptr;
  EVP_PKEY_get_bn_param(k->pkey, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(k->pkey, OSSL_PKEY_PARAM_RSA_E, &e);
  k->n.reset(n);
  k->e.reset(e);
  if (!n || !e) return nullptr;
  return std::shared_ptr<const RsaSigner>(new RsaSigner(std::move(k)));
}

std::string RsaSigner::PublicBlob(std::string_view alg) const {
  std::string out;
  PutString(out, alg);
  PutMpint(out, key_->e.get());
  PutMpint(out, key_->n.get());
  return out;
}

std::string RsaSigner::Sign(std::string_view alg, std::span<const unsigned char> data) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string sig;
  std::size_t len = 0;
  const EVP_MD* hash = alg == "rsa-sha2-512" ? EVP_sha512() : EVP_sha256();
  if (md && EVP_DigestSignInit(md, nullptr, hash, nullptr, key_->pkey) == 1 &&
      EVP_DigestSign(md, nullptr, &len, data.data(), data.size()) == 1) {
    sig.resize(len);
    if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len, data.data(), data.size()) == 1)
      sig.resize(len);
    else
      sig.clear();
  }
  EVP_MD_CTX_free(md);
  ERR_clear_error();
  return sig;
}

}  // namespace ostrel::outbound::detail
