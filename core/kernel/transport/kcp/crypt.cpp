/*
 * Seals and opens KCP packets in place with a cipher chosen by name. DeriveKey stretches the
 * configured text into 32 bytes, and NewPacketCrypt cuts from them what the chosen cipher needs.
 * Most ciphers share FramedCrypt, which puts a nonce and a CRC before the payload and then
 * transforms the whole packet; GcmCrypt has its own layout with a tag at the end. The caller
 * leaves room for Header and Trailer in the buffer, since Seal fills them without resizing
 * anything.
 */
#include "core/kernel/transport/kcp/crypt.hpp"

#include <cryptopp/aes.h>
#include <cryptopp/blowfish.h>
#include <cryptopp/cast.h>
#include <cryptopp/des.h>
#include <cryptopp/tea.h>
#include <cryptopp/twofish.h>
#include <isa-l/crc.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <random>

namespace ostrel::transport::kcp {

namespace {

constexpr std::string_view kKeySalt = "kcp-go";
constexpr int kKeyIterations = 4096;
constexpr std::string_view kXorSalt = "sH3CIVoF#rWLtJo6";
constexpr std::size_t kXorTable = 1500;
constexpr std::size_t kNonce = 16, kCrc = 4;
// Ciphers with 8-byte blocks read just the first half of this.
constexpr std::array<std::uint8_t, 16> kIV = {167, 115, 79, 156, 18, 172, 27, 1, 164, 21, 242, 193, 252, 120, 230, 107};

using u8 = unsigned char;
u8* U(std::byte* p) { return reinterpret_cast<u8*>(p); }
const u8* U(const std::byte* p) { return reinterpret_cast<const u8*>(p); }

void FillRandom(std::byte* p, std::size_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  while (n > 0) {
    std::uint64_t v = rng();
    std::size_t take = std::min<std::size_t>(n, 8);
    std::memcpy(p, &v, take);
    p += take;
    n -= take;
  }
}

// The output length is up to the caller: 32 bytes for a key, 1500 for the XOR table. Both ends
// need the same salt and iteration count to reach the same bytes.
std::vector<std::byte> Pbkdf2(std::span<const std::byte> pass, std::string_view salt, int iter, std::size_t n) {
  std::vector<std::byte> out(n);
  PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(pass.data()), static_cast<int>(pass.size()), U(reinterpret_cast<const std::byte*>(salt.data())),
                         static_cast<int>(salt.size()), iter, static_cast<int>(n), U(out.data()));
  return out;
}

// Nonce and CRC framing around an in-place transform of the whole packet.
class FramedCrypt : public PacketCrypt {
 public:
  std::size_t Header() const override { return kNonce + kCrc; }
  // Needs at least 20 bytes, 16 of nonce and 4 of CRC, with the payload already in place from
  // offset 20.
  void Seal(std::span<std::byte> p) const override {
    FillRandom(p.data(), kNonce);
    std::uint32_t crc = Crc32(p.subspan(kNonce + kCrc));
    // Lowest byte first: a CRC of 0x11223344 is stored as 44 33 22 11. Open reads it back in the
    // same order.
    for (int i = 0; i < 4; ++i) p[kNonce + static_cast<std::size_t>(i)] = std::byte(crc >> (8 * i));
    Encrypt(p);
  }
  bool Open(std::span<std::byte> p) const override {
    if (p.size() < kNonce + kCrc) return false;
    // Decrypts before it can check, because the CRC is encrypted too; a packet that fails has
    // already been overwritten.
    Decrypt(p);
    std::uint32_t want = 0;
    for (int i = 0; i < 4; ++i) want |= std::to_integer<std::uint32_t>(p[kNonce + static_cast<std::size_t>(i)]) << (8 * i);
    return Crc32(p.subspan(kNonce + kCrc)) == want;
  }

 protected:
  virtual void Encrypt(std::span<std::byte> p) const = 0;
  // Enough for ciphers that XOR with a fixed stream, where a second pass undoes the first. CFB
  // feeds back ciphertext and has to override it.
  virtual void Decrypt(std::span<std::byte> p) const { Encrypt(p); }
};

class NoneCrypt final : public FramedCrypt {
  // The nonce and CRC are still written and checked; just the transform is left out.
  void Encrypt(std::span<std::byte>) const override {}
};

class XorCrypt final : public FramedCrypt {
 public:
  explicit XorCrypt(std::span<const std::byte> key) : table_(Pbkdf2(key, kXorSalt, 32, kXorTable)) {}

 private:
  void Encrypt(std::span<std::byte> p) const override {
    // Keeps the index inside the table: a 1400-byte packet uses its first 1400 bytes.
    std::size_t n = std::min(p.size(), table_.size());
    for (std::size_t i = 0; i < n; ++i) p[i] ^= table_[i];
  }
  std::vector<std::byte> table_;
};

class Salsa20Crypt final : public FramedCrypt {
 public:
  // Copies 32 bytes whatever the span's length, so the key must have at least that many.
  explicit Salsa20Crypt(std::span<const std::byte> key) { std::memcpy(key_.data(), key.data(), key_.size()); }

 private:
  // The first 8 nonce bytes stay clear and are the stream's nonce.
  void Encrypt(std::span<std::byte> p) const override {
    crypto_stream_salsa20_xor(U(p.data() + 8), U(p.data() + 8), p.size() - 8, U(p.data()), key_.data());
  }
  std::array<u8, 32> key_{};
};

// CFB over the whole packet, a fixed IV.
template <class Cipher>
class CfbCrypt final : public FramedCrypt {
 public:
  CfbCrypt(std::span<const std::byte> key, int rounds = 0) {
    // A positive count replaces the cipher's default number of rounds, and both ends must agree on
    // it.
    if (rounds > 0) enc_.SetKeyWithRounds(U(key.data()), key.size(), rounds);
    else enc_.SetKey(U(key.data()), key.size());
  }

 private:
  static constexpr std::size_t B = Cipher::BLOCKSIZE;
  void Encrypt(std::span<std::byte> p) const override { run(p, true); }
  void Decrypt(std::span<std::byte> p) const override { run(p, false); }
  // Both directions use the block cipher's encryption, as CFB only makes a keystream from it. The
  // random nonce fills the first 16 bytes, so with a fixed IV it is what makes the keystream of
  // later blocks differ between packets.
  void run(std::span<std::byte> p, bool encrypt) const {
    std::array<u8, B> t;
    enc_.ProcessBlock(kIV.data(), t.data());
    u8* d = U(p.data());
    std::size_t n = p.size(), i = 0;
    for (; i + B <= n; i += B) {
      std::array<u8, B> c;
      for (std::size_t j = 0; j < B; ++j) {
        // Saved before the in-place write, since decryption must feed back the ciphertext that the
        // next line overwrites.
        u8 in = d[i + j];
        d[i + j] = in ^ t[j];
        c[j] = encrypt ? d[i + j] : in;
      }
      enc_.ProcessBlock(c.data(), t.data());
    }
    // The tail uses the last keystream without padding: with 16-byte blocks, a 50-byte packet has
    // three full blocks and 2 bytes left for this loop.
    for (std::size_t j = 0; i + j < n; ++j) d[i + j] ^= t[j];
  }
  typename Cipher::Encryption enc_;
};

class GcmCrypt final : public PacketCrypt {
 public:
  explicit GcmCrypt(std::span<const std::byte> key) { std::memcpy(key_.data(), key.data(), key_.size()); }
  std::size_t Header() const override { return 12; }
  std::size_t Trailer() const override { return 16; }
  void Seal(std::span<std::byte> p) const override {
    FillRandom(p.data(), 12);
    EVP_CIPHER_CTX* ctx = context();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key_.data(), U(p.data()));
    // The 28 bytes are a 12-byte nonce and a 16-byte tag. A 128-byte packet has a body of 100,
    // with its tag at offset 112.
    std::size_t body = p.size() - 28;
    EVP_EncryptUpdate(ctx, U(p.data() + 12), &len, U(p.data() + 12), static_cast<int>(body));
    EVP_EncryptFinal_ex(ctx, U(p.data() + 12 + body), &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, p.data() + 12 + body);
  }
  bool Open(std::span<std::byte> p) const override {
    if (p.size() < 28) return false;
    EVP_CIPHER_CTX* ctx = context();
    int len = 0;
    std::size_t body = p.size() - 28;
    EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key_.data(), U(p.data()));
    EVP_DecryptUpdate(ctx, U(p.data() + 12), &len, U(p.data() + 12), static_cast<int>(body));
    // The expected tag must be set before the final call, which returns 1 only if it matches. The
    // body is already decrypted in place by then, so it must not be used after a false result.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, p.data() + 12 + body);
    return EVP_DecryptFinal_ex(ctx, U(p.data() + 12 + body), &len) == 1;
  }

 private:
  static EVP_CIPHER_CTX* context() {
    struct Holder {
      EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
      ~Holder() { EVP_CIPHER_CTX_free(c); }
    };
    // One context per thread is reused for each packet and freed when the thread ends; the init
    // calls set cipher, key and nonce anew each time.
    thread_local Holder h;
    return h.c;
  }
  std::array<u8, 16> key_{};
};

}  // namespace

std::uint32_t Crc32(std::span<const std::byte> data) { return crc32_gzip_refl(0, U(data.data()), data.size()); }

std::uint32_t Crc32c(std::span<const std::byte> data) {
  // The library routine leaves the inversions of CRC-32C to its caller, hence the all-ones start
  // and the final XOR. Its C signature takes a non-const pointer, which is why the const is cast
  // away.
  return crc32_iscsi(const_cast<u8*>(U(data.data())), static_cast<int>(data.size()), 0xffffffffu) ^ 0xffffffffu;
}

std::vector<std::byte> DeriveKey(std::string_view key) {
  return Pbkdf2(std::as_bytes(std::span(key.data(), key.size())), kKeySalt, kKeyIterations, 32);
}

// The name is both input and output, and k should be the 32 bytes from DeriveKey, as several
// ciphers take all of it.
PacketCryptPtr NewPacketCrypt(std::string& crypt, std::span<const std::byte> k) {
  // A null pointer means no packet layer at all, unlike "none", which still adds the 20-byte
  // frame.
  if (crypt == "null") return nullptr;
  if (crypt == "none") return std::make_shared<NoneCrypt>();
  if (crypt == "tea") return std::make_shared<CfbCrypt<CryptoPP::TEA>>(k.first(16), 8);
  if (crypt == "xtea") return std::make_shared<CfbCrypt<CryptoPP::XTEA>>(k.first(16));
  if (crypt == "xor") return std::make_shared<XorCrypt>(k);
  if (crypt == "3des") return std::make_shared<CfbCrypt<CryptoPP::DES_EDE3>>(k.first(24));
  if (crypt == "cast5") return std::make_shared<CfbCrypt<CryptoPP::CAST128>>(k.first(16));
  if (crypt == "salsa20") return std::make_shared<Salsa20Crypt>(k);
  if (crypt == "twofish") return std::make_shared<CfbCrypt<CryptoPP::Twofish>>(k);
  if (crypt == "blowfish") return std::make_shared<CfbCrypt<CryptoPP::Blowfish>>(k);
  if (crypt == "aes-128") return std::make_shared<CfbCrypt<CryptoPP::AES>>(k.first(16));
  if (crypt == "aes-192") return std::make_shared<CfbCrypt<CryptoPP::AES>>(k.first(24));
  if (crypt == "aes-128-gcm") return std::make_shared<GcmCrypt>(k.first(16));
  // An unlisted name falls back to AES with the full 32-byte key, and the caller's string is
  // rewritten to show it: "aes-256" comes back as "aes".
  crypt = "aes";
  return std::make_shared<CfbCrypt<CryptoPP::AES>>(k);
}

}  // namespace ostrel::transport::kcp
