/*
 * Checks how the remote configuration document is read, decoded from its published encodings and
 * cached, and how preferences and core configurations are encrypted. The document tests vary
 * single keys of the sample from testing::Document, and the codec tests pass known text through
 * each encoding and expect it back. The preference tests keep key and data files in a temporary
 * directory and look at the same store both through and beneath the sealing layer, so they see
 * what is really stored.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "client/panel/crypto.hpp"
#include "client/panel/remote_config.hpp"
#include "client/panel/secure_preferences.hpp"
#include "client/panel/tests/fake_panel.hpp"
#include "client/tests/test_helpers.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane::panel {
namespace {

TEST(RemoteConfigDocument, RequiredAndDefaultedKeys) {
  Json doc = testing::Document({"https://a.example.com"}, false);
  auto c = RemoteConfig::FromJson(doc);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->exchange, 0);
  EXPECT_EQ(c->knowledgeCenter, 1);
  EXPECT_EQ(c->store, 1);
  EXPECT_TRUE(c->campusHosts.empty());
  // The sample sets nine keys but 19 are written, so absent keys are written out with their
  // defaults.
  EXPECT_EQ(c->ToJson().size(), 19u);
  EXPECT_EQ(c->ToOssCacheJson().size(), 19u);

  // An unknown word reads as 0 instead of failing the document, and 2 stays 2, so the value is not
  // narrowed to 0 or 1.
  struct Flag {
    Json value;
    int64_t read;
  } flags[] = {{"1", 1}, {true, 1}, {"yes", 0}, {2, 2}};
  for (const auto& f : flags) {
    Json d = doc;
    d["exchange"] = f.value;
    EXPECT_EQ(RemoteConfig::FromJson(d)->exchange, f.read) << f.value.dump();
  }
  // The type is trimmed but keeps its letter case; a value that is not a string falls back to
  // "v2board" instead of refusing the document.
  Json typed = doc;
  typed["type"] = " PPanel ";
  EXPECT_EQ(RemoteConfig::FromJson(typed)->type, "PPanel");
  typed["type"] = 7;
  EXPECT_EQ(RemoteConfig::FromJson(typed)->type, "v2board");

  // A missing key and one of the wrong type both refuse the whole document, and the reason names
  // the key.
  for (const char* broken : {"crisp", "hosts"}) {
    Json d = doc;
    if (std::string(broken) == "hosts") d["hosts"] = 5;
    else d.erase(broken);
    std::string why;
    EXPECT_FALSE(RemoteConfig::FromJson(d, &why)) << broken;
    EXPECT_NE(why.find(broken), std::string::npos);
  }

  c->subscribeUa = "UA";
  c->testUrl = "https://t";
  // The two extra keys are written only when set: 19 becomes 21.
  const Json cache = c->ToOssCacheJson();
  EXPECT_EQ(cache.size(), 21u);
  auto back = RemoteConfig::FromJson(cache);
  EXPECT_EQ(back->subscribeUa, "UA");
  EXPECT_EQ(back->testUrl, "https://t");
}

TEST(RemoteConfigDocument, PanelKind) {
  // Case, separators and outer spaces do not matter; other names, an empty one and no type at all
  // count as V2board.
  for (const char* t : {"PPanel", "p-panel", "P_Panel", "  ppanel "})
    EXPECT_EQ(PanelKindFromOssType(t), PanelKind::kPpanel) << t;
  for (const char* t : {"v2board", "xboard", ""}) EXPECT_EQ(PanelKindFromOssType(t), PanelKind::kV2board) << t;
  EXPECT_EQ(PanelKindFromOssType(std::nullopt), PanelKind::kV2board);
}

TEST(RemoteConfigCodec, EveryPublishedForm) {
  const std::string json = R"({"a":1,"b":"x"})";
  // The 15 bytes of JSON and 60 spaces encode to 100 characters, so breaking at 76 gives two
  // lines, 76 and 24 long.
  std::string wrapped = crypto::Base64Encode(json + std::string(60, ' '));
  std::string lined;
  for (size_t i = 0; i < wrapped.size(); i += 76) lined += wrapped.substr(i, 76) + "\n";
  struct Case {
    std::string payload;
    std::optional<std::string> decoded;
  } cases[] = {
      {"  " + json + "  ", json},
      {crypto::Base64Encode(json), json},
      {lined, json + std::string(60, ' ')},
      {EncodeOssAesPayload(json), json},
      {"   ", ""},
      {"[1,2]", "[1,2]"},
  };
  // Spaces around plain JSON are trimmed, but those inside the Base64 are kept. A blank payload
  // decodes to an empty string, not to no value.
  for (const auto& c : cases) EXPECT_EQ(DecodeOssRemotePayload(c.payload), c.decoded) << c.payload;
  EXPECT_FALSE(ParseOssRemoteJson("[1,2]"));
  EXPECT_FALSE(ParseOssRemoteJson("not json"));
  EXPECT_EQ((*ParseOssRemoteJson(EncodeOssAesPayload(json)))["b"], "x");
}

TEST(RemoteConfigCodec, AesFormNeedsBothPads) {
  const auto& s = OssAes();
  // Only the cipher's own pad: refused by the AES trial, and not Base64 JSON.
  const std::string single = crypto::Base64Encode(*crypto::CbcEncrypt(s.key, s.iv, crypto::Base64Encode("{\"a\":1}")));
  // A payload that fits no encoding comes back unchanged, so callers cannot take a returned value
  // as proof of decoding.
  EXPECT_EQ(DecodeOssRemotePayload(single), single);
  // 15 bytes: not a whole block, so it is read as plain Base64.
  const std::string fifteen = crypto::Base64Encode("{\"k\":123456789}");
  EXPECT_EQ(DecodeOssRemotePayload(fifteen), "{\"k\":123456789}");
}

TEST(PrefsCipherTest, SealsOpensAndRefusesDamage) {
  testsupport::TempDir dir("talvane-cipher");
  PrefsCipher cipher(dir.Join("prefs.key"));
  EXPECT_TRUE(cipher.UsesInstallKey());
  struct stat st{};
  ASSERT_EQ(::stat(dir.Join("prefs.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string sealed = *cipher.Encrypt("tök");
  EXPECT_EQ(sealed.rfind("enc1:", 0), 0u);
  // After the five-character prefix the body uses the URL-safe Base64 alphabet.
  EXPECT_EQ(sealed.find_first_of("+/", 5), std::string::npos);
  EXPECT_NE(*cipher.Encrypt("tök"), sealed);
  EXPECT_EQ(cipher.Decrypt(sealed), "tök");
  // Text without the prefix passes through, which lets values stored before sealing still be read.
  EXPECT_EQ(cipher.Decrypt("plain"), "plain");

  std::string why;
  EXPECT_FALSE(cipher.Decrypt("enc1:" + crypto::Base64Encode(std::string(12, 'x'), true), &why));
  EXPECT_EQ(why, "prefs cipher blob too short");
  std::string tampered = sealed;
  // Index 8 is the fourth Base64 character, the low six bits of the third byte. Choosing between
  // two letters makes sure the character really changes.
  tampered[8] = tampered[8] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(cipher.Decrypt(tampered));

  // Another install's key does not open the value; the same file does.
  testsupport::TempDir other("talvane-cipher2");
  EXPECT_FALSE(PrefsCipher(other.Join("prefs.key")).Decrypt(sealed));
  EXPECT_EQ(PrefsCipher(dir.Join("prefs.key")).Decrypt(sealed), "tök");
}

TEST(SecurePreferencesTest, SensitiveKeysAreSealedAndMigrated) {
  testsupport::TempDir dir("talvane-secure");
  Preferences prefs(dir.Join("prefs.json"));
  PrefsCipher cipher(dir.Join("prefs.key"));
  SecurePreferences secure(prefs, cipher);

  for (const char* k : {"auth_token", "email", "cached_remote_config", "chatwoot_conversation_12"})
    EXPECT_TRUE(SecurePreferences::IsSensitiveKey(k)) << k;
  for (const char* k : {"Chatwoot_conversation_12", "auth_token_x", "autoLogin"})
    EXPECT_FALSE(SecurePreferences::IsSensitiveKey(k)) << k;

  prefs.SetString("auth_token", "legacy-plain").waitForFinished();
  EXPECT_EQ(secure.GetString("auth_token"), "legacy-plain");
  // The value was written beneath the sealing layer as plain text; the first read through it
  // returned the text and sealed the stored copy.
  EXPECT_EQ(prefs.GetString("auth_token")->rfind("enc1:", 0), 0u);
  EXPECT_EQ(secure.GetString("auth_token"), "legacy-plain");

  secure.SetString("email", "a@b").waitForFinished();
  secure.SetString("email", "").waitForFinished();
  EXPECT_FALSE(secure.GetString("email"));
  secure.SetString("autoLogin", "enc1:xyz").waitForFinished();
  // A key that is not sensitive is returned verbatim, even when its value looks sealed.
  EXPECT_EQ(secure.GetString("autoLogin"), "enc1:xyz");
  prefs.SetString("cached_user_info", "enc1:AAAA").waitForFinished();
  EXPECT_FALSE(secure.GetString("cached_user_info"));
  // A sealed value that cannot be opened reads as absent but is left in the store, not erased.
  EXPECT_EQ(prefs.GetString("cached_user_info"), "enc1:AAAA");

  // The password is never written; an old stored one is dropped.
  EXPECT_FALSE(secure.SetString("password", "secret123").result());
  prefs.SetString("password", "old-secret").waitForFinished();
  prefs.SetString("api_base_url", "https://p/api/v1").waitForFinished();
  secure.MigrateLegacyPlaintext();
  // Waiting for one more write lets the migration's own writes reach the file before it is read.
  prefs.SetString("flush", "1").waitForFinished();
  const std::string file = ReadFile(dir.Join("prefs.json"));
  EXPECT_EQ(file.find("old-secret"), std::string::npos);
  EXPECT_EQ(file.find("https://p/api/v1"), std::string::npos);
  EXPECT_EQ(file.find("legacy-plain"), std::string::npos);
  EXPECT_EQ(secure.GetString("api_base_url"), "https://p/api/v1");
}

TEST(WrappedConfig, AesFormOpensWithTheSharedKey) {
  EXPECT_EQ(EncryptConfig(""), "");
  const std::string yaml = "mixed-port: 7890\nmode: rule\n";
  const std::string a = EncryptConfig(yaml), b = EncryptConfig(yaml);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_of("-_"), std::string::npos);
  auto blob = crypto::Base64Decode(a);
  ASSERT_TRUE(blob);
  // A 12-byte nonce, ciphertext as long as the text and a 16-byte tag: 12 + 28 + 16 = 56 bytes.
  EXPECT_EQ(blob->size(), 12 + yaml.size() + 16);
  EXPECT_EQ(crypto::GcmOpen(ConfigEncryptionKey(), *blob), yaml);
  // The fallback form is the substituted Base64 of the text.
  const std::string sub = EncryptConfigObfuscated("ab");
  // Two bytes encode to three characters and one pad; the substitution keeps the length and the
  // pad but changes letters.
  EXPECT_EQ(sub.size(), 4u);
  EXPECT_EQ(sub.back(), '=');
  EXPECT_NE(sub, crypto::Base64Encode("ab"));
}

}  // namespace
}  // namespace talvane::panel
