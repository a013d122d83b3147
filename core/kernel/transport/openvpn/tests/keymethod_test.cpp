/*
 * Pins down the key exchange that runs inside the OpenVPN control channel: the key method 2
 * records, the option and peer info strings, the key derivation and the parsing of the server's
 * push reply. Records are compared byte by byte against hand-built layouts. Derived keys are
 * checked against ReferencePRF(), which uses libcrypto instead of the code under test. The push
 * tests separate replies that must be refused from single options that are skipped while the rest
 * is kept.
 */
#include "core/kernel/transport/openvpn/keymethod.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace ostrel::transport::openvpn {
namespace {

std::string Name(const constant::Prefix& p) { return p.String(); }
std::string Name(const boost::asio::ip::address& a) { return a.to_string(); }
// Puts a blank between items and none before the first, so an empty list gives "" and a table row
// can state its expected list as one string. Name() is overloaded for both element types.
template <class V>
std::string join(const V& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " ") + Name(x);
  return s;
}

TEST(OpenVPNKeyMethod2, ClientRecord) {
  KeyMethod2Record r;
  r.options = "abc";
  r.peerInfo = "IV_PROTO=6\n";
  r.sources.client.preMaster.fill(1);
  const Bytes b = r.MarshalClient();
  // 117 is 4 zero bytes, the method byte, a 48-byte pre-master secret and two 32-byte randoms.
  // After it come "abc" (2 length bytes, 3 characters, a NUL), two empty strings, and the peer
  // info with its length and NUL.
  ASSERT_EQ(b.size(), 117u + 6 + 2 + 2 + 2 + 12);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 5), (Bytes{0, 0, 0, 0, 2}));
  EXPECT_EQ(b[5], 1);
  const Bytes tail(b.begin() + 117, b.end());
  // The length counts the closing NUL, so "abc" is announced as 4. An empty string is a bare zero
  // length without a NUL.
  Bytes want{0, 4, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 12};
  for (char c : std::string("IV_PROTO=6\n")) want.push_back(static_cast<std::uint8_t>(c));
  want.push_back(0);
  EXPECT_EQ(tail, want);
  auto fresh = NewClientKeyMethod2Record("o", "p", "u", "w").value();
  // The two randoms feed different derivation steps and must be drawn separately.
  EXPECT_NE(fresh.sources.client.random1, fresh.sources.client.random2);
}

TEST(OpenVPNKeyMethod2, ServerRecord) {
  // A server record has no pre-master secret: 4 + 1 + 32 + 32 = 69 bytes before the options
  // string.
  Bytes rec(69, 0);
  rec[4] = 2;
  rec[5] = 0xAB;
  EXPECT_EQ(ParseServerKeyMethod2Record(Bytes(68, 0)).err().Text(), "key method 2 packet too short");
  auto cut = ParseServerKeyMethod2Record(rec);
  EXPECT_EQ(cut.err().Text(), "read options: openvpn string truncated");
  // The added "read options" context must not hide the underlying error from callers that test for
  // it.
  EXPECT_TRUE(cut.err().Is(ErrStringTruncated()));
  Bytes empty = rec;
  // Two zero bytes are an empty options string, enough to complete the record.
  empty.insert(empty.end(), {0, 0});
  auto ok = ParseServerKeyMethod2Record(empty);
  ASSERT_TRUE(ok.ok()) << ok.err().Text();
  EXPECT_EQ(ok.value().options, "");
  EXPECT_EQ(ok.value().sources.server.random1[0], 0xAB);
  // Only the low four bits of this byte select the method, so 0x12 still reads as method 2, while
  // 0x01 is method 1.
  empty[4] = 0x12;
  EXPECT_TRUE(ParseServerKeyMethod2Record(empty).ok());
  empty[4] = 0x01;
  EXPECT_EQ(ParseServerKeyMethod2Record(empty).err().Text(), "unsupported key method 1");
  // Puts the method back so that the prefix is the only thing wrong.
  empty[4] = 2;
  empty[0] = 1;
  EXPECT_EQ(ParseServerKeyMethod2Record(empty).err().Text(), "invalid key method 2 prefix");

  Bytes full = rec;
  appendOpenVPNString(full, "V4,dev-type tun");
  // Further strings after the options do not make the record invalid.
  appendOpenVPNString(full, "");
  auto f = ParseServerKeyMethod2Record(full);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.value().options, "V4,dev-type tun");
}

TEST(OpenVPNKeyMethod2, Strings) {
  // The strings are compared whole, which fixes the order and spelling of the options. comp-lzo
  // and IV_LZO=1 appear just in the cases that pass "yes".
  EXPECT_EQ(InstallScriptOptionsString("tcp", "AES-256-GCM", "SHA256", "yes"),
            "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto TCPv4_CLIENT,comp-lzo,cipher AES-256-GCM,auth "
            "SHA256,keysize 256,key-method 2,tls-client");
  EXPECT_EQ(InstallScriptOptionsString("udp", "AES-192-GCM", "SHA1", "no"),
            "V4,dev-type tun,link-mtu 1550,tun-mtu 1500,proto UDPv4,cipher AES-192-GCM,auth SHA1,keysize 128,"
            "key-method 2,tls-client");
  EXPECT_EQ(InstallScriptPeerInfo("AES-128-GCM", "yes"),
            "IV_VER=ostrel-openvpn\nIV_PROTO=6\nIV_LZO=1\nIV_CIPHERS=AES-128-GCM\n");
  EXPECT_EQ(InstallScriptPeerInfo("AES-128-GCM", "no"), "IV_VER=ostrel-openvpn\nIV_PROTO=6\nIV_CIPHERS=AES-128-GCM\n");
  Bytes b;
  // The 16-bit length includes the NUL, so at most 65534 characters fit and longer text is cut: 2
  // + 65534 + 1 bytes are written.
  appendOpenVPNString(b, std::string(70000, 'x'));
  EXPECT_EQ(b.size(), 2u + 65535);
  EXPECT_EQ(readOpenVPNString(b, 0).text.size(), 65534u);
}

// The PRF against libcrypto's own TLS 1.0 PRF.
Bytes ReferencePRF(ByteView secret, const Bytes& seed, std::size_t len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char md[] = "MD5-SHA1";
  // These entries point at md, secret and seed without copying them, so all three must stay alive
  // until the derive call. The casts are there because the constructors take non-const pointers.
  // libcrypto receives label and seed as one joined value.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<std::uint8_t*>(seed.data()), seed.size()),
      OSSL_PARAM_END};
  Bytes out(len);
  // EXPECT is used since ASSERT needs a function returning void; it also lets the two frees below
  // run after a failure.
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), len, params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

TEST(OpenVPNKeyMethod2, PRFAndKeyMaterial) {
  // The TLS 1.0 PRF splits the secret into two halves, which share the middle byte when the length
  // is odd: 5 bytes give 1,2,3 and 3,4,5, while 48 bytes split cleanly into 24 and 24.
  for (std::size_t secretLen : {5u, 48u}) {
    Bytes secret(secretLen);
    for (std::size_t i = 0; i < secretLen; ++i) secret[i] = static_cast<std::uint8_t>(i + 1);
    Bytes a{1, 2, 3}, b{4, 5};
    Bytes seed{'l', 'a', 'b'};
    seed.insert(seed.end(), a.begin(), a.end());
    seed.insert(seed.end(), b.begin(), b.end());
    // 100 output bytes are not a multiple of the 16-byte MD5 block, so cutting off the last block
    // is tested too.
    EXPECT_EQ(openvpnPRF(secret, "lab", {a, b}, 100), ReferencePRF(secret, seed, 100)) << secretLen;
  }
  // Each source has its own fill value, so swapping two of them in the derivation would change the
  // result.
  KeySource2 s;
  s.client.preMaster.fill(3);
  s.client.random1.fill(4);
  s.server.random1.fill(5);
  s.client.random2.fill(6);
  s.server.random2.fill(7);
  const SessionID c{1, 1, 1, 1, 1, 1, 1, 1}, sv{2, 2, 2, 2, 2, 2, 2, 2};
  EXPECT_EQ(DeriveClientKeyMaterial(s, c, sv, 20).err().Text(), "unsupported data cipher key length 20");
  auto k = DeriveClientKeyMaterial(s, c, sv, 24).value();
  Bytes seed1{};
  for (char ch : std::string("OpenVPN master secret")) seed1.push_back(static_cast<std::uint8_t>(ch));
  seed1.insert(seed1.end(), 32, 4);
  seed1.insert(seed1.end(), 32, 5);
  // Step one: the pre-master secret with both random1 values, client first, gives 48 bytes. Step
  // two expands those with both random2 values and both session ids into 256 bytes.
  const Bytes master = ReferencePRF(s.client.preMaster, seed1, 48);
  Bytes seed2{};
  for (char ch : std::string("OpenVPN key expansion")) seed2.push_back(static_cast<std::uint8_t>(ch));
  seed2.insert(seed2.end(), 32, 6);
  seed2.insert(seed2.end(), 32, 7);
  seed2.insert(seed2.end(), c.begin(), c.end());
  seed2.insert(seed2.end(), sv.begin(), sv.end());
  const Bytes block = ReferencePRF(master, seed2, 256);
  // The block is four 64-byte slots: send cipher, send HMAC, receive cipher, receive HMAC. A
  // cipher key takes just the front of its slot, here 24 bytes, so the receive key is 128 to 152
  // and does not follow directly on the send HMAC key.
  EXPECT_EQ(k.sendCipherKey, Bytes(block.begin(), block.begin() + 24));
  EXPECT_EQ(Bytes(k.sendHMACKey.begin(), k.sendHMACKey.end()), Bytes(block.begin() + 64, block.begin() + 128));
  EXPECT_EQ(k.recvCipherKey, Bytes(block.begin() + 128, block.begin() + 152));
  EXPECT_EQ(Bytes(k.recvHMACKey.begin(), k.recvHMACKey.end()), Bytes(block.begin() + 192, block.end()));
}

TEST(OpenVPNPushReply, Parses) {
  std::string withZero = "PUSH_REPLY,route-gateway 10.8.0.1,topology subnet,ping 10,ping-restart 120,ifconfig "
                         "10.8.0.2 255.255.255.0,peer-id 3";
  // Servers may end the message with a NUL. It must go before parsing, or it would stick to the
  // last option, peer-id; raw ending in '3' shows it is gone.
  withZero.push_back('\0');
  auto r = ParsePushReply(withZero);
  ASSERT_TRUE(r.ok()) << r.err().Text();
  ASSERT_EQ(r.value().prefixes.size(), 1u);
  EXPECT_EQ(r.value().prefixes[0].String(), "10.8.0.2/24");
  EXPECT_TRUE(r.value().routes.empty());
  EXPECT_EQ(r.value().peerID, 3u);
  EXPECT_EQ(r.value().raw.back(), '3');

  struct Case {
    std::string text;
    std::string prefixes, routes, dns;
    std::uint32_t peer;
  };
  const Case cases[] = {
      {"PUSH_REPLY,ifconfig 10.8.0.6 10.8.0.5", "10.8.0.6/32", "", "", 0xFFFFFF},
      {"PUSH_REPLY,route 10.0.0.0 255.0.255.0,ifconfig 10.8.0.2 255.255.255.0", "10.8.0.2/24", "", "", 0xFFFFFF},
      {"PUSH_REPLY,route 10.0.0.0,ifconfig 10.8.0.2 255.255.255.0", "10.8.0.2/24", "", "", 0xFFFFFF},
      {"PUSH_REPLY,route 10.1.2.3 255.0.0.0,route-ipv6 fd00::/8,ifconfig 10.8.0.2 255.255.255.0", "10.8.0.2/24",
       "10.1.2.3/8 fd00::/8", "", 0xFFFFFF},
      {"PUSH_REPLY,dhcp-option DNS 10.8.0.1,dhcp-option DOMAIN lan,ifconfig-ipv6 fd00::2/64 fd00::1", "fd00::2/64",
       "", "10.8.0.1", 0xFFFFFF},
      {"PUSH_REPLY,peer-id 16777215,ifconfig 10.8.0.2 255.255.255.0", "10.8.0.2/24", "", "", 0xFFFFFF},
  };
  for (const auto& tc : cases) {
    auto p = ParsePushReply(tc.text);
    ASSERT_TRUE(p.ok()) << tc.text << ": " << p.err().Text();
    EXPECT_EQ(join(p.value().prefixes), tc.prefixes) << tc.text;
    EXPECT_EQ(join(p.value().routes), tc.routes) << tc.text;
    EXPECT_EQ(join(p.value().dns), tc.dns) << tc.text;
    EXPECT_EQ(p.value().peerID, tc.peer) << tc.text;
  }
  auto flags = ParsePushReply("PUSH_REPLY,redirect-gateway def1,block-ipv6,ifconfig 10.8.0.2 255.255.255.0").value();
  EXPECT_TRUE(flags.redirect);
  EXPECT_TRUE(flags.blockIPv6);
}

TEST(OpenVPNPushReply, Refusals) {
  // 16777216 is 2^24, the first value too large for the three bytes a data packet has for the peer
  // id.
  const std::pair<std::string, std::string> cases[] = {
      {"AUTH_FAILED", "unexpected openvpn push message \"AUTH_FAILED\""},
      {"PUSH_REPLY,route-gateway 10.8.0.1", "openvpn push reply missing ifconfig address"},
      {"PUSH_REPLY,peer-id 16777216,ifconfig 10.8.0.2 255.255.255.0",
       "parse pushed peer-id \"16777216\": strconv.ParseUint: parsing \"16777216\": value out of range"},
      {"PUSH_REPLY,ifconfig fd00::1 255.255.255.0", "openvpn ifconfig requires ipv4 address and mask"},
      {"PUSH_REPLY,ifconfig-ipv6 fd00::2", "parse pushed ipv6 address \"fd00::2\": "},
  };
  for (const auto& [text, err] : cases) {
    auto r = ParsePushReply(text);
    ASSERT_FALSE(r.ok()) << text;
    // Compares just the start, because the last case ends in text that comes from the address
    // parser.
    EXPECT_EQ(r.err().Text().substr(0, err.size()), err) << text;
  }
  // Length 19 takes in the written NUL and the literal's own, so two trailing NULs are stripped.
  // The leading PUSH_REPLY and the empty item vanish, and blanks around "a" are trimmed.
  EXPECT_EQ(splitPushOptions(std::string_view("PUSH_REPLY, a ,,b\0", 19)), (std::vector<std::string>{"a", "b"}));
  // 0 is a valid size for the default route, so a mask with gaps is reported as -1.
  EXPECT_EQ(ipv4MaskSize(boost::asio::ip::make_address_v4("0.0.0.0")), 0);
  EXPECT_EQ(ipv4MaskSize(boost::asio::ip::make_address_v4("255.255.255.255")), 32);
  EXPECT_EQ(ipv4MaskSize(boost::asio::ip::make_address_v4("255.0.255.0")), -1);
}

// Why a pushed route is dropped; a network keeps the bits beyond its mask.
TEST(OpenVPNPushReply, RouteReasons) {
  // ParsePushReply drops such routes quietly, so the reasons are tested on the route parser
  // itself. An IPv4-mapped IPv6 address counts as IPv6 and is refused.
  const struct {
    std::string network, mask, want;  // want: the prefix, or the error's start
  } cases[] = {
      {"10.1.2.3", "255.0.0.0", "10.1.2.3/8"},
      {"0.0.0.0", "0.0.0.0", "0.0.0.0/0"},
      {"10.0.0.0", "255.0.255.0", "invalid route mask \"255.0.255.0\""},
      {"10.0.0.x", "255.0.0.0", "parse route network \"10.0.0.x\": "},
      {"10.0.0.0", "mask", "parse route mask \"mask\": "},
      {"fd00::", "255.0.0.0", "openvpn route requires ipv4 address and mask"},
      {"::ffff:10.0.0.0", "255.0.0.0", "openvpn route requires ipv4 address and mask"},
  };
  for (const auto& tc : cases) {
    auto r = parseIPv4Route(tc.network, tc.mask);
    const std::string got = r.ok() ? r.value().String() : r.err().Text();
    EXPECT_EQ(got.substr(0, tc.want.size()), tc.want) << tc.network << " " << tc.mask;
  }
}

}  // namespace
}  // namespace ostrel::transport::openvpn
