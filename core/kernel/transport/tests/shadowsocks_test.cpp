#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/kernel/common/net/copy.hpp"
#include "core/kernel/common/tests/bytes.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/transport/shadowsocks/conn.hpp"
#include "core/kernel/transport/sscipher/cipher.hpp"
#include "core/kernel/transport/sscipher/crypto.hpp"
#include "core/kernel/transport/tests/copy_util.hpp"

namespace ostrel::transport::shadowsocks {
namespace {

using testing::Hex;
using testing::RunTask;
using testing::ScriptConn;
using testing::Unhex;
using copytest::CopyOverSocket;
using copytest::CountedCopy;
using copytest::Pattern;
using copytest::PlainSource;
using copytest::SmallSendBuffer;
using copytest::WriteInPieces;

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
    // Sealing from another buffer gives the same box.
    Bytes sealedTo(box.size());
    a->SealTo(nonce, msg.data(), msg.size(), sealedTo.data());
    EXPECT_EQ(sealedTo, box) << static_cast<int>(kind);
    for (std::size_t i = 0; i < box.size(); ++i) {
      Bytes t = box;
      t[i] ^= 0x40;
      EXPECT_FALSE(a->Open(nonce, t.data(), t.size())) << static_cast<int>(kind) << " byte " << i;
    }
    nonce[0] = 2;
    Bytes t = box;
    EXPECT_FALSE(a->Open(nonce, t.data(), t.size()));
    // Opening into another buffer refuses the same changes and leaves the
    // sealed box usable.
    for (std::size_t i = 0; i < box.size(); ++i) {
      Bytes t = box, out(msg.size());
      t[i] ^= 0x40;
      EXPECT_FALSE(a->OpenTo(nonce, t.data(), t.size(), out.data())) << static_cast<int>(kind) << " byte " << i;
    }
    nonce[0] = 1;
    Bytes in = box, out(msg.size());
    ASSERT_TRUE(a->OpenTo(nonce, in.data(), in.size(), out.data())) << static_cast<int>(kind);
    EXPECT_EQ(out, msg);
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
      {"rabbit128-poly1305", Family::AEAD, 16, 16},
      {"aes-128-gcm-siv", Family::AEAD, 16, 16},
      {"aes-256-gcm-siv", Family::AEAD, 32, 32},
      {"aegis-128l", Family::AEAD, 16, 16},
      {"aegis-256", Family::AEAD, 32, 32},
      {"lea-128-gcm", Family::AEAD, 16, 16},
      {"lea-192-gcm", Family::AEAD, 24, 24},
      {"lea-256-gcm", Family::AEAD, 32, 32},
      {"ascon128", Family::AEAD, 16, 16},
      {"ascon128a", Family::AEAD, 16, 16},
      {"aez-384", Family::AEAD, 48, 48},
      {"deoxys-ii-256-128", Family::AEAD, 32, 32},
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
  EXPECT_EQ(NewMethod("aez-256", "x").err().Text(), "unknown method: aez-256");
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
  // A write larger than the blocks one gathered write holds: whole chunks
  // throughout, the rest in the last one, in order.
  std::string big(250000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  raw = Sealed(m, {big});
  const std::size_t whole = big.size() / 16383, rest = big.size() % 16383;
  EXPECT_EQ(raw.size(), 16u + whole * (2 + 16 + 16383 + 16) + (2 + 16 + rest + 16));
  EXPECT_EQ(Opened(m, raw).data, big);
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
      {"first payload bit", flip(32 + 18 + 1), m, "", ErrAuthFailed()},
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

// One read hands out every whole chunk already received, in order, as far
// as the buffer goes; it waits for nothing more, and a chunk cut at the end
// of what arrived comes whole with the next read. A buffer smaller than the
// chunks takes them over several reads.
TEST(ShadowsocksStream, OneReadTakesEveryWholeChunkReceived) {
  MethodPtr m = Must("aes-128-gcm");
  const std::string a(5, 'a'), b(7, 'b'), c(1000, 'c');
  const std::string raw = Sealed(m, {a, b, c});
  const std::size_t third = 16 + 2 * (2 + 16 + 16) + a.size() + b.size();
  auto reads = [&](std::vector<std::string> pieces, std::size_t buffer) {
    net::ConnPtr conn = NewConn(std::make_shared<ScriptConn>(pieces), m);
    std::vector<std::string> out;
    std::vector<std::byte> p(buffer);
    for (int i = 0; i < 400; ++i) {
      IoResult r = RunTask(conn->Read(p));
      if (r.value()) out.push_back(testing::Str(std::span(p.data(), r.value())));
      if (r.err()) {
        EXPECT_TRUE(r.err().Is(errors::EOF_())) << r.err().Text();
        break;
      }
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(reads({raw}, 65536), V{a + b + c});
  EXPECT_EQ(reads({raw.substr(0, third + 40), raw.substr(third + 40)}, 65536), (V{a + b, c}));
  // A relay's reads, through the read waiter: the same, in pool buffers
  // that keep the headroom asked for.
  auto waits = [&](std::vector<std::string> pieces, net::ReadWaitOptions opts) {
    net::ConnPtr conn = NewConn(std::make_shared<ScriptConn>(pieces), m);
    auto* rw = dynamic_cast<net::ReadWaiter*>(conn.get());
    V out;
    if (!rw || rw->InitializeReadWaiter(opts)) return V{"no read waiter"};
    for (int i = 0; i < 10; ++i) {
      net::BufferReadResult r = RunTask(rw->WaitReadBuffer());
      if (!r.value().IsEmpty()) {
        out.push_back(testing::Str(r.value().Bytes()));
        if (r.value().Start() < opts.frontHeadroom) out.push_back("headroom lost");
      }
      if (r.err()) {
        EXPECT_TRUE(r.err().Is(errors::EOF_())) << r.err().Text();
        break;
      }
    }
    return out;
  };
  EXPECT_EQ(waits({raw}, {}), V{a + b + c});
  EXPECT_EQ(waits({raw.substr(0, third + 40), raw.substr(third + 40)}, {}), (V{a + b, c}));
  EXPECT_EQ(waits({raw}, {.frontHeadroom = 64, .rearHeadroom = 16}), V{a + b + c});
  V mtu = waits({raw}, {.frontHeadroom = 8, .mtu = 6});
  ASSERT_GE(mtu.size(), 3u);
  EXPECT_EQ((V{mtu[0], mtu[1], mtu[2]}), (V{"aaaaab", "bbbbbb", "cccccc"}));
  V small = reads({raw}, 6);
  ASSERT_EQ(small.size(), 2 + (c.size() + 5) / 6);
  EXPECT_EQ(small[0], "aaaaab");
  EXPECT_EQ(small[1], "bbbbbb");
  std::string all;
  for (const auto& s : small) all += s;
  EXPECT_EQ(all, a + b + c);
}

// Over a real socket with a small send buffer, so that gathered writes go
// out in part and wait: every write size arrives whole and in order, read
// plainly and through the read waiter.
TEST(ShadowsocksStream, LargeWritesOverASocketArriveWhole) {
  struct Case {
    const char* method;
    std::size_t write;
    bool waiter;
  };
  const Case cases[] = {
      {"aes-128-gcm", 1, false},           {"aes-128-gcm", 16383, true},
      {"aes-128-gcm", 65536, false},       {"chacha20-ietf-poly1305", 65536, true},
      {"chacha20-ietf-poly1305", 300000, false}, {"aes-256-gcm", 200000, true},
  };
  for (const Case& c : cases) {
    MethodPtr m = Must(c.method);
    std::string data(3 * c.write + 5, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 509);
    std::string got = RunTask([](MethodPtr m, std::string data, Case c) -> Task<std::string> {
      testing::Pair p = co_await testing::MakePair();
      (void)static_cast<net::TcpConn&>(*p.client).Control([](int fd) {
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      });
      net::ConnPtr w = NewConn(p.client, m), r = NewConn(p.server, m);
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, [](net::ConnPtr w, std::string data, std::size_t size) -> Task<void> {
        for (std::size_t at = 0; at < data.size(); at += size) {
          IoResult res = co_await w->Write(B(std::string_view(data).substr(at, size)));
          EXPECT_FALSE(res.err()) << res.err().Text();
        }
        w->Close();
      }(w, data, c.write), asio::detached);
      std::string out;
      if (!c.waiter) co_return (co_await testing::ReadAll(r)).data;
      auto* rw = dynamic_cast<net::ReadWaiter*>(r.get());
      EXPECT_TRUE(rw && !rw->InitializeReadWaiter({}));
      for (;;) {
        net::BufferReadResult b = co_await rw->WaitReadBuffer();
        out += testing::Str(b.value().Bytes());
        if (b.err()) break;
      }
      co_return out;
    }(m, data, c));
    EXPECT_EQ(got.size(), data.size()) << c.method << " " << c.write;
    EXPECT_TRUE(got == data) << c.method << " " << c.write;
  }
}

// A copier moving a stream out of the connection (large reads, chunks
// opened in place, several of them per write): every byte of the whole
// chunks in order, whatever pieces the stream came in, after what a read
// took first; a broken chunk ends the copy with the chunks before it
// delivered and nothing of it.
TEST(ShadowsocksStream, CopierDeliversWholeChunksOnly) {
  MethodPtr m = Must("aes-128-gcm");
  std::string big(70000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 29 + i / 7);
  const std::string raw = Sealed(m, {"head", big, "tail"});
  const std::size_t first = 16 + 2 + 16 + 4 + 16;  // the salt and the "head" chunk
  auto flip = [&](std::size_t at) {
    std::string t = raw;
    t[at] = static_cast<char>(t[at] ^ 1);
    return t;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t piece;    // the source hands out this much per read
    std::size_t readFirst;  // a plain read takes this much before the copy
    std::string data;     // what the copy delivers
    Error err;
  };
  const Case cases[] = {
      {"all at once", raw, 1 << 20, 0, "head" + big + "tail", {}},
      {"a chunk's wire size per read", raw, 2 + 16 + 16383 + 16, 0, "head" + big + "tail", {}},
      {"odd pieces", raw, 1000, 0, "head" + big + "tail", {}},
      {"one byte per read", raw, 1, 0, "head" + big + "tail", {}},
      {"a read first", raw, 1 << 20, 2, "ad" + big + "tail", {}},
      {"a read that ends inside a chunk", raw, 7, 4, big + "tail", {}},
      {"a broken third chunk", flip(first + 2 * (2 + 16 + 16383 + 16) + 30), 1 << 20, 0, "head" + big.substr(0, 2 * 16383),
       ErrAuthFailed()},
      {"a broken length", flip(first + 1), 5000, 0, "head", ErrAuthFailed()},
      {"cut inside the last chunk", raw.substr(0, raw.size() - 5), 3000, 0, "head" + big, errors::UnexpectedEOF()},
      {"cut between chunks", raw.substr(0, raw.size() - (2 + 16 + 4 + 16)), 3000, 0, "head" + big, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < c.bytes.size(); i += c.piece) pieces.push_back(c.bytes.substr(i, c.piece));
    auto src = NewConn(std::make_shared<ScriptConn>(pieces), m);
    auto dst = std::make_shared<ScriptConn>();
    if (c.readFirst) {
      auto got = RunTask(testing::ReadN(src, c.readFirst));
      ASSERT_EQ(got.data, std::string("head").substr(0, c.readFirst)) << c.what;
    }
    IoResult r = RunTask(net::Copy(dst, src));
    EXPECT_TRUE(dst->written == c.data) << c.what << ": " << dst->written.size() << " bytes of " << c.data.size();
    EXPECT_EQ(r.value(), c.data.size()) << c.what;
    if (c.err) EXPECT_TRUE(r.err().Is(c.err)) << c.what << ": " << r.err().Text();
    else EXPECT_FALSE(r.err()) << c.what << ": " << r.err().Text();
  }
}

// The same copy between sockets: the source runs dry inside a chunk
// (a read that ends mid-chunk, then would-block), and the destination's
// small send buffer cuts the gathered writes short; every byte arrives in
// order.
TEST(ShadowsocksStream, CopierBetweenSocketsKeepsEveryByte) {
  struct Case {
    const char* method;
    std::size_t size;
    std::size_t piece;  // raw bytes the writer sends at a time, pausing between
    int sndbuf;         // the destination's send buffer, 0 for the default
  };
  const Case cases[] = {
      {"aes-128-gcm", 600000, 1 << 20, 4096},
      {"chacha20-ietf-poly1305", 300000, 5000, 0},
      {"aes-256-gcm", 200000, 16417, 4096},
      {"aes-128-gcm", 50000, 333, 0},
  };
  for (const Case& c : cases) {
    MethodPtr m = Must(c.method);
    std::string data(c.size, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 509);
    const std::string raw = Sealed(m, {data.substr(0, data.size() / 3), data.substr(data.size() / 3)});
    std::string got = RunTask([](MethodPtr m, std::string raw, Case c, std::size_t want) -> Task<std::string> {
      testing::Pair in = co_await testing::MakePair();
      WriteInPieces(co_await asio::this_coro::executor, in.client, raw, c.piece);
      // Named: g++ 12 destroys a temporary made in a co_await twice.
      std::function<net::ConnPtr(net::ConnPtr)> same = [](net::ConnPtr s) { return s; };
      net::ConnPtr opened = NewConn(in.server, m);
      co_return co_await CopyOverSocket(same, opened, want, c.sndbuf);
    }(m, raw, c, data.size()));
    EXPECT_EQ(got.size(), data.size()) << c.method << " " << c.piece;
    EXPECT_TRUE(got == data) << c.method << " " << c.piece;
  }
}

// A copier moving a plain source into the connection (one large read into
// the chunks' payload places, sealed there, one write per read): the
// source's pauses end reads inside a chunk and leave the socket empty
// between batches, a small send buffer on the encrypted hop cuts its writes
// short, a source that is no socket goes read by read; the far end opens
// every byte in order behind the request address.
TEST(ShadowsocksStream, CopierIntoTheConnectionKeepsEveryByte) {
  enum class Dst { kSocket, kLog };
  struct Case {
    const char* method;
    std::size_t size;
    std::size_t piece;  // plain bytes the source gets at a time, pausing between
    bool socketSource;
    bool dialed;  // the source is the end this side dialled, which waits before its first read
    Dst dst;
    int sndbuf;  // the encrypted hop's send buffer, 0 for the default
    std::string header;
  };
  const std::string addr("\x01\x7f\x00\x00\x01\x00\x50", 7);
  const Case cases[] = {
      {"aes-128-gcm", 600000, 1 << 20, true, false, Dst::kLog, 0, ""},
      {"aes-128-gcm", 600000, 1 << 20, true, true, Dst::kSocket, 4096, addr},
      {"chacha20-ietf-poly1305", 300000, 5000, true, false, Dst::kSocket, 4096, ""},
      {"aes-256-gcm", 200000, 16383, true, true, Dst::kLog, 0, addr},
      {"aes-128-gcm", 50000, 333, true, false, Dst::kSocket, 0, ""},
      {"chacha20-ietf-poly1305", 1, 1, true, true, Dst::kLog, 0, addr},
      {"aes-128-gcm", 100000, 7000, false, false, Dst::kLog, 0, addr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " piece " + std::to_string(c.piece) + (c.socketSource ? " socket" : " script"));
    MethodPtr m = Must(c.method);
    const std::string data = Pattern(c.size, 17);
    std::vector<std::string> writes;
    std::string wire = RunTask([](MethodPtr m, std::string data, Case c, std::vector<std::string>& writes) -> Task<std::string> {
      net::ConnPtr src = co_await PlainSource(data, c.piece, c.socketSource, c.dialed);
      Bytes header(c.header.begin(), c.header.end());
      if (c.dst == Dst::kLog) {
        auto log = std::make_shared<testing::WriteLogConn>();
        net::ConnPtr enc = NewConn(log, m, header);
        co_await CountedCopy(enc, src, data.size());
        writes = log->writes;
        co_return log->written;
      }
      std::function<net::ConnPtr(net::ConnPtr)> seal = [m, header](net::ConnPtr s) {
        return NewConn(std::move(s), m, header);
      };
      co_return co_await CopyOverSocket(seal, src, data.size(), c.sndbuf);
    }(m, data, c, writes));
    auto got = Opened(m, wire);
    EXPECT_TRUE(got.err.Is(errors::EOF_())) << got.err.Text();
    EXPECT_EQ(got.data.size(), c.header.size() + data.size());
    EXPECT_TRUE(got.data == c.header + data);
    if (c.dst == Dst::kLog && c.socketSource && c.piece > 16383) {
      // Large reads leave in few writes of many whole chunks each.
      const std::size_t chunks = (data.size() + 16382) / 16383;
      EXPECT_LT(writes.size(), chunks);
      for (const std::string& w : writes) EXPECT_LE(w.size(), 32u + 15 * (2 + 16 + 16383 + 16));
    }
  }
}

// A copy into a connection whose far end has gone ends with the write's
// failure instead of waiting on.
TEST(ShadowsocksStream, CopierIntoAConnectionWhosePeerLeftFails) {
  MethodPtr m = Must("chacha20-ietf-poly1305");
  EXPECT_TRUE(copytest::CopyIntoLeftPeer([m](net::ConnPtr c) { return NewConn(std::move(c), m); }));
}

// The XChaCha8 name is the 20-round XChaCha: each opens what the other
// sealed, and the same key, salt and data give the same bytes.
TEST(ShadowsocksStream, XChaCha8IsXChaCha20) {
  MethodPtr a = Must("xchacha8-ietf-poly1305"), b = Must("xchacha20-ietf-poly1305");
  EXPECT_EQ(Opened(b, Sealed(a, {"same bytes"})).data, "same bytes");
  EXPECT_EQ(Opened(a, Sealed(b, {"other way"})).data, "other way");
  Bytes salt(32, 9);
  std::uint8_t nonce[24] = {3};
  Bytes boxA(20 + 16, 'd'), boxB = boxA;
  a->SessionAEAD(salt)->Seal(nonce, boxA.data(), 20);
  b->SessionAEAD(salt)->Seal(nonce, boxB.data(), 20);
  EXPECT_EQ(Hex(boxA), Hex(boxB));
}

// Published vectors of the AEADs we carry ourselves (AES-GCM-SIV against an
// independent implementation, AEGIS from its draft's first vectors, Ascon
// from the first known-answer entries).
TEST(ShadowsocksCrypto, OwnAEADVectors) {
  auto seq = [](std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
  };
  struct Case {
    const char* what;
    AEADKind kind;
    Bytes key, nonce, plain;
    const char* sealed;  // ciphertext then tag
  };
  Bytes aegisKey128 = Unhex("10010000000000000000000000000000"), aegisNonce128 = Unhex("10000200000000000000000000000000");
  Bytes aegisKey256 = Unhex("1001000000000000000000000000000000000000000000000000000000000000");
  Bytes aegisNonce256 = Unhex("1000020000000000000000000000000000000000000000000000000000000000");
  const std::string hello = "hello world";
  const Case cases[] = {
      {"gcm-siv 128", AEADKind::AESGCMSIV, seq(16), seq(12), Bytes(hello.begin(), hello.end()),
       "78f25536143a427bc61b05ae1314531138a10f6b627de8b8f9c4e5"},
      {"gcm-siv 128 empty", AEADKind::AESGCMSIV, seq(16), seq(12), {}, "ca983d811bfb627aa293eb8b3b6637c5"},
      {"gcm-siv 256", AEADKind::AESGCMSIV, seq(32), seq(12), seq(40),
       "32363f7d8daba563af86579b6477b2bf47d858bb259191b1d9f6308c73f589b48b0ffa5525b17269890c229f8d3fc5c9ea8feacba447a4ac"},
      {"aegis-128l", AEADKind::AEGIS128L, aegisKey128, aegisNonce128, Bytes(16, 0),
       "c1c0e58bd913006feba00f4b3cc3594eabe0ece80c24868a226a35d16bdae37a"},
      {"aegis-256", AEADKind::AEGIS256, aegisKey256, aegisNonce256, Bytes(16, 0),
       "754fc3d8c973246dcc6d741412a4b2363fe91994768b332ed7f570a19ec5896e"},
      {"ascon-128", AEADKind::Ascon128, seq(16), seq(16), {}, "e355159f292911f794cb1432a0103a8a"},
      {"ascon-128a", AEADKind::Ascon128a, seq(16), seq(16), {}, "7a834e6f09210957067b10fd831f0078"},
  };
  for (const Case& c : cases) {
    Bytes buf = c.plain;
    buf.resize(buf.size() + 16);
    AEADPtr a = NewAEAD(c.kind, c.key);
    a->Seal(c.nonce.data(), buf.data(), c.plain.size());
    EXPECT_EQ(Hex(buf), c.sealed) << c.what;
    ASSERT_TRUE(a->Open(c.nonce.data(), buf.data(), buf.size())) << c.what;
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(c.plain.size())), c.plain) << c.what;
  }
}

// Every AEAD kind, at lengths around its block and rate sizes: opens what
// it sealed, and refuses any changed byte without handing out plaintext.
TEST(ShadowsocksCrypto, EveryAEADKindRoundTripsAndRefusesTampering) {
  const AEADKind kinds[] = {AEADKind::AESGCMSIV, AEADKind::AEGIS128L, AEADKind::AEGIS256, AEADKind::Ascon128,
                            AEADKind::Ascon128a, AEADKind::LEAGCM,    AEADKind::Rabbit128Poly1305,
                            AEADKind::XChaCha8Poly1305};
  for (AEADKind kind : kinds) {
    for (std::size_t keyLen : {16, 24, 32}) {
      bool ok = kind == AEADKind::LEAGCM || kind == AEADKind::AESGCMSIV ? keyLen != 24
                : kind == AEADKind::AEGIS256 || kind == AEADKind::XChaCha8Poly1305 ? keyLen == 32
                                                                                    : keyLen == 16;
      if (kind == AEADKind::LEAGCM) ok = true;
      if (!ok) continue;
      Bytes key(keyLen, 0x5a), nonce(32, 0x11);
      for (std::size_t n : {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 100}) {
        Bytes plain(n);
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 3 + 1);
        Bytes buf = plain;
        buf.resize(n + 16);
        AEADPtr a = NewAEAD(kind, key);
        a->Seal(nonce.data(), buf.data(), n);
        if (n >= 8) {
          EXPECT_NE(Bytes(buf.begin(), buf.begin() + 8), Bytes(plain.begin(), plain.begin() + 8));
        }
        Bytes good = buf;
        ASSERT_TRUE(a->Open(nonce.data(), good.data(), good.size())) << int(kind) << " n " << n;
        EXPECT_EQ(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)), plain);
        for (std::size_t at : {std::size_t(0), n / 2, n + 15}) {
          Bytes bad = buf;
          bad[at] ^= 0x04;
          EXPECT_FALSE(a->Open(nonce.data(), bad.data(), bad.size())) << int(kind) << " n " << n << " at " << at;
        }
        Bytes otherNonce = nonce;
        otherNonce[0] ^= 1;
        Bytes copy = buf;
        EXPECT_FALSE(a->Open(otherNonce.data(), copy.data(), copy.size())) << int(kind);
      }
    }
  }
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
}  // namespace ostrel::transport::shadowsocks
