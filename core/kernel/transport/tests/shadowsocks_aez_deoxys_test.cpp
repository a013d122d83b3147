// AEZ and Deoxys-II: every vector of their notes, the Shadowsocks flow of
// both methods, and a cross-check against independent implementations
// (the npm packages "aez" and "@oasisprotocol/deoxysii") run under node;
// each on the processor's AES instructions and on the portable round.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/kernel/common/tests/bytes.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/transport/shadowsocks/conn.hpp"
#include "core/kernel/transport/sscipher/aes_round.hpp"
#include "core/kernel/transport/sscipher/aez.hpp"
#include "core/kernel/transport/sscipher/cipher.hpp"
#include "core/kernel/transport/sscipher/crypto.hpp"
#include "core/kernel/transport/sscipher/deoxys.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::transport::shadowsocks::widetest {
namespace {

using testing::Hex;
using testing::RunTask;
using testing::ScriptConn;
using testing::Unhex;

// The bytes are viewed as unsigned, so a value above 0x7f prints as two hex digits whatever the
// sign of char.
std::string HexOf(const std::string& s) { return Hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}); }
std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

using Spans = std::vector<std::span<const std::uint8_t>>;
// The spans point into v and own nothing, so v must outlive them; callers keep the list in a named
// local. An empty element still yields a span of length zero, which keeps the number of strings
// right, and the AEZ hash depends on that number.
Spans SpansOf(const std::vector<Bytes>& v) { return Spans(v.begin(), v.end()); }
// Order and count are kept, so a list holding one empty string comes back as one empty element and
// not as an empty list.
std::vector<Bytes> UnhexAll(const std::vector<std::string>& v) {
  std::vector<Bytes> out;
  for (const std::string& s : v) out.push_back(Unhex(s));
  return out;
}

// The method of name under "password", and the salt 0, 1, 2 ... of its size
// with that salt's session subkey.
struct Derived {
  // Null when Derive could not make the method, so tests assert on it before reading anything
  // else.
  MethodPtr m;
  Bytes salt, sub;
};
// A failure is recorded with EXPECT and an empty result is returned, because the ASSERT macros of
// gtest need a function returning void. The caller has to check m itself.
Derived Derive(const char* name) {
  auto [m, err] = NewMethod(name, "password");
  EXPECT_FALSE(err) << err.Text();
  if (err) return {};
  // Both buffers get the method's salt size up front, 48 bytes for aez-384 and 32 for
  // deoxys-ii-256-128. The subkey is written into a buffer of that size and then has the length of
  // the cipher key.
  Derived d{m, Bytes(m->SaltSize()), Bytes(m->SaltSize())};
  for (std::size_t k = 0; k < d.salt.size(); ++k) d.salt[k] = static_cast<std::uint8_t>(k);
  HKDFSHA1Subkey(m->Key(), d.salt, d.sub);
  return d;
}

// A session seal: the nonce is nonce0 then zeros.
struct Seal {
  // Only the first byte varies, which gives the same bytes as a little-endian counter while the
  // count is below 256: 1 becomes 01 00 00 and so on.
  std::uint8_t nonce0;
  // Both are hex. The sealed text is 16 bytes longer than the plain one, so the two bytes 0005
  // become 18.
  const char *plain, *sealed;
};
// The session under d's salt seals each plain into its sealed bytes and
// opens them back.
void ExpectSessionSeals(const Derived& d, std::size_t nonceSize, std::span<const Seal> seals) {
  // One session serves all rows. The nonce is passed in each time, so a row with nonce 0 can
  // follow one with nonce 1 and must still give its fixed bytes.
  AEADPtr session = d.m->SessionAEAD(d.salt);
  ASSERT_EQ(session->NonceSize(), nonceSize);
  for (const Seal& s : seals) {
    std::vector<std::uint8_t> n(nonceSize);
    n[0] = s.nonce0;
    Bytes buf = Unhex(s.plain);
    const std::size_t len = buf.size();
    // Sealing happens in place and needs 16 spare bytes behind the plaintext. len is taken before
    // the resize because it remains the plaintext length for both Seal and the comparison after
    // Open.
    buf.resize(len + 16);
    session->Seal(n.data(), buf.data(), len);
    EXPECT_EQ(Hex(buf), s.sealed) << s.plain;
    // Open takes the full size, tag included, and leaves the plaintext in the first len bytes;
    // what the last 16 hold afterwards is not looked at.
    ASSERT_TRUE(session->Open(n.data(), buf.data(), buf.size())) << s.plain;
    EXPECT_EQ(Hex({buf.data(), len}), s.plain);
  }
}

// Every test of a suite below runs once on each way of computing the AES
// round.
enum class Round { kHardware, kPortable };
// The choice of round is a setting outside the test object, so the fixture saves it, sets it for
// one test and puts it back. Without the last step the choice of one test would leak into those
// that run after it in the same process.
class OnEachRound : public ::testing::TestWithParam<Round> {
 protected:
  void SetUp() override {
    // The skip comes before the setting is touched. gtest then leaves out the test body but still
    // calls TearDown.
    if (GetParam() == Round::kHardware && !aesround::HardwarePresent())
      GTEST_SKIP() << "this processor has no AES instructions; the portable round runs in the other instance";
    // ForcePortable returns the setting it replaces, which is what TearDown needs to restore.
    before_ = aesround::ForcePortable(GetParam() == Round::kPortable);
    // Proves that the switch took effect. Otherwise both instances could run on the same round and
    // one of the two would go untested without any sign of it.
    ASSERT_EQ(aesround::Hardware(), GetParam() == Round::kHardware);
  }
  void TearDown() override { aesround::ForcePortable(before_); }

 private:
  // Has a defined value from the start because TearDown also runs after a skipped SetUp, where
  // nothing was saved.
  bool before_ = false;
};
// gtest puts this behind the test name, as in Rounds/AEZ.EncryptVectors/portable. Such names must
// be unique within the suite and keep to letters, digits and underscores.
std::string RoundName(const ::testing::TestParamInfo<Round>& p) {
  return p.param == Round::kHardware ? "hardware" : "portable";
}
// Each suite gets its own class, so that its tests are listed under its own name. The macro has to
// stand at namespace scope before the first TEST_P of the suite, since TEST_P derives from that
// class; the closing semicolon comes from the place of use.
#define ON_EACH_ROUND(suite)            \
  class suite : public OnEachRound {};  \
  INSTANTIATE_TEST_SUITE_P(Rounds, suite, ::testing::Values(Round::kHardware, Round::kPortable), RoundName)

// --- the AES round -----------------------------------------------------------

// A reference round from the S-box table, for the comparison only.
std::array<std::uint8_t, 256> ReferenceSBox() {
  // Built from the definition instead of a typed-in table, so it shares nothing with the code
  // under test. Each entry is the inverse of x in the AES field followed by the affine step. For x
  // = 1 the inverse is 1, the rotations give 0x1f, and 0x1f ^ 0x63 = 0x7c.
  std::array<std::uint8_t, 256> box{};
  for (int x = 0; x < 256; ++x) {
    std::uint8_t inv = 0;
    // The inverse is found by trying every y. Zero has none; the test on x skips the search then
    // and leaves inv at 0, so box[0] becomes 0x63.
    for (int y = 1; y < 256 && x; ++y) {
      unsigned a = unsigned(x), b = unsigned(y), p = 0;
      // Multiplies bit by bit: p collects a for each set bit of b while a is doubled. When bit 7
      // was set the doubling is reduced by 0x11b, which also clears bit 8, so a stays within a
      // byte: 0x80 becomes 0x100 ^ 0x11b = 0x1b.
      for (; b; b >>= 1, a = (a << 1) ^ (a & 0x80 ? 0x11b : 0))
        if (b & 1) p ^= a;
      if (p == 1) inv = std::uint8_t(y);
    }
    unsigned s = inv;
    // XORs in inv rotated left by 1 to 4 bits. The mask drops what the left shift pushes above the
    // byte; inv = 1 contributes 2, 4, 8 and 16.
    for (int r = 1; r <= 4; ++r) s ^= unsigned((inv << r) | (inv >> (8 - r))) & 0xff;
    box[std::size_t(x)] = std::uint8_t(s ^ 0x63);
  }
  return box;
}
// One full middle round in the order SubBytes, ShiftRows, MixColumns, key. It does not cover the
// last round of AES, which leaves out the column mix. rk must point to 16 bytes.
std::array<std::uint8_t, 16> ReferenceRound(const std::array<std::uint8_t, 16>& in, const std::uint8_t* rk) {
  // Computed on the first call and kept, since the search behind it is far too slow to repeat for
  // every round.
  static const std::array<std::uint8_t, 256> box = ReferenceSBox();
  // Doubling in the field. The cast to a byte drops bit 8, so 0x1b is enough here where the table
  // builder, working on wider integers, needs 0x11b.
  auto x2 = [](unsigned v) { return std::uint8_t((v << 1) ^ (v & 0x80 ? 0x1b : 0)); };
  std::array<std::uint8_t, 16> t, out;
  // The block is stored column by column, byte r of column c at 4c + r. Row r is shifted left by r
  // columns while passing through the S-box: t[1] comes from in[5], and t[13] wraps round to
  // in[1].
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) t[std::size_t(4 * c + r)] = box[in[std::size_t(4 * ((c + r) % 4) + r)]];
  // The mix needs all four old bytes of a column for each new one, so it reads from t and writes
  // to out.
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) {
      // The byte k rows further down in the same column, wrapping after the fourth.
      auto at = [&](int k) { return t[std::size_t(4 * c + (r + k) % 4)]; };
      // The factors are 2, 3, 1, 1 from this row downwards; three times a value is its double XOR
      // itself, hence at(1) appears twice. The round key goes in last.
      out[std::size_t(4 * c + r)] = std::uint8_t(x2(at(0)) ^ x2(at(1)) ^ at(1) ^ at(2) ^ at(3) ^ rk[4 * c + r]);
    }
  return out;
}

ON_EACH_ROUND(AESRound);

// The first round of the published AES-128 example, and every byte value
// through the S-box in every position against the reference, under keys
// of all kinds, one round and chains of 4 and 10 as the ciphers run them.
TEST_P(AESRound, MatchesPublishedRoundAndReference) {
  Bytes s = Unhex("193de3bea0f4e22b9ac68d2ae9f84808");
  const Bytes rk = Unhex("a0fafe1788542cb123a339392a6c7605");
  // Works in place. The last argument is the number of rounds, and the keys are read one after
  // another, 16 bytes each.
  aesround::Rounds(s.data(), rk.data(), 1);
  EXPECT_EQ(Hex(s), "a49c7ff2689f352b6b5bea43026a5049");
  // The rows lie next to each other in memory, so keys[0] can be handed over as the start of up to
  // ten consecutive round keys.
  std::uint8_t keys[10][16];
  for (int n : {1, 4, 10}) {
    // Sixteen starts times sixteen values cover all 256 byte values, and the sixteen shifts below
    // move each of them through every position. With v = 32 and shift = 3, byte 0 is 35 and byte
    // 13 is 32.
    for (int v = 0; v < 256; v += 16) {
      // The key bytes depend on the block, the round, the position and the chain length.
      // Successive round keys differ, so a chain that used one key twice or took them in the wrong
      // order would not match.
      for (int r = 0; r < 10; ++r)
        for (int b = 0; b < 16; ++b) keys[r][b] = std::uint8_t(v * 7 + r * 31 + b * (n + 3) + (r == 3 ? 0xff : 0));
      for (int shift = 0; shift < 16; ++shift) {
        std::array<std::uint8_t, 16> in, want;
        for (int b = 0; b < 16; ++b) in[std::size_t(b)] = std::uint8_t(v + (b + shift) % 16);
        want = in;
        // The reference chain feeds each result into the next round with the next key, which is
        // what one call of Rounds with n has to equal.
        for (int r = 0; r < n; ++r) want = ReferenceRound(want, keys[r]);
        std::array<std::uint8_t, 16> got = in;
        aesround::Rounds(got.data(), keys[0], n);
        ASSERT_EQ(Hex(got), Hex(want)) << "rounds " << n << " bytes from " << v << " shifted " << shift;
      }
    }
  }
}

// Forcing the portable round turns the instructions off and back on; the
// portable round alone gives what the dispatching one does.
TEST(AESRoundChoice, ForcingThePortableRound) {
  // This is a plain TEST without the fixture, so it saves the setting itself and puts it back at
  // the end.
  const bool before = aesround::ForcePortable(true);
  EXPECT_FALSE(aesround::Hardware());
  // The return value is the setting made just above, which confirms that the call reports the old
  // state and not the new one.
  EXPECT_TRUE(aesround::ForcePortable(false));
  // Lifting the force does not switch on what the processor lacks; there both sides are false.
  EXPECT_EQ(aesround::Hardware(), aesround::HardwarePresent());
  Bytes a = Unhex("00112233445566778899aabbccddeeff"), b = a;
  const Bytes rk = Unhex("0f0e0d0c0b0a09080706050403020100");
  // PortableRound is called directly, past the choice, while Rounds is free at this point to use
  // the instructions. On a processor that has them this compares the two implementations with each
  // other.
  aesround::PortableRound(a.data(), rk.data());
  aesround::Rounds(b.data(), rk.data(), 1);
  EXPECT_EQ(Hex(a), Hex(b));
  // Reached even when a check above has failed, because the test uses EXPECT throughout, which
  // does not leave the function.
  aesround::ForcePortable(before);
}

// --- AEZ ---------------------------------------------------------------------

ON_EACH_ROUND(AEZ);

TEST_P(AEZ, ExtractHashAndPrfVectors) {
  struct Extract {
    const char *what, *key, *ijl;
  } extracts[] = {
      {"E1", "", "b32811423377f52d7862286ee1a72ee540524380fda1724a6f25d7978c6fd3244a6caf0498812673c5e05ef583825100"},
      {"E2", "00", "cc01088536f784f0bb769e41c4957b6d0cde1fcc8cf1d91fc477d4dd6e3fbfcd43d1698d146f348b2c36a339682bec3f"},
      {"E3", "61", "7d40de16ff771d4595bf70cbda0c4ea0a066a6046fa73d34471cd4d93d827d7c94c29399c50de86983af1ec61d5dcef0"},
      {"E4", "54686973206973206120737472696e67206f66206174206c65617374206569676874792063686172616374657273746f"
       "20656e", "314e431774427a6c75a462448e327e959cc4e5f8102c7a19ac81f7d35f2bb9859b87bdff0bd7acb2e1e438c6d17d0559"},
  };
  // Extracted always gives 48 bytes, whatever the key length: the keys here have 0, 1, 1 and 51
  // bytes. E1 and E2 also show that an empty key and a single zero byte are different keys.
  for (const Extract& c : extracts) EXPECT_EQ(Hex(aez::Cipher(Unhex(c.key)).Extracted()), c.ijl) << c.what;

  struct HashCase {
    const char* what;
    const char* key;
    // Not in the unit that Encrypt uses. Where Encrypt is given 16 for a 16-byte authenticator,
    // the matching Hash call further down is given 128.
    std::uint64_t tau;
    // H1 to H3 hash one, two and three empty strings under one key and get three different
    // results, so the number of strings counts even when none holds a byte.
    std::vector<std::string> list;
    const char* delta;
  } hashes[] = {
      {"H1", "6cae8dfe1f2092d2953023c416d6abf23f1354e57d1b220856da4860a51f426a9956412f795635aca607cf78ed649fd7", 0, {""}, "cb65b6c7a24fcd7e275bb0dcbff497c1"},
      {"H2", "6cae8dfe1f2092d2953023c416d6abf23f1354e57d1b220856da4860a51f426a9956412f795635aca607cf78ed649fd7", 0, {"", ""}, "7cd3ab88360ce7ab0b7a30ca7302ccd4"},
      {"H3", "6cae8dfe1f2092d2953023c416d6abf23f1354e57d1b220856da4860a51f426a9956412f795635aca607cf78ed649fd7", 0, {"", "", ""}, "3e2144beb8d137c0a95acd25f728047d"},
      {"H4", "0195ac997ea05f07c44207431e30bacb3f800d67358ba2c5968c1891eb506e893a7982199658221a03baa89ccc2b85d5", 21, {"1fa7981eae7f3fe470ae40e446db83c185511c8754716df8747c5c38d8bd620d6f5950b4d24ed96d2d"}, "5442bff1597f8d3f3f01f5f825667663"},
  };
  for (const HashCase& c : hashes) {
    // A named local, because the spans handed to Hash point into it.
    std::vector<Bytes> list = UnhexAll(c.list);
    EXPECT_EQ(Hex(aez::Cipher(Unhex(c.key)).Hash(c.tau, SpansOf(list))), c.delta) << c.what;
  }

  struct PrfCase {
    const char *what, *key, *delta;
    // Prf fills the buffer it is given, so the output length is the buffer's size. The lengths 16,
    // 31 and 25 cover a whole block and two that end within one.
    std::size_t n;
    const char* out;
  } prfs[] = {
      {"P1", "a15b7bb8494122d6fcb9f16c6c935882e04170d0cadf1266a4dff6a0fd3cc02de03e386a1284e561959b0eef3bc55058", "0a798a0b4b92f172aa1e9546886cad39", 16, "7b156501f550bbc8837f308334b97852"},
      {"P2", "7497dcc7f88c4fe80e7c6872b56c7fa63b822f560c711c78762b246462c9302376aff0a8a4eb43c39e8b03aa7f70d255", "7c5adb92e7da20b1e0b7b858c1cf07db", 31, "c38eda88131d204627828ab60516aa5328113b8f17daf7f9d348f2377c6034"},
      {"P3", "0c691eafe08522f1f853df074ee87a0c712bb5184a92af64c08de0d667038abfc81d509fc58faea76238d7e5c382cc6d", "d761c87ce1bad3baae688edebfc2baa4", 25, "2a4ac0c2c386744dd72946c8f6ce78215d6f8176781d6102fe"},
  };
  for (const PrfCase& c : prfs) {
    Bytes d = Unhex(c.delta), out(c.n);
    aez::Block delta;
    // delta holds exactly 16 bytes, so a new row must not have a longer delta string.
    std::copy(d.begin(), d.end(), delta.begin());
    aez::Cipher(Unhex(c.key)).Prf(delta, out);
    EXPECT_EQ(Hex(out), c.out) << c.what;
  }
}

// Each published encryption decrypts back; with an authenticator, any
// changed byte and any other associated data are refused.
TEST_P(AEZ, EncryptVectors) {
  struct Case {
    const char *what, *key, *nonce;
    std::vector<std::string> ad;
    // Authenticator length in bytes. The sealed text is the plaintext plus this many bytes: V1
    // seals nothing into 16 bytes, while V2 has tau 0 and turns one byte into one byte.
    std::size_t tau;
    const char *plain, *sealed;
  } cases[] = {
      {"V1", "bca303d3e03bc59a7bfea4b82594ffb8aaada3587695d3511701ca682d697fcf6a31aadce27bcf5af3c0116f9c6e0074",
       "23e61b1c45414be99cff481871b7bb02", {"e0b6dcb20178e0c00a3e", "", "c4e211e8f4f43f2f25e4a05add78b7"}, 16,
       "",
       "e78dfde6449ae4016a19cf4b25289b55"},
      {"V2", "77adeb01d75d4af09b2a9812b1344da69e6ef090973291678f56df2d244e68fd270c40f0bc2f39d1e994a94c7bd7b687",
       "dfd45ad5a2be21b64c2953aeb2317b93", {"251dff82b0f705c5f6dc", "", "5aa30e167d58e070384183def8e046"}, 0,
       "59",
       "53"},
      {"V3", "afc167f3cb82dfc8bda74c91fbf3c36a0552668db62e61f4eeb51ac2893ab28849abefc657361d0e9e24915e41c3e273",
       "7cad786f60063a7d8eff8700683d329e", {"6459b8acb22a25018ab5", "", "ab0ad1ab5b1062f43931cdcc2c563b"}, 0,
       "66bb",
       "82e9"},
      {"V4", "bf93b0b28d554ec44e4cd805ff36358965a290ddd7981161bf716902c241de6ac194a9b592a12bebff3427030692d4d6",
       "d7136281e933ac0c67fae9b465b6df8c", {"cc97def9e074b5270908", "", "345d34fdc62f0a0ca9dd12d65a6025"}, 0,
       "76d7f6",
       "971bdc"},
      {"V5", "82637d90ee44b41cce02c0d167bf9706344e6d08df31d96ebfebe78bf94694c97a8d030c530e5e85c4116cf6d6da0282",
       "166f9a90675926cbcfbcec88dda31333", {"ddd259597ab0b4adef22", "", "5b3a7cd3b656a53b0bac9f96027853"}, 0,
       "9576ce9a5def3fa3ad8679b918d383",
       "ae283ac9b58a791ea8c46791ed654e"},
      {"V6", "fd4bbedf38d1f2fc046abfb9425096a2af60d0b537493f57cfdf99a8ec48337e967528f0868f159565c09ec6a5df2e86",
       "a69df05bf5bb61d2e649aa180af8ae00", {"55ce9a9516ccc45e428f", "", "2d21278f95fe9fa1ecdaa98d379ebf"}, 16,
       "0c",
       "452c1df04ff289cc7d413b4846c0e86ac4"},
      {"V7", "a2a40098df6380bdd78c6160aa11da223cded8c88834a0dbcc6ba1bac9979adba2fe15ce44968b53d246832dbc0efd7d",
       "a9c7e338072a1b5a9a8a2ad8ec1f6ae3", {"3c7d01e61e15be3d0b98", "", "60f8a5e645b848ae3b3675d341d157"}, 16,
       "615204ab51205e3f142fa29497a8b03a1b",
       "907e15b198727d910bb4d88422653ad2619d0c4c15c9168c6fc24509c09d8e694d"},
      {"V8", "991c5b55694fe3a5017e8bc483537d70bcf3e85c70025c48155e24aa834fbddcec212ae88f4f3e442c44c18aad8bdd5f",
       "b544eee714a89a0d01ec71e7d2436193", {"f099cdd182807ba122ee", "", "a4654126b2f68f696dbf189260f075"}, 16,
       "22b82a604719de10679f92a67cb95f9ac7850240b53acbbaeb3009d4a96bdc8a",
       "772005986a8336d7f3cb1d0aec49fa89fc64693da551d766763c82480d03ca9973f3b577093f380a71d7b4e2a5ce904e"},
      {"V9", "f98b2669a0e53bf20774a31c2486f1954db58cbdf6346cc0fedf2f7351d2815e082b168bcc64e609431fbb0c17711a27",
       "310382a1adc4a0364156ef4d64dfa598", {"f9adf36e976c3222b5de", "", "cd30cc9b51e3831fe90549e2efd159"}, 16,
       "702f82692eb72c09e9f9385246665421a8011a8fb1a88c82144e46798d478771d0",
       "357e9c2c6b75a34a26d530d3a07b322ded8178faa4a2dc5f0a5dcf37622a420f18e48b86e3115f21b6d5628091dc40e7"
       "e1"},
      {"V10", "6fc14cdf088bf1c5b62bdc5a993337aa99650794dd66b77a390c6d06391bc8a71a2f7dfe09d7a4b6da5299da36a23b36",
       "a02b623a7b59d2cc417e86675dbfeea3", {"0b100ef3e3d0c6fb736d", "", "622403d24d7756853f650ece104a50"}, 16,
       "1d1e64a2e079cfbcfd9ddc9204698272f58d49febe89f15b0f84b80d477b5d257716cc0de97a8036e293c7bdf10144ae"
       "e3a84c924487fd03f80f3e3eac88d136d3",
       "0b56adf3aa6e5563b600cc50969c1d23456850762b6576feeeb3bb58aea2941265d1e25a87dcc982d4b0fd39d1647016"
       "fd886b1a25832167cdc8aab8d6847f9dc27941bfead24e91d3973bff7e13330808"},
      {"V11", "ec6dc9fb5e68dbc2a7615c67baf5b8e472953b84918f1e0c4e01cf43387535d292c4be5657849d84246c7253a3252577",
       "05ef180b20d561bf6024a4ecf725fc17", {}, 0,
       "82ed7abbe93cb1a7ec2d1072f591c058237ff54fc4d44d86cb07c0620675b56b",
       "8adacd91e46ed69d6c7396c0933eb4d5c125b202875e496cb32f49fb3304e489"},
      {"V12", "f2ff1296e30225f15f8c6154acf68ef058babb7c4d149d39c3593ef0a28b0f1adbcc82f1a1c94753a5531d834468a88a",
       "98905f44c2221ce9d852c52f96a1c5a9", {}, 16,
       "f1b900f6d143a289ce0b3bf4cd598702709bf424ba8c0ef1144261480cc5c442",
       "ccc8a68697e372e34400c1546d2e9d38b5a027f73e3e6c4d54c0505a60a3f0d49dbf164ea0301c7d7520777e70c24bfa"},
      {"V13", "4a0aac50f6578832b02cb99032258482",
       "5c2b639ecf3bc07c4613f0582535d85e", {}, 16,
       "76bbe998284c91ec55b4b5ed72cd9dfafd728ab635fe8e0fba3dc232d9ba16fb",
       "bc432ee691dde8d69de6ecee9fe87287ae82a225b7729571b2e95fdd38bb0e12ed5b7af1a137e8816c9a47c9927bac78"},
      {"V14", "85ee018bb3692c0831893ea7f4dd5336baa2842963f8c15c740de1e207001885e1ae75c05550a6f265f305908297b078",
       "7ed2c2d22198108f04ce72a9be5021f9", {"64c8788672276b4daa72f5b6bc738027959d44ed363db940d5ad561a06c1a2cfb2"}, 16,
       "b9c497e08e50b810f1b04ae848201e558ca72ede656752a04b1a2497e9e19e53",
       "19a8873d9b06f98f4c38603ea0e8173f5b55deff868ff2a52a0b899b1bafc249e36eea521bd755a17772000aa7c695a0"},
  };
  for (const Case& c : cases) {
    aez::Cipher a(Unhex(c.key));
    const Bytes nonce = Unhex(c.nonce), plain = Unhex(c.plain), sealed = Unhex(c.sealed);
    std::vector<Bytes> ad = UnhexAll(c.ad);
    EXPECT_EQ(Hex(a.Encrypt(nonce, SpansOf(ad), c.tau, plain)), c.sealed) << c.what;
    std::optional<Bytes> back = a.Decrypt(nonce, SpansOf(ad), c.tau, sealed);
    // Decrypt returns an empty optional on refusal, so this has to stop the test before back is
    // dereferenced.
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(Hex(*back), c.plain) << c.what;
    // Without an authenticator there is no redundancy to check. A changed ciphertext simply
    // decrypts to other bytes, so the refusals below cannot be expected.
    if (c.tau == 0) continue;
    // First, middle and last byte. AEZ spreads the authenticator over the whole result instead of
    // appending a tag, so a change in any place has to be noticed. In V1 the positions are 0, 8
    // and 15.
    for (std::size_t at : {std::size_t(0), sealed.size() / 2, sealed.size() - 1}) {
      Bytes bad = sealed;
      bad[at] ^= 0x20;
      EXPECT_FALSE(a.Decrypt(nonce, SpansOf(ad), c.tau, bad)) << c.what << " at " << at;
    }
    // Adds an empty string, the smallest possible change to the list: no byte is added, only the
    // count. ad was built for this case alone, so the next case is not affected.
    ad.emplace_back();
    EXPECT_FALSE(a.Decrypt(nonce, SpansOf(ad), c.tau, sealed)) << c.what << " with one more string";
    // Fifteen bytes cannot even hold the authenticator, so this has to be refused on length alone.
    EXPECT_FALSE(a.Decrypt(nonce, SpansOf(ad), c.tau, Bytes(sealed.begin(), sealed.begin() + c.tau - 1)));
  }
}

// The intermediates of one key and the Shadowsocks aez-384 flow.
TEST_P(AEZ, ComputedVectors) {
  // The key and nonce of V12, here to expose the steps inside that encryption. The two literals
  // join into one 48-byte key.
  aez::Cipher a(Unhex("f2ff1296e30225f15f8c6154acf68ef058babb7c4d149d39c3593ef0a28b0f1a"
                      "dbcc82f1a1c94753a5531d834468a88a"));
  const auto ijl = a.Extracted();
  aez::Block i, j, l, zero{};
  // Extracted returns three blocks in the order I, J, L. A key of exactly 48 bytes is used as it
  // is, so the three checks below repeat the key in pieces.
  std::copy(ijl.begin(), ijl.begin() + 16, i.begin());
  std::copy(ijl.begin() + 16, ijl.begin() + 32, j.begin());
  std::copy(ijl.begin() + 32, ijl.end(), l.begin());
  EXPECT_EQ(Hex(i), "f2ff1296e30225f15f8c6154acf68ef0");
  EXPECT_EQ(Hex(j), "58babb7c4d149d39c3593ef0a28b0f1a");
  EXPECT_EQ(Hex(l), "dbcc82f1a1c94753a5531d834468a88a");
  // Doubling shifts the block left by one bit as a big-endian number and XORs 0x87 into the last
  // byte if the top bit fell out. i starts with f2, so that happens: its last byte f0 becomes e0,
  // and e0 ^ 87 = 67.
  EXPECT_EQ(Hex(aez::Mul(2, i)), "e5fe252dc6044be2bf18c2a959ed1d67");
  // j starts with 58, so no bit falls out and this is a bare shift: the last byte 1a becomes 34.
  // The next doubling, for factor 4, does carry: 34 becomes 68, and 68 ^ 87 = ef.
  EXPECT_EQ(Hex(aez::Mul(2, j)), "b17576f89a293a7386b27de145161e34");
  EXPECT_EQ(Hex(aez::Mul(4, j)), "62eaedf1345274e70d64fbc28a2c3cef");
  // Three times l is its double XOR l. In the last byte 8a doubles to 14, 14 ^ 87 = 93, and 93 ^
  // 8a = 19.
  EXPECT_EQ(Hex(aez::Mul(3, l)), "6c558712e25bc9f4eff52685ccb9f919");
  EXPECT_EQ(Hex(a.AES4(zero)), "4faa1f34437828e45761e5eb467b58a3");
  EXPECT_EQ(Hex(a.AES10(zero)), "9a05fe4d294477d98e7eb78d7e3051db");
  const Bytes nonce = Unhex("98905f44c2221ce9d852c52f96a1c5a9");
  // With no associated data the nonce is the only string hashed.
  EXPECT_EQ(Hex(a.Hash(128, {nonce})), "6f271e5179f80af95b5cae92393fe8ab");

  const Derived d = Derive("aez-384");
  ASSERT_TRUE(d.m);
  // The password key is a chain of MD5 digests, each over the previous digest and the password,
  // the first over the password alone. Three of them make these 48 bytes; the Deoxys key below is
  // the first two.
  EXPECT_EQ(Hex(d.m->Key()),
            "5f4dcc3b5aa765d61d8327deb882cf992b95990a9151374abd8ff8c5a7a0fe08b7b4372cdfbcb3d16a2631b59b509e94");
  EXPECT_EQ(d.m->SaltSize(), 48u);
  EXPECT_EQ(Hex(d.sub),
            "b77b5ab467d11f1f2e3778369ad039add604f85f80d9a990cbdaacea242881f83bd20613f5780573d97b30e8ce10ef6e");
  // The hash behind the seals below whose nonce is all zeros.
  EXPECT_EQ(Hex(aez::Cipher(d.sub).Hash(128, {Bytes(16, 0)})), "9490cfedfacb5c5301bcec5648b0dfe1");
  const Seal seals[] = {
      {0, "0005", "283c6a714f10ed896444def5bd10f8a488c7"},
      {1, "68656c6c6f", "90cea16c0d499986cc393a61811c5765fc6772809d"},
      {0, "017f00000100500102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "6f87ebee2cf8cb1757c1b13ad26ac4a4311215140f122b14cf681f94ea7490ba3caab4f4b0ca6e3f7d9d61639b3a939e8b9c6684bcf0"},
      {0, "", "954315fa2fc99710206f6a6e25ec53f3"},
  };
  ExpectSessionSeals(d, 16, seals);
  // One empty string of associated data is not none.
  std::vector<Bytes> oneEmpty(1);
  // Same key, nonce and plaintext as the first seal above, yet another result. The session
  // therefore passes no associated data at all, and passing an empty string in its place would
  // break agreement with other Shadowsocks peers.
  EXPECT_EQ(Hex(aez::Cipher(d.sub).Encrypt(Bytes(16, 0), SpansOf(oneEmpty), 16, Unhex("0005"))),
            "3f7d70a6b28dcbd2ea63ca138fa49adeb097");
}

// --- Deoxys-II ---------------------------------------------------------------

const Bytes kDeoxysKey = Unhex("101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f");
// Fifteen bytes and not sixteen, because the nonce shares a 16-byte tweak block with one leading
// byte that tells the uses of the cipher apart.
const Bytes kDeoxysNonce = Unhex("202122232425262728292a2b2c2d2e");

// Seals plain under ad into ciphertext and tag.
Bytes DeoxysSeal(const deoxys::AEADCipher& a, const Bytes& nonce, const Bytes& ad, const Bytes& plain) {
  // Works on a copy, so plain stays as it was for later comparison. The result is the ciphertext
  // followed by the 16-byte tag.
  Bytes buf = plain;
  buf.resize(plain.size() + 16);
  a.Seal(nonce.data(), ad, buf.data(), plain.size());
  return buf;
}

ON_EACH_ROUND(DeoxysII);

TEST_P(DeoxysII, OfficialVectors) {
  struct Case {
    // O1 to O3 have no message, so their sealed text is the tag alone. The others are the message
    // length plus 16 bytes.
    const char *what, *ad, *plain, *sealed;
  } cases[] = {
      {"O1",
       "",
       "",
       "2b97bd77712f0cde975309959dfe1d7c"},
      {"O2",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "",
       "54708ae5565a71f147bdb94d7ba3aed7"},
      {"O3",
       "f495c9c03d29989695d98ff5d430650125805c1e0576d06f26cbda42b1f82238b8",
       "",
       "3277689dc4208cc1ff59d15434a1baf1"},
      {"O4",
       "",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "9da20db1c2781f6669257d87e2a4d9be1970f7581bef2c995e1149331e5e8cc192ce3aec3a4b72ff9eab71c2a93492fa"},
      {"O5",
       "",
       "15cd77732f9d0c4c6e581ef400876ad9188c5b8850ebd38224da95d7cdc99f7acc",
       "e5ffd2abc5b459a73667756eda6443ede86c0883fc51dd75d22bb14992c684618c5fa78d57308f19d0252072ee39df5e"
       "cc"},
      {"O6",
       "000102030405060708090a0b0c0d0e0f",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "109f8a168b36dfade02628a9e129d5257f03cc7912aefa79729b67b186a2b08f6549f9bf10acba0a451dbb2484a60d90"},
      {"O7",
       "000102030405060708090a0b0c0d0e0f10",
       "422857fb165af0a35c03199fb895604dca9cea6d788954962c419e0d5c225c0327",
       "7d772203fa38be296d8d20d805163130c69aba8cb16ed845c2296c61a8f34b394e0b3f10e3933c78190b24b33008bf80"
       "e9"},
      {"O8",
       "3290bb8441279dc6083a43e9048c3dc08966ab30d7a6b35759e7a13339f124918f3b5ab1affa65e6c0e3680eb33a6ec8"
       "2424ab1ce5a40b8654e13d845c29b13896a1466a75fc875acba4527ded37ed00c600a357c9a6e586c74cf3d85cd3258c"
       "813218f319d12b82480e5124ff19ec00bda1fbb8bd25eeb3de9fcbf3296deba250caf7e9f4ef0be1918e24221dd0be88"
       "8c59c166ad761d7b58462a1b1d44b04265b45827172c133dd5b6c870b9af7b21368d12a88f4efa1751047543d584382d"
       "9ec22e7550d50ecddba27d1f65453f1f3398de54ee8c1f4ac8e16f5523d89641e99a632380af0f0b1e6b0e192ec29bf1"
       "d8714978ff9fbfb93604142393e9a82c3aaebbbe15e3b4e5cfd18bdfe309315c9f9f830deebe2edcdc24f8eca90fda49"
       "f6646e789c5041fb5be933fa843278e95f3a54f8eb41f14777ea949d5ea442b01249e64816151a325769e264ed4acd5c"
       "3f21700ca755d5bc0c2c5f9453419510bc74f2d71621dcecb9efc9c24791b4bb560fb70a8231521d6560af89d8d50144"
       "d9c080863f043781153bcd59030e60bd17a6d7aa083211b67b581fa4f74cce4d030d1e8f9429fd725c110040d41eb698"
       "9ffb1595c72cbe3c9b78a8ab80d71a6a5283da77b89cae295bb13c14fbe466b617f4da8ad60b085e2ea153f6713ae004"
       "6aa31e0ba44e43ef36a111bf05c073a4e3624cd35f63a546f9142b35aa81b8826d",
       "83dab23b1379e090755c99079cfe918cb737e989f2d720ccaff493a744927644fec3653211fa75306a83486e5c34ecfe"
       "63870c97251a73e4b9033ae374809711b211ed5d293a592e466a81170f1d85750b5ca025ccd4579947edbae9ec132bfb"
       "1a7233ad79fae30006a6699f143893861b975226ed9d3cfb8a240be232fbf4e83755d59d20bc2faa2ea5e5b042842748"
       "5cca5e76a89fe32bdd59ab4177ad7cb1899c101e3c4f7535129591390ebdf30140846078b13867bbb2efd6cf434afe35"
       "6eb18d716b21fd664c26c908496534bf2cde6d6b897799016594fb6d9f830ae5f44ccec26d42ff0d1a21b80cdbe8c8c1"
       "70a5f766fad884abcc781b5b8ebc0f559bfeaa4557b04d977d51411a7f47bf437d0280cf9f92bc4f9cd6226337a49232"
       "0851955adae2cafea22a89c3132dd252e4728328eda05555dff3241404341b8aa502d45c456113af42a8e91a85e4b4e9"
       "555028982ec3d144722af0eb04a6d3b8127c3040629de53f5fd187048198e8f8e8cc857afcbae45c693fec12fc2149d5"
       "e7587d0121b1717d0147f6979f75e8f085293f705c3399a6cc8df7057bf481e6c374edf0a0af7479f858045357b7fe21"
       "021c3fabdaf012652bf2e5db257bd9490ce637a81477bd3f9814a2198fdb9afa9344321f2393798670e588c47a1924d5"
       "92cda3eb5a96754dfd92d87ee1ffa9d4ee586c85d7518c5d2db57d0451c33de0",
       "88294fcef65a1bdfd7baaa472816c64ef5bef2622b88c1ec5a739396157ef4935f3aa76449e391c32da28ee2857f399a"
       "c3dd95aed30cfb26cc0063cd4cd8f7431108176fbf370123856662b000a8348e5925fbb97c9ec0c737758330a7983f06"
       "b51590c1d2f5e5faaf0eb58e34e19e5fc85cec03d3926dd46a79ba7026e83dec24e07484c9103dd0cdb0edb505500cac"
       "a5e1d5dbc71348cf00648821488ebaab7f9d84bbbf91b3c521dbef30110e7bd94f8dad5ab8e0cc5411ca9682d210d5d8"
       "0c0c4bdbba8181789a4273d6deb80899fdcd976ca6f3a9770b54305f586a04256cfbeb4c11254e88559f294db3b9a94b"
       "80ab9f9a02cb4c0748de0af7818685521691dba5738be546dba13a56016fb8635af9dff50f25d1b17ad21707db2640a7"
       "6a741e65e559b2afaaec0f37e18436bf02008f84dbd7b2698687a22376b65dc7524fca8a28709eee3f3caee3b28ed117"
       "3d1e08ee849e2ca63d2c90d555755c8fbafd5d2f4b37f06a1dbd6852ee2ffcfe79d510152e98fc4f3094f740a4aede9e"
       "e378b606d34576776bf5f1269f5385a84b3928433bfca177550ccfcd22cd0331bbc595e38c2758b2662476fa66354c4e"
       "84c7b360405aa3f5b2a48621bdca1a90c69b21789c91b5b8c568e3c741d99e22f6d7e26f2abed045f1d578b782ab4a5c"
       "f2af636d842b3012e180e4b045d8d15b057b69c92398a517053daf9be7c2935ea616f0c218e18b526cf2a3f8c115e262"},
  };
  deoxys::AEADCipher a(kDeoxysKey);
  for (const Case& c : cases) {
    const Bytes ad = Unhex(c.ad), plain = Unhex(c.plain);
    Bytes buf = DeoxysSeal(a, kDeoxysNonce, ad, plain);
    EXPECT_EQ(Hex(buf), c.sealed) << c.what;
    // Copied before Open, which decrypts in place and would leave nothing sealed to damage.
    Bytes bad = buf;
    ASSERT_TRUE(a.Open(kDeoxysNonce.data(), ad, buf.data(), buf.size())) << c.what;
    EXPECT_EQ(Hex({buf.data(), plain.size()}), c.plain) << c.what;
    // The middle byte falls in different parts depending on the case: with no message it is byte 8
    // of the tag, while in O4, with 48 bytes in all, it is byte 24 of the ciphertext.
    bad[bad.size() / 2] ^= 1;
    EXPECT_FALSE(a.Open(kDeoxysNonce.data(), ad, bad.data(), bad.size())) << c.what;
    // Deoxys-II computes its tag from the plaintext, so it must decrypt before it can refuse, and
    // the message area has to be wiped afterwards. For an empty message the range is empty and the
    // check holds trivially.
    EXPECT_TRUE(std::all_of(bad.begin(), bad.end() - 16, [](std::uint8_t b) { return b == 0; })) << c.what;
  }
}

// The bundled known-answer series: inputs made from their formulas, entry
// L sealing L bytes of message under L bytes of associated data.
TEST_P(DeoxysII, KnownAnswerSeries) {
  // Byte i is mul * i + 123 modulo 256. With mul = 191 the key begins 123 = 0x7b, then 314 - 256 =
  // 58 = 0x3a.
  auto series = [](std::size_t n, unsigned mul) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((mul * i + 123) % 256);
    return b;
  };
  const Bytes key = series(32, 191), nonce = series(15, 181), msg = series(256, 197), aad = series(256, 193);
  // The inputs are checked first, so that a slip in the formula shows up here and not as ten wrong
  // ciphertexts.
  EXPECT_EQ(Hex(key), "7b3af9b87736f5b47332f1b06f2eedac6b2ae9a86726e5a46322e1a05f1edd9c");
  EXPECT_EQ(Hex(nonce), "7b30e59a4f04b96e23d88d42f7ac61");
  struct Entry {
    // Used for both the message and the associated data, so it must not exceed the 256 bytes each
    // series has. The entries lie mostly around multiples of 16, where a block is just short, full
    // or just exceeded.
    std::size_t len;
    const char* sealed;
  } entries[] = {
      {0, "9f1b3c417b5e0787ec5a4c7b5e254499"},
      {1, "da11fa90c3ee591ed43ec49ff54abe760e"},
      {15, "2b946e333a6ab172dd8f4e9b103400ebc664b6cc421a657f82a48e05828b4d"},
      {16, "309e4d8b1c52fa5656505dd5a3ade76a6b09b5f3d8a900247e835ae499b31dfd"},
      {17, "c6ce3001d516b3ea632cfd0fe71f660961c8aad509fea6eedc0c3e1018b02b8cef"},
      {31, "ca5b46d81799810cc49903142cc764ac58d637d80005fe5d951f21e06b19396f1cc12455f5fec86b03d743f5735afb"},
      {32, "a33f1c64a58b7e48a117b3ad2b94188a4615ca7a7c0cc87ced75da9edafcf4616f001b647e90ed289d4d1a5a5b43eb12"},
      {33, "190eea1e1b35247cc4e1187346b2225ec00e785ece7c154ade46663858ac1a39850ffe8d095e654f6499b7170ad4344a"
       "ef"},
      {64, "5c6e71240c9ffad421247efe5231a4dfb7ed4d919a123087862719177457d80b3bbe4fd4f072a1674c13df884c53ece7"
       "855e5ad16c42fb1d8b999306b36879801a88948d8854bca0cf6892c42288e9c0"},
      {255, "7c0656acddbac7da91b88cb7af4d31e394558c972bedbc1f9deb8205a4a118d324722b490e9b1bb5d40efdc1c20c40da"
       "b3a80e377cb2cb17e64bd97d0fb6f4015a0c82ec191179e19841da627a89586cffa737839d572a0af700d72ec4cfa0e0"
       "61cb234b8a8b1169b24d671053a830f16d07ae7b62c3476c9480281155a2169cacfc9e6044279eaa6d476794117944d9"
       "f6348bc85a4acd2c46531dd7190fc87cfedbd09f9aa5089f97bb3e02626fdcdc190bef0e84f062c7925b4f406fd3c49c"
       "031860b451d341e23518ab5455dfa19da0a070e3c750cf08736474d8bfeafd1c3e1cd871fa0983cec6ce5903c8baf9a4"
       "083224a5679d2a59887a13624568e239173289a23420f4e5734fcc6996f0d9"},
  };
  deoxys::AEADCipher a(key);
  for (const Entry& e : entries) {
    const Bytes m(msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(e.len));
    const Bytes ad(aad.begin(), aad.begin() + static_cast<std::ptrdiff_t>(e.len));
    EXPECT_EQ(Hex(DeoxysSeal(a, nonce, ad, m)), e.sealed) << "L=" << e.len;
  }
}

TEST_P(DeoxysII, ComputedVectors) {
  deoxys::Block seq, zero{};
  for (std::size_t k = 0; k < 16; ++k) seq[k] = static_cast<std::uint8_t>(k);
  // Each input byte equals its own index, so the output reads as the permutation itself: byte 0
  // comes from position 1, byte 1 from position 6, byte 7 from position 0.
  EXPECT_EQ(Hex(deoxys::H(seq)), "01060b0c050a0f00090e03040d020708");
  // LFSR2 shifts left and fills bit 0 with bit 7 XOR bit 5: 20 gives 41, while a0 has both bits
  // set and gives 40. LFSR3 shifts right and fills bit 7 with bit 0 XOR bit 6: 40 gives a0, while
  // 41 gives 20. The inputs take each feedback bit alone and both together.
  const Bytes in2 = Unhex("018020a0ff0055aa"), in3 = Unhex("01804041ff0055aa");
  Bytes out2, out3;
  for (std::uint8_t b : in2) out2.push_back(deoxys::LFSR2(b));
  for (std::uint8_t b : in3) out3.push_back(deoxys::LFSR3(b));
  EXPECT_EQ(Hex(out2), "02014140fe00aa54");
  EXPECT_EQ(Hex(out3), "8040a0207f002a55");

  deoxys::BC384 bc(kDeoxysKey);
  // With a zero tweak only the key and the round constant remain. The key halves 10..1f and 20..2f
  // XOR to 30 in every byte; the constant 01 02 04 08 2f 2f 2f 2f then changes the first eight, so
  // 30 ^ 01 = 31 and 30 ^ 2f = 1f.
  EXPECT_EQ(Hex(bc.SubTweakey(zero, 0)), "313234381f1f1f1f3030303030303030");
  // From index 1 on, the permutation and the LFSRs take part, so a mistake there passes the check
  // for index 0 and fails here.
  EXPECT_EQ(Hex(bc.SubTweakey(zero, 1)), "ca44de5f9f068e17df52ce43d54cc45d");
  EXPECT_EQ(Hex(bc.Encrypt(zero, zero)), "ba68aa19f5a41f494f8aee774f280413");
  deoxys::Block tagTweak{};
  // The tweak for the final tag step: 0x10 in front, then the 15 bytes of the nonce, which fill
  // the block exactly.
  tagTweak[0] = 0x10;
  std::copy(kDeoxysNonce.begin(), kDeoxysNonce.end(), tagTweak.begin() + 1);
  // At index 0 the tweak is simply XORed onto the value for a zero tweak: 31 ^ 10 = 21, 32 ^ 20 =
  // 12, 34 ^ 21 = 15.
  EXPECT_EQ(Hex(bc.SubTweakey(tagTweak, 0)), "2112151a3c3b3a391718191a1b1c1d1e");
  EXPECT_EQ(Hex(bc.SubTweakey(tagTweak, 1)), "ea61f474bb2fa007f77fec60f96de27a");
  EXPECT_EQ(Hex(bc.SubTweakey(tagTweak, 2)), "3b55b0d5b9d43f5e107d9ef72f4296c8");
  // The last one. Deoxys-BC-384 has 16 rounds and uses one subtweakey before the first and one
  // after each, so the indexes run from 0 to 16.
  EXPECT_EQ(Hex(bc.SubTweakey(tagTweak, 16)), "7e18e0ba6a38c690e0ba4412b8ea1442");
  // Equals the tag of O1. With neither message nor associated data the value to be encrypted is
  // the zero block, so a single call of the block cipher gives the whole result.
  EXPECT_EQ(Hex(bc.Encrypt(tagTweak, zero)), "2b97bd77712f0cde975309959dfe1d7c");

  const Derived d = Derive("deoxys-ii-256-128");
  ASSERT_TRUE(d.m);
  // The first 32 bytes of the key that aez-384 gets from the same password.
  EXPECT_EQ(Hex(d.m->Key()), "5f4dcc3b5aa765d61d8327deb882cf992b95990a9151374abd8ff8c5a7a0fe08");
  EXPECT_EQ(d.m->SaltSize(), 32u);
  EXPECT_EQ(Hex(d.sub), "ee187aed3f87574907a39db98606f60a526114831288097cac66054b33a9464f");
  const Seal seals[] = {
      {0, "0005", "f365d77733e0b2dde0e77600fae4afca0fa4"},
      {1, "68656c6c6f", "559cc7bb4cacd5f2eaf74dd318e987955ee6cd03a5"},
      {0, "017f00000100500102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "f08a983aaf8c1d287cbebf3cc0b6b202a5d8ead792a2cf6c52b2fc27991d4610cefeb87aeb7822527be10bd9efe83fc7222044782433"},
  };
  ExpectSessionSeals(d, 15, seals);
}

// --- both, through the Shadowsocks interfaces --------------------------------

ON_EACH_ROUND(ShadowsocksWideAEADs);

// The cross-check below queues its requests in this order and later walks the answers in the same
// order.
constexpr const char* kWide[] = {"aez-384", "deoxys-ii-256-128"};

// At every size path (AEZ-tiny, AEZ-core with and without a fragment, a
// partial Deoxys block): a session opens what it sealed, in place and
// between buffers, and refuses any changed byte, another nonce and a cut
// tag, leaving no plaintext behind.
TEST_P(ShadowsocksWideAEADs, RoundTripAndRefusals) {
  for (const char* name : kWide) {
    auto [m, err] = NewMethod(name, "pw");
    ASSERT_FALSE(err) << name;
    Bytes salt(m->SaltSize(), 7);
    AEADPtr a = m->SessionAEAD(salt);
    Bytes nonce(a->NonceSize(), 0x31);
    // 16383 is the largest payload a Shadowsocks AEAD chunk may carry; the small sizes lie on and
    // around the block limits.
    for (std::size_t n : {0, 1, 2, 3, 14, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 255, 256, 257, 1000, 16383}) {
      Bytes plain(n);
      for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 13 + 5);
      Bytes buf = plain;
      buf.resize(n + 16);
      a->Seal(nonce.data(), buf.data(), n);
      Bytes to(n + 16);
      // Must give the same bytes as sealing in place, which also shows that a repeated seal under
      // one nonce is repeatable.
      a->SealTo(nonce.data(), plain.data(), n, to.data());
      EXPECT_EQ(to, buf) << name << " n " << n;
      // OpenTo gets a copy so that buf stays intact for the refusals that follow.
      Bytes good = buf, out(n);
      ASSERT_TRUE(a->OpenTo(nonce.data(), good.data(), good.size(), out.data())) << name << " n " << n;
      EXPECT_EQ(out, plain) << name << " n " << n;
      // The last position is the final one of the n + 16 bytes. For n = 0 the list is 0, 0 and 15,
      // so it stays inside the buffer at every size.
      for (std::size_t at : {std::size_t(0), n / 2, n + 15}) {
        Bytes bad = buf;
        bad[at] ^= 0x40;
        EXPECT_FALSE(a->Open(nonce.data(), bad.data(), bad.size())) << name << " n " << n << " at " << at;
        EXPECT_TRUE(std::all_of(bad.begin(), bad.begin() + static_cast<std::ptrdiff_t>(n),
                                [](std::uint8_t b) { return b == 0; }))
            << name << " n " << n;
      }
      Bytes other = nonce;
      // Changes the last nonce byte, so a cipher that ignored the end of the nonce would be
      // caught.
      other.back() ^= 1;
      Bytes copy = buf;
      EXPECT_FALSE(a->Open(other.data(), copy.data(), copy.size())) << name << " n " << n;
      // Fifteen bytes are less than a tag. The length has to be checked first, because 15 - 16
      // would wrap round to a huge size.
      EXPECT_FALSE(a->Open(nonce.data(), buf.data(), 15)) << name;
    }
  }
}

// What a fresh connection under m sends for the writes, and what one reads
// from raw bytes.
std::string Sealed(MethodPtr m, const std::vector<std::string>& writes) {
  // Shared with the connection, so the test can still read what was written through its own
  // pointer.
  auto raw = std::make_shared<ScriptConn>();
  net::ConnPtr c = NewConn(raw, std::move(m));
  // The writes run one after another on the same connection, so they share one salt and one
  // running nonce counter.
  for (const auto& w : writes) EXPECT_FALSE(RunTask(c->Write(std::as_bytes(std::span(w.data(), w.size())))).err());
  return raw->written;
}
// The whole stream is offered as a single piece and read until an error ends it; that error comes
// back along with the data, so the caller has to look at both.
testing::ReadOut Opened(MethodPtr m, const std::string& raw) {
  return RunTask(testing::ReadAll(NewConn(std::make_shared<ScriptConn>(std::vector<std::string>{raw}), m)));
}

// Runs the node peer over the requests; one answer for each, or a failure
// that says what is missing.
std::vector<nlohmann::json> AskNodePeer(const std::vector<nlohmann::json>& requests) {
  const std::string root = testsupport::SourceRoot();
  const std::string node = testsupport::FindProgram("node");
  const std::string modules = root + "/third_party_data/aead-peers/node_modules";
  if (node.empty()) {
    // A failure and not a skip, so a machine without the peer cannot pass the cross-check
    // unnoticed. The empty result tells the caller to stop.
    ADD_FAILURE() << "node is not installed (Debian package nodejs; scripts/setup.sh installs it)";
    return {};
  }
  for (const char* pkg : {"/aez/package.json", "/@oasisprotocol/deoxysii/package.json"}) {
    if (!std::filesystem::exists(modules + pkg)) {
      ADD_FAILURE() << "the npm packages aez and @oasisprotocol/deoxysii are not installed in " << modules
                    << " (scripts/setup.sh installs them)";
      return {};
    }
  }
  testsupport::TempDir dir("ss-aead-peer");
  std::string lines;
  // One request per line. dump without indentation writes no line breaks, and those inside strings
  // are escaped, so a line is always a complete request.
  for (const nlohmann::json& r : requests) lines += r.dump() + "\n";
  // The requests travel in a file because they are too large for a command line: the 40000-byte
  // text alone is 80000 hex digits.
  const std::string in = dir.Write("requests.jsonl", lines);
  // NODE_PATH lets the script find packages that are not installed beside it. Error output is
  // merged in, so what node complains about appears in the failure text. The paths are in single
  // quotes and so must not contain one.
  const std::string cmd = "NODE_PATH='" + modules + "' '" + node + "' '" + root +
                          "/core/kernel/transport/tests/ss_aead_peer.js' '" + in + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char b[65536];
  // Reads to the end before closing, since a child with much output would otherwise block on a
  // full pipe. If popen failed, p is null, the loop does not run and the status stays -1.
  for (std::size_t n; p && (n = std::fread(b, 1, sizeof b, p)) > 0;) out.append(b, n);
  const int status = p ? ::pclose(p) : -1;
  std::vector<nlohmann::json> answers;
  std::istringstream s(out);
  for (std::string line; std::getline(s, line);)
    if (!line.empty()) answers.push_back(nlohmann::json::parse(line, nullptr, false));
  EXPECT_EQ(status, 0) << out.substr(0, 2000);
  EXPECT_EQ(answers.size(), requests.size()) << out.substr(0, 2000);
  // Answers are matched to requests by position alone, so with one missing or one too many none of
  // them can be assigned.
  if (answers.size() != requests.size()) return {};
  return answers;
}

// The independent implementations seal what ours open and open what ours
// seal: single seals at every size path, whole streams of chunks (the
// length chunk, the nonce counter over many chunks, a write larger than
// one chunk) and datagrams, keys derived on each side from the password.
TEST_P(ShadowsocksWideAEADs, NodePeerSealsAndOpensLikeUs) {
  const std::string password = "cross-check";
  // Larger than two full chunks: 40000 - 2 * 16383 = 7234, so a single write needs at least three.
  std::string big(40000, '\0');
  // i * 7 alone would repeat every 256 bytes; adding i / 300 shifts the pattern slowly, so parts
  // that were swapped or repeated do not look alike.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 300);
  struct Probe {
    std::string name;
    Bytes key, nonce, plain, sealed;
  };
  std::vector<Probe> probes;
  std::vector<nlohmann::json> reqs;
  for (const char* name : kWide) {
    auto [m, err] = NewMethod(name, password);
    ASSERT_FALSE(err) << name;
    for (std::size_t n : {0, 1, 2, 7, 15, 16, 17, 31, 32, 33, 48, 63, 64, 65, 100, 1000, 16383}) {
      // Key and plaintext get their sizes here because RandomBytes fills what is already there.
      // The nonce can be sized only once the cipher exists.
      Probe p{name, Bytes(m->Key().size()), {}, Bytes(n), {}};
      RandomBytes(p.key);
      RandomBytes(p.plain);
      // Takes the random key directly, without salt or derivation, so a mismatch in these probes
      // points to the cipher itself.
      AEADPtr a = NewAEAD(std::string_view(name) == "aez-384" ? AEADKind::AEZ384 : AEADKind::DeoxysII256, p.key);
      p.nonce.resize(a->NonceSize());
      RandomBytes(p.nonce);
      p.sealed = p.plain;
      p.sealed.resize(n + 16);
      a->Seal(p.nonce.data(), p.sealed.data(), n);
      // Each probe queues exactly two requests, seal and then open. The reading loop relies on
      // that number and order.
      reqs.push_back({{"op", "seal"}, {"alg", name}, {"key", Hex(p.key)}, {"nonce", Hex(p.nonce)}, {"plain", Hex(p.plain)}});
      reqs.push_back({{"op", "open"}, {"alg", name}, {"key", Hex(p.key)}, {"nonce", Hex(p.nonce)}, {"sealed", Hex(p.sealed)}});
      probes.push_back(std::move(p));
    }
    // The peer gets only the password and the raw stream, so it must take the salt from the front
    // and derive the session key itself. m is copied into the call because it is needed again
    // below.
    reqs.push_back({{"op", "stream-open"}, {"alg", name}, {"password", password},
                    {"stream", HexOf(Sealed(m, {"hello there ", big, "!"}))}});
    Bytes salt(m->SaltSize());
    RandomBytes(salt);
    reqs.push_back({{"op", "stream-seal"}, {"alg", name}, {"password", password}, {"salt", Hex(salt)},
                    {"pieces", nlohmann::json::array({HexOf("from node "), HexOf(big)})}});
    Bytes packet(kMaxPacket);
    // The length 7 is given explicitly because the header contains zero bytes, at which a plain C
    // string would end.
    const std::string dgram = std::string("\x01\x7f\x00\x00\x01\x00\x35", 7) + "query";
    auto [n, perr] = Pack(*m, {reinterpret_cast<const std::uint8_t*>(dgram.data()), dgram.size()}, packet);
    ASSERT_FALSE(perr) << name;
    // Pack returns how much of the buffer it used, and only that part is the datagram.
    reqs.push_back({{"op", "packet-open"}, {"alg", name}, {"password", password}, {"packet", Hex({packet.data(), n})}});
    reqs.push_back({{"op", "packet-seal"}, {"alg", name}, {"password", password}, {"salt", Hex(salt)},
                    {"plain", HexOf(dgram)}});
  }
  std::vector<nlohmann::json> answers = AskNodePeer(reqs);
  // AskNodePeer has already recorded the failure, so there is nothing to add.
  if (answers.empty()) return;
  // k runs over the answers and pi over the probes. Both carry on from one method to the next and
  // are not reset.
  std::size_t k = 0, pi = 0;
  for (const char* name : kWide) {
    MethodPtr m = NewMethod(name, password).value();
    // Stops where the probes of the next method begin. Each probe uses up two answers, so k then
    // stands on the first of the method's four stream and packet answers.
    for (; pi < probes.size() && probes[pi].name == name; ++pi, k += 2) {
      const Probe& p = probes[pi];
      EXPECT_EQ(answers[k].value("out", ""), Hex(p.sealed)) << name << " n " << p.plain.size() << " " << answers[k];
      // The default is a dash because the plaintext of size 0 is an empty string; a missing answer
      // would otherwise count as correct there.
      EXPECT_EQ(answers[k + 1].value("out", "-"), Hex(p.plain)) << name << " n " << p.plain.size() << " " << answers[k + 1];
      Bytes theirs = Unhex(answers[k].value("out", ""));
      AEADPtr a = NewAEAD(std::string_view(name) == "aez-384" ? AEADKind::AEZ384 : AEADKind::DeoxysII256, p.key);
      // Has to come before the comparison below, which steps back 16 bytes from the end.
      ASSERT_EQ(theirs.size(), p.plain.size() + 16) << name;
      ASSERT_TRUE(a->Open(p.nonce.data(), theirs.data(), theirs.size())) << name << " n " << p.plain.size();
      EXPECT_EQ(Bytes(theirs.begin(), theirs.end() - 16), p.plain) << name;
    }
    // The three writes are expected as one text, since a stream does not preserve where one write
    // ended and the next began.
    EXPECT_EQ(answers[k].value("plain", ""), HexOf("hello there " + big + "!")) << name << " " << answers[k].value("fail", "");
    const Bytes stream = Unhex(answers[k + 1].value("stream", ""));
    testing::ReadOut got = Opened(m, Text(stream));
    // Reading always ends with an error; EOF is the one that means the stream simply ran out and
    // no chunk was refused.
    EXPECT_TRUE(got.err.Is(errors::EOF_())) << name << ": " << got.err.Text();
    EXPECT_EQ(got.data, "from node " + big) << name;
    EXPECT_EQ(answers[k + 2].value("plain", ""), HexOf(std::string("\x01\x7f\x00\x00\x01\x00\x35", 7) + "query"))
        << name << " " << answers[k + 2].value("fail", "");
    Bytes theirPacket = Unhex(answers[k + 3].value("packet", ""));
    auto [plain, uerr] = Unpack(*m, theirPacket);
    ASSERT_FALSE(uerr) << name << ": " << uerr.Text();
    EXPECT_EQ(Hex(plain), HexOf(std::string("\x01\x7f\x00\x00\x01\x00\x35", 7) + "query")) << name;
    // Steps over the four answers that follow the probes. With 17 sizes that makes 2 * 17 + 4 = 38
    // answers per method; a request added above must change this number and the offsets used here.
    k += 4;
  }
}

}  // namespace
}  // namespace ostrel::transport::shadowsocks::widetest
