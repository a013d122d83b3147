// The VMess body between our client and server ends over in-memory wires:
// every security with and without sealed chunk lengths, under both request
// header forms, as a stream and as datagrams; the sealed length and the
// legacy CFB body checked byte for byte against an independent decoder; a
// tampered chunk never yields its bytes.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/transport/sscipher/crypto.hpp"
#include "core/kernel/transport/vmess/vmess.hpp"

namespace ostrel::transport::vmess {
namespace {

using testing::ReadN;
using testing::RunTask;
using testing::ScriptConn;

std::span<const std::byte> B(const std::string& s) { return std::as_bytes(std::span(s)); }

Bytes16 Id() {
  Bytes16 id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xa0 + i);
  return id;
}

ValidatorPtr Users() {
  auto v = std::make_shared<Validator>(nullptr);
  v->SetUsers({{"u", Id(), 2}});
  return v;
}

ClientConfig Config(std::uint8_t security, int alterID, bool authLen, bool padding) {
  ClientConfig c;
  c.id = Id();
  c.alterID = alterID;
  c.security = security;
  c.authenticatedLength = authLen;
  c.globalPadding = padding;
  return c;
}

struct Combo {
  const char* name;
  std::uint8_t security;
};
constexpr Combo kSecurities[] = {
    {"aes-128-gcm", SecurityAES128GCM},
    {"chacha20-poly1305", SecurityChacha20Poly1305},
    {"aes-128-cfb", SecurityAES128CFB},
    {"none", SecurityNone},
};

Task<net::PacketReadResult> ReadFrom(PacketConn& pc, std::span<std::byte> b) { co_return co_await pc.ReadFrom(b); }

// n bytes read in 64 KiB reads: whole chunks land in the caller's buffer.
Task<testing::ReadOut> ReadLarge(net::ConnPtr c, std::size_t n) {
  testing::ReadOut out;
  std::vector<std::byte> b(65536);
  while (out.data.size() < n) {
    IoResult r = co_await c->Read(b);
    out.data.append(reinterpret_cast<const char*>(b.data()), r.value());
    if (r.err()) {
      out.err = r.err();
      break;
    }
  }
  co_return out;
}

TEST(VmessBody, StreamAndDatagramsForEachSecurityLengthAndHeader) {
  socks5::Addr target = socks5::ParseAddr("127.0.0.1:80");
  std::string big(3 * MaxChunkPayload + 77, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  for (const auto& s : kSecurities)
    for (int alterID : {0, 1})
      for (bool authLen : {false, true})
        for (bool padding : {false, true}) {
          SCOPED_TRACE(std::string(s.name) + " alterId " + std::to_string(alterID) + (authLen ? " auth-len" : "") +
                       (padding ? " padding" : ""));
          ClientConfig cfg = Config(s.security, alterID, authLen, padding);
          auto v = Users();

          // A stream: two writes out, read in pieces smaller than a chunk;
          // a reply back, read in reads larger than one.
          auto wire = std::make_shared<ScriptConn>();
          auto client = std::make_shared<ClientConn>(wire, cfg, CommandTCP, target);
          ASSERT_FALSE(RunTask(client->Write(B("first"))).err());
          ASSERT_FALSE(RunTask(client->Write(B(big))).err());
          auto server = std::make_shared<ScriptConn>(std::vector<std::string>{wire->written});
          auto [req, err] = RunTask(ServerHandshake(server, v));
          ASSERT_FALSE(err) << err.Text();
          EXPECT_EQ(req.header.security, s.security);
          EXPECT_EQ((req.header.option & OptionAuthenticatedLength) != 0, authLen);
          auto got = RunTask(ReadN(req.conn, 5 + big.size()));
          ASSERT_FALSE(got.err) << got.err.Text();
          EXPECT_TRUE(got.data == "first" + big);
          ASSERT_FALSE(RunTask(req.conn->Write(B("reply one"))).err());
          ASSERT_FALSE(RunTask(req.conn->Write(B(big))).err());
          wire->Push(server->written);
          auto back = RunTask(ReadLarge(client, 9 + big.size()));
          ASSERT_FALSE(back.err) << back.err.Text();
          EXPECT_TRUE(back.data == "reply one" + big);

          // Datagrams: one chunk each, boundaries kept both ways.
          auto uwire = std::make_shared<ScriptConn>();
          auto uclient = std::make_shared<ClientConn>(uwire, cfg, CommandUDP, target);
          PacketConn cpc(uclient, net::Addr());
          std::vector<std::string> msgs{"a", std::string(1400, 'b'), std::string(MaxChunkPayload, 'c')};
          for (const auto& m : msgs) ASSERT_FALSE(RunTask(cpc.WriteTo(B(m), net::Addr())).err());
          auto userver = std::make_shared<ScriptConn>(std::vector<std::string>{uwire->written});
          auto [ureq, uerr] = RunTask(ServerHandshake(userver, v));
          ASSERT_FALSE(uerr) << uerr.Text();
          PacketConn spc(ureq.conn, net::Addr());
          std::vector<std::byte> buf(65536);
          for (const auto& m : msgs) {
            auto r = RunTask(ReadFrom(spc, buf));
            ASSERT_FALSE(r.err) << r.err.Text();
            EXPECT_EQ(r.n, m.size());
            EXPECT_TRUE(std::string(reinterpret_cast<const char*>(buf.data()), r.n) == m);
          }
          ASSERT_FALSE(RunTask(spc.WriteTo(B(msgs[1]), net::Addr())).err());
          uwire->Push(userver->written);
          auto r = RunTask(ReadFrom(cpc, buf));
          ASSERT_FALSE(r.err) << r.err.Text();
          EXPECT_EQ(r.n, msgs[1].size());
        }
}

Task<net::BufferReadResult> WaitRead(net::ReadWaiter* w) { co_return co_await w->WaitReadBuffer(); }

// What a copier's buffers from c hold, and their sizes, up to the end.
std::pair<std::string, std::vector<std::size_t>> DrainBuffers(net::ConnPtr c) {
  std::string got;
  std::vector<std::size_t> sizes;
  auto* waiter = dynamic_cast<net::ReadWaiter*>(c.get());
  EXPECT_NE(waiter, nullptr);
  if (!waiter || waiter->InitializeReadWaiter({})) return {got, sizes};
  for (;;) {
    auto r = RunTask(WaitRead(waiter));
    if (!r.value().IsEmpty()) {
      sizes.push_back(r.value().Len());
      got += testing::Str(r.value().Bytes());
    }
    if (r.err()) {
      EXPECT_TRUE(r.err().Is(errors::EOF_())) << r.err().Text();
      break;
    }
  }
  return {got, sizes};
}

// Both ends hand a copier buffers of their own: every chunk that arrived in
// one, up to four full ones, and the end after the last.
TEST(VmessBody, BuffersForACopierHoldSeveralChunks) {
  std::string big(6 * MaxChunkPayload + 5, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 253);
  auto wire = std::make_shared<ScriptConn>();
  auto client = std::make_shared<ClientConn>(wire, Config(SecurityAES128GCM, 0, false, false), CommandTCP,
                                             socks5::ParseAddr("127.0.0.1:80"));
  ASSERT_FALSE(RunTask(client->Write(B(big))).err());
  auto server = std::make_shared<ScriptConn>(std::vector<std::string>{wire->written});
  auto [req, err] = RunTask(ServerHandshake(server, Users()));
  ASSERT_FALSE(err) << err.Text();
  auto [up, upSizes] = DrainBuffers(req.conn);
  EXPECT_TRUE(up == big);
  ASSERT_FALSE(upSizes.empty());
  EXPECT_EQ(upSizes[0], 4 * MaxChunkPayload);

  ASSERT_FALSE(RunTask(req.conn->Write(B(big))).err());
  wire->Push(server->written);
  auto [down, downSizes] = DrainBuffers(client);
  EXPECT_TRUE(down == big);
  ASSERT_FALSE(downSizes.empty());
  EXPECT_EQ(downSizes[0], 4 * MaxChunkPayload);
}

// An AEAD or CFB cipher run outside the codec, for the wire checks.
std::optional<std::vector<std::uint8_t>> AeadOpen(const EVP_CIPHER* c, std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> sealed) {
  if (sealed.size() < 16) return std::nullopt;
  std::vector<std::uint8_t> out(sealed.size() - 16);
  EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_DecryptInit_ex(x, c, nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_DecryptInit_ex(x, nullptr, nullptr, key.data(), nonce.data());
  EVP_DecryptUpdate(x, out.data(), &n, sealed.data(), static_cast<int>(out.size()));
  EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(sealed.data() + out.size()));
  bool ok = EVP_DecryptFinal_ex(x, out.data() + n, &n) == 1;
  EVP_CIPHER_CTX_free(x);
  if (!ok) return std::nullopt;
  return out;
}

std::vector<std::uint8_t> CfbDecrypt(const Bytes16& key, const Bytes16& iv, std::span<const std::uint8_t> in) {
  std::vector<std::uint8_t> out(in.size());
  EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_DecryptInit_ex(x, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data());
  EVP_DecryptUpdate(x, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(x);
  return out;
}

std::array<std::uint8_t, 12> Nonce(std::uint16_t count, const Bytes16& iv) {
  std::array<std::uint8_t, 12> n;
  n[0] = static_cast<std::uint8_t>(count >> 8);
  n[1] = static_cast<std::uint8_t>(count);
  std::memcpy(n.data() + 2, iv.data() + 2, 10);
  return n;
}

// The request body of one client write of "hello, world" (12 bytes) as the
// wire carries it, with the header the server read.
struct Wire {
  RequestHeader header;
  std::vector<std::uint8_t> body;
};
Wire OneWrite(const ClientConfig& cfg) {
  auto wire = std::make_shared<ScriptConn>();
  auto client = std::make_shared<ClientConn>(wire, cfg, CommandTCP, socks5::ParseAddr("10.0.0.1:443"));
  EXPECT_FALSE(RunTask(client->Write(B("hello, world"))).err());
  auto server = std::make_shared<ScriptConn>(std::vector<std::string>{wire->written});
  auto [req, err] = RunTask(ServerHandshake(server, Users()));
  EXPECT_FALSE(err) << err.Text();
  // The handshake reads exactly the header; the rest is the body.
  auto rest = RunTask(testing::ReadAll(server));
  return {req.header, {rest.data.begin(), rest.data.end()}};
}

// A 16-byte key as the security uses it: ChaCha20 widens it to MD5(k) and
// MD5(MD5(k)).
std::vector<std::uint8_t> CipherKey(std::uint8_t security, std::vector<std::uint8_t> k) {
  if (security != SecurityChacha20Poly1305) return k;
  std::uint8_t a[16], b[16];
  shadowsocks::MD5(k, a);
  shadowsocks::MD5(std::span(a, 16), b);
  k.assign(a, a + 16);
  k.insert(k.end(), b, b + 16);
  return k;
}

TEST(VmessBody, SealedLengthUnderItsOwnKeyAndCounter) {
  struct Case {
    const char* name;
    std::uint8_t security;
    const EVP_CIPHER* cipher;
  } cases[] = {
      {"aes-128-gcm", SecurityAES128GCM, EVP_aes_128_gcm()},
      {"chacha20-poly1305", SecurityChacha20Poly1305, EVP_chacha20_poly1305()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w = OneWrite(Config(c.security, 0, true, false));
    // The length key: the first 16 bytes of the header KDF of the body key
    // on "auth_len"; ChaCha20 widens it as it widens the body key.
    auto d = KDF(w.header.bodyKey, {"auth_len"});
    auto key = CipherKey(c.security, {d.begin(), d.begin() + 16});
    ASSERT_EQ(w.body.size(), 18u + 12 + 16);
    auto len = AeadOpen(c.cipher, key, Nonce(0, w.header.bodyIV), std::span(w.body).first(18));
    ASSERT_TRUE(len.has_value());
    // The length counts the payload without the tag, and it is not masked.
    EXPECT_EQ(((*len)[0] << 8) | (*len)[1], 12);
    auto bodyKey = CipherKey(c.security, {w.header.bodyKey.begin(), w.header.bodyKey.end()});
    auto payload = AeadOpen(c.cipher, bodyKey, Nonce(0, w.header.bodyIV), std::span(w.body).subspan(18));
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(std::string(payload->begin(), payload->end()), "hello, world");
  }
}

TEST(VmessBody, LegacyBodyIsOneCfbStreamOfFnvCheckedChunks) {
  for (int alterID : {0, 1}) {
    SCOPED_TRACE("alterId " + std::to_string(alterID));
    Wire w = OneWrite(Config(SecurityAES128CFB, alterID, false, true));
    // Unmasked and unpadded, as the legacy clients send it.
    EXPECT_EQ(w.header.option, OptionChunkStream);
    auto plain = CfbDecrypt(w.header.bodyKey, w.header.bodyIV, w.body);
    ASSERT_EQ(plain.size(), 2u + 4 + 12);
    EXPECT_EQ((plain[0] << 8) | plain[1], 16);
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 6; i < plain.size(); ++i) h = (h ^ plain[i]) * 16777619u;
    EXPECT_EQ((std::uint32_t{plain[2]} << 24) | (std::uint32_t{plain[3]} << 16) | (std::uint32_t{plain[4]} << 8) | plain[5],
              h);
    EXPECT_EQ(std::string(plain.begin() + 6, plain.end()), "hello, world");
  }
}

// A flipped bit anywhere in a sealed chunk ends the stream with an error
// and hands out nothing of that chunk or after it.
TEST(VmessBody, TamperedChunkYieldsNothing) {
  // Two writes, no padding: the first chunk is 18 + 5 + 16 bytes with a
  // sealed length, 2 + 5 + 16 without.
  struct Case {
    const char* name;
    std::uint8_t security;
    bool authLen;
    std::size_t at;
    std::string before;  // what reads hand out before the error
  } cases[] = {
      {"gcm first length", SecurityAES128GCM, true, 0, ""},
      {"gcm first length tag", SecurityAES128GCM, true, 17, ""},
      {"gcm first payload", SecurityAES128GCM, true, 18, ""},
      {"gcm first payload tag", SecurityAES128GCM, true, 38, ""},
      {"gcm second length", SecurityAES128GCM, true, 39, "first"},
      {"chacha first length", SecurityChacha20Poly1305, true, 1, ""},
      {"chacha second length tag", SecurityChacha20Poly1305, true, 39 + 17, "first"},
      {"chacha second payload", SecurityChacha20Poly1305, true, 39 + 18, "first"},
      {"gcm unsealed payload", SecurityAES128GCM, false, 2, ""},
      {"cfb payload", SecurityAES128CFB, false, 2 + 4 + 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig cfg = Config(c.security, 0, c.authLen, false);
    auto wire = std::make_shared<ScriptConn>();
    auto client = std::make_shared<ClientConn>(wire, cfg, CommandTCP, socks5::ParseAddr("127.0.0.1:80"));
    ASSERT_FALSE(RunTask(client->Handshake()));
    std::size_t header = wire->written.size();
    ASSERT_FALSE(RunTask(client->Write(B("first"))).err());
    ASSERT_FALSE(RunTask(client->Write(B("second"))).err());
    std::string bytes = wire->written;
    ASSERT_LT(header + c.at, bytes.size());
    bytes[header + c.at] = static_cast<char>(bytes[header + c.at] ^ 0x01);
    auto server = std::make_shared<ScriptConn>(std::vector<std::string>{bytes});
    auto [req, err] = RunTask(ServerHandshake(server, Users()));
    ASSERT_FALSE(err) << err.Text();
    auto got = RunTask(testing::ReadAll(req.conn));
    EXPECT_EQ(got.data, c.before);
    ASSERT_TRUE(got.err);
    EXPECT_FALSE(got.err.Is(errors::EOF_())) << got.err.Text();
  }
}

}  // namespace
}  // namespace ostrel::transport::vmess
