// The small part of MessagePack that the cache file's records use: maps with
// text keys, strings, binary blobs, nil and the timestamp extension. The
// writer always picks the shortest form; the reader also takes the longer
// forms and skips values of any type it is not asked for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::cachefile::msgpack {

using WallTime = std::chrono::system_clock::time_point;

class Writer {
 public:
  void MapHeader(std::uint32_t entries);
  void Str(std::string_view s);
  void Bin(std::string_view bytes);
  void Nil();
  void Time(WallTime t);

  const std::string& Bytes() const noexcept { return out_; }
  std::string Take() noexcept { return std::move(out_); }

 private:
  void Be(std::uint64_t v, int bytes);
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  // Entries of a map; nil reads as an empty map.
  errors::Result<std::uint32_t> MapHeader();
  // A string or a binary blob; nil reads as absent.
  errors::Result<std::optional<std::string>> Bytes();
  // A timestamp extension of 4, 8 or 12 bytes; nil reads as the zero time.
  errors::Result<WallTime> Time();
  // Steps over one value of any type.
  Error Skip();

  std::size_t Remaining() const noexcept { return data_.size() - pos_; }

 private:
  errors::Result<std::string_view> Take(std::size_t n);
  errors::Result<std::uint64_t> Uint(int bytes);
  Error SkipValue(int depth);
  Error Unexpected(std::uint8_t code, std::string_view what) const;

  std::string_view data_;
  std::size_t pos_ = 0;
};

}  // namespace ostrel::cachefile::msgpack
