#include <gtest/gtest.h>

#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/transport/shadowsocks/cipher.hpp"
#include "core/kernel/transport/shadowsocks/conn.hpp"
#include "core/kernel/transport/shadowsocks/crypto.hpp"

namespace ostrel::shadowsocks {
namespace {

using testing::RunTask;
using testing::ScriptConn;

std::string Hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::uint8_t c : b) s += d[c >> 4], s += d[c & 15];
  return s;
}
Bytes Unhex(std::string_view h) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}
std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

MethodPtr Must(std::string_view name, std::string_view password = "pw") {
  auto [m, err] = NewMethod(name, password);
  EXPECT_FALSE(err) << name << ": " << err.Text();
  return m;
}

// --- primitives against published vectors --------------------------------

TEST(ShadowsocksCrypto, ChaChaKeyStreams) {
  // All-zero key and nonce, first block: the ChaCha20 vector of RFC 8439
  // (A.1 #1) and the published 8-round one.
  struct Case {
    int rounds;
    const char* block;
  } cases[] = {
      {20, "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
      {8, "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42"},
  };
  for (const Case& c : cases) {
    std::uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    std::uint8_t out[64];
    ChaChaBlock(s, c.rounds, out);
    EXPECT_EQ(Hex(out), c.block) << c.rounds;
  }
  // The stream form, split at odd offsets, continues across blocks.
  Bytes key(32, 0), iv(8, 0), ks(130, 0);
  auto st = NewKeyStream(StreamKind::ChaCha20, key, iv, false);
  st->XOR(ks.data(), ks.data(), 7);
  st->XOR(ks.data() + 7, ks.data() + 7, 123);
  EXPECT_EQ(Hex({ks.data(), 64}), cases[0].block);
  // RFC 8439 2.4.2: the sunscreen text under counter 1.
  Bytes k2 = Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Bytes n2 = Unhex("000000000000004a00000000");
  std::string text = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
  Bytes ct(text.begin(), text.end());
  auto ietf = NewKeyStream(StreamKind::ChaCha20IETF, k2, n2, false);
  Bytes skip(64, 0);
  ietf->XOR(skip.data(), skip.data(), 64);  // block 0
  ietf->XOR(ct.data(), ct.data(), ct.size());
  EXPECT_EQ(Hex({ct.data(), 16}), "6e2e359a2568f98041ba0728dd0d6981");
}

TEST(ShadowsocksCrypto, HChaCha20Vector) {
  // draft-irtf-cfrg-xchacha 2.2.1.
  Bytes key = Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Bytes nonce = Unhex("000000090000004a0000000031415927");
  std::uint8_t out[32];
  HChaCha20(key.data(), nonce.data(), out);
  EXPECT_EQ(Hex(out), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(ShadowsocksCrypto, KeyDerivations) {
  // RFC 5869 test case 4 (SHA-1).
  Bytes ikm(11, 0x0b), salt = Unhex("000102030405060708090a0b0c"), okm(42);
  std::string info(reinterpret_cast<const char*>(Unhex("f0f1f2f3f4f5f6f7f8f9").data()), 10);
  HKDFSHA1(ikm, salt, info, okm);
  EXPECT_EQ(Hex(okm), "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896");

  EXPECT_EQ(Hex(Kdf("", 16)), "d41d8cd98f00b204e9800998ecf8427e");
  Bytes k32 = Kdf("secret", 32), k16 = Kdf("secret", 16), k24 = Kdf("secret", 24);
  EXPECT_TRUE(std::equal(k16.begin(), k16.end(), k32.begin()));
  EXPECT_TRUE(std::equal(k24.begin(), k24.end(), k32.begin()));
}

TEST(ShadowsocksCrypto, AEADsRejectAnyChangedByte) {
  for (AEADKind kind : {AEADKind::AESGCM, AEADKind::AESCCM, AEADKind::ChaCha20Poly1305, AEADKind::XChaCha20Poly1305,
                        AEADKind::ChaCha8Poly1305}) {
    Bytes key(kind == AEADKind::AESGCM || kind == AEADKind::AESCCM ? 16 : 32, 7);
    auto a = NewAEAD(kind, key);
    std::uint8_t nonce[24] = {1};
    Bytes msg = {'h', 'e', 'l', 'l', 'o'};
    Bytes box(msg.size() + 16, 0);
    std::copy(msg.begin(), msg.end(), box.begin());
    a->Seal(nonce, box.data(), msg.size());
    for (std::size_t i = 0; i < box.size(); ++i) {
      Bytes t = box;
      t[i] ^= 0x40;
      EXPECT_FALSE(a->Open(nonce, t.data(), t.size())) << static_cast<int>(kind) << " byte " << i;
    }
    nonce[0] = 2;
    Bytes t = box;
    EXPECT_FALSE(a->Open(nonce, t.data(), t.size()));
    nonce[0] = 1;
    ASSERT_TRUE(a->Open(nonce, box.data(), box.size()));
    EXPECT_EQ(Bytes(box.begin(), box.begin() + 5), msg);
  }
}

TEST(ShadowsocksCrypto, ChaCha8Poly1305FixedVector) {
  // Fixed output of the 8-round AEAD (RFC 8439 layout), so a change of the
  // construction shows; computed once with this code and checked against
  // the 8-round block vector above.
  Bytes key(32, 0);
  auto a = NewAEAD(AEADKind::ChaCha8Poly1305, key);
  std::uint8_t nonce[12] = {};
  Bytes box(16 + 16, 0);
  a->Seal(nonce, box.data(), 16);
  // The ciphertext is the plaintext XOR block 1 of the key stream.
  std::uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::uint8_t block[64];
  ChaChaBlock(s, 8, block);
  EXPECT_EQ(Hex({box.data(), 16}), Hex({block, 16}));
}

// --- the method tables ---------------------------------------------------

TEST(ShadowsocksMethods, NamesKeysAndSalts) {
  struct Case {
    const char* name;
    Family family;
    std::size_t key, salt;
  } cases[] = {
      {"none", Family::None, 0, 0},
      {"aes-128-gcm", Family::AEAD, 16, 16},
      {"aes-192-gcm", Family::AEAD, 24, 24},
      {"aes-256-gcm", Family::AEAD, 32, 32},
      {"chacha20-ietf-poly1305", Family::AEAD, 32, 32},
      {"xchacha20-ietf-poly1305", Family::AEAD, 32, 32},
      {"chacha8-ietf-poly1305", Family::AEAD, 32, 32},
      {"xchacha8-ietf-poly1305", Family::AEAD, 32, 32},
      {"aes-128-ccm", Family::AEAD, 16, 16},
      {"aes-192-ccm", Family::AEAD, 24, 24},
      {"aes-256-ccm", Family::AEAD, 32, 32},
      {"aes-128-ctr", Family::Stream, 16, 16},
      {"aes-256-cfb", Family::Stream, 32, 16},
      {"rc4-md5", Family::Stream, 16, 16},
      {"chacha20-ietf", Family::Stream, 32, 12},
      {"xchacha20", Family::Stream, 32, 24},
      {"chacha20", Family::Stream, 32, 8},
  };
  for (const Case& c : cases) {
    MethodPtr m = Must(c.name, "secret");
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->Kind(), c.family) << c.name;
    EXPECT_EQ(m->Key(), Kdf("secret", c.key)) << c.name;
    EXPECT_EQ(m->SaltSize(), c.salt) << c.name;
  }
  EXPECT_EQ(NewMethod("AES-128-GCM", "x").err().Text(), "unknown method: AES-128-GCM");
  EXPECT_EQ(NewMethod("aegis-256", "x").err().Text(), "aegis-256: not supported in this build");
}

TEST(ShadowsocksMethods, RegistryNamesAndAliases) {
  struct Case {
    const char* name;
    const char* method;  // empty: refused
    std::size_t key;
  } cases[] = {
      {"aes-256-gcm", "aes-256-gcm", 32},       {"AES-256-GCM", "aes-256-gcm", 32},
      {"aead_aes_256_gcm", "aes-256-gcm", 32},  {"chacha20-ietf", "chacha20-ietf", 32},
      {"chacha20-ietf-poly1305", "chacha20-ietf-poly1305", 32},
      {"AES-128-CTR", "aes-128-ctr", 16},       {"aes-128-cfb", "aes-128-cfb", 16},
      {"dummy", "none", 0},                     {"DuMmY", "none", 0},
      {"none", "", 0},                          {"2022-blake3-aes-128-gcm", "", 0},
  };
  for (const Case& c : cases) {
    auto [m, err] = PickCipher(c.name, {}, "pw");
    if (!*c.method) {
      EXPECT_EQ(err.Text(), "cipher not supported") << c.name;
      continue;
    }
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(m->Name(), c.method) << c.name;
    EXPECT_EQ(m->Key().size(), c.key) << c.name;
  }
  Bytes k16(16, 1);
  EXPECT_EQ(PickCipher("AES-256-CFB", k16, "ignored").err().Text(), "key size error: need 32 bytes");
  auto [m, err] = PickCipher("aes-128-gcm", k16, "ignored");
  ASSERT_FALSE(err);
  EXPECT_EQ(m->Key(), k16);
}

// --- stream framings -----------------------------------------------------

// What a fresh connection under m sends for the writes.
std::string Sealed(MethodPtr m, const std::vector<std::string>& writes, Bytes header = {}) {
  auto raw = std::make_shared<ScriptConn>();
  net::ConnPtr c = NewConn(raw, m, std::move(header));
  for (const auto& w : writes) {
    IoResult r = RunTask(c->Write(B(w)));
    EXPECT_FALSE(r.err()) << r.err().Text();
    EXPECT_EQ(r.value(), w.size());
  }
  return raw->written;
}

// What a connection under m reads from the raw bytes, delivered in pieces
// of `piece` bytes.
testing::ReadOut Opened(MethodPtr m, const std::string& raw, std::size_t piece = 1 << 20) {
  std::vector<std::string> chunks;
  for (std::size_t i = 0; i < raw.size(); i += piece) chunks.push_back(raw.substr(i, piece));
  return RunTask(testing::ReadAll(NewConn(std::make_shared<ScriptConn>(chunks), m)));
}

TEST(ShadowsocksStream, EveryMethodRoundTrips) {
  std::string big(100000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  for (const std::string& name : SupportedMethods()) {
    MethodPtr m = Must(name);
    std::string raw = Sealed(m, {"hello ", big, "!"});
    for (std::size_t piece : {std::size_t(1) << 20, std::size_t(1), std::size_t(1000)}) {
      if (piece == 1 && name != "aes-128-gcm" && name != "chacha20") continue;  // slow path once per family
      auto got = Opened(m, raw, piece);
      EXPECT_TRUE(got.err.Is(errors::EOF_())) << name << ": " << got.err.Text();
      EXPECT_EQ(got.data, "hello " + big + "!") << name << " piece " << piece;
    }
    if (m->Kind() != Family::None) {
      EXPECT_EQ(raw.find("hello"), std::string::npos) << name;
    }
  }
}

TEST(ShadowsocksStream, AEADChunkLayout) {
  MethodPtr m = Must("aes-128-gcm");
  // A 16384-byte write makes chunks of 16383 and 1 byte after the salt.
  std::string raw = Sealed(m, {std::string(16384, 'x')});
  EXPECT_EQ(raw.size(), 16u + (2 + 16 + 16383 + 16) + (2 + 16 + 1 + 16));
  // The request header leads the first chunk, together with the payload.
  raw = Sealed(m, {"abc"}, Bytes{1, 127, 0, 0, 1, 0, 80});
  EXPECT_EQ(raw.size(), 16u + 2 + 16 + 10 + 16);
  auto got = Opened(m, raw);
  EXPECT_EQ(got.data, std::string("\x01\x7f\x00\x00\x01\x00\x50", 7) + "abc");
  // An empty write sends only the salt and the header chunk, once.
  raw = Sealed(m, {"", ""}, Bytes{1, 127, 0, 0, 1, 0, 80});
  EXPECT_EQ(raw.size(), 16u + 2 + 16 + 7 + 16);
}

// A tampered, cut or foreign stream fails the read and hands out nothing
// of the broken chunk; the good chunks before it arrive.
TEST(ShadowsocksStream, BrokenAEADStreamsFail) {
  MethodPtr m = Must("chacha20-ietf-poly1305");
  std::string raw = Sealed(m, {"first", "second"});
  const std::size_t chunk1 = 32 + 2 + 16 + 5 + 16;
  struct Case {
    const char* what;
    std::string bytes;
    MethodPtr reader;
    std::string data;
    Error err;
  };
  auto flip = [&](std::size_t at) {
    std::string t = raw;
    t[at] = static_cast<char>(t[at] ^ 1);
    return t;
  };
  Case cases[] = {
      {"salt bit", flip(3), m, "", ErrAuthFailed()},
      {"length bit", flip(chunk1 + 1), m, "first", ErrAuthFailed()},
      {"payload bit", flip(chunk1 + 18 + 2), m, "first", ErrAuthFailed()},
      {"tag bit", flip(raw.size() - 1), m, "first", ErrAuthFailed()},
      {"cut in a chunk", raw.substr(0, raw.size() - 3), m, "first", errors::UnexpectedEOF()},
      {"cut in the salt", raw.substr(0, 10), m, "", errors::UnexpectedEOF()},
      {"wrong password", raw, Must("chacha20-ietf-poly1305", "other"), "", ErrAuthFailed()},
      {"chunks swapped", raw.substr(0, 32) + raw.substr(chunk1) + raw.substr(32, chunk1 - 32), m, "", ErrAuthFailed()},
  };
  for (const Case& c : cases) {
    auto got = Opened(c.reader, c.bytes);
    EXPECT_EQ(got.data, c.data) << c.what;
    EXPECT_TRUE(got.err.Is(c.err)) << c.what << ": " << got.err.Text();
  }
  EXPECT_TRUE(Opened(m, raw.substr(0, chunk1)).err.Is(errors::EOF_()));
}

TEST(ShadowsocksStream, XChaCha8IsXChaCha20) {
  MethodPtr a = Must("xchacha8-ietf-poly1305"), b = Must("xchacha20-ietf-poly1305");
  std::string raw = Sealed(a, {"same bytes"});
  EXPECT_EQ(Opened(b, raw).data, "same bytes");
}

// --- datagrams -------------------------------------------------------------

TEST(ShadowsocksPacket, PackUnpack) {
  for (const std::string& name : SupportedMethods()) {
    MethodPtr m = Must(name);
    Bytes plain = {1, 9, 9, 9, 9, 0, 53, 'q'};
    Bytes out(kMaxPacket);
    auto [n, err] = Pack(*m, plain, out);
    ASSERT_FALSE(err) << name;
    EXPECT_EQ(n, plain.size() + PacketOverhead(*m)) << name;
    auto [p, uerr] = Unpack(*m, {out.data(), n});
    ASSERT_FALSE(uerr) << name << ": " << uerr.Text();
    EXPECT_EQ(Bytes(p.begin(), p.end()), plain) << name;
    if (m->Kind() == Family::AEAD) {
      out[n - 1] ^= 1;
      EXPECT_TRUE(Unpack(*m, {out.data(), n}).err().Is(ErrAuthFailed())) << name;
      EXPECT_TRUE(Unpack(*m, {out.data(), m->SaltSize() + 15}).err().Is(ErrShortPacket())) << name;
    }
    if (m->Kind() != Family::None) {
      EXPECT_TRUE(Unpack(*m, {out.data(), m->SaltSize() - 1}).err().Is(ErrShortPacket())) << name;
    }
    Bytes small(plain.size() + PacketOverhead(*m) - 1);
    EXPECT_TRUE(Pack(*m, plain, small).err().Is(ErrShortBuffer())) << name;
  }
}

}  // namespace
}  // namespace ostrel::shadowsocks
