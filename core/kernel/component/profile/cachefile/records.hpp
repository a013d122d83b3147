// The records the cache file keeps as MessagePack values.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::cachefile {

using WallTime = std::chrono::system_clock::time_point;
using Bytes = std::vector<std::uint8_t>;
// The MD5 digest of downloaded content; all zero stands for no digest.
using HashBytes = std::array<std::uint8_t, 16>;

// What the "etag" bucket holds for a download URL.
struct EtagWithHash {
  HashBytes Hash{};
  std::string ETag;
  WallTime Time{};

  friend bool operator==(const EtagWithHash&, const EtagWithHash&) = default;
};

// What the "storage" bucket holds for a client's key. An absent payload is
// kept apart from an empty one.
struct StorageData {
  std::optional<Bytes> Data;
  WallTime Time{};

  friend bool operator==(const StorageData&, const StorageData&) = default;
};

// {"Hash": bin 8 of 16 bytes, "ETag": str, "Time": timestamp}: always begins
// with 0x83.
std::string EncodeEtagWithHash(const EtagWithHash& v);
errors::Result<EtagWithHash> DecodeEtagWithHash(std::string_view data);

// {"Data": bin or nil, "Time": timestamp}.
std::string EncodeStorageData(const StorageData& v);
errors::Result<StorageData> DecodeStorageData(std::string_view data);

}  // namespace ostrel::cachefile
