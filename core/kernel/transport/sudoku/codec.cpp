/*
 * Disguises a byte stream in two ways, both driven by a shared Table, and reverses them. Conn
 * turns each byte into four hint bytes in shuffled order; PackedConn cuts the bits into groups of
 * six and sends one wire byte per group. Both mix in padding at a rate picked once per connection,
 * and the readers skip bytes whose hint flag is unset. Writes are serialised by a lock. Unfinished
 * groups and surplus decoded bytes stay in members between reads, which take no lock, so reads
 * must not overlap.
 */
#include "core/kernel/transport/sudoku/codec.hpp"

#include <cstring>

#include "core/kernel/common/buf/take.hpp"

namespace ostrel::transport::sudoku {
namespace {

constexpr std::size_t kCodecRawBuf = 32768;
constexpr std::size_t kPackedRawBuf = 98304;

std::span<const std::uint8_t> AsU8(std::span<const std::byte> p) {
  return {reinterpret_cast<const std::uint8_t*>(p.data()), p.size()};
}

// The 24 orders of four items, in lexicographic order.
const std::array<std::array<std::uint8_t, 4>, 24>& Perms() {
  static const auto perms = [] {
    std::array<std::array<std::uint8_t, 4>, 24> out{};
    // next_permutation returns false on wrapping round to sorted order, so starting sorted yields
    // exactly the 24 entries out has room for.
    std::array<std::uint8_t, 4> p{0, 1, 2, 3};
    int i = 0;
    do out[i++] = p;
    while (std::next_permutation(p.begin(), p.end()));
    return out;
  }();
  return perms;
}

// Places a decoded byte in the caller's buffer, or in pending once it is full.
void PutDecoded(std::span<std::byte> p, std::size_t& n, PendingBuffer& pending, std::uint8_t b) {
  if (n < p.size())
    p[n++] = static_cast<std::byte>(b);
  else
    pending.Append(b);
}

}  // namespace

Error MapMissError() {
  static const Error e = Error::New("INVALID_SUDOKU_MAP_MISS");
  return e;
}

std::size_t PendingBuffer::Drain(std::span<std::byte> p) { return buf::TakeBuffered(data_, off_, p); }

// Turns a percentage range into one threshold that is compared with 32-bit random numbers: 0 means
// no padding, 2^32 means padding at each chance. For 5 to 15 percent the result lies between
// 214748364 and 644245094. A maximum below the minimum is raised to it, so 30 and 10 give 30
// percent.
std::uint64_t PickPaddingThreshold(SudokuRand& rng, int min_pct, int max_pct) {
  if (min_pct < 0) min_pct = 0;
  if (max_pct < min_pct) max_pct = min_pct;
  min_pct = std::min(min_pct, 100);
  max_pct = std::min(max_pct, 100);
  auto conv = [](int pct) { return (static_cast<std::uint64_t>(pct) << 32) / 100; };
  std::uint64_t lo = conv(min_pct), hi = conv(max_pct);
  if (hi <= lo) return lo;
  // The difference is at most 2^32 and the random factor is below 2^32, so the product fits 64
  // bits.
  return lo + (((hi - lo) * rng.Uint32()) >> 32);
}

void EncodeSudokuPayload(std::vector<std::uint8_t>& out, const Table& t, SudokuRand& rng, std::uint64_t threshold,
                         std::span<const std::uint8_t> p) {
  if (p.empty()) return;
  const auto& perms = Perms();
  const auto& pool = t.PaddingPool;
  // Without padding the output is exactly four bytes per input byte, and no random numbers are
  // spent on padding decisions.
  if (threshold == 0) {
    out.reserve(out.size() + 4 * p.size());
    for (auto b : p) {
      const auto& list = t.EncodeTable[b];
      // A byte can have several hint sets. Which one is picked, and in which order it is sent,
      // carries no information, so repeated bytes need not look alike.
      const auto& h = list[rng.Intn(static_cast<int>(list.size()))];
      const auto& o = perms[rng.Intn(24)];
      for (int k = 0; k < 4; ++k) out.push_back(h[o[k]]);
    }
    return;
  }
  // At 2^32 each comparison would succeed, so the draw is skipped. One input byte then becomes 10:
  // padding before the byte, padding before each of its four hints, the hints, and one at the end.
  bool always = threshold >= (std::uint64_t{1} << 32);
  auto pad = [&] {
    if (always || rng.Uint32() < threshold) out.push_back(pool[rng.Intn(static_cast<int>(pool.size()))]);
  };
  out.reserve(out.size() + 6 * p.size() + 1);
  for (auto b : p) {
    pad();
    const auto& list = t.EncodeTable[b];
    const auto& h = list[rng.Intn(static_cast<int>(list.size()))];
    const auto& o = perms[rng.Intn(24)];
    for (int k = 0; k < 4; ++k) {
      pad();
      out.push_back(h[o[k]]);
    }
  }
  pad();
}

// t_ is set up from table_, so table_ must be declared before it; members are initialised in
// declaration order.
Conn::Conn(net::ConnPtr c, TablePtr table, int pad_min, int pad_max, bool record)
    : ConnWrapper(std::move(c)), table_(std::move(table)), t_(*table_), raw_(kCodecRawBuf), recording_(record) {
  write_buf_.reserve(4096);
  threshold_ = PickPaddingThreshold(rng_, pad_min, pad_max);
}

// Also gives the memory back, as the record would otherwise last as long as the connection.
void Conn::StopRecording() {
  std::lock_guard lock(record_mu_);
  recording_ = false;
  recorder_.clear();
  recorder_.shrink_to_fit();
}

// Returns a copy of the raw wire bytes, padding included, gathered by Read up to now; after
// StopRecording it is empty.
std::vector<std::uint8_t> Conn::GetBufferedAndRecorded() const {
  std::lock_guard lock(record_mu_);
  return recorder_;
}

Task<IoResult> Conn::Write(std::span<const std::byte> p) {
  if (p.empty()) co_return IoResult{0, {}};
  // Held until the lower write ends, because write_buf_ is in use that long and the hint groups of
  // two writes must not mix.
  auto guard = co_await write_mu_.Scoped();
  write_buf_.clear();
  EncodeSudokuPayload(write_buf_, t_, rng_, threshold_, AsU8(p));
  auto r = co_await Inner()->Write(std::as_bytes(std::span(write_buf_)));
  co_return IoResult{p.size(), r.err()};
}

// Surplus bytes from an earlier call go out first, even after a failure. Then wire bytes are read
// until at least one payload byte is complete; a read that brings only padding or part of a group
// goes round again.
Task<IoResult> Conn::Read(std::span<std::byte> p) {
  if (p.empty()) co_return IoResult{0, {}};
  if (pending_.Available()) co_return IoResult{pending_.Drain(p), {}};
  // The codec cannot resynchronise after a group that is not in the table.
  if (failed_) co_return IoResult{0, MapMissError()};
  const auto& hint = t_.Layout().hintTable;
  for (;;) {
    // Four hints per byte plus some allowance for padding. With little padding more can arrive
    // than fits: for p of 100 bytes, 564 wire bytes hold up to 141 payload bytes, and PutDecoded
    // moves the last 41 to pending_.
    std::size_t want = 5 * p.size() + 64;
    if (want > raw_.size()) want = raw_.size();
    auto r = co_await Inner()->Read(std::as_writable_bytes(std::span(raw_.data(), want)));
    std::size_t got = r.value();
    if (got) {
      std::lock_guard lock(record_mu_);
      // Recorded before decoding, so a group that then fails the lookup is in the record too.
      if (recording_) recorder_.insert(recorder_.end(), raw_.begin(), raw_.begin() + got);
    }
    std::size_t n = 0;
    for (std::size_t i = 0; i < got;) {
      // Shortcut for four adjacent hints. It needs hint_count_ at zero, as otherwise the first of
      // them would belong to a group already begun.
      if (hint_count_ == 0 && n < p.size() && i + 4 <= got && hint[raw_[i]] && hint[raw_[i + 1]] &&
          hint[raw_[i + 2]] && hint[raw_[i + 3]]) {
        int v = t_.DecodeMap.Find(PackHintsToKey(raw_[i], raw_[i + 1], raw_[i + 2], raw_[i + 3]));
        if (v < 0) {
          failed_ = true;
          co_return IoResult{0, MapMissError()};
        }
        p[n++] = static_cast<std::byte>(v);
        i += 4;
        continue;
      }
      std::uint8_t b = raw_[i++];
      if (!hint[b]) continue;
      // hint_buf_ and hint_count_ are members because a group can be spread over several reads or
      // broken up by padding. The hints come shuffled, so the lookup has to work for each order
      // the sender can choose.
      hint_buf_[hint_count_++] = b;
      if (hint_count_ < 4) continue;
      hint_count_ = 0;
      int v = t_.DecodeMap.Find(PackHintsToKey(hint_buf_[0], hint_buf_[1], hint_buf_[2], hint_buf_[3]));
      if (v < 0) {
        failed_ = true;
        co_return IoResult{0, MapMissError()};
      }
      PutDecoded(p, n, pending_, static_cast<std::uint8_t>(v));
    }
    if (r.err()) {
      // Payload that came along with an error is delivered first, without the error, which is left
      // for a later read to meet.
      if (n) co_return IoResult{n, {}};
      if (pending_.Available()) co_return IoResult{pending_.Drain(p), {}};
      co_return IoResult{0, r.err()};
    }
    if (n) co_return IoResult{n, {}};
  }
}

PackedConn::PackedConn(net::ConnPtr c, TablePtr table, int pad_min, int pad_max)
    : ConnWrapper(std::move(c)),
      table_(std::move(table)),
      layout_(table_->Layout()),
      pad_marker_(layout_.padMarker),
      raw_(kPackedRawBuf) {
  // The marker makes the reader drop its leftover bits, so it must never be picked as random
  // padding, which can fall between two groups of the same byte.
  for (auto b : table_->PaddingPool)
    if (b != pad_marker_) pad_pool_.push_back(b);
  write_buf_.reserve(4096);
  threshold_ = PickPaddingThreshold(rng_, pad_min, pad_max);
}

void PackedConn::MaybePad() {
  if (threshold_ == 0) return;
  // A threshold of 2^32 exceeds each 32-bit draw, so full padding needs no case of its own here.
  if (rng_.Uint32() < threshold_)
    write_buf_.push_back(pad_pool_[FastIntnFromUint32(rng_.Uint32(), static_cast<std::uint32_t>(pad_pool_.size()))]);
}

void PackedConn::AppendGroup(std::uint8_t g) {
  MaybePad();
  write_buf_.push_back(layout_.encodeGroup[g & 63]);
}

void PackedConn::ForcedPad() { write_buf_.push_back(pad_pool_[rng_.Intn(static_cast<int>(pad_pool_.size()))]); }

Task<IoResult> PackedConn::Write(std::span<const std::byte> p) {
  if (p.empty()) co_return IoResult{0, {}};
  auto guard = co_await write_mu_.Scoped();
  write_buf_.clear();
  auto in = AsU8(p);
  // The first bytes of every write are interleaved with forced padding.
  for (int i = 0; i < 1 + rng_.Intn(2); ++i) ForcedPad();
  int gap = 1 + rng_.Intn(2), count = 0;
  std::size_t prefix = std::min<std::size_t>(in.size(), 14);
  auto push_byte = [&](std::uint8_t b) {
    bit_buf_ = (bit_buf_ << 8) | b;
    bit_count_ += 8;
    // Bits left from earlier bytes are joined with the new ones. Over three bytes 2, 4 and then 0
    // bits remain, so the third byte emits two groups, four in all.
    while (bit_count_ >= 6) {
      bit_count_ -= 6;
      AppendGroup(static_cast<std::uint8_t>((bit_buf_ >> bit_count_) & 63));
    }
    bit_buf_ &= (std::uint64_t{1} << bit_count_) - 1;
  };
  // Forced padding may fall while bits are still waiting in bit_buf_; that is harmless, since the
  // reader steps over it without touching its own bits.
  for (std::size_t i = 0; i < prefix; ++i) {
    push_byte(in[i]);
    if (++count == gap) {
      ForcedPad();
      gap = 1 + rng_.Intn(2);
      count = 0;
    }
  }
  for (std::size_t i = prefix; i < in.size(); ++i) push_byte(in[i]);
  // Fills the last group with zero bits and adds the marker so that the reader discards them. The
  // byte 0xAB is sent as group 42, then its last two bits as 48; the reader rebuilds 0xAB from 12
  // bits, and the marker clears the 4 spare ones. Lengths divisible by three need neither.
  if (bit_count_ > 0) {
    AppendGroup(static_cast<std::uint8_t>((bit_buf_ << (6 - bit_count_)) & 63));
    bit_buf_ = 0;
    bit_count_ = 0;
    write_buf_.push_back(pad_marker_);
  }
  MaybePad();
  auto r = co_await Inner()->Write(std::as_bytes(std::span(write_buf_)));
  co_return IoResult{p.size(), r.err()};
}

// Shares write_buf_ with Write and therefore takes the same lock. When there is neither a tail nor
// padding, the lower connection is not touched.
Task<Error> PackedConn::Flush() {
  auto guard = co_await write_mu_.Scoped();
  write_buf_.clear();
  if (bit_count_ > 0) {
    write_buf_.push_back(layout_.encodeGroup[(bit_buf_ << (6 - bit_count_)) & 63]);
    write_buf_.push_back(pad_marker_);
    bit_buf_ = 0;
    bit_count_ = 0;
  }
  MaybePad();
  if (write_buf_.empty()) co_return Error{};
  auto r = co_await Inner()->Write(std::as_bytes(std::span(write_buf_)));
  co_return r.err();
}

Task<IoResult> PackedConn::Read(std::span<std::byte> p) {
  if (p.empty()) co_return IoResult{0, {}};
  if (pending_.Available()) co_return IoResult{pending_.Drain(p), {}};
  const auto& hint = layout_.hintTable;
  const auto& dec = layout_.decodeGroup;
  for (;;) {
    // Four wire bytes carry three payload bytes, so for p of 100 bytes the 264 wire bytes can hold
    // up to 198; the 98 that do not fit wait in pending_.
    std::size_t want = 2 * p.size() + 64;
    if (want > raw_.size()) want = raw_.size();
    auto r = co_await Inner()->Read(std::as_writable_bytes(std::span(raw_.data(), want)));
    std::size_t got = r.value(), n = 0;
    for (std::size_t i = 0; i < got;) {
      // Four adjacent groups make exactly three bytes. This holds only with no bits left over, and
      // it writes straight to p, hence the check for three free places.
      if (read_bits_ == 0 && n + 3 <= p.size() && i + 4 <= got && hint[raw_[i]] && hint[raw_[i + 1]] &&
          hint[raw_[i + 2]] && hint[raw_[i + 3]]) {
        std::uint8_t d0 = dec[raw_[i]], d1 = dec[raw_[i + 1]], d2 = dec[raw_[i + 2]], d3 = dec[raw_[i + 3]];
        p[n++] = static_cast<std::byte>((d0 << 2) | (d1 >> 4));
        p[n++] = static_cast<std::byte>((d1 << 4) | (d2 >> 2));
        p[n++] = static_cast<std::byte>((d2 << 6) | d3);
        i += 4;
        continue;
      }
      std::uint8_t b = raw_[i++];
      if (hint[b]) {
        read_bits_buf_ = (read_bits_buf_ << 6) | dec[b];
        read_bits_ += 6;
        // At most 6 bits are waiting when a group arrives, so one group completes at most one byte
        // and a single test is enough.
        if (read_bits_ >= 8) {
          read_bits_ -= 8;
          PutDecoded(p, n, pending_, static_cast<std::uint8_t>(read_bits_buf_ >> read_bits_));
          read_bits_buf_ &= (std::uint64_t{1} << read_bits_) - 1;
        }
      } else if (b == pad_marker_) {
        // The end of a write's padded tail: what remains are filler bits, which would shift all
        // later bytes if they were kept.
        read_bits_buf_ = 0;
        read_bits_ = 0;
      }
    }
    if (r.err()) {
      // Bits short of a full byte can no longer be completed at the end of the stream, so they are
      // dropped; other errors leave them in place.
      if (r.err().Is(errors::EOF_())) {
        read_bits_buf_ = 0;
        read_bits_ = 0;
      }
      if (n) co_return IoResult{n, {}};
      if (pending_.Available()) co_return IoResult{pending_.Drain(p), {}};
      co_return IoResult{0, r.err()};
    }
    if (n) co_return IoResult{n, {}};
  }
}

}  // namespace ostrel::transport::sudoku
