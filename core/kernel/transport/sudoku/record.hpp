// The Sudoku record layer: AEAD records carrying their epoch and sequence in
// clear, per-epoch keys, a new epoch after every 32 MiB sent, strict order on
// receipt with bounded forward epoch jumps.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/queue/async_mutex.hpp"
#include "core/kernel/transport/tls13/crypto.hpp"

namespace ostrel::transport::sudoku {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kRecordHeader = 12;
inline constexpr std::size_t kRecordMaxPayload = 65535 - kRecordHeader - 16;
inline constexpr std::uint64_t kRekeyBytes = 32ull << 20;
inline constexpr std::uint32_t kMaxEpochJump = 8;

namespace detail {
// n-byte big-endian integers, as records and hellos carry them.
inline void PutBE(std::uint8_t* p, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

inline std::uint64_t GetBE(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}
}  // namespace detail

// Reads exactly p.size() bytes: EOF when nothing came, unexpected EOF when
// only part did.
inline Task<Error> ReadFull(net::Conn& c, std::span<std::uint8_t> p) { return net::ReadExact(c, p); }

class RecordConn final : public net::ConnWrapper<RecordConn> {
 public:
  // Fails on a missing connection or short base keys.
  static errors::Result<std::shared_ptr<RecordConn>> New(net::ConnPtr c, std::string method, Bytes send, Bytes recv);

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  // New base keys; both ends switch at the same point of each direction.
  Task<Error> Rekey(Bytes send, Bytes recv);

  const std::string& Method() const { return method_; }

  RecordConn(net::ConnPtr c, std::string method) : ConnWrapper(std::move(c)), method_(std::move(method)) {}

 private:
  Error ResetTraffic();
  errors::Result<std::unique_ptr<tls13::Aead>> NewAead(const Bytes& base, std::uint32_t epoch, bool seal) const;

  std::string method_;
  queue::AsyncMutex write_mu_, read_mu_;
  Bytes base_send_, base_recv_;
  std::unique_ptr<tls13::Aead> send_aead_, recv_aead_;
  std::uint32_t send_aead_epoch_ = 0, recv_aead_epoch_ = 0;
  std::uint32_t send_epoch_ = 0;
  std::uint64_t send_seq_ = 0;
  std::uint64_t send_bytes_ = 0;
  std::uint32_t send_epoch_updates_ = 0;
  std::uint32_t recv_epoch_ = 0;
  std::uint64_t recv_seq_ = 0;
  bool recv_initialized_ = false;
  Bytes read_buf_;
  std::size_t read_off_ = 0;
  Bytes frame_;
};

Bytes DeriveEpochKey(std::span<const std::uint8_t> base, std::uint32_t epoch, std::string_view method);

}  // namespace ostrel::transport::sudoku
