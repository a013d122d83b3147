#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/kernel/common/blake3/blake3.hpp"
#include "core/kernel/common/net/copy.hpp"
#include "core/kernel/common/pool/pool.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/transport/shadowsocks/conn.hpp"
#include "core/kernel/transport/shadowsocks/ss2022.hpp"
#include "core/kernel/transport/sscipher/cipher.hpp"
#include "core/kernel/transport/tests/copy_util.hpp"
#include "core/kernel/transport/tests/ss2022_util.hpp"

namespace ostrel::transport::shadowsocks {
namespace {

using testing::RunTask;
using testing::ScriptConn;
using namespace ss2022test;
using copytest::CopyOverSocket;
using copytest::CountedCopy;
using copytest::Pattern;
using copytest::Pieces;
using copytest::PlainSource;
using copytest::SmallSendBuffer;
using copytest::WriteInPieces;

TEST(Shadowsocks2022Methods, KeysFromThePassword) {
  std::string k16 = Base64(KeyOf(16, 1)), k32 = Base64(KeyOf(32, 1));
  struct Case {
    std::string name, password, err;  // err empty: accepted
  };
  const std::vector<Case> cases = {
      {"2022-blake3-aes-128-gcm", k16, ""},
      {"2022-blake3-aes-256-gcm", k32, ""},
      {"2022-blake3-chacha20-poly1305", k32, ""},
      {"2022-blake3-chacha8-poly1305", k32, ""},
      {"2022-blake3-aes-128-ccm", k16, ""},
      {"2022-blake3-aes-256-ccm", k32, ""},
      {"2022-blake3-aes-128-gcm", k16 + ":" + Base64(KeyOf(16, 9)), ""},
      {"2022-blake3-aes-128-gcm", "", "missing psk"},
      {"2022-blake3-aes-128-gcm", k32, "bad key: need 16 bytes, got 32"},
      {"2022-blake3-aes-256-gcm", k16, "bad key: need 32 bytes, got 16"},
      {"2022-blake3-aes-128-gcm", "not base64!", "bad key: not standard base64"},
      {"2022-blake3-aes-128-gcm", k16 + ":", "bad key: not standard base64"},
      {"2022-blake3-chacha20-poly1305", k32 + ":" + k32, "identity headers need an AES method"},
      {"2022-blake3-aes-512-gcm", k32, "unknown method: 2022-blake3-aes-512-gcm"},
  };
  for (const Case& c : cases) {
    auto [m, err] = NewMethod(c.name, c.password);
    EXPECT_EQ(err.Text(), c.err) << c.name << " " << c.password;
    if (!err) {
      EXPECT_EQ(m->Kind(), Family::SS2022);
      EXPECT_EQ(m->Key().size(), KeySize(c.name));
      EXPECT_EQ(m->SaltSize(), KeySize(c.name));
    }
  }
  EXPECT_EQ(Methods2022().size(), 6u);
  auto [two, err] = NewMethod("2022-blake3-aes-128-gcm", k16 + ":" + Base64(KeyOf(16, 9)));
  ASSERT_FALSE(err);
  EXPECT_EQ(two->IdentityKeys().size(), 1u);
  EXPECT_EQ(two->Key(), KeyOf(16, 9));
  EXPECT_EQ(WithUsers(two, {{"u", k32}}).err().Text(), "user u: bad key: need 16 bytes, got 32");
}

// Hand-built wire parts: a sealed part under a little-endian counter nonce,
// and the session AEAD by its definition (BLAKE3 derive-key over key | salt).
std::string SealPart(AEAD& a, std::uint8_t* nonce, Bytes plain) {
  plain.resize(plain.size() + 16);
  a.Seal(nonce, plain.data(), plain.size() - 16);
  for (int i = 0; i < 12 && ++nonce[i] == 0; ++i) {
  }
  return std::string(plain.begin(), plain.end());
}
AEADPtr SessionAEAD(const Bytes& psk, std::span<const std::uint8_t> salt) {
  Bytes material = psk;
  material.insert(material.end(), salt.begin(), salt.end());
  Bytes sub(16);
  blake3::DeriveKey("shadowsocks 2022 session subkey", material, sub);
  return NewAEAD(AEADKind::AESGCM, sub);
}
// A client's request to 127.0.0.1:8080 with three bytes of padding, the
// payload behind it in chunks of the given lengths.
std::string HandBuiltRequest(const Bytes& psk, const Bytes& salt, std::int64_t unix, const std::string& first,
                             const std::vector<std::string>& chunks) {
  AEADPtr enc = SessionAEAD(psk, salt);
  std::uint8_t nonce[12] = {};
  Bytes var = kTarget;
  var.insert(var.end(), {0, 3, 'p', 'a', 'd'});  // padding length 3
  var.insert(var.end(), first.begin(), first.end());
  Bytes fixed = {0};
  for (int i = 7; i >= 0; --i) fixed.push_back(static_cast<std::uint8_t>(unix >> (8 * i)));
  fixed.push_back(static_cast<std::uint8_t>(var.size() >> 8)), fixed.push_back(static_cast<std::uint8_t>(var.size()));
  // One statement each: the nonces must go in order.
  std::string wire(salt.begin(), salt.end());
  wire += SealPart(*enc, nonce, fixed);
  wire += SealPart(*enc, nonce, var);
  for (const std::string& c : chunks) {
    wire += SealPart(*enc, nonce, {static_cast<std::uint8_t>(c.size() >> 8), static_cast<std::uint8_t>(c.size())});
    wire += SealPart(*enc, nonce, Bytes(c.begin(), c.end()));
  }
  return wire;
}

// A request built by hand from the wire format: our server must accept it,
// and its answer must parse by hand the same way.
TEST(Shadowsocks2022Stream, ServerReadsAHandBuiltRequest) {
  TestClock clk;
  const std::string name = "2022-blake3-aes-128-gcm";
  Bytes psk = KeyOf(16, 0x40);
  MethodPtr m = Must(name, Base64(psk), clk.Fn());
  Bytes salt = KeyOf(16, 0xa0);
  std::string wire = HandBuiltRequest(psk, salt, *clk.unix, "hello", {"world"});

  auto raw = std::make_shared<ScriptConn>(std::vector<std::string>{wire});
  net::ConnPtr srv = NewServerConn(raw, m, std::make_shared<SaltFilter>());
  auto got = RunTask(testing::ReadAll(srv));
  EXPECT_TRUE(got.err.Is(errors::EOF_())) << got.err.Text();
  EXPECT_EQ(got.data, TargetText() + "hello" + "world");  // the padding is gone

  ASSERT_FALSE(RunTask(srv->Write(B("reply"))).err());
  const std::string& out = raw->written;
  ASSERT_EQ(out.size(), 16u + (1 + 8 + 16 + 2 + 16) + (5 + 16));
  AEADPtr dec = SessionAEAD(psk, Bytes(out.begin(), out.begin() + 16));
  std::uint8_t rn[12] = {};
  Bytes head(out.begin() + 16, out.begin() + 16 + 27 + 16);
  ASSERT_TRUE(dec->Open(rn, head.data(), head.size()));
  EXPECT_EQ(head[0], 1);  // server type
  EXPECT_EQ(Bytes(head.begin() + 9, head.begin() + 25), salt);
  EXPECT_EQ(head[25] * 256 + head[26], 5);
  rn[0] = 1;
  Bytes body(out.begin() + 16 + 43, out.end());
  ASSERT_TRUE(dec->Open(rn, body.data(), body.size()));
  EXPECT_EQ(std::string(body.begin(), body.begin() + 5), "reply");
}

// The longest chunks the format allows come in whole, however the stream is
// cut; a long reply leaves in chunks that each fit one pool block (so
// neither end needs a block of its own per write), and opens back whole.
TEST(Shadowsocks2022Stream, LongestChunksAndLongReplies) {
  TestClock clk;
  Bytes psk = KeyOf(16, 0x41);
  MethodPtr m = Must("2022-blake3-aes-128-gcm", Base64(psk), clk.Fn());
  Bytes salt = KeyOf(16, 0xb0);
  std::string longest(kMaxChunk2022, '\0'), next(kMaxChunk2022 - 1, '\0');
  for (std::size_t i = 0; i < longest.size(); ++i) longest[i] = static_cast<char>(i * 7 + i / 300);
  for (std::size_t i = 0; i < next.size(); ++i) next[i] = static_cast<char>(i * 11 + 3);
  std::string wire = HandBuiltRequest(psk, salt, *clk.unix, "x", {longest, next, "tail"});
  for (std::size_t piece : {wire.size(), std::size_t(65536), std::size_t(40000), std::size_t(999)}) {
    std::vector<std::string> cut;
    for (std::size_t i = 0; i < wire.size(); i += piece) cut.push_back(wire.substr(i, piece));
    auto raw = std::make_shared<ScriptConn>(cut);
    net::ConnPtr srv = NewServerConn(raw, m, std::make_shared<SaltFilter>());
    auto got = RunTask(testing::ReadAll(srv));
    EXPECT_TRUE(got.err.Is(errors::EOF_())) << piece << ": " << got.err.Text();
    EXPECT_TRUE(got.data == TargetText() + "x" + longest + next + "tail") << piece;
    if (piece != wire.size()) continue;

    std::string reply = longest + next + longest;
    ASSERT_FALSE(RunTask(srv->Write(B(reply))).err());
    const std::string& out = raw->written;
    AEADPtr dec = SessionAEAD(psk, Bytes(out.begin(), out.begin() + 16));
    std::uint8_t rn[12] = {};
    std::size_t at = 16 + 43;  // salt, sealed fixed header
    Bytes head(out.begin() + 16, out.begin() + static_cast<std::ptrdiff_t>(at));
    ASSERT_TRUE(dec->Open(rn, head.data(), head.size()));
    std::size_t len = head[25] * 256u + head[26];
    std::string opened;
    for (int i = 0; i < 12 && ++rn[i] == 0; ++i) {
    }
    for (;;) {
      EXPECT_LE(len + 2 + 16 + 16, pool::kMaxSize) << "chunk of " << len;
      ASSERT_LE(at + len + 16, out.size());
      Bytes body(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + len + 16));
      ASSERT_TRUE(dec->Open(rn, body.data(), body.size()));
      for (int i = 0; i < 12 && ++rn[i] == 0; ++i) {
      }
      opened.append(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(len));
      at += len + 16;
      if (at == out.size()) break;
      Bytes l(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + 18));
      ASSERT_TRUE(dec->Open(rn, l.data(), l.size()));
      for (int i = 0; i < 12 && ++rn[i] == 0; ++i) {
      }
      len = l[0] * 256u + l[1];
      at += 18;
    }
    EXPECT_TRUE(opened == reply) << opened.size() << " of " << reply.size();
  }
}

// A reply's writes by hand, chunk by chunk: a write a sliver longer than a
// chunk goes out as two even chunks (so a reader's block does not end a few
// bytes short of a whole one at every fill); longer slivers, whole chunks
// and short writes go as they are; every byte opens back in order.
TEST(Shadowsocks2022Stream, WriteLeavesNoSliverChunk) {
  TestClock clk;
  Bytes psk = KeyOf(16, 0x42);
  MethodPtr m = Must("2022-blake3-aes-128-gcm", Base64(psk), clk.Fn());
  const std::string wire = HandBuiltRequest(psk, KeyOf(16, 0xb1), *clk.unix, "x", {});
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
  };
  const Case cases[] = {
      {65536, {32768, 32768}},
      {65502 + 1023, {33263, 33262}},
      {65502 + 1024, {65502, 1024}},
      {2 * 65502 + 34, {65502, 32768, 32768}},
      {65502, {65502}},
      {100, {100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto raw = std::make_shared<ScriptConn>(std::vector<std::string>{wire});
    net::ConnPtr srv = NewServerConn(raw, m, std::make_shared<SaltFilter>());
    ASSERT_EQ(RunTask(testing::ReadAll(srv)).data, TargetText() + "x");
    // The response's head goes with the first write.
    ASSERT_FALSE(RunTask(srv->Write(B("r"))).err());
    const std::size_t from = raw->written.size();
    const std::string data = Pattern(c.size, 41);
    ASSERT_FALSE(RunTask(srv->Write(B(data))).err());
    const std::string out = raw->written;
    AEADPtr dec = SessionAEAD(psk, Bytes(out.begin(), out.begin() + 16));
    std::uint8_t rn[12] = {2};  // past the head and its chunk
    auto open = [&](std::size_t at, std::size_t n) {
      Bytes b(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + n));
      EXPECT_TRUE(dec->Open(rn, b.data(), b.size()));
      for (int i = 0; i < 12 && ++rn[i] == 0; ++i) {
      }
      return b;
    };
    std::vector<std::size_t> lengths;
    std::string opened;
    for (std::size_t at = from; at + 18 <= out.size();) {
      Bytes l = open(at, 18);
      const std::size_t len = l[0] * 256u + l[1];
      ASSERT_LE(at + 18 + len + 16, out.size());
      Bytes body = open(at + 18, len + 16);
      opened.append(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(len));
      lengths.push_back(len);
      at += 18 + len + 16;
    }
    EXPECT_EQ(lengths, c.chunks);
    EXPECT_TRUE(opened == data) << opened.size() << " of " << data.size();
  }
}

// The identity header by its definition: the user key's hash under AES
// with the identity subkey of the server key and the salt.
TEST(Shadowsocks2022Stream, IdentityHeaderByHand) {
  TestClock clk;
  Bytes ipsk = KeyOf(32, 0x10), upsk = KeyOf(32, 0x60);
  std::string name = "2022-blake3-aes-256-gcm";
  auto raw = std::make_shared<ScriptConn>();
  ASSERT_FALSE(RunTask(NewConn(raw, Must(name, Base64(ipsk) + ":" + Base64(upsk), clk.Fn()), kTarget)->Write(B("x"))).err());
  Bytes salt(raw->written.begin(), raw->written.begin() + 32);
  Bytes material = ipsk;
  material.insert(material.end(), salt.begin(), salt.end());
  Bytes sub(32);
  blake3::DeriveKey("shadowsocks 2022 identity subkey", material, sub);
  std::array<std::uint8_t, 16> want;
  blake3::Hash(upsk, want);
  AESBlock(sub).Encrypt(want.data());
  EXPECT_EQ(Bytes(raw->written.begin() + 32, raw->written.begin() + 48), Bytes(want.begin(), want.end()));
  // What follows is sealed under the user's session key.
  material = upsk;
  material.insert(material.end(), salt.begin(), salt.end());
  blake3::DeriveKey("shadowsocks 2022 session subkey", material, sub);
  Bytes fixed(raw->written.begin() + 48, raw->written.begin() + 48 + 27);
  std::uint8_t nonce[12] = {};
  EXPECT_TRUE(NewAEAD(AEADKind::AESGCM, sub)->Open(nonce, fixed.data(), fixed.size()));
  EXPECT_EQ(fixed[0], 0);
}

// Client and server of every 2022 method, single- and multi-user, both
// directions, with payloads past one chunk.
TEST(Shadowsocks2022Stream, EveryMethodRoundTrips) {
  std::string big(200000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + 1);
  for (const std::string& name : Methods2022()) {
    const std::size_t ks = KeySize(name);
    std::string upsk = Base64(KeyOf(ks, 7)), ipsk = Base64(KeyOf(ks, 99));
    struct Setup {
      std::string client, server;
      std::vector<std::pair<std::string, std::string>> users;
    };
    std::vector<Setup> setups = {{upsk, upsk, {}}};
    if (name.find("aes") != std::string::npos)
      setups.push_back({ipsk + ":" + upsk, ipsk, {{"other", Base64(KeyOf(ks, 50))}, {"me", upsk}}});
    for (const Setup& s : setups) {
      MethodPtr cm = Must(name, s.client);
      MethodPtr sm = Must(name, s.server);
      if (!s.users.empty()) sm = WithUsers(sm, s.users).value();
      auto craw = std::make_shared<ScriptConn>();
      net::ConnPtr cli = NewConn(craw, cm, kTarget);
      ASSERT_FALSE(RunTask(cli->Write(B("hi "))).err());
      ASSERT_FALSE(RunTask(cli->Write(B(big))).err());
      EXPECT_EQ(craw->written.find(big.substr(1000, 32)), std::string::npos);
      for (std::size_t piece : {std::size_t(1) << 20, std::size_t(777)}) {
        std::vector<std::string> chunks;
        for (std::size_t i = 0; i < craw->written.size(); i += piece) chunks.push_back(craw->written.substr(i, piece));
        auto sraw = std::make_shared<ScriptConn>(chunks);
        net::ConnPtr srv = NewServerConn(sraw, sm, std::make_shared<SaltFilter>());
        auto got = RunTask(testing::ReadAll(srv));
        EXPECT_TRUE(got.err.Is(errors::EOF_())) << name << ": " << got.err.Text();
        EXPECT_EQ(got.data, TargetText() + "hi " + big) << name << " users " << s.users.size();
        if (piece != 777) continue;
        ASSERT_FALSE(RunTask(srv->Write(B(big))).err());
        ASSERT_FALSE(RunTask(srv->Write(B("!"))).err());
        craw->Push(sraw->written);
        auto back = RunTask(testing::ReadAll(cli));
        EXPECT_TRUE(back.err.Is(errors::EOF_())) << name << ": " << back.err.Text();
        EXPECT_EQ(back.data, big + "!") << name;
      }
    }
  }
}

// An empty first write still sends a header, padded so its length says
// nothing; the server then reads just the address.
TEST(Shadowsocks2022Stream, HeaderAloneIsPadded) {
  MethodPtr m = Must("2022-blake3-aes-256-gcm", Base64(KeyOf(32, 3)));
  std::set<std::size_t> sizes;
  for (int i = 0; i < 8; ++i) {
    auto raw = std::make_shared<ScriptConn>();
    net::ConnPtr c = NewConn(raw, m, kTarget);
    ASSERT_FALSE(RunTask(c->Write({})).err());
    EXPECT_GT(raw->written.size(), 32u + 27 + kTarget.size() + 2 + 16);
    sizes.insert(raw->written.size());
    auto got = RunTask(testing::ReadAll(NewServerConn(std::make_shared<ScriptConn>(std::vector{raw->written}), m,
                                                      std::make_shared<SaltFilter>())));
    EXPECT_EQ(got.data, TargetText());
  }
  EXPECT_GT(sizes.size(), 1u);
}

// What the server hands out of a broken or foreign request: nothing, and
// the named error.
TEST(Shadowsocks2022Stream, BrokenRequestsHandOutNothing) {
  TestClock clk;
  const std::string name = "2022-blake3-aes-128-gcm";
  std::string upsk = Base64(KeyOf(16, 7)), ipsk = Base64(KeyOf(16, 99));
  MethodPtr cm = Must(name, upsk, clk.Fn());
  auto request = [&](MethodPtr m) {
    auto raw = std::make_shared<ScriptConn>();
    EXPECT_FALSE(RunTask(NewConn(raw, m, kTarget)->Write(B("payload"))).err());
    return raw->written;
  };
  std::string good = request(cm);
  auto flip = [&](std::size_t at) {
    std::string t = good;
    t[at] = static_cast<char>(t[at] ^ 0x10);
    return t;
  };
  TestClock late;
  *late.unix += 31;
  TestClock early;
  *early.unix -= 31;
  TestClock edge;
  *edge.unix += 30;
  MethodPtr multi = WithUsers(Must(name, ipsk, clk.Fn()), {{"u", upsk}}).value();
  auto replayed = std::make_shared<SaltFilter>();
  replayed->CheckAndAdd({reinterpret_cast<const std::uint8_t*>(good.data()), 16});
  struct Case {
    const char* what;
    std::string bytes;
    MethodPtr server;
    std::shared_ptr<SaltFilter> filter;
    Error err;  // empty: accepted
  };
  const Case cases[] = {
      {"good", good, Must(name, upsk, clk.Fn()), nullptr, {}},
      {"30 s off is still good", good, Must(name, upsk, edge.Fn()), nullptr, {}},
      {"salt bit", flip(2), Must(name, upsk, clk.Fn()), nullptr, ErrAuthFailed()},
      {"fixed header bit", flip(16 + 3), Must(name, upsk, clk.Fn()), nullptr, ErrAuthFailed()},
      {"variable header bit", flip(16 + 27 + 1), Must(name, upsk, clk.Fn()), nullptr, ErrAuthFailed()},
      {"cut in the header", good.substr(0, 30), Must(name, upsk, clk.Fn()), nullptr, errors::UnexpectedEOF()},
      {"cut in the variable header", good.substr(0, good.size() - 2), Must(name, upsk, clk.Fn()), nullptr,
       errors::UnexpectedEOF()},
      {"wrong key", good, Must(name, ipsk, clk.Fn()), nullptr, ErrAuthFailed()},
      {"clock 31 s ahead", good, Must(name, upsk, late.Fn()), nullptr, ErrBadTimestamp()},
      {"clock 31 s behind", good, Must(name, upsk, early.Fn()), nullptr, ErrBadTimestamp()},
      {"replayed salt", good, Must(name, upsk, clk.Fn()), replayed, ErrReplay()},
      {"no identity header for a multi-user server", good, multi, nullptr, ErrUnknownUser()},
      {"identity of an unknown user", request(Must(name, ipsk + ":" + Base64(KeyOf(16, 1)), clk.Fn())), multi,
       nullptr, ErrUnknownUser()},
      {"multi-user client to a multi-user server", request(Must(name, ipsk + ":" + upsk, clk.Fn())), multi, nullptr,
       {}},
  };
  for (const Case& c : cases) {
    auto filter = c.filter ? c.filter : std::make_shared<SaltFilter>();
    auto got = RunTask(testing::ReadAll(NewServerConn(std::make_shared<ScriptConn>(std::vector{c.bytes}), c.server, filter)));
    if (!c.err) {
      EXPECT_TRUE(got.err.Is(errors::EOF_())) << c.what << ": " << got.err.Text();
      EXPECT_EQ(got.data, TargetText() + "payload") << c.what;
    } else {
      EXPECT_TRUE(got.err.Is(c.err)) << c.what << ": " << got.err.Text();
      EXPECT_EQ(got.data, "") << c.what;
    }
  }
  // A server's own stream reflected back at it opens to nothing.
  auto sraw = std::make_shared<ScriptConn>(std::vector{good});
  net::ConnPtr srv = NewServerConn(sraw, Must(name, upsk, clk.Fn()), std::make_shared<SaltFilter>());
  RunTask(testing::ReadAll(srv));
  ASSERT_FALSE(RunTask(srv->Write(B("x"))).err());
  auto refl = RunTask(testing::ReadAll(
      NewServerConn(std::make_shared<ScriptConn>(std::vector{sraw->written}), Must(name, upsk, clk.Fn()), nullptr)));
  EXPECT_TRUE(refl.err.Is(ErrAuthFailed())) << refl.err.Text();
  EXPECT_EQ(refl.data, "");
}

// The client checks the response: the salt it echoes and its time.
TEST(Shadowsocks2022Stream, ClientChecksTheResponse) {
  TestClock clk;
  const std::string name = "2022-blake3-chacha20-poly1305";
  std::string psk = Base64(KeyOf(32, 5));
  auto exchange = [&](MethodPtr serverMethod, bool swapRequest) {
    auto craw = std::make_shared<ScriptConn>();
    net::ConnPtr cli = NewConn(craw, Must(name, psk, clk.Fn()), kTarget);
    EXPECT_FALSE(RunTask(cli->Write(B("q"))).err());
    std::string req = craw->written;
    if (swapRequest) {
      auto other = std::make_shared<ScriptConn>();
      EXPECT_FALSE(RunTask(NewConn(other, Must(name, psk, clk.Fn()), kTarget)->Write(B("q"))).err());
      req = other->written;
    }
    auto sraw = std::make_shared<ScriptConn>(std::vector{req});
    net::ConnPtr srv = NewServerConn(sraw, serverMethod, nullptr);
    RunTask(testing::ReadAll(srv));
    EXPECT_FALSE(RunTask(srv->Write(B("answer"))).err());
    craw->Push(sraw->written);
    return RunTask(testing::ReadAll(cli));
  };
  TestClock late;
  *late.unix += 40;
  EXPECT_EQ(exchange(Must(name, psk, clk.Fn()), false).data, "answer");
  auto stolen = exchange(Must(name, psk, clk.Fn()), true);
  EXPECT_TRUE(stolen.err.Is(ErrBadRequestSalt())) << stolen.err.Text();
  EXPECT_EQ(stolen.data, "");
  auto old = exchange(Must(name, psk, late.Fn()), false);
  EXPECT_TRUE(old.err.Is(ErrBadTimestamp())) << old.err.Text();
}

// A response to request salt reqSalt built by hand: the fixed header names
// a first chunk of first's length, then chunks.
std::string HandBuiltResponse(const Bytes& psk, const Bytes& salt, const Bytes& reqSalt, std::int64_t unix,
                              const std::string& first, const std::vector<std::string>& chunks) {
  AEADPtr enc = SessionAEAD(psk, salt);
  std::uint8_t nonce[12] = {};
  Bytes fixed = {1};
  for (int i = 7; i >= 0; --i) fixed.push_back(static_cast<std::uint8_t>(unix >> (8 * i)));
  fixed.insert(fixed.end(), reqSalt.begin(), reqSalt.end());
  fixed.push_back(static_cast<std::uint8_t>(first.size() >> 8)), fixed.push_back(static_cast<std::uint8_t>(first.size()));
  std::string wire(salt.begin(), salt.end());
  wire += SealPart(*enc, nonce, fixed);
  wire += SealPart(*enc, nonce, Bytes(first.begin(), first.end()));
  for (const std::string& c : chunks) {
    wire += SealPart(*enc, nonce, {static_cast<std::uint8_t>(c.size() >> 8), static_cast<std::uint8_t>(c.size())});
    wire += SealPart(*enc, nonce, Bytes(c.begin(), c.end()));
  }
  return wire;
}

// One read hands out every whole chunk already received that fits, on
// both sides: the server's first read the address and the payload of the
// request's head with the chunks behind it, the client's the response's
// first chunk with the rest; plainly and through the read waiter, whose
// pool buffers keep the headroom asked for. An empty first chunk of a
// response hands out nothing and the read goes on to the next.
TEST(Shadowsocks2022Stream, OneReadTakesEveryWholeChunkReceived) {
  TestClock clk;
  const Bytes psk = KeyOf(16, 0x31);
  MethodPtr m = Must("2022-blake3-aes-128-gcm", Base64(psk), clk.Fn());
  const std::string a(5, 'a'), b(7, 'b'), c(1000, 'c');
  // Where the third chunk's body begins on each wire.
  const std::size_t reqThird = 16 + 27 + (kTarget.size() + 2 + a.size() + 16) + (2 + 16 + b.size() + 16) + 2 + 16;
  const std::size_t respThird = 16 + 43 + (a.size() + 16) + (2 + 16 + b.size() + 16) + 2 + 16;
  using V = std::vector<std::string>;
  enum class Reader { kRead, kWaiter, kWaiterHeadroom };
  struct Case {
    const char* what;
    bool server;  // reads the request; else a client reads the response
    std::vector<std::size_t> cuts;  // the wire comes in pieces cut here
    bool emptyFirst;  // a hand-built response whose first chunk is empty, then b and c
    Reader how;
    V want;
  };
  const Case cases[] = {
      {"request at once", true, {}, false, Reader::kRead, {TargetText() + a + b + c}},
      {"request cut inside the third chunk", true, {reqThird + 40}, false, Reader::kRead, {TargetText() + a + b, c}},
      {"request through the waiter", true, {}, false, Reader::kWaiter, {TargetText() + a + b + c}},
      {"response at once", false, {}, false, Reader::kRead, {a + b + c}},
      {"response cut inside the third chunk", false, {respThird + 40}, false, Reader::kRead, {a + b, c}},
      {"response through the waiter, with headroom", false, {}, false, Reader::kWaiterHeadroom, {a + b + c}},
      {"response cut inside its salt and its fixed header", false, {9, 30}, false, Reader::kWaiter, {a + b + c}},
      {"an empty first chunk", false, {}, true, Reader::kRead, {b + c}},
      {"an empty first chunk through the waiter", false, {}, true, Reader::kWaiter, {b + c}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A client's request, and the response of a server that read it.
    auto craw = std::make_shared<ScriptConn>();
    net::ConnPtr cli = NewConn(craw, m, kTarget);
    for (const std::string* w : {&a, &b, &c}) ASSERT_FALSE(RunTask(cli->Write(B(*w))).err());
    const std::string request = craw->written;
    std::string wire = request;
    if (!k.server) {
      auto sraw = std::make_shared<ScriptConn>(std::vector{request});
      net::ConnPtr srv = NewServerConn(sraw, m, nullptr);
      ASSERT_EQ(RunTask(testing::ReadAll(srv)).data, TargetText() + a + b + c);
      for (const std::string* w : {&a, &b, &c}) ASSERT_FALSE(RunTask(srv->Write(B(*w))).err());
      wire = k.emptyFirst ? HandBuiltResponse(psk, KeyOf(16, 0xc0), Bytes(request.begin(), request.begin() + 16),
                                              *clk.unix, "", {b, c})
                          : sraw->written;
    }
    V pieces;
    std::size_t from = 0;
    for (std::size_t cut : k.cuts) pieces.push_back(wire.substr(from, cut - from)), from = cut;
    pieces.push_back(wire.substr(from));
    net::ConnPtr conn = cli;
    if (k.server) {
      conn = NewServerConn(std::make_shared<ScriptConn>(pieces), m, nullptr);
    } else {
      for (const std::string& piece : pieces) craw->Push(piece);
    }
    const net::ReadWaitOptions opts =
        k.how == Reader::kWaiterHeadroom ? net::ReadWaitOptions{.frontHeadroom = 64, .rearHeadroom = 16} : net::ReadWaitOptions{};
    auto* rw = dynamic_cast<net::ReadWaiter*>(conn.get());
    if (k.how != Reader::kRead) {
      ASSERT_TRUE(rw && !rw->InitializeReadWaiter(opts));
    }
    V out;
    std::vector<std::byte> p(65536);
    for (int i = 0; i < 20; ++i) {
      Error err;
      if (k.how == Reader::kRead) {
        IoResult r = RunTask(conn->Read(p));
        if (r.value()) out.push_back(testing::Str(std::span(p.data(), r.value())));
        err = r.err();
      } else {
        net::BufferReadResult r = RunTask(rw->WaitReadBuffer());
        if (!r.value().IsEmpty()) {
          out.push_back(testing::Str(r.value().Bytes()));
          if (r.value().Start() < opts.frontHeadroom) out.push_back("headroom lost");
        }
        err = r.err();
      }
      if (err) {
        EXPECT_TRUE(err.Is(errors::EOF_())) << err.Text();
        break;
      }
    }
    EXPECT_EQ(out, k.want);
  }
}

// --- the copier's loops ------------------------------------------------------


// A copier moving a stream out of a server's connection (large reads, the
// chunks opened in place, several per write): every byte of the whole chunks
// in order, however the stream is cut, after what a read took first; a
// broken chunk ends the copy with the chunks before it delivered and none of
// it; a replayed salt opens to nothing.
TEST(Shadowsocks2022Stream, CopierOutOfTheConnectionDeliversWholeChunksOnly) {
  TestClock clk;
  const std::string name = "2022-blake3-aes-128-gcm";
  const std::string psk = Base64(KeyOf(16, 0x21));
  const std::string big = Pattern(200000, 29);
  auto raw = std::make_shared<ScriptConn>();
  net::ConnPtr cli = NewConn(raw, Must(name, psk, clk.Fn()), kTarget);
  for (const char* w : {"head", "", "tail"}) ASSERT_FALSE(RunTask(cli->Write(B(*w ? w : big))).err());
  const std::string wire = raw->written;
  // Salt, fixed header, variable header with the address and "head"; then
  // chunks of 65502 bytes, each 65536 on the wire.
  const std::size_t first = 16 + 27 + (kTarget.size() + 2 + 4 + 16), payload = 65502, chunk = payload + 34;
  auto flip = [&](std::size_t at) {
    std::string t = wire;
    t[at] = static_cast<char>(t[at] ^ 1);
    return t;
  };
  const std::string all = TargetText() + "head" + big + "tail";
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t piece;      // the source hands out this much per read
    std::size_t readFirst;  // a plain read takes this much before the copy
    bool replayed;          // the salt is known to the server
    std::string data;       // what the copy delivers
    Error err;
  };
  const Case cases[] = {
      {"all at once", wire, 1 << 20, 0, false, all, {}},
      {"a chunk's wire size per read", wire, chunk, 0, false, all, {}},
      {"odd pieces", wire, 999, 0, false, all, {}},
      {"a read of the address first", wire, 1 << 20, kTarget.size(), false, all.substr(kTarget.size()), {}},
      {"a read that ends inside a chunk", wire, 7, kTarget.size() + 2, false, all.substr(kTarget.size() + 2), {}},
      {"a broken third chunk", flip(first + 2 * chunk + 40), 1 << 20, 0, false,
       TargetText() + "head" + big.substr(0, 2 * payload), ErrAuthFailed()},
      {"a broken length", flip(first + 1), 5000, 0, false, TargetText() + "head", ErrAuthFailed()},
      {"cut inside the last chunk", wire.substr(0, wire.size() - 3), 3000, 0, false, TargetText() + "head" + big,
       errors::UnexpectedEOF()},
      {"cut between chunks", wire.substr(0, wire.size() - (2 + 16 + 4 + 16)), 3000, 0, false,
       TargetText() + "head" + big, {}},
      {"a replayed salt", wire, 1 << 20, 0, true, "", ErrReplay()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto filter = std::make_shared<SaltFilter>();
    if (c.replayed) filter->CheckAndAdd({reinterpret_cast<const std::uint8_t*>(wire.data()), 16});
    net::ConnPtr srv = NewServerConn(std::make_shared<ScriptConn>(Pieces(c.bytes, c.piece)), Must(name, psk, clk.Fn()), filter);
    auto dst = std::make_shared<ScriptConn>();
    if (c.readFirst) {
      ASSERT_EQ(RunTask(testing::ReadN(srv, c.readFirst)).data, all.substr(0, c.readFirst));
    }
    IoResult r = RunTask(net::Copy(dst, srv));
    EXPECT_TRUE(dst->written == c.data) << dst->written.size() << " bytes of " << c.data.size();
    EXPECT_EQ(r.value(), c.data.size());
    if (c.err) EXPECT_TRUE(r.err().Is(c.err)) << r.err().Text();
    else EXPECT_FALSE(r.err()) << r.err().Text();
  }
}

// A copier moving a response out of a client's connection (large reads,
// the response's head and every whole chunk opened in place): every byte in
// order, however the stream is cut, the head's parts included, after what
// a read took first; an answer to another request (the salt it echoes is
// not ours), a stale one, a broken or cut head end the copy with nothing
// delivered; a broken chunk after the head with the chunks before it.
TEST(Shadowsocks2022Stream, CopierOutOfAClientOpensTheResponseHead) {
  TestClock clk, late;
  *late.unix += 40;
  const std::string name = "2022-blake3-chacha20-poly1305";
  const std::string psk = Base64(KeyOf(32, 0x44));
  const std::string big = Pattern(100000, 31);
  const std::string all = "head" + big + "tail";
  // Salt, fixed header, the "head" chunk; then chunks of 65502 bytes.
  const std::size_t head = 32 + (1 + 8 + 32 + 2 + 16), first = head + 4 + 16, chunk = 2 + 16 + 65502 + 16;
  using Edit = std::function<std::string(std::string)>;
  auto flip = [](std::size_t at) -> Edit {
    return [at](std::string w) {
      w[at] = static_cast<char>(w[at] ^ 1);
      return w;
    };
  };
  auto cut = [](std::size_t n) -> Edit { return [n](std::string w) { return w.substr(0, n); }; };
  struct Case {
    const char* what;
    bool otherRequest;  // the server answered another client's request
    bool stale;         // the server's clock is 40 s ahead
    Edit edit;
    std::size_t piece;      // the client's connection hands out this much per read
    std::size_t readFirst;  // a plain read takes this much before the copy
    std::string data;       // what the copy delivers
    Error err;
  };
  const Case cases[] = {
      {"all at once", false, false, {}, 1 << 20, 0, all, {}},
      {"pieces that end inside the salt, the head and the chunks", false, false, {}, 7, 0, all, {}},
      {"a chunk's wire size per read", false, false, {}, chunk, 0, all, {}},
      {"a read first", false, false, {}, 1 << 20, 2, all.substr(2), {}},
      {"an answer to another request", true, false, {}, 1 << 20, 0, "", ErrBadRequestSalt()},
      {"a stale answer", false, true, {}, 1 << 20, 0, "", ErrBadTimestamp()},
      {"a broken head", false, false, flip(32 + 5), 1 << 20, 0, "", ErrAuthFailed()},
      {"cut inside the head", false, false, cut(32 + 20), 5, 0, "", errors::UnexpectedEOF()},
      {"cut after the salt", false, false, cut(32), 1 << 20, 0, "", errors::UnexpectedEOF()},
      {"nothing at all", false, false, cut(0), 1 << 20, 0, "", {}},
      {"a broken second chunk", false, false, flip(first + chunk + 30), 1 << 20, 0, "head" + big.substr(0, 65502),
       ErrAuthFailed()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto craw = std::make_shared<ScriptConn>();
    net::ConnPtr cli = NewConn(craw, Must(name, psk, clk.Fn()), kTarget);
    ASSERT_FALSE(RunTask(cli->Write(B("q"))).err());
    std::string request = craw->written;
    if (c.otherRequest) {
      auto other = std::make_shared<ScriptConn>();
      ASSERT_FALSE(RunTask(NewConn(other, Must(name, psk, clk.Fn()), kTarget)->Write(B("q"))).err());
      request = other->written;
    }
    auto sraw = std::make_shared<ScriptConn>(std::vector{request});
    net::ConnPtr srv = NewServerConn(sraw, Must(name, psk, (c.stale ? late : clk).Fn()), nullptr);
    // A server 40 s ahead finds the request stale too, and answers it still.
    EXPECT_EQ(RunTask(testing::ReadAll(srv)).data, c.stale ? "" : TargetText() + "q");
    for (const std::string& w : {std::string("head"), big, std::string("tail")}) ASSERT_FALSE(RunTask(srv->Write(B(w))).err());
    const std::string wire = c.edit ? c.edit(sraw->written) : sraw->written;
    for (const std::string& piece : Pieces(wire, c.piece)) craw->Push(piece);
    if (c.readFirst) {
      ASSERT_EQ(RunTask(testing::ReadN(cli, c.readFirst)).data, all.substr(0, c.readFirst));
    }
    auto dst = std::make_shared<ScriptConn>();
    IoResult r = RunTask(net::Copy(dst, cli));
    EXPECT_TRUE(dst->written == c.data) << dst->written.size() << " bytes of " << c.data.size();
    EXPECT_EQ(r.value(), c.data.size());
    if (c.err) EXPECT_TRUE(r.err().Is(c.err)) << r.err().Text();
    else EXPECT_FALSE(r.err()) << r.err().Text();
  }
}

// The same copies between sockets, both ways: the request out of the
// server's connection and the reply out of the client's, the source running
// dry inside chunks and the destination's small send buffer cutting the
// gathered writes short; every byte arrives in order.
TEST(Shadowsocks2022Stream, CopiersBetweenSocketsKeepEveryByte) {
  struct Case {
    const char* method;
    std::size_t size;
    std::size_t piece;  // raw bytes the far end sends at a time, pausing between
    int sndbuf;         // the destination's send buffer, 0 for the default
  };
  const Case cases[] = {
      {"2022-blake3-aes-128-gcm", 600000, 1 << 20, 4096},
      {"2022-blake3-chacha20-poly1305", 300000, 5000, 0},
      {"2022-blake3-aes-256-gcm", 200000, 65551, 4096},
      {"2022-blake3-aes-128-gcm", 50000, 333, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " piece " + std::to_string(c.piece));
    MethodPtr m = Must(c.method, Base64(KeyOf(KeySize(c.method), 3)));
    const std::string data = Pattern(c.size, 13);
    // The request's wire, written by a client to a script.
    auto craw = std::make_shared<ScriptConn>();
    ASSERT_FALSE(RunTask(NewConn(craw, m, kTarget)->Write(B(data))).err());
    auto [request, reply] = RunTask([](MethodPtr m, std::string req, std::string data, Case c)
                                        -> Task<std::pair<std::string, std::string>> {
      auto ex = co_await asio::this_coro::executor;
      auto copyOut = [](net::ConnPtr dst, net::ConnPtr src) -> Task<void> {
        IoResult r = co_await net::Copy(dst, src);
        EXPECT_FALSE(r.err()) << r.err().Text();
        dst->Close();
      };
      // The request out of a server's connection.
      testing::Pair in = co_await testing::MakePair(), out = co_await testing::MakePair();
      if (c.sndbuf) SmallSendBuffer(out.client, c.sndbuf);
      WriteInPieces(ex, in.client, req, c.piece);
      asio::co_spawn(ex, copyOut(out.client, NewServerConn(in.server, m, std::make_shared<SaltFilter>())), asio::detached);
      std::string request = (co_await testing::ReadAll(out.server)).data;
      // The reply out of a client's connection, from a server over a socket.
      testing::Pair hop = co_await testing::MakePair(), back = co_await testing::MakePair();
      if (c.sndbuf) SmallSendBuffer(back.client, c.sndbuf);
      net::ConnPtr cli = NewConn(hop.client, m, kTarget);
      EXPECT_FALSE((co_await cli->Write(B("q"))).err());
      net::ConnPtr srv = NewServerConn(hop.server, m, std::make_shared<SaltFilter>());
      EXPECT_EQ((co_await testing::ReadN(srv, kTarget.size() + 1)).data, TargetText() + "q");
      // The server's writes leave whole: the pieces come from its writes.
      WriteInPieces(ex, srv, data, c.piece);
      asio::co_spawn(ex, copyOut(back.client, cli), asio::detached);
      std::string reply = (co_await testing::ReadAll(back.server)).data;
      co_return std::pair{request, reply};
    }(m, craw->written, data, c));
    EXPECT_EQ(request.size(), kTarget.size() + data.size());
    EXPECT_TRUE(request == TargetText() + data);
    EXPECT_EQ(reply.size(), data.size());
    EXPECT_TRUE(reply == data);
  }
}

// A copier moving a plain source into a 2022 connection (the head with the
// first read, then large reads into the chunks' payload places, sealed
// there, one write per read): the source's pauses end reads inside a chunk
// and leave the socket empty between batches, a small send buffer on the
// encrypted hop cuts its writes short, a source that is no socket goes read
// by read, and a server's reply goes the same way; the far end opens every
// byte in order.
TEST(Shadowsocks2022Stream, CopierIntoTheConnectionKeepsEveryByte) {
  enum class Dst { kSocket, kLog, kServerLog };
  struct Case {
    const char* method;
    std::size_t size;
    std::size_t piece;  // plain bytes the source gets at a time, pausing between
    bool socketSource;
    bool dialed;  // the source is the end this side dialled, which waits before its first read
    Dst dst;
    int sndbuf;  // the encrypted hop's send buffer, 0 for the default
  };
  const Case cases[] = {
      {"2022-blake3-aes-128-gcm", 600000, 1 << 20, true, false, Dst::kLog, 0},
      {"2022-blake3-aes-128-gcm", 600000, 1 << 20, true, true, Dst::kSocket, 4096},
      {"2022-blake3-chacha20-poly1305", 300000, 5000, true, false, Dst::kSocket, 4096},
      {"2022-blake3-aes-256-gcm", 300000, 65502, true, true, Dst::kLog, 0},
      {"2022-blake3-aes-128-gcm", 50000, 333, true, false, Dst::kSocket, 0},
      {"2022-blake3-chacha20-poly1305", 1, 1, true, true, Dst::kLog, 0},
      {"2022-blake3-aes-128-gcm", 100000, 7000, false, false, Dst::kLog, 0},
      {"2022-blake3-aes-256-gcm", 400000, 1 << 20, true, false, Dst::kServerLog, 0},
      {"2022-blake3-chacha20-poly1305", 70000, 999, true, true, Dst::kServerLog, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " piece " + std::to_string(c.piece) + (c.socketSource ? " socket" : " script") +
                 (c.dst == Dst::kServerLog ? " server" : ""));
    MethodPtr m = Must(c.method, Base64(KeyOf(KeySize(c.method), 5)));
    const std::string data = Pattern(c.size, 17);
    // A server's side first reads the request of a client writing to a script.
    auto craw = std::make_shared<ScriptConn>();
    net::ConnPtr cli = NewConn(craw, m, kTarget);
    if (c.dst == Dst::kServerLog) {
      ASSERT_FALSE(RunTask(cli->Write(B("q"))).err());
    }
    std::vector<std::string> writes;
    std::string wire = RunTask([](MethodPtr m, std::string data, Case c, std::string request,
                                  std::vector<std::string>& writes) -> Task<std::string> {
      net::ConnPtr src = co_await PlainSource(data, c.piece, c.socketSource, c.dialed);
      if (c.dst != Dst::kSocket) {
        auto log = std::make_shared<testing::WriteLogConn>(std::vector<std::string>{request});
        net::ConnPtr enc = NewConn(log, m, kTarget);
        if (c.dst == Dst::kServerLog) {
          enc = NewServerConn(log, m, std::make_shared<SaltFilter>());
          EXPECT_EQ((co_await testing::ReadAll(enc)).data, TargetText() + "q");
        }
        co_await CountedCopy(enc, src, data.size());
        writes = log->writes;
        co_return log->written;
      }
      // Named: g++ 12 destroys a temporary made in a co_await twice.
      std::function<net::ConnPtr(net::ConnPtr)> seal = [m](net::ConnPtr s) { return NewConn(std::move(s), m, kTarget); };
      co_return co_await CopyOverSocket(seal, src, data.size(), c.sndbuf);
    }(m, data, c, craw->written, writes));
    if (c.dst == Dst::kServerLog) {
      craw->Push(wire);
      auto got = RunTask(testing::ReadAll(cli));
      EXPECT_TRUE(got.err.Is(errors::EOF_())) << got.err.Text();
      EXPECT_TRUE(got.data == data) << got.data.size() << " of " << data.size();
    } else {
      auto got = RunTask(testing::ReadAll(
          NewServerConn(std::make_shared<ScriptConn>(std::vector{wire}), m, std::make_shared<SaltFilter>())));
      EXPECT_TRUE(got.err.Is(errors::EOF_())) << got.err.Text();
      EXPECT_EQ(got.data.size(), kTarget.size() + data.size());
      EXPECT_TRUE(got.data == TargetText() + data);
    }
    // A read's chunks leave together, in no more than a bulk block.
    for (const std::string& w : writes) EXPECT_LE(w.size(), pool::kBulkSize);
    if (c.dst != Dst::kSocket && c.socketSource && c.piece > 16383) {
      // Large reads, the first one's behind the head, leave in few writes
      // of many whole chunks each.
      const std::size_t chunks = (data.size() + 16382) / 16383;
      EXPECT_LT(writes.size(), chunks);
    }
  }
}

// A copy into a 2022 connection whose far end has gone ends with the
// write's failure instead of waiting on.
TEST(Shadowsocks2022Stream, CopierIntoAConnectionWhosePeerLeftFails) {
  MethodPtr m = Must("2022-blake3-aes-256-gcm", Base64(KeyOf(32, 8)));
  EXPECT_TRUE(copytest::CopyIntoLeftPeer([m](net::ConnPtr c) { return NewConn(std::move(c), m, kTarget); }));
}

TEST(Shadowsocks2022Packet, ReplayWindow) {
  ReplayWindow w;
  struct Step {
    std::uint64_t id;
    bool fresh;
  };
  const Step steps[] = {{5, true},    {5, false},   {3, true},    {3, false},   {6, true},
                        {2000, true}, {6, false},   {977, true},  {976, false}, {1999, true},
                        {1999, false}, {5000, true}, {2000, false}, {4999, true}};
  for (const Step& s : steps) EXPECT_EQ(w.Check(s.id), s.fresh) << s.id;
}

}  // namespace
}  // namespace ostrel::transport::shadowsocks
