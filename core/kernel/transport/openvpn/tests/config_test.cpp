/*
 * Checks how ClientConfig::Prepare fills in, normalises and validates an OpenVPN client
 * configuration in place, along with the static key decoder and the address and key length
 * getters. The Prepare tests start from Valid(), a configuration that passes, and change a few
 * fields, so a failure points at what was changed. HexKey() supplies key text for the tls-crypt
 * cases. An Error that tests true means refusal, hence ASSERT_FALSE where Prepare should succeed.
 */
#include "core/kernel/transport/openvpn/config.hpp"

#include <gtest/gtest.h>

namespace ostrel::transport::openvpn {
namespace {

// Used for CA, Cert and Key alike, so these tests depend on Prepare accepting a PEM block without
// matching its label to the field.
constexpr const char* kPem = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUAAAA\n-----END CERTIFICATE-----\n";

ClientConfig Valid() {
  ClientConfig c;
  c.RemoteHost = "vpn.example";
  c.RemotePort = 1194;
  c.CA = kPem;
  c.Username = "u";
  return c;
}

// Byte i is written as the two hex digits of i mod 256, with a line break after each sixteenth
// byte: HexKey(256) gives 16 lines of 32 digits, running from 00 to ff.
std::string HexKey(std::size_t bytes) {
  std::string s;
  for (std::size_t i = 0; i < bytes; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>(i & 0xff));
    s += b;
    if (i % 16 == 15) s += "\n";
  }
  return s;
}

TEST(OpenVPNConfig, Defaults) {
  ClientConfig c = Valid();
  ASSERT_FALSE(c.Prepare());
  EXPECT_EQ(c.Proto, "udp");
  EXPECT_EQ(c.Cipher, "AES-128-GCM");
  EXPECT_EQ(c.Auth, "SHA256");
  EXPECT_EQ(c.Dev, "tun");
  EXPECT_TRUE(c.TLSCryptKey.empty());
  EXPECT_FALSE(c.LZO());
}

TEST(OpenVPNConfig, Normalisation) {
  struct Case {
    std::string proto, cipher, auth, lzo;
    std::string wantProto, wantCipher, wantAuth, wantLZO;
  };
  // The first row covers the aliases: blanks are trimmed, TCP4-Client becomes tcp, a bare aes-cbc
  // gets the 128-bit key size, sha-1 loses its hyphen and Adaptive counts as yes.
  const Case cases[] = {
      {" TCP4-Client ", "aes-cbc", "sha-1", "Adaptive", "tcp", "AES-128-CBC", "SHA1", "yes"},
      {"udp4", "chacha20-poly1305", "sha512", "no", "udp", "CHACHA20-POLY1305", "SHA512", "no"},
      {"tcp-client", "aes-256-gcm", "md5", "yes", "tcp", "AES-256-GCM", "MD5", "yes"},
  };
  for (const auto& tc : cases) {
    ClientConfig c = Valid();
    c.Proto = tc.proto;
    c.Cipher = tc.cipher;
    c.Auth = tc.auth;
    c.CompLZO = tc.lzo;
    ASSERT_FALSE(c.Prepare()) << tc.proto;
    EXPECT_EQ(c.Proto, tc.wantProto);
    EXPECT_EQ(c.Cipher, tc.wantCipher);
    EXPECT_EQ(c.Auth, tc.wantAuth);
    EXPECT_EQ(c.CompLZO, tc.wantLZO);
  }
}

TEST(OpenVPNConfig, Refusals) {
  struct Case {
    const char* name;
    void (*edit)(ClientConfig&);
    std::string err;
  };
  // Messages quote the value after normalisation: dev and proto in lower case, cipher and auth in
  // upper case. A Dev of blanks is refused as "" instead of defaulting to tun. The two bad PEM
  // cases for cert and key set both fields to get past the pairing check. HexKey(255) has 510
  // digits, an even number, so it reaches the length check and not the odd-digit error.
  const Case cases[] = {
      {"no host", [](ClientConfig& c) { c.RemoteHost = "  "; }, "openvpn config requires remote host and port"},
      {"no port", [](ClientConfig& c) { c.RemotePort = 0; }, "openvpn config requires remote host and port"},
      {"dev tap", [](ClientConfig& c) { c.Dev = "TAP"; }, "unsupported openvpn dev \"tap\": only dev tun is supported"},
      {"dev blank", [](ClientConfig& c) { c.Dev = "  "; }, "unsupported openvpn dev \"\": only dev tun is supported"},
      {"udp6", [](ClientConfig& c) { c.Proto = "udp6"; },
       "unsupported openvpn proto \"udp6\": only udp and tcp are supported"},
      {"tcp-server", [](ClientConfig& c) { c.Proto = "TCP-Server"; },
       "unsupported openvpn proto \"tcp-server\": only udp and tcp are supported"},
      {"bf-cbc", [](ClientConfig& c) { c.Cipher = "bf-cbc"; },
       "unsupported openvpn cipher \"BF-CBC\": only AES-128-GCM, AES-192-GCM, AES-256-GCM, AES-128-CBC, "
       "AES-192-CBC, AES-256-CBC and CHACHA20-POLY1305 are supported"},
      {"sha224", [](ClientConfig& c) { c.Auth = "sha224"; },
       "unsupported openvpn auth \"SHA224\": only MD5, SHA1, SHA256, SHA384 and SHA512 are supported"},
      {"ca blank", [](ClientConfig& c) { c.CA = "   "; }, "openvpn config requires inline <ca> block"},
      {"ca not pem", [](ClientConfig& c) { c.CA = "hello"; }, "inline <ca> block is not PEM"},
      {"cert no key", [](ClientConfig& c) { c.Cert = kPem; },
       "openvpn cert and key must both be set when using client certificate auth"},
      {"cert not pem", [](ClientConfig& c) { c.Cert = "x"; c.Key = kPem; }, "inline <cert> block is not PEM"},
      {"key not pem", [](ClientConfig& c) { c.Cert = kPem; c.Key = "x"; }, "inline <key> block is not PEM"},
      {"no auth", [](ClientConfig& c) { c.Username = " "; },
       "openvpn requires either cert+key or username (auth-user-pass)"},
      {"ping", [](ClientConfig& c) { c.PingInterval = -std::chrono::seconds(1); },
       "openvpn ping interval must be positive"},
      {"ping-restart", [](ClientConfig& c) { c.PingRestart = -std::chrono::seconds(1); },
       "openvpn ping restart must be positive"},
      {"key 255", [](ClientConfig& c) { c.TLSCrypt = HexKey(255); },
       "parse tls-crypt key: invalid static key length 255, expected 256 bytes"},
      {"odd hex", [](ClientConfig& c) { c.TLSCrypt = HexKey(256) + "a"; },
       "parse tls-crypt key: encoding/hex: odd length hex string"},
  };
  for (const auto& tc : cases) {
    ClientConfig c = Valid();
    tc.edit(c);
    Error e = c.Prepare();
    ASSERT_TRUE(e) << tc.name;
    EXPECT_EQ(e.Text(), tc.err) << tc.name;
  }
}

TEST(OpenVPNConfig, CertAndUserTogetherAndZeroTimers) {
  ClientConfig c = Valid();
  // Username is still set here: the two ways to authenticate may be combined.
  c.Cert = kPem;
  c.Key = kPem;
  EXPECT_FALSE(c.Prepare());
  c = Valid();
  // With the username gone, cert and key must be enough by themselves.
  c.Username.clear();
  c.Cert = kPem;
  c.Key = kPem;
  EXPECT_FALSE(c.Prepare());
}

TEST(OpenVPNConfig, StaticKeyFile) {
  // The # lines, the markers and the blank lines have to be dropped before hex decoding, since
  // words such as "bit" and "static" contain hex digits that would shift the key.
  const std::string file = "#\n# 2048 bit OpenVPN static key\n#\n-----BEGIN OpenVPN Static key V1-----\n" +
                           HexKey(256) + "\n\n-----END OpenVPN Static key V1-----\n";
  auto k = DecodeStaticKey(file);
  ASSERT_TRUE(k.ok()) << k.err().Text();
  ASSERT_EQ(k.value().size(), 256u);
  EXPECT_EQ(k.value()[0], 0);
  EXPECT_EQ(k.value()[255], 255);
  ClientConfig c = Valid();
  c.TLSCrypt = file;
  ASSERT_FALSE(c.Prepare());
  EXPECT_EQ(c.TLSCryptKey, k.value());
}

TEST(OpenVPNConfig, AddressAndKeyLength) {
  ClientConfig c = Valid();
  c.RemoteHost = "2001:db8::1";
  c.RemotePort = 443;
  // An IPv6 host needs brackets, or its last group could not be told from the port.
  EXPECT_EQ(c.RemoteAddress(), "[2001:db8::1]:443");
  c.RemoteHost = "10.0.0.1";
  EXPECT_EQ(c.RemoteAddress(), "10.0.0.1:443");
  const std::pair<const char*, std::size_t> lens[] = {{"AES-128-GCM", 16}, {"AES-192-CBC", 24}, {"AES-256-GCM", 32},
                                                      {"CHACHA20-POLY1305", 32}, {"AES-128-CBC", 16}};
  for (auto [name, len] : lens) {
    // Prepare is not called in this test, so the name is given in its normalised spelling. The
    // length is the key size in bytes, e.g. 192 / 8 = 24.
    c.Cipher = name;
    EXPECT_EQ(c.DataCipherKeyLength(), len) << name;
  }
}

}  // namespace
}  // namespace ostrel::transport::openvpn
