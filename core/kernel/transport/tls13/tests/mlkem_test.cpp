#include "core/kernel/transport/tls13/mlkem.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace ostrel::transport::tls13::mlkem768 {
namespace {

Bytes Seq(std::uint8_t start, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

std::string HexOf(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

std::string Sha3(ByteView b) {
  std::uint8_t out[32];
  unsigned n = 0;
  EVP_Digest(b.data(), b.size(), out, &n, EVP_sha3_256(), nullptr);
  return HexOf(ByteView(out, 32));
}

// Encapsulation to a fresh key and decapsulation give one secret, for many
// keys (each run draws new ones: a fault in the ring arithmetic or the
// compression shows up as a mismatch).
TEST(MlKem768, EncapsulateDecapsulateAgree) {
  for (int i = 0; i < 50; ++i) {
    KeyPair kp = GenerateKey();
    ASSERT_EQ(kp.encapsulationKey.size(), kEncapsulationKeySize);
    ASSERT_EQ(kp.decapsulationKey.size(), kDecapsulationKeySize);
    Encapsulation enc = Encapsulate(kp.encapsulationKey);
    ASSERT_FALSE(enc.err) << enc.err.Text();
    ASSERT_EQ(enc.ciphertext.size(), kCiphertextSize);
    ASSERT_EQ(enc.sharedSecret.size(), kSharedSecretSize);
    EXPECT_EQ(Decapsulate(kp.decapsulationKey, enc.ciphertext), enc.sharedSecret) << "key " << i;
  }
}

// The decapsulation key carries the encapsulation key, its hash and z, in
// that order.
TEST(MlKem768, DecapsulationKeyLayout) {
  Bytes d = Seq(0, 32), z = Seq(32, 32);
  KeyPair kp = KeyGenDeterministic(d, z);
  ByteView dk(kp.decapsulationKey);
  EXPECT_EQ(Bytes(dk.begin() + 1152, dk.begin() + 1152 + 1184), kp.encapsulationKey);
  std::uint8_t h[32];
  unsigned n = 0;
  EVP_Digest(kp.encapsulationKey.data(), kp.encapsulationKey.size(), h, &n, EVP_sha3_256(), nullptr);
  EXPECT_EQ(Bytes(dk.begin() + 2336, dk.begin() + 2368), Bytes(h, h + 32));
  EXPECT_EQ(Bytes(dk.begin() + 2368, dk.end()), z);
}

// A changed ciphertext gives the implicit-rejection secret J(z || c).
TEST(MlKem768, TamperedCiphertextGetsRejectionSecret) {
  Bytes z = Seq(32, 32);
  KeyPair kp = KeyGenDeterministic(Seq(0, 32), z);
  Encapsulation enc = EncapsDeterministic(kp.encapsulationKey, Seq(64, 32));
  ASSERT_FALSE(enc.err);
  for (std::size_t pos : {std::size_t{0}, std::size_t{500}, kCiphertextSize - 1}) {
    Bytes c = enc.ciphertext;
    c[pos] ^= 0x01;
    Bytes in = z;
    in.insert(in.end(), c.begin(), c.end());
    std::uint8_t want[32];
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    EVP_DigestFinalXOF(ctx, want, 32);
    EVP_MD_CTX_free(ctx);
    Bytes got = Decapsulate(kp.decapsulationKey, c);
    EXPECT_EQ(got, Bytes(want, want + 32)) << "byte " << pos;
    EXPECT_NE(got, enc.sharedSecret) << "byte " << pos;
  }
}

// An encapsulation key with a coefficient of q or more is refused.
TEST(MlKem768, MalformedEncapsulationKeyRefused) {
  KeyPair kp = KeyGenDeterministic(Seq(0, 32), Seq(32, 32));
  Bytes ek = kp.encapsulationKey;
  ek[0] = 0xFF;
  ek[1] |= 0x0F;  // the first 12-bit coefficient becomes 4095
  EXPECT_TRUE(EncapsDeterministic(ek, Seq(64, 32)).err);
  Bytes shortKey(kp.encapsulationKey.begin(), kp.encapsulationKey.end() - 1);
  EXPECT_TRUE(EncapsDeterministic(shortKey, Seq(64, 32)).err);
  EXPECT_FALSE(EncapsDeterministic(kp.encapsulationKey, Seq(64, 32)).err);
}

// Fixed seeds give fixed outputs; the digests pin this implementation's
// results so a change in any step shows.
TEST(MlKem768, DeterministicVector) {
  KeyPair kp = KeyGenDeterministic(Seq(0, 32), Seq(32, 32));
  Encapsulation enc = EncapsDeterministic(kp.encapsulationKey, Seq(64, 32));
  ASSERT_FALSE(enc.err);
  EXPECT_EQ(Sha3(kp.encapsulationKey), "a24e16d8f8f9383a95b77050f4d9fd2f5733eec1d63ef3c23ebf9918173669a7");
  EXPECT_EQ(Sha3(kp.decapsulationKey), "1149f17c3c4ac6ab1e3e2d9d8bd0171355ac0fa31bb8855c48ceade874c0864b");
  EXPECT_EQ(Sha3(enc.ciphertext), "b4cfbd24cef67afd3764276c6980e0f88f8e9ca57f59b7f12fe1a9c1e72f4710");
  EXPECT_EQ(HexOf(enc.sharedSecret), "9cddd089ffe70e3996e76f7c8d06746df34d07e8657bc0fcf2bb0e1c3084aea1");
  EXPECT_EQ(Decapsulate(kp.decapsulationKey, enc.ciphertext), enc.sharedSecret);
}

// A ciphertext made by an independent ML-KEM-768 implementation for the key
// of the seed 00 01 ... 3f (d then z), with the secret it encapsulated: our
// decapsulation, which encrypts again and compares, must reach the same
// secret, and our key from that seed is the one it encapsulated to.
TEST(MlKem768, DecapsulatesIndependentCiphertext) {
  const std::string ctHex =
    "d7cd18357994d9b795f13d985239998b3e26df2799407e95efd0e563f785c5aaf79b28ee63056bfdd13f1a51f210d13b"
    "fb2f373a0624cb44996a9616a6368e5a552ca2d5296736ecbc3cd7909ee8c2f830e32e4add186ebd326d011c9017f471"
    "257103154b2d241e2a4683fd544c28fee82545911468349680244e539df0252051c5aab0d871e91abe17ad10a66dea9e"
    "5e360ac5e2f3eafd4d7a578b52340610272befbfeb8c9c60cf76829947fb83dce95e882cb28dfc0125c42328b91ba50d"
    "74a816957fbada9ce2e1b2881aa8c4d07f53233527fadc7e9c4ca9df7e2ea5af088853244fb4e2ab19cd37211578edef"
    "8ac52f2267285fdd49987309ef14344792d9bfd607701a4022d848396066753db0575e8972e8b5a6344a7ec331e94e5d"
    "9be7ba9bc10f2bf19e122f768e4725fd73ce901ab01aca0861b5c68e81315fc8b3dc275e2b870a5f63dc1adcafd8721a"
    "d7ba04c176053c20094f7b37f1dc46d0852216d3b6ccbce5f61a4658efcd2cffb11d3814713b4d68fadebb1c0f9582ee"
    "16f123a9d908dc1804f4b6094bf9eabbeba68c2215f4dd050f564d652e53a0af4e8ef9dc1efb579394f13b1931736d4d"
    "173fb1eeae0da758925b305c00adfc27299ae42519367cd5ab1af65b52bdeb0089c7c2cba483f9032c03d7935a364d05"
    "c124a77aade343d7ad5f207e9918c89091cb3d10713791a7091fe7394217f04f0c7a167f6df3b5336f32773031aaac67"
    "fe0456db46898cf1fa8e9bb08678b3c96e63fd9b0046d8fdd8e2af7bb438b48e40228dee30227bc5244e17980150478c"
    "7c9db34b552e650d59cb82b40223b3bbf271b2da04ad9acbe2ed1b2b778a69dbae861ec42fb835e9b813e42b1ae86e5f"
    "81acd27ad3a5bd3aeafed6b08600236f76a2edb27af234d9800d61e1aced9cab4179950310e9e577af6ffe7beb5f1843"
    "ff8e65932aee78220bd4139e5505556bb1fdc004b3a2e521cdf9e52f14ec0c5bafc0f727d7baa3f8a7cbdb8da087f332"
    "98aa9c622f9f9e3dab8dcc73225d21dd3e4585ebd6608e8d15a72ce003fcb8382e98daca550d3c7475993fadc3c5d793"
    "08f625aac892245a396f3b333430228915fb1b94fa9d8c7e80280264050b1988fe1dada0067f45b204c9290d4c1d0b6f"
    "3437084de239026c41cd16c288043622187f44bb5cb952b28e7dbe34fa911bb189c1b74bfb1aaad560b6bec486624975"
    "143bd9005a1ba5488f9ccf04d23427062249afd65966e8cdf5e6925bb68330c132ed8c1a79900d05b16f7cc64ff29f83"
    "38b01cd124978199fd807f6b4c6c036ad9faced1d79df0d623cb601a5472bda98698e43487b683af762d9e28d0f6d199"
    "7bb62fb6911e30a46be6b1f4682a0b292a6a311be8695ec3b41c355b72c969800900305b77697f5ed3952c20d65e3d04"
    "a01689ffd94ea05a77747ccaadf27aaee49f30b543fec10e8935e7a424c816892ee111eb254b64def5b5baa1cc2b4df2"
    "8cb45494701983e480042fd2d17fb835db0a64dcfdc1dfd14ecbcf16614db4d4";
  Bytes seed = Seq(0, 64);
  KeyPair kp = KeyGenDeterministic(ByteView(seed).first(32), ByteView(seed).subspan(32));
  EXPECT_EQ(Sha3(kp.encapsulationKey), "a24e16d8f8f9383a95b77050f4d9fd2f5733eec1d63ef3c23ebf9918173669a7");
  Bytes ct;
  for (std::size_t i = 0; i + 1 < ctHex.size(); i += 2) ct.push_back(static_cast<std::uint8_t>(std::stoi(ctHex.substr(i, 2), nullptr, 16)));
  ASSERT_EQ(ct.size(), kCiphertextSize);
  EXPECT_EQ(HexOf(Decapsulate(kp.decapsulationKey, ct)), "f2d7ec7ba05169292331d94692f69670b690dfc7e912a403868eca1e052e678a");
}

}  // namespace
}  // namespace ostrel::transport::tls13::mlkem768
