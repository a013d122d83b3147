/*
 * Adds parity packets to an outgoing packet stream and rebuilds lost data shards of an incoming
 * one, with ISA-L doing the GF(2^8) arithmetic. The encoder stamps each packet, keeps a copy, and
 * at the end of a group has ReedSolomon compute parity over the copies. The decoder collects
 * shards by group and solves for the missing data once enough have arrived. Group and position
 * follow from the sequence number alone, so both ends need the same data and parity counts.
 */
#include "core/kernel/transport/kcp/fec.hpp"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstring>

#include "core/kernel/transport/kcp/kcp.hpp"

namespace ostrel::transport::kcp {

namespace {

// Finished groups count towards this limit too; they stay as markers so that a late shard does not
// open its group again.
constexpr std::size_t kGroupsKept = 16;

using u8 = unsigned char;

u8 gfPow(u8 a, int n) {
  u8 r = 1;
  for (int i = 0; i < n; ++i) r = gf_mul(r, a);
  return r;
}

void stamp(std::byte* p, std::uint32_t seq, std::uint16_t type) {
  PutLe32(p, seq);
  p[4] = std::byte(type);
  p[5] = std::byte(type >> 8);
}

}  // namespace

// Multiplying the whole Vandermonde matrix by the inverse of its top square turns those rows into
// the identity and keeps any k rows invertible. The row number is used as a field element, so data
// + parity may not exceed 256.
ReedSolomon::ReedSolomon(int data, int parity) : k_(data), m_(parity) {
  const int n = k_ + m_;
  std::vector<u8> vm(static_cast<std::size_t>(n * k_));
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < k_; ++c) vm[static_cast<std::size_t>(r * k_ + c)] = gfPow(static_cast<u8>(r), c);
  std::vector<u8> top(vm.begin(), vm.begin() + k_ * k_), inv(static_cast<std::size_t>(k_ * k_));
  // The inversion destroys its input, hence the copy in top; vm is still needed for the product
  // below.
  gf_invert_matrix(top.data(), inv.data(), k_);
  matrix_.assign(static_cast<std::size_t>(n * k_), 0);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < k_; ++c) {
      // With 2 data shards and 1 parity shard the last row (1, 2) becomes (3, 2), so parity is
      // 3*d0 ^ 2*d1.
      u8 v = 0;
      for (int i = 0; i < k_; ++i)
        v ^= gf_mul(vm[static_cast<std::size_t>(r * k_ + i)], inv[static_cast<std::size_t>(i * k_ + c)]);
      matrix_[static_cast<std::size_t>(r * k_ + c)] = v;
    }
  parityTables_.resize(static_cast<std::size_t>(32 * k_ * m_));
  ec_init_tables(k_, m_, matrix_.data() + k_ * k_, parityTables_.data());
}

void ReedSolomon::Encode(const std::vector<const std::byte*>& data, const std::vector<std::byte*>& parity,
                         std::size_t len) const {
  std::vector<u8*> in, out;
  for (const std::byte* d : data) in.push_back(reinterpret_cast<u8*>(const_cast<std::byte*>(d)));
  for (std::byte* p : parity) out.push_back(reinterpret_cast<u8*>(p));
  ec_encode_data(static_cast<int>(len), k_, m_, const_cast<u8*>(parityTables_.data()), in.data(), out.data());
}

// The matrix rows of the first k shards present map the data to those shards, so the inverse of
// these rows maps the shards back to the data.
bool ReedSolomon::ReconstructData(const std::vector<const std::byte*>& shards, const std::vector<std::byte*>& out,
                                  std::size_t len) const {
  std::vector<int> rows;
  for (int i = 0; i < k_ + m_ && static_cast<int>(rows.size()) < k_; ++i)
    if (shards[static_cast<std::size_t>(i)]) rows.push_back(i);
  if (static_cast<int>(rows.size()) < k_) return false;
  std::vector<u8> sub(static_cast<std::size_t>(k_ * k_)), inv(static_cast<std::size_t>(k_ * k_));
  for (int r = 0; r < k_; ++r)
    std::memcpy(sub.data() + r * k_, matrix_.data() + rows[static_cast<std::size_t>(r)] * k_, static_cast<std::size_t>(k_));
  if (gf_invert_matrix(sub.data(), inv.data(), k_) != 0) return false;
  std::vector<u8> coeffs;
  // Row i of the inverse gives data shard i. With k = 3, shard 1 lost and parity shard 3 present,
  // rows is 0, 2, 3 and only inverse row 1 is kept.
  for (int i = 0; i < k_; ++i)
    if (!shards[static_cast<std::size_t>(i)]) coeffs.insert(coeffs.end(), inv.begin() + i * k_, inv.begin() + (i + 1) * k_);
  int missing = static_cast<int>(coeffs.size()) / k_;
  if (missing == 0) return true;
  if (static_cast<int>(out.size()) < missing) return false;
  std::vector<u8> tables(static_cast<std::size_t>(32 * k_ * missing));
  ec_init_tables(k_, missing, coeffs.data(), tables.data());
  std::vector<u8*> src;
  for (int r : rows) src.push_back(reinterpret_cast<u8*>(const_cast<std::byte*>(shards[static_cast<std::size_t>(r)])));
  std::vector<u8*> dst;
  for (std::byte* o : out) dst.push_back(reinterpret_cast<u8*>(o));
  ec_encode_data(static_cast<int>(len), k_, missing, tables.data(), src.data(), dst.data());
  return true;
}

// paws_ is the largest multiple of the group size that fits, 4294967287 for 10 + 3, so numbering
// wraps at a group border and seq % shardSize_ stays the index.
FecEncoder::FecEncoder(int data, int parity, std::size_t offset)
    : rs_(data, parity),
      offset_(offset),
      shardSize_(static_cast<std::uint32_t>(data + parity)),
      paws_(0xffffffffu / shardSize_ * shardSize_),
      cache_(static_cast<std::size_t>(data)) {}

std::vector<std::vector<std::byte>> FecEncoder::Encode(std::span<std::byte> pkt) {
  std::byte* h = pkt.data() + offset_;
  stamp(h, next_, kFecData);
  next_ = (next_ + 1) % paws_;
  // Counts the length field but not the header: 100 bytes of KCP data give 102. The packet must
  // hold at least offset_ + 8 bytes, or the writes below run past it.
  std::size_t sz = pkt.size() - offset_ - kFecHeader;
  h[kFecHeader] = std::byte(sz);
  h[kFecHeader + 1] = std::byte(sz >> 8);
  cache_[count_].assign(h + kFecHeader, h + kFecHeader + sz);
  maxSize_ = std::max(maxSize_, sz);
  std::vector<std::vector<std::byte>> out;
  if (++count_ < cache_.size()) return out;
  std::vector<const std::byte*> data;
  for (auto& s : cache_) {
    s.resize(maxSize_, std::byte{0});
    data.push_back(s.data());
  }
  out.resize(static_cast<std::size_t>(rs_.ParityShards()));
  std::vector<std::byte*> parity;
  for (auto& p : out) {
    p.assign(offset_ + kFecHeader + maxSize_, std::byte{0});
    stamp(p.data() + offset_, next_, kFecParity);
    next_ = (next_ + 1) % paws_;
    parity.push_back(p.data() + offset_ + kFecHeader);
  }
  rs_.Encode(data, parity, maxSize_);
  count_ = 0;
  maxSize_ = 0;
  return out;
}

FecDecoder::FecDecoder(int data, int parity) : rs_(data, parity), shardSize_(static_cast<std::uint32_t>(data + parity)) {}

std::vector<std::vector<std::byte>> FecDecoder::Decode(std::span<const std::byte> pkt) {
  std::vector<std::vector<std::byte>> recovered;
  if (pkt.size() < kFecHeaderPlus2) return recovered;
  std::uint32_t seq = Le32(pkt.data());
  // For 10 + 3, sequence 30 is index 4 of the group that begins at 26.
  std::uint32_t begin = seq - seq % shardSize_, index = seq % shardSize_;
  auto it = groups_.find(begin);
  if (it == groups_.end()) {
    if (order_.size() >= kGroupsKept) {
      groups_.erase(order_.front());
      order_.pop_front();
    }
    it = groups_.emplace(begin, FecGroup{}).first;
    it->second.shards.resize(shardSize_);
    order_.push_back(begin);
  }
  FecGroup& g = it->second;
  // A duplicate would otherwise count twice towards k.
  if (g.done || !g.shards[index].empty()) return recovered;
  const int k = rs_.DataShards();
  g.shards[index].assign(pkt.begin() + kFecHeader, pkt.end());
  ++g.present;
  if (static_cast<int>(index) < k) ++g.dataPresent;
  if (g.dataPresent == k) {
    g.done = true;
    g.shards.assign(shardSize_, {});
    return recovered;
  }
  if (g.present < k) return recovered;
  std::size_t len = 0;
  // At least one parity shard is here at this point, and the encoder makes it as long as the
  // group's longest data shard.
  for (auto& s : g.shards) len = std::max(len, s.size());
  std::vector<const std::byte*> shards(shardSize_, nullptr);
  for (std::size_t i = 0; i < shardSize_; ++i)
    if (!g.shards[i].empty()) {
      g.shards[i].resize(len, std::byte{0});
      shards[i] = g.shards[i].data();
    }
  recovered.resize(static_cast<std::size_t>(k - g.dataPresent));
  std::vector<std::byte*> out;
  for (auto& r : recovered) {
    r.assign(len, std::byte{0});
    out.push_back(r.data());
  }
  if (!rs_.ReconstructData(shards, out, len)) recovered.clear();
  g.done = true;
  g.shards.assign(shardSize_, {});
  return recovered;
}

}  // namespace ostrel::transport::kcp
