// The Sudoku obfuscation layers over a stream: the grid codec (four hints per
// byte plus padding) and the packed downlink (one group byte per six bits).
#pragma once

#include <mutex>
#include <vector>

#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/queue/async_mutex.hpp"
#include "core/kernel/transport/sudoku/table.hpp"

namespace ostrel::transport::sudoku {

// Padding probability per opportunity, as a fraction of 2^32.
std::uint64_t PickPaddingThreshold(SudokuRand& rng, int min_pct, int max_pct);

// Appends the hint encoding of p (with padding unless threshold is 0).
void EncodeSudokuPayload(std::vector<std::uint8_t>& out, const Table& t, SudokuRand& rng, std::uint64_t threshold,
                         std::span<const std::uint8_t> p);

// Decoded bytes that did not fit the caller's buffer.
class PendingBuffer {
 public:
  std::size_t Available() const { return data_.size() - off_; }
  void Append(std::uint8_t b) { data_.push_back(b); }
  std::size_t Drain(std::span<std::byte> p);

 private:
  std::vector<std::uint8_t> data_;
  std::size_t off_ = 0;
};

// The grid codec: writes encode with the table, reads decode with it.
class Conn final : public net::ConnWrapper<Conn> {
 public:
  Conn(net::ConnPtr c, TablePtr table, int pad_min, int pad_max, bool record);

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;

  void StopRecording();
  // Every raw byte read while recording.
  std::vector<std::uint8_t> GetBufferedAndRecorded() const;

 private:
  TablePtr table_;
  const Table& t_;
  std::vector<std::uint8_t> raw_;
  PendingBuffer pending_;
  std::array<std::uint8_t, 4> hint_buf_{};
  int hint_count_ = 0;
  bool failed_ = false;
  queue::AsyncMutex write_mu_;
  std::vector<std::uint8_t> write_buf_;
  SudokuRand rng_;
  std::uint64_t threshold_;
  mutable std::mutex record_mu_;
  bool recording_ = false;
  std::vector<std::uint8_t> recorder_;
};

// The packed downlink: 6-bit groups as layout group bytes, a pad marker
// after a write that ends inside a group.
class PackedConn final : public net::ConnWrapper<PackedConn> {
 public:
  PackedConn(net::ConnPtr c, TablePtr table, int pad_min, int pad_max);

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  // Closes an open group; normally sends at most one padding byte.
  Task<Error> Flush();

 private:
  void AppendGroup(std::uint8_t g);
  void MaybePad();
  void ForcedPad();

  TablePtr table_;
  const ByteLayout& layout_;
  std::vector<std::uint8_t> pad_pool_;
  std::uint8_t pad_marker_;
  std::vector<std::uint8_t> raw_;
  PendingBuffer pending_;
  std::uint64_t read_bits_buf_ = 0;
  int read_bits_ = 0;
  queue::AsyncMutex write_mu_;
  std::vector<std::uint8_t> write_buf_;
  std::uint64_t bit_buf_ = 0;
  int bit_count_ = 0;
  SudokuRand rng_;
  std::uint64_t threshold_;
};

Error MapMissError();  // "INVALID_SUDOKU_MAP_MISS"

}  // namespace ostrel::transport::sudoku
