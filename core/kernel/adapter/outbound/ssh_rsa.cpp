#include "core/kernel/adapter/outbound/ssh_rsa.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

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

EVP_PKEY* FromPem(const std::string& text, const std::string& passphrase) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return nullptr;
  // With no callback the last argument is the passphrase itself.
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(passphrase.c_str()));
  BIO_free(bio);
  return k;
}

// An unencrypted "openssh-key-v1" RSA key: n, e, d in the private part.
EVP_PKEY* FromOpenSsh(const std::string& text) {
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
  const std::size_t from = text.find(kBegin), to = text.find(kEnd);
  if (from == std::string::npos || to == std::string::npos || to < from) return nullptr;
  std::string b64;
  for (char c : std::string_view(text).substr(from + kBegin.size(), to - from - kBegin.size()))
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64.push_back(c);
  std::string raw;
  if (convert::Base64Decode(b64, true, raw)) return nullptr;
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (!std::string_view(raw).starts_with(kMagic)) return nullptr;
  WireReader r(std::string_view(raw).substr(kMagic.size()));
  auto cipher = r.String(), kdf = r.String(), kdfOptions = r.String();
  auto count = r.U32();
  if (!cipher || *cipher != "none" || !kdf || !kdfOptions || !count || *count != 1) return nullptr;
  if (!r.String()) return nullptr;  // the public key
  auto priv = r.String();
  if (!priv) return nullptr;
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
  k->pkey = text.find("BEGIN OPENSSH PRIVATE KEY") != std::string::npos ? FromOpenSsh(text) : FromPem(text, passphrase);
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
