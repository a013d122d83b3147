// Values both ends of a Sudoku connection must share forever: changing any of
// them makes this build unable to talk to earlier ones.
#pragma once

#include <cstdint>
#include <string_view>

namespace ostrel::transport::sudoku {

// Seeding table of the lagged Fibonacci generator that shuffles the grids.
inline constexpr std::int64_t kShuffleSeedTable[607] = {
#include "core/kernel/transport/sudoku/seed_table.inc"
};
static_assert(kShuffleSeedTable[0] == INT64_C(-4181792142133755926));
static_assert(kShuffleSeedTable[3] == INT64_C(5333664234075297259));
static_assert(kShuffleSeedTable[606] == INT64_C(4152330101494654406));

// Replaces a shuffle seed that reduces to 0.
inline constexpr std::int32_t kShuffleZeroSeed = 89482311;
// Replaces an all-zero state of the per-connection xorshift generator.
inline constexpr std::uint64_t kRandZeroState = 0x9E3779B97F4A7C15ull;

// Prefix of the table fingerprint input.
inline constexpr std::string_view kTableHintLabel = "sudoku-table-hint";

// Record layer: the label in front of the method name in the epoch key input.
inline constexpr std::string_view kRecordEpochLabel = "sudoku-rec-key";
// Key schedule: pre-shared and session base labels per direction.
inline constexpr std::string_view kPskC2SLabel = "sudoku-psk-c2s";
inline constexpr std::string_view kPskS2CLabel = "sudoku-psk-s2c";
inline constexpr std::string_view kSessionC2SLabel = "sudoku-session-c2s";
inline constexpr std::string_view kSessionS2CLabel = "sudoku-session-s2c";
static_assert(kRecordEpochLabel.size() == 14);
static_assert(kPskC2SLabel.size() == 14 && kPskS2CLabel.size() == 14);
static_assert(kSessionC2SLabel.size() == 18 && kSessionS2CLabel.size() == 18);

// HTTP mask tunnels: hashed in front of the key seed to make the token key.
inline constexpr std::string_view kTunnelAuthLabel = "sudoku-httpmask-auth-v1:";
static_assert(kTunnelAuthLabel.size() == 24);

}  // namespace ostrel::transport::sudoku
