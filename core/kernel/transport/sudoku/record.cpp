/*
 * Wraps a connection in encrypted records, each a two-byte length, a header of epoch and sequence
 * number, the ciphertext and a tag. Write seals with a key derived from the send base key and the
 * current epoch, and moves to a new epoch as bytes add up; Read follows the epoch it finds in the
 * header and insists on unbroken sequence numbers within it. Each direction has its own lock and
 * cached cipher, and Rekey takes both locks to swap the base keys. The method "none" passes reads
 * and writes straight through.
 */
#include "core/kernel/transport/sudoku/record.hpp"

#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/transport/sudoku/constants.hpp"

namespace ostrel::transport::sudoku {
namespace {

Error CheckBase(const Bytes& k, const char* which) {
  if (k.size() >= 32) return {};
  auto inner = Errorf("need at least 32 bytes, got %d", static_cast<int>(k.size()));
  return Error::Wrap(std::string("invalid ") + which + " base key: " + inner.Text(), inner);
}

// Draws again on 0 and on the all-ones value; for 32 bits those are 0 and 0xFFFFFFFF. Counters
// that start here therefore have room for at least one step before they wrap.
template <class T>
T RandomNonZero() {
  for (;;) {
    std::uint8_t b[sizeof(T)];
    tls13::RandomBytes(b);
    T v = 0;
    for (auto x : b) v = static_cast<T>((v << 8) | x);
    if (v != 0 && v != static_cast<T>(~T{0})) return v;
  }
}

using detail::GetBE;
using detail::PutBE;

}  // namespace


// HMAC-SHA256 keyed with the base key over label, method and big-endian epoch. With the method in
// the input, two ciphers sharing a base key still get different keys.
Bytes DeriveEpochKey(std::span<const std::uint8_t> base, std::uint32_t epoch, std::string_view method) {
  Bytes in(kRecordEpochLabel.begin(), kRecordEpochLabel.end());
  in.insert(in.end(), method.begin(), method.end());
  std::uint8_t e[4];
  PutBE(e, epoch, 4);
  in.insert(in.end(), e, e + 4);
  return tls13::Hmac(tls13::HashKind::kSha256, base, in);
}

// An empty method means chacha20-poly1305. The base keys are checked for length unless the method
// is "none", which never uses them.
errors::Result<std::shared_ptr<RecordConn>> RecordConn::New(net::ConnPtr c, std::string method, Bytes send,
                                                            Bytes recv) {
  if (!c) return Error::New("nil conn");
  if (method.empty()) method = "chacha20-poly1305";
  if (method != "none") {
    if (auto e = CheckBase(send, "send")) return e;
    if (auto e = CheckBase(recv, "recv")) return e;
  }
  auto rc = std::make_shared<RecordConn>(std::move(c), std::move(method));
  rc->base_send_ = std::move(send);
  rc->base_recv_ = std::move(recv);
  if (auto e = rc->ResetTraffic()) return e;
  return errors::Result<std::shared_ptr<RecordConn>>(std::move(rc), Error{});
}

// The send side starts at a random epoch and sequence number. The receive side starts unset, so
// the peer's first valid record fixes its position.
Error RecordConn::ResetTraffic() {
  send_epoch_ = RandomNonZero<std::uint32_t>();
  send_seq_ = RandomNonZero<std::uint64_t>();
  send_bytes_ = 0;
  send_epoch_updates_ = 0;
  recv_epoch_ = 0;
  recv_seq_ = 0;
  recv_initialized_ = false;
  return {};
}

errors::Result<std::unique_ptr<tls13::Aead>> RecordConn::NewAead(const Bytes& base, std::uint32_t epoch,
                                                                 bool seal) const {
  tls13::AeadKind kind;
  std::size_t key_len;
  if (method_ == "aes-128-gcm") {
    kind = tls13::AeadKind::kAes128Gcm;
    key_len = 16;
  } else if (method_ == "chacha20-poly1305") {
    kind = tls13::AeadKind::kChaCha20Poly1305;
    key_len = 32;
  } else {
    return Errorf("unsupported cipher: %s", method_);
  }
  // The derived key has 32 bytes; aes-128-gcm uses the first 16.
  auto key = DeriveEpochKey(base, epoch, method_);
  return errors::Result<std::unique_ptr<tls13::Aead>>(
      std::make_unique<tls13::Aead>(kind, std::span(key.data(), key_len), seal), Error{});
}

Task<IoResult> RecordConn::Write(std::span<const std::byte> p) {
  if (method_ == "none") co_return co_await Inner()->Write(p);
  if (p.empty()) co_return IoResult{0, {}};
  // Held for the whole call: the sequence number, the cached cipher and frame_ are shared, and
  // records must reach the connection in sequence order.
  auto guard = co_await write_mu_.Scoped();
  std::size_t done = 0;
  auto in = std::span(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
  while (done < in.size()) {
    if (!send_aead_ || send_aead_epoch_ != send_epoch_) {
      auto [aead, err] = NewAead(base_send_, send_epoch_, true);
      if (err) co_return IoResult{done, err};
      send_aead_ = std::move(aead);
      send_aead_epoch_ = send_epoch_;
    }
    std::size_t chunk = std::min(kRecordMaxPayload, in.size() - done);
    frame_.resize(2 + kRecordHeader + chunk + tls13::Aead::kTagSize);
    // The length counts header, ciphertext and tag but not its own two bytes.
    PutBE(frame_.data(), kRecordHeader + chunk + tls13::Aead::kTagSize, 2);
    PutBE(frame_.data() + 2, send_epoch_, 4);
    PutBE(frame_.data() + 6, send_seq_, 8);
    // Advanced before the write, so a failed write cannot lead to the same number sealing another
    // record.
    ++send_seq_;
    auto hdr = std::span<const std::uint8_t>(frame_.data() + 2, kRecordHeader);
    // The header serves as both nonce and associated data, so each record under one key needs its
    // own sequence number, and a changed header fails authentication.
    send_aead_->SealTo(hdr, hdr, in.subspan(done, chunk), frame_.data() + 2 + kRecordHeader,
                       std::span<std::uint8_t, 16>(frame_.data() + 2 + kRecordHeader + chunk, 16));
    auto r = co_await Inner()->Write(std::as_bytes(std::span(frame_)));
    if (r.err()) co_return IoResult{done, r.err()};
    done += chunk;
    send_bytes_ += chunk;
    // send_bytes_ is not reset between epochs, so the threshold grows with it: the first change
    // comes at kRekeyBytes, the second at twice that. The new sequence start is random, which Read
    // allows in the first record of a new epoch.
    if (send_bytes_ >= kRekeyBytes * (std::uint64_t{send_epoch_updates_} + 1)) {
      ++send_epoch_;
      ++send_epoch_updates_;
      send_seq_ = RandomNonZero<std::uint64_t>();
    }
  }
  co_return IoResult{done, {}};
}

Task<IoResult> RecordConn::Read(std::span<std::byte> p) {
  if (method_ == "none") co_return co_await Inner()->Read(p);
  auto guard = co_await read_mu_.Scoped();
  auto take = [&] {
    std::size_t n = std::min(p.size(), read_buf_.size() - read_off_);
    std::memcpy(p.data(), read_buf_.data() + read_off_, n);
    read_off_ += n;
    return n;
  };
  // What is left of the last record goes out first, without touching the connection.
  if (read_off_ < read_buf_.size()) co_return IoResult{take(), {}};
  std::uint8_t len_b[2];
  if (auto e = co_await ReadFull(*Inner(), len_b)) co_return IoResult{0, e};
  std::size_t len = GetBE(len_b, 2);
  // Keeps the subtraction for ct below from wrapping around.
  if (len < kRecordHeader) co_return IoResult{0, Error::New("frame too short")};
  Bytes rec(len);
  if (auto e = co_await ReadFull(*Inner(), rec)) {
    // The length promised more bytes, so an end here is a cut record and not a normal close.
    co_return IoResult{0, e.Is(errors::EOF_()) ? errors::UnexpectedEOF() : e};
  }
  auto epoch = static_cast<std::uint32_t>(GetBE(rec.data(), 4));
  auto seq = GetBE(rec.data() + 4, 8);
  if (recv_initialized_) {
    if (epoch < recv_epoch_)
      co_return IoResult{0, Errorf("replayed epoch: got %d want >=%d", epoch, recv_epoch_)};
    if (epoch == recv_epoch_ && seq != recv_seq_)
      co_return IoResult{0, Errorf("out of order: epoch=%d got=%d want=%d", epoch, seq, recv_seq_)};
    // Cannot wrap, as a lower epoch was turned away above. If epoch 7 was last, epoch 8 is a jump
    // of 1 and may start at any sequence number.
    if (epoch - recv_epoch_ > kMaxEpochJump)
      co_return IoResult{0, Errorf("epoch jump too large: got=%d want<=%d", epoch - recv_epoch_, kMaxEpochJump)};
  }
  if (!recv_aead_ || recv_aead_epoch_ != epoch) {
    auto [aead, err] = NewAead(base_recv_, epoch, false);
    if (err) co_return IoResult{0, err};
    recv_aead_ = std::move(aead);
    recv_aead_epoch_ = epoch;
  }
  std::size_t ct = len - kRecordHeader;
  // The size test comes first, so ct - 16 is not computed for a record too short to hold a tag.
  if (ct < tls13::Aead::kTagSize || !recv_aead_->Open(std::span(rec.data(), kRecordHeader),
                                                        std::span(rec.data(), kRecordHeader),
                                                        std::span(rec.data() + kRecordHeader, ct - 16),
                                                        std::span<const std::uint8_t, 16>(rec.data() + len - 16, 16))) {
    static const Error auth = Error::New("cipher: message authentication failed");
    co_return IoResult{0, Errorf("decryption failed: epoch=%d seq=%d: %w", epoch, seq, auth)};
  }
  // Moved on only after the tag has checked out, so a forged header cannot shift the expected
  // epoch or sequence.
  recv_epoch_ = epoch;
  recv_seq_ = seq + 1;
  recv_initialized_ = true;
  read_buf_.assign(rec.begin() + kRecordHeader, rec.end() - 16);
  read_off_ = 0;
  // A valid record with no payload reads as end of file.
  if (read_buf_.empty()) co_return IoResult{0, errors::EOF_()};
  co_return IoResult{take(), {}};
}

// Waits for a running Write and Read to finish, so a Read still waiting for data holds it up.
// Decrypted bytes not yet read are dropped, and both ends must switch at the same point in the
// stream, or records stop decrypting.
Task<Error> RecordConn::Rekey(Bytes send, Bytes recv) {
  if (method_ != "none") {
    if (auto e = CheckBase(send, "send")) co_return e;
    if (auto e = CheckBase(recv, "recv")) co_return e;
  }
  auto wg = co_await write_mu_.Scoped();
  auto rg = co_await read_mu_.Scoped();
  base_send_ = std::move(send);
  base_recv_ = std::move(recv);
  if (auto e = ResetTraffic()) co_return e;
  read_buf_.clear();
  read_off_ = 0;
  // The cached ciphers belong to the old base keys, and a matching epoch number alone would let
  // them be used again.
  send_aead_.reset();
  recv_aead_.reset();
  send_aead_epoch_ = recv_aead_epoch_ = 0;
  co_return Error{};
}

}  // namespace ostrel::transport::sudoku
