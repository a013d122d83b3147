// One full AES encryption round on a 16-byte state, the building block of
// the wide-block and tweakable ciphers (AEZ, Deoxys-BC): SubBytes,
// ShiftRows, MixColumns, then the round key, as the x86 AESENC instruction.
// OpenSSL offers no single round. Where the processor has AES instructions
// they compute it; elsewhere a portable round does, in constant time: its
// S-box is the field inverse and affine map computed on all bytes at once,
// so no memory access depends on secret bytes (a table round leaks them
// through the cache).
#pragma once

#include <cstdint>

namespace ostrel::transport::shadowsocks::aesround {

// Whether the rounds run on the processor's AES instructions: they exist,
// and the portable round is not forced.
bool Hardware() noexcept;
// Whether the processor has the AES instructions (and SSSE3) at all.
bool HardwarePresent() noexcept;
// Makes the rounds portable even where the instructions exist (on), or
// lets them use the instructions again (off); returns the former setting.
// For tests and benchmarks of the portable round.
bool ForcePortable(bool on) noexcept;

// s = n rounds of s under the round keys keys[0, 16n), in order.
void Rounds(std::uint8_t* s, const std::uint8_t* keys, int n) noexcept;
// One portable round: s = MixColumns(ShiftRows(SubBytes(s))) xor rk.
void PortableRound(std::uint8_t* s, const std::uint8_t* rk) noexcept;

}  // namespace ostrel::transport::shadowsocks::aesround
