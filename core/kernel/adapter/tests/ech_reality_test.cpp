/*
 * Checks how ECHOptions and RealityOptions turn configuration text into usable settings, and which
 * error text bad input gives. The tests set option fields directly and call Parse, or feed a YAML
 * entry through a structure::Decoder to see which keys are accepted or required. Key supplies the
 * valid public key from which the good and damaged REALITY inputs are built.
 */
#include <gtest/gtest.h>

#include "core/kernel/adapter/outbound/ech_reality.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/structure/structure.hpp"

namespace ostrel::outbound {
namespace {

using testing::RunTask;

// 32 bytes in URL-safe Base64 without padding (43 characters; holds "-" and
// "_" so the alphabet matters).
std::string Key() {
  // The byte values wrap past 0xff: 0xf8, 0xff, 0x06 and so on. Those first three encode to
  // "+P8G", which becomes "-P8G" after the swap below.
  std::string raw(32, '\0');
  for (int i = 0; i < 32; ++i) raw[static_cast<std::size_t>(i)] = static_cast<char>(0xf8 + i * 7);
  std::string s = convert::Base64Encode(raw, false);
  for (auto& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

TEST(ECHOptions, Parse) {
  ECHOptions off;
  // Config is unreadable on purpose: with Enable false, Parse must return null without an error
  // and leave the text undecoded.
  off.Config = "%%% not base64";
  auto [none, err] = off.Parse();
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(err);

  ECHOptions bad;
  bad.Enable = true;
  bad.Config = "%%%";
  // rfind with position 0 is a starts-with check, so the decoder's own detail after the prefix
  // stays free to change.
  EXPECT_EQ(bad.Parse().err().Text().rfind("base64 decode ech config string failed: ", 0), 0u);

  ECHOptions fixed;
  fixed.Enable = true;
  fixed.Config = convert::Base64Encode("config-list");
  auto [cfg, e2] = fixed.Parse();
  ASSERT_FALSE(e2) << e2.Text();
  // A list fixed in the options is handed back for whatever host is asked.
  auto list = RunTask(cfg->GetEncryptedClientHelloConfigList(Context::Background(), "any.example"));
  ASSERT_FALSE(list.err());
  EXPECT_EQ(std::string(list.value().begin(), list.value().end()), "config-list");
}

TEST(ECHOptions, DecodesFromEntry) {
  structure::Decoder d(structure::DecoderOptions{"proxy", true, structure::DefaultKeyRewriter});
  ECHOptions o;
  ASSERT_FALSE(d.Decode(testing::Yaml("enable: true\nquery_server_name: q.example\n"), o));
  EXPECT_TRUE(o.Enable);
  EXPECT_EQ(o.QueryServerName, "q.example");
}

TEST(RealityOptions, Parse) {
  // An empty public key means REALITY is off: null and no error.
  RealityOptions none;
  EXPECT_EQ(none.Parse().value(), nullptr);
  EXPECT_FALSE(none.Parse().err());

  RealityOptions o;
  o.PublicKey = Key();
  ASSERT_EQ(o.PublicKey.size(), 43u);
  auto [cfg, err] = o.Parse();
  ASSERT_FALSE(err) << err.Text();
  // An empty short ID stays eight zero bytes.
  EXPECT_EQ(cfg->ShortID, (std::array<std::uint8_t, 8>{}));
  EXPECT_EQ(cfg->PublicKey[0], 0xf8);

  // Forty key characters decode to 30 bytes, two short of a key. A short ID fills the array from
  // the front, so "ab" gives 0xab and seven zeros. Odd-length or non-hex text gives "short ID",
  // while 18 valid digits, nine bytes, give "short id"; the 17-digit case shows the hex error
  // comes first.
  struct Case {
    std::string key, shortId, want;
    std::array<std::uint8_t, 8> id{};
  } cases[] = {
      {Key() + "=", "", "invalid REALITY public key"},
      {Key().substr(0, 40), "", "invalid REALITY public key"},
      {Key(), "ab", "", {0xab}},
      {Key(), "0123456789abcdef", "", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
      {Key(), "0123456789abcdef0", "invalid REALITY short ID"},
      {Key(), "0123456789abcdef01", "invalid REALITY short id"},
      {Key(), "zz", "invalid REALITY short ID"},
      {Key(), "abc", "invalid REALITY short ID"},
  };
  for (const auto& c : cases) {
    RealityOptions r;
    r.PublicKey = c.key;
    r.ShortID = c.shortId;
    auto [got, e] = r.Parse();
    EXPECT_EQ(e.Text(), c.want) << c.key << " " << c.shortId;
    if (c.want.empty()) {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->ShortID, c.id);
    }
  }
  // The standard alphabet is not the URL-safe one.
  std::string stdKey = Key();
  for (auto& c : stdKey) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  if (stdKey != Key()) {
    RealityOptions r;
    r.PublicKey = stdKey;
    EXPECT_EQ(r.Parse().err().Text(), "invalid REALITY public key");
  }
}

// Parse accepts a missing key as "off", but an entry that has REALITY options must name one, so
// the decoder is what refuses it.
TEST(RealityOptions, PublicKeyIsRequiredInAnEntry) {
  structure::Decoder d(structure::DecoderOptions{"proxy", true, structure::DefaultKeyRewriter});
  RealityOptions o;
  Error e = d.Decode(testing::Yaml("short-id: ab\n"), o);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("public-key"), std::string::npos) << e.Text();
}

}  // namespace
}  // namespace ostrel::outbound
