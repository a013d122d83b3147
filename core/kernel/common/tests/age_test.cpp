/*
 * Checks age decryption against files made by the real age and age-keygen programs. The fixture
 * makes two fresh keys in a temp directory; a test encrypts a text through the shell, reads the
 * result back and decrypts it with the code under test, so both sides must agree on the format.
 * Damaged copies must give an error and no output. The tests outside the fixture use fixed texts
 * and run without the tools.
 */
#include "core/kernel/common/convert/age.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

namespace ostrel::age {
namespace {

namespace fs = std::filesystem;

// Asks the shell, whose exit status is 0 when the name resolves. The name goes into the command
// unquoted, so pass plain program names.
bool HaveTool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A file that cannot be opened reads as an empty string, with no failure reported here.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Keeps the low 8 bits of each draw. The same seed gives the same bytes, so a plaintext that fails
// can be made again.
std::string Random(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// A temp dir with keys made by age-keygen; files are encrypted with the real
// age tool.
class AgeToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp before dir_ is set; the test body does not run, but TearDown still
    // does.
    if (!HaveTool("age") || !HaveTool("age-keygen")) GTEST_SKIP() << "age / age-keygen not installed";
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/age_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    keyA_ = NewKey("a.key");
    keyB_ = NewKey("b.key");
  }
  void TearDown() override {
    // dir_ is empty when SetUp was skipped or could not make the directory, and then there is
    // nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The AGE-SECRET-KEY line of a fresh key file.
  std::string NewKey(const std::string& name) {
    // Use a new name for each key: age-keygen does not overwrite an existing output file.
    fs::path p = dir_ / name;
    std::string cmd = "age-keygen -o '" + p.string() + "' 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::istringstream in(ReadFile(p));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("AGE-SECRET-KEY-1", 0) == 0) return line;
    // ASSERT macros need a void function, so the failure is recorded here and the caller gets an
    // empty key.
    ADD_FAILURE() << "no key in " << p;
    return {};
  }

  // Has age-keygen derive the public key from the key file, which NewKey must have made first. The
  // line end is stripped because Encrypt pastes the result into a command line, where a line feed
  // would end the command.
  std::string Recipient(const std::string& keyFile) {
    fs::path out = dir_ / (keyFile + ".pub");
    std::string cmd = "age-keygen -y '" + (dir_ / keyFile).string() + "' > '" + out.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::string r = ReadFile(out);
    while (!r.empty() && (r.back() == '\n' || r.back() == '\r')) r.pop_back();
    return r;
  }

  // Encrypts plain to the recipients of the key files; armoured when asked.
  std::string Encrypt(std::string_view plain, const std::vector<std::string>& keyFiles, bool armor) {
    // Each call reuses the same two file names. The result is returned as a string, so files from
    // earlier calls stay usable in the test.
    WriteFile(dir_ / "plain", plain);
    std::string cmd = "age";
    if (armor) cmd += " -a";
    for (const auto& k : keyFiles) cmd += " -r " + Recipient(k);
    cmd += " -o '" + (dir_ / "out.age").string() + "' '" + (dir_ / "plain").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return ReadFile(dir_ / "out.age");
  }

  IdentityPtr Id(const std::string& key) {
    auto [id, err] = ParseX25519Identity(key);
    EXPECT_FALSE(err) << err.Text();
    return id;
  }

  fs::path dir_;
  std::string keyA_, keyB_;
};

TEST_F(AgeToolTest, RecipientMatchesAgeKeygen) {
  auto [r, err] = X25519Recipient(keyA_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r, Recipient("a.key"));
  // Bech32 is case-insensitive as long as the case is not mixed.
  std::string lower = keyA_;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(X25519Recipient(lower).value(), r);
  // ... but mixed case is refused, and so is a changed checksum character.
  std::string mixed = keyA_;
  // The search finds a letter whatever the key data is, since the prefix has capitals too.
  // Lowering that one letter makes the case mixed.
  std::size_t letter = mixed.find_last_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  mixed[letter] = static_cast<char>(std::tolower(static_cast<unsigned char>(mixed[letter])));
  EXPECT_TRUE(ParseX25519Identity(mixed).err());
  std::string flipped = keyA_;
  // Q and P both belong to the Bech32 alphabet, so it is the checksum that must refuse the key,
  // not the character check.
  flipped.back() = flipped.back() == 'Q' ? 'P' : 'Q';
  EXPECT_TRUE(ParseX25519Identity(flipped).err());
  // Comments, blank lines and CRLF are skipped in an identity file.
  auto [ids, perr] = parseIdentities("# created\r\n\r\n" + keyA_ + "\r\n" + keyB_ + "\n");
  ASSERT_FALSE(perr) << perr.Text();
  EXPECT_EQ(ids.size(), 2u);
}

TEST_F(AgeToolTest, DecryptsBinaryAndArmouredAcrossChunkBoundaries) {
  struct Case {
    const char* name;
    std::string plain;
  };
  // The payload is sealed in chunks of 64 KiB = 65536 bytes, and the last one is marked as last.
  // The sizes sit on and around that boundary: 65536 is a single full chunk that is also the last,
  // 65537 leaves 1 byte for a second chunk, and 300000 gives four full chunks and one of 37856
  // bytes.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"small", "proxies:\n  - {name: a, type: ss}\n"},
      {"one full chunk", Random(64 * 1024, 1)},
      {"chunk plus one", Random(64 * 1024 + 1, 2)},
      {"two full chunks", Random(128 * 1024, 3)},
      {"several chunks", Random(300 * 1000, 4)},
  };
  for (const auto& c : cases) {
    for (bool armor : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (armor ? " armoured" : " binary"));
      std::string file = Encrypt(c.plain, {"a.key"}, armor);
      auto [plain, err] = Decrypt(file, {Id(keyA_)});
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(plain, c.plain);
    }
  }
}

TEST_F(AgeToolTest, AnyOfSeveralRecipientsOpens) {
  // The header carries one entry per recipient, with a.key's first, so opening with the second key
  // shows that the search goes on past an entry that does not fit.
  std::string file = Encrypt("hello", {"a.key", "b.key"}, false);
  EXPECT_EQ(Decrypt(file, {Id(keyB_)}).value(), "hello");
  // The first identity does not match; the second does.
  auto [ids, err] = parseIdentities("# created: now\n\n" + keyB_ + "\n");
  ASSERT_FALSE(err) << err.Text();
  std::string onlyA = Encrypt("only a", {"a.key"}, true);
  EXPECT_EQ(Decrypt(onlyA, {Id(keyB_), Id(keyA_)}).value(), "only a");
}

TEST_F(AgeToolTest, WrongKeyAndTamperingFail) {
  // 70000 bytes make two chunks, 65536 and 4464. The cuts below rely on there being a second
  // chunk.
  std::string plain = Random(70000, 5);
  std::string file = Encrypt(plain, {"a.key"}, false);

  {
    auto [out, err] = Decrypt(file, {Id(keyB_)});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "no identity matched any of the recipients");
    EXPECT_TRUE(out.empty());
  }
  // A binary file is a text header whose last line is "--- " and the MAC, then the raw payload.
  // headerEnd is the first dash of that line and payload the first byte after it. Both are taken
  // from the intact file and hold for each copy.
  std::size_t headerEnd = file.find("\n---") + 1;
  std::size_t payload = file.find('\n', headerEnd) + 1;
  struct Tamper {
    const char* name;
    std::function<void(std::string&)> apply;
  };
  // The payload starts with a 16-byte nonce, and each chunk is followed by a 16-byte tag. So
  // payload + 20 is the fifth byte of the first chunk, and headerEnd + 5 is the second character
  // of the MAC. Cutting at payload + 16 + 65536 + 16 leaves a first chunk with a valid tag; only
  // the missing last-chunk mark shows that data is gone.
  const std::vector<Tamper> tampers = {
      {"payload byte of first chunk", [&](std::string& f) { f[payload + 20] ^= 1; }},
      {"last byte (tag of last chunk)", [](std::string& f) { f.back() ^= 0x80; }},
      {"stream nonce", [&](std::string& f) { f[payload] ^= 1; }},
      {"last chunk cut off", [&](std::string& f) { f.resize(payload + 16 + 64 * 1024 + 16); }},
      {"truncated inside chunk", [](std::string& f) { f.resize(f.size() - 100); }},
      {"bytes appended", [](std::string& f) { f += "xx"; }},
      {"header MAC", [&](std::string& f) { f[headerEnd + 5] = f[headerEnd + 5] == 'A' ? 'B' : 'A'; }},
      {"no payload", [&](std::string& f) { f.resize(payload); }},
      {"version line", [](std::string& f) { f[0] = 'b'; }},
  };
  for (const auto& t : tampers) {
    SCOPED_TRACE(t.name);
    std::string bad = file;
    t.apply(bad);
    auto [out, err] = Decrypt(bad, {Id(keyA_)});
    EXPECT_TRUE(err);
    // Holds even when the damage is in the second chunk and the first still decrypts: no partial
    // plaintext is handed out.
    EXPECT_TRUE(out.empty());
  }

  // A changed armour body fails too, however it is changed.
  std::string armoured = Encrypt(plain, {"a.key"}, true);
  std::size_t mid = armoured.size() / 2;
  // Picks a letter different from the one there, so the text is sure to change.
  armoured[mid] = armoured[mid] == 'Q' ? 'R' : 'Q';
  auto [out, err] = Decrypt(armoured, {Id(keyA_)});
  EXPECT_TRUE(err);
  EXPECT_TRUE(out.empty());
}

TEST_F(AgeToolTest, DecryptBytesOpensArmouredText) {
  std::string file = Encrypt("mixed-port: 7890\n", {"a.key"}, true);
  auto [plain, err] = DecryptBytes(file, {"# key\n" + keyA_ + "\n"});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(plain, "mixed-port: 7890\n");

  // Identity texts are gathered: the matching key may be in the second.
  EXPECT_EQ(DecryptBytes(file, {keyB_, keyA_}).value(), "mixed-port: 7890\n");

  // No identity texts, texts that yield no key, and a key that does not fit each have their own
  // message.
  EXPECT_EQ(DecryptBytes(file, {}).err().Text(), "no identities specified");
  EXPECT_EQ(DecryptBytes(file, {""}).err().Text(), "no identities found");
  EXPECT_EQ(DecryptBytes(file, {keyB_}).err().Text(), "no identity matched any of the recipients");
  // The first identity text that does not parse ends it.
  EXPECT_TRUE(DecryptBytes(file, {"AGE-SECRET-KEY-1BROKEN", keyA_}).err());
}

TEST(AgeTest, NotArmouredPassesUnchanged) {
  // Armour counts only when its marker opens the text: a marker on a later line or after a space
  // is plain text. A binary age header passes through as well, though Decrypt reads that form.
  const std::vector<std::string> texts = {
      "",
      "proxies: []\n",
      "proxies: []\n-----BEGIN AGE ENCRYPTED FILE-----\nabc\n-----END AGE ENCRYPTED FILE-----\n",
      " -----BEGIN AGE ENCRYPTED FILE-----\n",
      "age-encryption.org/v1\n-> X25519 abc\n",
  };
  for (const auto& t : texts) {
    auto [out, err] = DecryptBytes(t, {});
    EXPECT_FALSE(err) << t;
    EXPECT_EQ(out, t);
    // Not even a broken key matters when nothing is armoured.
    EXPECT_EQ(DecryptBytes(t, {"nonsense"}).value(), t);
  }
}

TEST(AgeTest, ArmouredWithoutIdentitiesFailsFirst) {
  // Checked before the armour is read, so even a broken body gives it.
  auto [out, err] = DecryptBytes("-----BEGIN AGE ENCRYPTED FILE-----\n!!!\n", {});
  EXPECT_EQ(err.Text(), "no identities specified");
  EXPECT_TRUE(out.empty());
}

TEST(AgeTest, IdentityParsing) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The age1 entry has the form of a public recipient, which cannot serve as an identity.
  const std::vector<Case> cases = {
      {"", false},
      {"# only a comment\n\n", false},
      {"AGE-SECRET-KEY-1", false},
      {"not a key", false},
      {"age1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq5mpn2j", false},
  };
  for (const auto& c : cases) {
    auto [ids, err] = parseIdentities(c.text);
    EXPECT_EQ(!err, c.ok) << c.text;
  }
  EXPECT_EQ(parseIdentities("").err().Text(), "no identities found");
  EXPECT_EQ(parseIdentities("# x\n").err().Text(), "no identities found");
}

}  // namespace
}  // namespace ostrel::age

namespace ostrel::age {
namespace {

TEST_F(AgeToolTest, EveryTruncationFails) {
  std::string plain = "proxies: []\n";
  for (bool armor : {false, true}) {
    std::string file = Encrypt(plain, {"a.key"}, armor);
    auto id = Id(keyA_);
    // Tries each proper prefix, from the empty one to the file less its last byte. The plaintext
    // is short to keep the number of cuts small.
    for (std::size_t n = 0; n < file.size(); ++n) {
      std::string cut = file.substr(0, n);
      // An armoured file may lose its final line feed and still be whole.
      if (armor && n == file.size() - 1) continue;
      auto [out, err] = Decrypt(cut, {id});
      EXPECT_TRUE(err) << (armor ? "armoured " : "binary ") << n;
      EXPECT_TRUE(out.empty());
    }
    // The uncut file must open, so the failures above come from the cuts and not from a wrong key.
    EXPECT_EQ(Decrypt(file, {id}).value(), plain);
  }
}

TEST_F(AgeToolTest, EverySingleByteChangeFails) {
  std::string file = Encrypt("mode: rule\n", {"a.key"}, false);
  auto id = Id(keyA_);
  for (std::size_t i = 0; i < file.size(); ++i) {
    // Flips the lowest bit, the bit that switches the case of an ASCII letter, and the top bit.
    // The header is covered by its MAC and the payload by the chunk tags, so no position may
    // tolerate a change.
    for (unsigned char flip : {0x01, 0x20, 0x80}) {
      std::string bad = file;
      bad[i] = static_cast<char>(bad[i] ^ flip);
      auto [out, err] = Decrypt(bad, {id});
      EXPECT_TRUE(err) << i;
      EXPECT_TRUE(out.empty());
    }
  }
}

}  // namespace
}  // namespace ostrel::age
