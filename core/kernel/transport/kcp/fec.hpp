// Reed-Solomon forward error correction of kcptun packets. Every group of
// `data` data shards is followed by `parity` parity shards; a shard's header
// is its 32-bit sequence number and a 16-bit type, a data shard's payload
// starts with its own length (2 bytes, counting itself), and parity is made
// over the data shards zero-padded to the group's longest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <vector>

namespace ostrel::transport::kcp {

inline constexpr std::size_t kFecHeader = 6, kFecHeaderPlus2 = 8;
inline constexpr std::uint16_t kFecData = 0xf1, kFecParity = 0xf2;

// The systematic code over GF(2^8): the identity over a Vandermonde matrix
// reduced so that its top rows are the identity.
class ReedSolomon {
 public:
  ReedSolomon(int data, int parity);
  int DataShards() const { return k_; }
  int ParityShards() const { return m_; }
  void Encode(const std::vector<const std::byte*>& data, const std::vector<std::byte*>& parity, std::size_t len) const;
  // shards has data + parity entries, null where missing; missing data
  // shards are written to out (one buffer of len per missing data shard, in
  // order). False when fewer than `data` shards are present.
  bool ReconstructData(const std::vector<const std::byte*>& shards, const std::vector<std::byte*>& out,
                       std::size_t len) const;

 private:
  int k_, m_;
  std::vector<unsigned char> matrix_;  // (k + m) x k
  std::vector<unsigned char> parityTables_;
};

class FecEncoder {
 public:
  // offset: bytes in front of the FEC header (the cipher's).
  FecEncoder(int data, int parity, std::size_t offset);
  // pkt: offset bytes, room for the header and length, then the KCP data.
  // Stamps it and returns the parity packets (with the same front room)
  // once a group is complete.
  std::vector<std::vector<std::byte>> Encode(std::span<std::byte> pkt);

 private:
  ReedSolomon rs_;
  std::size_t offset_;
  std::uint32_t shardSize_, paws_, next_ = 0;
  std::vector<std::vector<std::byte>> cache_;
  std::size_t count_ = 0, maxSize_ = 0;
};

class FecDecoder {
 public:
  FecDecoder(int data, int parity);
  // pkt starts at the FEC header. Returns the data shards this packet lets
  // us recover (each from its length field on, zero-padded).
  std::vector<std::vector<std::byte>> Decode(std::span<const std::byte> pkt);

 private:
  struct FecGroup {
    std::vector<std::vector<std::byte>> shards;
    int present = 0, dataPresent = 0;
    bool done = false;
  };
  ReedSolomon rs_;
  std::uint32_t shardSize_;
  std::map<std::uint32_t, FecGroup> groups_;
  std::deque<std::uint32_t> order_;
};

}  // namespace ostrel::transport::kcp
