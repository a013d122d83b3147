// ML-KEM-768 (FIPS 203): key generation, encapsulation and decapsulation,
// deterministic forms for known-answer checks and random forms for use.
#pragma once

#include <cstddef>

#include "core/kernel/transport/tls13/crypto.hpp"

namespace ostrel::transport::tls13::mlkem768 {

inline constexpr std::size_t kEncapsulationKeySize = 1184;
inline constexpr std::size_t kDecapsulationKeySize = 2400;
inline constexpr std::size_t kCiphertextSize = 1088;
inline constexpr std::size_t kSharedSecretSize = 32;

struct KeyPair {
  Bytes encapsulationKey;
  Bytes decapsulationKey;
};
// From the two 32-byte seeds d and z.
KeyPair KeyGenDeterministic(ByteView d, ByteView z);
KeyPair GenerateKey();

struct Encapsulation {
  Bytes ciphertext;
  Bytes sharedSecret;
  Error err;  // the encapsulation key is malformed
};
// From the 32-byte message m.
Encapsulation EncapsDeterministic(ByteView encapsulationKey, ByteView m);
Encapsulation Encapsulate(ByteView encapsulationKey);

// The shared secret; a tampered ciphertext yields the implicit-rejection
// secret. Sizes are the caller's to check.
Bytes Decapsulate(ByteView decapsulationKey, ByteView ciphertext);

// The K-PKE steps and the seed form shared with the draft Kyber below.
KeyPair KeyGenFrom(ByteView d, ByteView z, bool mlkem);
Encapsulation EncryptRaw(ByteView encapsulationKey, ByteView m, ByteView r);
Bytes DecryptRaw(ByteView pkeKey, ByteView ciphertext);

}  // namespace ostrel::transport::tls13::mlkem768

// Kyber768 as in the X25519Kyber768Draft00 group that browsers offered
// before ML-KEM.
namespace ostrel::transport::tls13::kyber768draft {
mlkem768::KeyPair GenerateKey();
mlkem768::Encapsulation Encapsulate(ByteView encapsulationKey);
Bytes Decapsulate(ByteView decapsulationKey, ByteView ciphertext);
}  // namespace ostrel::transport::tls13::kyber768draft
