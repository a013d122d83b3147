/*
 * Builds encrypted and letter-substituted configuration texts and checks that the decoder recovers
 * them, or gives the input back unchanged when it cannot. The sealing helpers use OpenSSL
 * directly, so the decryption is tested against an independent writer. They read the current
 * password and alphabet on each call, which lets a test replace these process-wide secrets and
 * still produce matching input. The base64 decoder and the memory wipe are tested on their own at
 * the end.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <string>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/convert/decrypt.hpp"

namespace ostrel::convert {
namespace {

// The standard base64 alphabet in order: a character's index here is its six-bit value.
constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const std::string kConfig = "mixed-port: 7890\nproxies:\n  - {name: a, type: ss}\nrules:\n  - MATCH,DIRECT\n";

// Seals plain as the client's writer does: nonce, ciphertext, tag; the key
// is SHA-256 of the key text.
std::string Seal(std::string_view plain, std::string_view keyText) {
  unsigned char key[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(keyText.data()), keyText.size(), key);
  unsigned char nonce[12];
  RAND_bytes(nonce, sizeof nonce);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The cipher is chosen first, without key or nonce, so that the nonce length can be set before
  // the second init call supplies both.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nonce);
  std::string out(reinterpret_cast<char*>(nonce), sizeof nonce);
  std::string ct(plain.size(), '\0');
  int n = 0;
  // An empty plaintext skips the update and leaves n at 0, so the output is just the nonce and the
  // tag, 28 bytes.
  if (!plain.empty())
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(ct.data()), &n,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  int f = 0;
  // In GCM the final call adds no ciphertext, but it completes the tag, which can be read only
  // afterwards.
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(ct.data()) + n, &f);
  unsigned char tag[16];
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(ctx);
  out += ct;
  out.append(reinterpret_cast<char*>(tag), 16);
  return out;
}

std::string Wrap(std::string_view plain, bool padded = true) {
  return Base64Encode(Seal(plain, detail::configPassword()), padded);
}

std::string Substitute(std::string_view plain) {
  std::string b = Base64Encode(plain);
  std::string own = detail::configAlphabet();
  // Each letter is swapped for the one at the same index of the configured alphabet, which must
  // therefore have 64 entries. The padding '=' is not in kStd and stays as it is.
  for (auto& c : b) {
    auto i = kStd.find(c);
    if (i != std::string_view::npos) c = own[i];
  }
  return b;
}

// Ends each piece with CRLF, the last one included. The 74-byte kConfig seals to 102 bytes and 136
// base64 characters, which at width 76 gives lines of 76 and 60.
std::string Lines(const std::string& s, std::size_t width) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += width) out += s.substr(i, width) + "\r\n";
  return out;
}

TEST(DecryptConfig, AesFormRoundTrip) {
  EXPECT_EQ(DecryptConfig(Wrap(kConfig)), kConfig);
  std::string unpadded = Wrap(kConfig, false);
  ASSERT_NE(unpadded.back(), '=');
  EXPECT_EQ(DecryptConfig(unpadded), kConfig);
  EXPECT_EQ(DecryptConfig("  \n" + Lines(Wrap(kConfig), 76) + "\n"), kConfig);
  // A JSON object without markers is accepted by its braces.
  EXPECT_EQ(DecryptConfig(Wrap("{\"a\":1}")), "{\"a\":1}");
}

TEST(DecryptConfig, AesFailuresFallBack) {
  // Plaintext with no marker and no framing: the wrapped text comes back.
  std::string w = Wrap("just words here");
  EXPECT_EQ(DecryptConfig(w), w);
  // A damaged tag.
  std::string raw = Seal(kConfig, detail::configPassword());
  // Flipping one bit of the last tag byte is enough to fail authentication, though nonce and
  // ciphertext are intact.
  raw.back() = static_cast<char>(raw.back() ^ 1);
  std::string bad = Base64Encode(raw);
  EXPECT_EQ(DecodeAESGCMBase64(bad), bad);
  // A wrong key.
  std::string other = Base64Encode(Seal(kConfig, "another key text"));
  EXPECT_EQ(DecodeAESGCMBase64(other), other);
  // 27 bytes are not tried; 28 authenticate an empty plaintext, a failure.
  std::string b27 = Base64Encode(std::string(27, 'x'));
  EXPECT_EQ(DecodeAESGCMBase64(b27), b27);
  std::string b28 = Base64Encode(Seal("", detail::configPassword()));
  EXPECT_EQ(DecodeAESGCMBase64(b28), b28);
}

TEST(DecryptConfig, SubstitutionFallback) {
  std::string s = Substitute(kConfig);
  // Guards the test itself: if the configured alphabet were the standard one, the substitution
  // would change nothing and prove nothing.
  EXPECT_NE(s, Base64Encode(kConfig));
  EXPECT_EQ(DecodeObfuscatedBase64(s), kConfig);
  EXPECT_EQ(DecryptConfig(s), kConfig);
  std::string noMarker = Substitute("plain words");
  EXPECT_EQ(DecodeObfuscatedBase64(noMarker), noMarker);
  EXPECT_EQ(DecryptConfig(noMarker), noMarker);
}

TEST(DecryptConfig, PlainAndOtherTexts) {
  EXPECT_EQ(DecryptConfig(""), "");
  // The ideographic space U+3000 counts as white space too, although it takes several bytes in
  // UTF-8.
  EXPECT_EQ(DecryptConfig(" \t\n\u3000"), "");
  // Plain text comes back trimmed at both ends, so even the newline that belongs to kConfig is
  // gone, hence size() - 1.
  EXPECT_EQ(DecryptConfig("  " + kConfig + "\n\n"), kConfig.substr(0, kConfig.size() - 1));
  EXPECT_EQ(DecryptConfig("port: 1"), "port: 1");
  // The mode line starts only at byte 603, behind the long comment. isYAMLConfig does not accept
  // this text while isValidConfig does.
  std::string header = "# " + std::string(600, '-') + "\nmode: rule\n";
  EXPECT_EQ(DecryptConfig(header), header.substr(0, header.size() - 1));
  EXPECT_FALSE(isYAMLConfig(header));
  EXPECT_TRUE(isValidConfig(header));
  EXPECT_EQ(DecryptConfig("%%% not anything"), "%%% not anything");
}

TEST(DecryptConfig, SecretsCanBeReplaced) {
  // The secrets are shared by the whole process, so both are saved here and put back at the end
  // for the tests that follow.
  std::string keep = detail::configPassword();
  std::string ownBefore = detail::configAlphabet();
  ASSERT_TRUE(SetConfigSecrets("my own key text!", ""));
  std::string w = Base64Encode(Seal(kConfig, "my own key text!"));
  EXPECT_EQ(DecryptConfig(w), kConfig);
  EXPECT_FALSE(SetConfigSecrets("", "too short"));
  // The reversed alphabet still has the 64 characters once each, so it is a valid substitution:
  // 'A' becomes '/'.
  std::string reversed(kStd.rbegin(), kStd.rend());
  ASSERT_TRUE(SetConfigSecrets("", reversed));
  EXPECT_EQ(DecryptConfig(Substitute(kConfig)), kConfig);
  ASSERT_TRUE(SetConfigSecrets(keep, ownBefore));
  EXPECT_EQ(detail::configPassword(), keep);
}

TEST(Base64, Forms) {
  std::string out;
  EXPECT_FALSE(Base64Decode("aGk=", true, out));
  EXPECT_EQ(out, "hi");
  EXPECT_TRUE(Base64Decode("aGk", true, out));
  EXPECT_FALSE(Base64Decode("aGk", false, out));
  EXPECT_TRUE(Base64Decode("aGk=", false, out));
  // A single character carries six bits, too few for one byte, so it is refused even without
  // padding.
  EXPECT_TRUE(Base64Decode("a", false, out));
  EXPECT_TRUE(Base64Decode("aG=k", true, out));
  EXPECT_TRUE(Base64Decode("aGk==", true, out));
  EXPECT_FALSE(Base64Decode("aG\r\nk=", true, out));
  EXPECT_EQ(out, "hi");
  // The last character gives four bits to the second byte and leaves two over. 'k' is 36 and
  // leaves 00, 'l' is 37 and leaves 01; both decode to "hi".
  EXPECT_FALSE(Base64Decode("aGl", false, out)) << "left-over bits need not be zero";
  EXPECT_EQ(tryDecodeBase64("  \n", out).Text(), "empty base64 input");
  EXPECT_FALSE(tryDecodeBase64(" aGk= ", out));
  EXPECT_EQ(out, "hi");
}

TEST(SecureZero, Wipes) {
  std::string s = "secret";
  SecureZero(s);
  // The length stays at six, so the wipe overwrites the characters and does not clear the string.
  EXPECT_EQ(s, std::string(6, '\0'));
  std::string empty;
  SecureZero(empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace ostrel::convert
