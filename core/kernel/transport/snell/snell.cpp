/*
 * Carries proxy streams and UDP datagrams over encrypted Snell connections. CipherConn frames
 * versions 1 to 3 and V4Conn version 4; both derive a key per direction from the shared secret and
 * a random salt, which travels ahead of the first data. Snell sits on top and consumes the
 * server's reply before the first payload byte. The header and packet functions write requests and
 * datagrams through that stack. An empty chunk marks the end of one request or response, and Pool
 * uses this to put a connection back in service once its response was read to the end.
 */
#include "core/kernel/transport/snell/snell.hpp"

#include <sodium.h>

#include <bit>
#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/utils/cast.hpp"
#include "core/kernel/transport/sscipher/buffers.hpp"
#include "core/kernel/transport/sscipher/cipher.hpp"
#include "core/kernel/transport/sscipher/crypto.hpp"

namespace ostrel::transport::snell {

namespace ss = shadowsocks;
using ss::detail::Increment;
using ss::detail::U8;

const Error& ErrZeroChunk() { return ss::ErrZeroChunk(); }

namespace {

constexpr std::size_t kTag = ss::AEAD::kTagSize;
constexpr std::size_t kNonce = 12;

Task<Error> WriteAll(net::Conn& w, std::span<const std::uint8_t> b) {
  // One write is expected to take the whole buffer; a short count is reported as an error and not
  // retried.
  IoResult r = co_await w.Write(std::as_bytes(b));
  if (r.err()) co_return r.err();
  if (r.value() < b.size()) co_return errors::ShortWrite();
  co_return Error{};
}

}  // namespace


namespace {

errors::Result<ss::AEADPtr> MakeAEAD(const Bytes& psk, std::span<const std::uint8_t> salt, ss::AEADKind kind,
                                     std::size_t keySize) {
  auto [key, err] = DeriveKey(psk, salt, keySize);
  if (err) return {nullptr, err};
  ss::AEADPtr a = ss::NewAEAD(kind, key);
  // The cipher has been built from the key by now, so this copy is wiped rather than left in freed
  // memory.
  sodium_memzero(key.data(), key.size());
  return {std::move(a), {}};
}

// The reading side shared by both framings: a failure other than the end of
// a direction's data is kept, so nothing after it is ever read.
struct ReadState {
  ss::detail::RxBuffer rx;
  ss::detail::PlainRun plain;
  ss::AEADPtr dec;
  std::uint8_t nonce[kNonce] = {};
  Error failed;
  // Decrypts in place and moves the nonce on whatever the outcome. Each call must match one Seal
  // of the peer, in the same order, or every later unit fails to authenticate.
  bool Open(std::uint8_t* b, std::size_t n) {
    bool ok = dec->Open(nonce, b, n);
    Increment(nonce, kNonce);
    return ok;
  }
  // The empty chunk and the end of the stream are not kept, so a reused connection can go on
  // reading after an empty chunk.
  void Fail(const Error& e) {
    if (!e.Is(ss::ErrZeroChunk()) && !e.Is(errors::EOF_())) failed = e;
  }
};

// Hands out what the last opened unit holds, opening the next one with
// next when it is used up.
template <class C>
Task<IoResult> ReadOpened(C* self, ReadState& r, std::span<std::byte> p, Task<Error> (C::*next)()) {
  if (p.empty()) co_return IoResult{};
  // plain points into the receive buffer, so the next unit may be fetched only after it is used
  // up. A single call to next is enough, because both implementations report an empty unit as an
  // error and thus succeed with at least one byte.
  if (r.plain.len == 0) {
    if (r.failed) co_return IoResult{0, r.failed};
    Error e = co_await (self->*next)();
    if (e) {
      r.Fail(e);
      co_return IoResult{0, e};
    }
  }
  co_return IoResult{r.plain.Take(p, r.rx), {}};
}

// --- versions 1 to 3 ------------------------------------------------------

class CipherConn final : public net::ConnWrapper<CipherConn> {
 public:
  // Version 1 uses ChaCha20-Poly1305 with a 32-byte key; the other versions use AES-GCM with a
  // 16-byte key. Neither cipher is set up here: each direction waits for its salt.
  CipherConn(net::ConnPtr c, Bytes psk, int version)
      : ConnWrapper(std::move(c)),
        psk_(std::move(psk)),
        kind_(version == 1 ? ss::AEADKind::ChaCha20Poly1305 : ss::AEADKind::AESGCM),
        keySize_(version == 1 ? 32 : 16) {}

  Task<IoResult> Read(std::span<std::byte> p) override { return ReadOpened(this, r_, p, &CipherConn::NextChunk); }

  // Each chunk carries at most 16383 bytes; an empty write is one empty chunk.
  Task<IoResult> Write(std::span<const std::byte> p) override {
    // Rounds up: 20000 bytes need (20000 + 16382) / 16383 = 2 chunks, of 16383 and 3617 bytes. The
    // count only sizes the reservation.
    std::size_t chunks = p.empty() ? 1 : (p.size() + kMaxPayload - 1) / kMaxPayload;
    std::vector<std::uint8_t> out;
    out.reserve((enc_ ? 0 : kSaltSize) + chunks * (2 + 2 * kTag) + p.size());
    // The first write draws the salt and puts it in the same buffer as the first chunk. enc_ is
    // set from then on, so the salt goes out once.
    if (!enc_) {
      std::uint8_t salt[kSaltSize];
      ss::RandomBytes(salt);
      auto [a, err] = MakeAEAD(psk_, salt, kind_, keySize_);
      if (err) co_return IoResult{0, err};
      enc_ = std::move(a);
      out.insert(out.end(), salt, salt + kSaltSize);
    }
    std::size_t done = 0;
    do {
      std::size_t n = std::min(kMaxPayload, p.size() - done);
      std::size_t at = out.size();
      // A chunk is the sealed 2-byte length with its tag, followed by the sealed payload with its
      // own. An empty chunk ends after the first part and so uses one nonce instead of two.
      out.resize(at + 2 + kTag + (n ? n + kTag : 0));
      // Taken after the resize, which may move the buffer.
      std::uint8_t* chunk = out.data() + at;
      chunk[0] = static_cast<std::uint8_t>(n >> 8), chunk[1] = static_cast<std::uint8_t>(n);
      enc_->Seal(wnonce_, chunk, 2);
      Increment(wnonce_, kNonce);
      if (n) {
        std::memcpy(chunk + 2 + kTag, p.data() + done, n);
        enc_->Seal(wnonce_, chunk + 2 + kTag, n);
        Increment(wnonce_, kNonce);
      }
      done += n;
    } while (done < p.size());
    if (Error e = co_await WriteAll(*conn_, out)) co_return IoResult{0, e};
    co_return IoResult{p.size(), {}};
  }

 private:
  Task<Error> NextChunk() {
    auto& rx = r_.rx;
    if (!r_.dec) {
      // The salt is consumed after the key was derived, as the derivation reads it straight from
      // the receive buffer.
      if (Error e = co_await rx.Fill(*conn_, kSaltSize)) co_return e;
      auto [a, err] = MakeAEAD(psk_, {rx.At(), kSaltSize}, kind_, keySize_);
      if (err) co_return err;
      r_.dec = std::move(a);
      rx.Consume(kSaltSize);
    }
    // An end of stream here falls between chunks and passes through as a normal end, whereas one
    // inside the body below becomes UnexpectedEOF.
    if (Error e = co_await rx.Fill(*conn_, 2 + kTag)) co_return e;
    std::uint8_t* head = rx.At();
    if (!r_.Open(head, 2 + kTag)) co_return ss::ErrAuthFailed();
    // The mask keeps the low 14 bits, so the length cannot exceed 16383 whatever the two upper
    // bits hold.
    std::size_t len = ((std::size_t(head[0]) << 8) | head[1]) & kMaxPayload;
    rx.Consume(2 + kTag);
    if (len == 0) co_return ss::ErrZeroChunk();
    if (Error e = co_await rx.Fill(*conn_, len + kTag)) co_return e.Is(errors::EOF_()) ? errors::UnexpectedEOF() : e;
    std::uint8_t* body = rx.At();
    if (!r_.Open(body, len + kTag)) co_return ss::ErrAuthFailed();
    // The plaintext stays where it was decrypted. Consuming the bytes does not disturb it, since
    // the buffer is not filled again until plain is empty.
    r_.plain = {body, len};
    rx.Consume(len + kTag);
    co_return Error{};
  }

  Bytes psk_;
  ss::AEADKind kind_;
  std::size_t keySize_;
  ss::AEADPtr enc_;
  std::uint8_t wnonce_[kNonce] = {};
  ReadState r_;
};

// --- version 4 -------------------------------------------------------------

constexpr std::size_t kV4Header = 7;
constexpr std::size_t kV4SealedHeader = kV4Header + kTag;

// Uniform over 0 to bound - 1, without the bias of a plain remainder. The bound is narrowed to 32
// bits; the callers here pass small values.
errors::Result<std::uint64_t> CryptoRandomInt(std::uint64_t bound) {
  if (bound == 0) return {0, {}};
  return {randombytes_uniform(static_cast<std::uint32_t>(bound)), {}};
}

double RandomUnitFloat64() {
  std::uint64_t v;
  randombytes_buf(&v, sizeof v);
  // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2 to the 53rd, giving
  // a value from 0 up to but not including 1.
  return static_cast<double>(v >> 11) / 9007199254740992.0;
}

// Returns p bytes with exactly k bits set, at random places. One slot stands for each bit: p = 2
// and k = 5 fill five of 16 slots, shuffle them and pack them into two bytes. k must not exceed 8
// * p.
Bytes MakeBitCountPadding(std::size_t p, std::size_t k) {
  std::vector<std::uint8_t> slots(8 * p, 0);
  std::fill(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(k), 1);
  // A Fisher-Yates shuffle from the last slot down to slot 1. Each slot swaps with one at or below
  // it, itself included, so every arrangement is equally likely.
  for (std::size_t i = slots.size(); i-- > 1;) std::swap(slots[i], slots[CryptoRandomInt(i + 1).value()]);
  Bytes out(p, 0);
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (slots[i]) out[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  return out;
}

Bytes MakeRandomPadding(std::size_t p) {
  Bytes out(p);
  ss::RandomBytes(out);
  return out;
}

}  // namespace

// Exposed for tests through the declaration there.
Bytes MakeV4Padding(std::span<const std::uint8_t> sealed, std::size_t p) {
  std::size_t l = sealed.size();
  // Ones are counted over whole groups of four bytes, while the line for zeros uses the full
  // length. The up to three bytes left over therefore count as zeros.
  std::size_t whole = l - l % 4;
  std::uint64_t ones = 0;
  for (std::size_t i = 0; i < whole; ++i) ones += static_cast<std::uint64_t>(std::popcount(sealed[i]));
  std::int64_t zeros = static_cast<std::int64_t>(8 * l) - static_cast<std::int64_t>(ones);
  if (zeros <= 0) return MakeRandomPadding(p);
  double ratio = static_cast<double>(ones) / static_cast<double>(zeros);
  // A ratio of ones to zeros already outside this band is left alone, and the padding is plain
  // random bytes.
  if (ratio <= 0.5 || ratio >= 1.6) return MakeRandomPadding(p);
  double u = RandomUnitFloat64();
  // t is the ratio of ones to zeros wanted for padding and ciphertext together. It lies in 0.4 to
  // 0.5 when ones prevail and in 1.6 to 1.7 otherwise, on the far side of even from the current
  // balance.
  double t = static_cast<double>(ones) > static_cast<double>(zeros) ? 0.4 + u / 10 : 1.6 + u / 10;
  // A ratio t means a share of t / (1 + t) ones. With l = 100, p = 200, 400 ones and t = 1.6, that
  // is 2400 * 1.6 / 2.6 = 1476.9 ones in all, less the 400 present, so the padding gets 1076 of
  // its 1600 bits set.
  double wantedF = 8.0 * static_cast<double>(l + p) * t / (1 + t) - static_cast<double>(ones);
  auto wanted = static_cast<std::int64_t>(wantedF);
  // Short padding cannot reach the target: with p = 20 in the same example, 190 ones would have to
  // fit in 160 bits, so random bytes are used.
  if (wanted < 0 || wanted > static_cast<std::int64_t>(8 * p)) return MakeRandomPadding(p);
  return MakeBitCountPadding(p, static_cast<std::size_t>(wanted));
}

namespace {

// Exchanges the bytes at even positions up to the shorter length. Applying it twice restores both
// buffers, so the reader undoes the sender's swap with the same call. For lengths 300 and 101 it
// swaps positions 0, 2 and so on to 100.
void SwapEven(std::uint8_t* padding, std::size_t p, std::uint8_t* sealed, std::size_t sealedLen) {
  std::size_t lim = std::min(p, sealedLen);
  for (std::size_t j = 0; j < lim; j += 2) std::swap(padding[j], sealed[j]);
}

class V4Conn final : public net::ConnWrapper<V4Conn>,
                     public PacketFrameWriter,
                     public net::WriterTo,
                     public net::ReaderFrom {
 public:
  // The largest frame body is 16383 bytes of padding, 16383 of payload and a 16-byte tag, 32782 in
  // all, which fits into this capacity.
  V4Conn(net::ConnPtr c, Bytes psk) : ConnWrapper(std::move(c)), psk_(std::move(psk)) { r_.rx.cap = 40960; }

  Task<IoResult> Read(std::span<std::byte> p) override { return ReadOpened(this, r_, p, &V4Conn::ReadFrame); }

  Task<IoResult> Write(std::span<const std::byte> p) override {
    // Held for the whole write, so frames of concurrent writers do not mix and the nonces go out
    // in the order they were used.
    auto guard = co_await wmu_.Scoped();
    if (Error e = InitWriter()) co_return IoResult{0, e};
    if (p.empty()) {
      // An empty write sends a frame of length zero, the end marker. It carries no padding even as
      // the first frame, because both ends reject an empty frame that has some.
      Error e = co_await WriteFrame(nullptr, 0, 0);
      co_return IoResult{0, e};
    }
    std::size_t done = 0;
    while (done < p.size()) {
      std::size_t limit = NextPayloadLimit();
      if (limit == 0 || limit > kMaxPayload) limit = kMaxPayload;
      std::size_t n = std::min(limit, p.size() - done);
      // Asked anew for each frame: WriteFrame sets saltSent_, so the padding goes with the first
      // frame alone.
      std::size_t pad = saltSent_ ? 0 : initialPadding_;
      if (Error e = co_await WriteFrame(U8(p.data() + done), n, pad)) co_return IoResult{done, e};
      done += n;
    }
    co_return IoResult{p.size(), {}};
  }

  Task<IoResult> WritePacketFrame(std::span<const std::byte> frame) override {
    // A packet has to fit into one frame, so an oversized one is refused instead of being split as
    // Write would do.
    if (frame.size() > kMaxPayload) co_return IoResult{0, Error::New("snell v4 frame too large")};
    auto guard = co_await wmu_.Scoped();
    if (Error e = InitWriter()) co_return IoResult{0, e};
    std::size_t pad = saltSent_ || frame.empty() ? 0 : initialPadding_;
    if (Error e = co_await WriteFrame(U8(frame.data()), frame.size(), pad)) co_return IoResult{0, e};
    co_return IoResult{frame.size(), {}};
  }

  // Everything read, a frame's payload at most at a time, to dst.
  Task<IoResult> WriteTo(net::Conn& dst, const net::CopyProgress& progress) override {
    std::vector<std::byte> buf(kMaxPayload);
    std::size_t total = 0;
    for (;;) {
      auto [n, err] = co_await Read(buf);
      if (n) {
        auto [w, werr] = co_await dst.Write(std::span(buf.data(), n));
        total += w;
        if (w && progress) progress(w);
        // Progress has been reported by now even when the write failed part of the way, so the
        // caller's count matches what dst took.
        if (werr) co_return IoResult{total, werr};
        // Bytes a destination silently left would be lost from the stream.
        if (w < n) co_return IoResult{total, Error::New("short write")};
      }
      // Just the end of the stream counts as success. The empty-chunk error is passed on, so the
      // caller can tell the end of a response from a closed connection.
      if (err) co_return IoResult{total, err.Is(errors::EOF_()) ? Error{} : err};
    }
  }

  // Everything src gives, in reads of at most one frame's payload.
  Task<IoResult> ReadFrom(net::Conn& src, const net::CopyProgress& progress) override {
    std::vector<std::byte> buf(kMaxPayload);
    std::size_t total = 0;
    for (;;) {
      auto [n, err] = co_await src.Read(buf);
      if (n) {
        // Counted as soon as they are read, so after a failed write the total includes bytes that
        // were taken from src but not sent.
        total += n;
        IoResult w = co_await Write(std::span(buf.data(), n));
        if (w.err()) co_return IoResult{total, w.err()};
        if (progress) progress(n);
      }
      if (err) co_return IoResult{total, err.Is(errors::EOF_()) ? Error{} : err};
    }
  }

  // For tests: fixes the first frame's padding.
  void SetInitialPadding(std::size_t p) { initialPadding_ = p; }

 private:
  Error InitWriter() {
    // Callers hold wmu_. If the key derivation fails, enc_ stays empty and the next write starts
    // over with a fresh salt.
    if (enc_) return {};
    ss::RandomBytes(salt_);
    auto [a, err] = MakeAEAD(psk_, salt_, ss::AEADKind::AESGCM, 16);
    if (err) return err;
    enc_ = std::move(a);
    // Gives 256 to 511 bytes of padding, unless a size was set beforehand.
    if (initialPadding_ == 0) initialPadding_ = 256 + CryptoRandomInt(256).value();
    return {};
  }

  // Frames start small and grow by 1421 bytes each. With a padding of 300 the limits run 1105,
  // 2526, 3947 and so on up to 16383, so a first write of 5000 bytes is cut into 1105, 2526 and
  // 1369. After more than 30 seconds without a call the limit falls back to 1421.
  std::size_t NextPayloadLimit() {
    auto now = Clock::now();
    std::size_t limit;
    if (!wrote_) limit = 1405 - initialPadding_;
    else if (now - lastWrite_ <= std::chrono::seconds(30)) limit = payloadLimit_;
    else limit = 1421;
    wrote_ = true;
    lastWrite_ = now;
    payloadLimit_ = limit > 16382 ? kMaxPayload : std::min<std::size_t>(limit + 1421, kMaxPayload);
    return limit;
  }

  Task<Error> WriteFrame(const std::uint8_t* payload, std::size_t n, std::size_t pad) {
    if (n > kMaxPayload || pad > kMaxPayload) co_return Error::New("snell v4 frame too large");
    if (n == 0 && pad > 0) co_return Error::New("snell v4 zero chunk with padding");
    std::size_t sealedLen = n ? n + kTag : 0;
    Bytes out;
    out.reserve(kSaltSize + kV4SealedHeader + pad + sealedLen);
    // The salt goes in front of the first frame. The flag is set before the write, and the callers
    // read it earlier to decide about padding.
    if (!saltSent_) out.insert(out.end(), salt_, salt_ + kSaltSize), saltSent_ = true;
    std::size_t h = out.size();
    out.resize(h + kV4SealedHeader);
    std::uint8_t* head = out.data() + h;
    // The header is the version byte 4, two zero bytes, then the padding and payload lengths, both
    // big-endian: 300 and 1105 are written as 01 2C 04 51.
    head[0] = 4, head[1] = 0, head[2] = 0;
    head[3] = static_cast<std::uint8_t>(pad >> 8), head[4] = static_cast<std::uint8_t>(pad);
    head[5] = static_cast<std::uint8_t>(n >> 8), head[6] = static_cast<std::uint8_t>(n);
    // Header first, payload second: ReadFrame opens them in this order with the same nonce
    // sequence.
    enc_->Seal(wnonce_, head, kV4Header);
    Increment(wnonce_, kNonce);
    Bytes sealed(sealedLen);
    if (n) {
      std::memcpy(sealed.data(), payload, n);
      enc_->Seal(wnonce_, sealed.data(), n);
      Increment(wnonce_, kNonce);
    }
    if (pad) {
      // Chosen after sealing because it depends on the bits of the ciphertext. The swap then mixes
      // the two buffers without changing how many ones they hold together.
      Bytes padding = MakeV4Padding(sealed, pad);
      SwapEven(padding.data(), pad, sealed.data(), sealedLen);
      out.insert(out.end(), padding.begin(), padding.end());
    }
    out.insert(out.end(), sealed.begin(), sealed.end());
    co_return co_await WriteAll(*conn_, out);
  }

  Task<Error> ReadFrame() {
    auto& rx = r_.rx;
    if (!r_.dec) {
      if (Error e = co_await rx.Fill(*conn_, kSaltSize)) co_return e;
      auto [a, err] = MakeAEAD(psk_, {rx.At(), kSaltSize}, ss::AEADKind::AESGCM, 16);
      if (err) co_return err;
      r_.dec = std::move(a);
      rx.Consume(kSaltSize);
    }
    if (Error e = co_await rx.Fill(*conn_, kV4SealedHeader)) co_return e;
    std::uint8_t* head = rx.At();
    if (!r_.Open(head, kV4SealedHeader)) co_return ss::ErrAuthFailed();
    // The header has passed authentication here, so another first byte means a peer with a
    // different format, not damaged data.
    if (head[0] != 4) co_return Error::New("snell v4 invalid frame header");
    std::size_t pad = (std::size_t(head[3]) << 8) | head[4];
    std::size_t n = (std::size_t(head[5]) << 8) | head[6];
    rx.Consume(kV4SealedHeader);
    // Header and end marker are consumed already, so a later read starts at the frame that
    // follows.
    if (n == 0) co_return pad == 0 ? ss::ErrZeroChunk() : Error::New("snell v4 zero chunk with padding");
    if (n > kMaxPayload || pad > kMaxPayload) co_return Error::New("snell v4 frame too large");
    std::size_t total = pad + n + kTag;
    if (Error e = co_await rx.Fill(*conn_, total)) co_return e.Is(errors::EOF_()) ? errors::UnexpectedEOF() : e;
    std::uint8_t* b = rx.At();
    // The swapped bytes must be put back before opening, as the tag was computed over the
    // ciphertext in its original places.
    SwapEven(b, pad, b + pad, n + kTag);
    if (!r_.Open(b + pad, n + kTag)) co_return ss::ErrAuthFailed();
    // The padding is skipped, not handed out; it was not sealed, so it goes unchecked except for
    // the bytes swapped with the ciphertext.
    r_.plain = {b + pad, n};
    rx.Consume(total);
    co_return Error{};
  }

  Bytes psk_;
  ReadState r_;
  queue::AsyncMutex wmu_;
  ss::AEADPtr enc_;
  std::uint8_t salt_[kSaltSize] = {};
  std::uint8_t wnonce_[kNonce] = {};
  bool saltSent_ = false;
  std::size_t initialPadding_ = 0;
  std::size_t payloadLimit_ = 0;
  bool wrote_ = false;
  TimePoint lastWrite_{};
};

Task<IoResult> SendFrame(net::Conn& w, std::span<const std::uint8_t> frame) {
  // Keeps a datagram in a single frame where the connection supports it. A plain Write on a
  // version 4 connection could split it at the current payload limit, and the receiver takes each
  // read for one datagram.
  if (auto* f = dynamic_cast<PacketFrameWriter*>(&w)) co_return co_await f->WritePacketFrame(std::as_bytes(frame));
  co_return co_await w.Write(std::as_bytes(frame));
}

}  // namespace

void SetV4InitialPadding(net::Conn& c, std::size_t p) {
  if (auto* v = dynamic_cast<V4Conn*>(&c)) v->SetInitialPadding(p);
}

errors::Result<Bytes> DeriveKey(std::span<const std::uint8_t> psk, std::span<const std::uint8_t> salt,
                                std::size_t keySize) {
  // A function-local static runs the library's set-up once, before the first derivation, even when
  // threads race to get here.
  static const int init = sodium_init();
  (void)init;
  if (salt.size() != crypto_pwhash_SALTBYTES) return {{}, Error::New("snell: bad salt size")};
  std::uint8_t out[32];
  // Argon2id with 3 passes and 8192 bytes of memory. These values and the salt must be the same at
  // both ends, or they derive different keys.
  if (crypto_pwhash(out, sizeof out, reinterpret_cast<const char*>(psk.data()), psk.size(), salt.data(), 3, 8192,
                    crypto_pwhash_ALG_ARGON2ID13) != 0)
    return {{}, Error::New("snell: key derivation failed")};
  // 32 bytes are derived whatever the cipher needs, and a shorter key is the front part: a 16-byte
  // key is bytes 0 to 15.
  Bytes key(out, out + std::min<std::size_t>(keySize, sizeof out));
  sodium_memzero(out, sizeof out);
  return {std::move(key), {}};
}

net::ConnPtr NewCipherConn(net::ConnPtr c, Bytes psk, int version) {
  return std::make_shared<CipherConn>(std::move(c), std::move(psk), version);
}
net::ConnPtr NewV4Conn(net::ConnPtr c, Bytes psk) { return std::make_shared<V4Conn>(std::move(c), std::move(psk)); }

SnellPtr StreamConn(net::ConnPtr c, Bytes psk, int version) {
  if (version >= 4) return std::make_shared<Snell>(NewV4Conn(std::move(c), std::move(psk)), false);
  return std::make_shared<Snell>(NewCipherConn(std::move(c), std::move(psk), version), false);
}

SnellPtr ServerStreamConn(net::ConnPtr c, Bytes psk, int version) {
  if (version > 3) return std::make_shared<Snell>(NewV4Conn(std::move(c), std::move(psk)), true);
  // Versions 2 and 3 share one cipher and framing, so everything but 1 can be passed as 2.
  return std::make_shared<Snell>(NewCipherConn(std::move(c), std::move(psk), version == 1 ? 1 : 2), true);
}

// --- Snell ------------------------------------------------------------------

Task<Error> Snell::ReadReply() {
  if (reply_) co_return Error{};
  std::uint8_t b = 0;
  // If this read fails, reply_ stays false and the next call waits for the reply byte again.
  if (Error e = co_await ReadFull(*conn_, {&b, 1})) co_return e;
  reply_ = true;
  if (b == kReplyTunnel) co_return Error{};
  if (b != kReplyError) co_return Error::New("command not support");
  std::uint8_t head[2];
  // An error reply goes on with a code byte, a length byte and the message, which is therefore at
  // most 255 bytes long. Both become part of the returned error.
  if (Error e = co_await ReadFull(*conn_, head)) co_return e;
  std::string msg(head[1], '\0');
  if (Error e = co_await ReadFull(*conn_, {reinterpret_cast<std::uint8_t*>(msg.data()), msg.size()})) co_return e;
  co_return Errorf("server reported code: %d, message: %s", int(head[0]), msg);
}

Task<IoResult> Snell::Read(std::span<std::byte> p) {
  // The reply comes ahead of the payload in the same stream, so it is taken out before any byte
  // reaches the caller.
  if (Error e = co_await ReadReply()) co_return IoResult{0, e};
  co_return co_await conn_->Read(p);
}

bool Snell::OffersWriteTo() const {
  auto* inner = utils::CachedCast<net::WriterTo>(conn_.get());
  return inner && inner->OffersWriteTo();
}

Task<IoResult> Snell::WriteTo(net::Conn& dst, const net::CopyProgress& progress) {
  if (Error e = co_await ReadReply()) co_return IoResult{0, e};
  // The cast is not checked, so a caller must have had true from OffersWriteTo first.
  co_return co_await utils::CachedCast<net::WriterTo>(conn_.get())->WriteTo(dst, progress);
}

Task<IoResult> Snell::WritePacketFrame(std::span<const std::byte> frame) {
  co_return co_await SendFrame(*conn_, {U8(frame.data()), frame.size()});
}

// --- headers ----------------------------------------------------------------

Task<Error> WriteHeaderWithReuse(net::Conn& w, std::string_view host, std::uint16_t port, int version, bool reuse) {
  // The length travels in one byte.
  if (host.size() > 255) co_return Error::New("snell host too long");
  Bytes b;
  b.reserve(6 + host.size());
  // For example.com and port 443 this builds 1, the command, 0, 11, the eleven host bytes, then
  // 0x01 0xBB, 17 bytes in all. Sending them in one write lets them share a chunk.
  b.push_back(1);
  // Version 2 uses the reuse command whatever the caller asks for.
  b.push_back(version == 2 || reuse ? kCommandConnectReuse : kCommandConnect);
  b.push_back(0);
  b.push_back(static_cast<std::uint8_t>(host.size()));
  b.insert(b.end(), host.begin(), host.end());
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port));
  co_return co_await WriteAll(w, b);
}

Task<Error> WriteUDPHeader(net::Conn& w, int version) {
  if (version < 3) co_return Error::New("unsupport UDP version");
  static constexpr std::uint8_t h[] = {1, kCommandUDP, 0};
  co_return co_await WriteAll(w, h);
}

Task<Error> WriteCommandError(net::Conn& w, std::uint8_t code, std::string_view message) {
  // Cut to 255 bytes, the most its length byte can express.
  std::size_t m = std::min<std::size_t>(message.size(), 255);
  Bytes b{kReplyError, code, static_cast<std::uint8_t>(m)};
  b.insert(b.end(), message.begin(), message.begin() + static_cast<std::ptrdiff_t>(m));
  co_return co_await WriteAll(w, b);
}

// --- UDP --------------------------------------------------------------------

Task<IoResult> WritePacket(net::Conn& w, socks5::AddrView a, std::span<const std::byte> payload) {
  // The default is above kMaxPayload, so an unknown or empty address is refused by the test below.
  // The others are the full header sizes: 9 for IPv4 is the command, a zero, the family, 4 address
  // bytes and 2 port bytes.
  std::size_t header = 16384;
  if (!a.empty()) {
    if (a[0] == 1) header = 9;
    else if (a[0] == 4) header = 21;
    else if (a[0] == 3 && a.size() >= 2) header = std::size_t(a[1]) + 4;
  }
  if (header >= kMaxPayload) co_return IoResult{0, Error::New("snell UDP address too large")};
  // The datagram has to fit into one frame with its header: for IPv4 that leaves 16383 - 9 = 16374
  // bytes.
  if (payload.size() > kMaxPayload - header) co_return IoResult{0, Error::New("snell UDP payload too large")};
  Bytes b{1};
  if (a.size() >= 7 && a[0] == 1) {
    // A zero stands where a domain would have its length, which is how ParseUDPRequest tells the
    // two forms apart; the family, 4 or 6, follows.
    b.push_back(0), b.push_back(4);
    b.insert(b.end(), a.begin() + 1, a.begin() + 7);
  } else if (a.size() >= 19 && a[0] == 4) {
    b.push_back(0), b.push_back(6);
    b.insert(b.end(), a.begin() + 1, a.begin() + 19);
  } else if (a.size() >= 2 && a[0] == 3 && a.size() >= std::size_t(a[1]) + 4) {
    // Copies the length byte, the host and the port, a[1] + 3 bytes, since the SOCKS layout after
    // the type byte is already the one needed.
    b.insert(b.end(), a.begin() + 1, a.begin() + 4 + a[1]);
  } else {
    co_return IoResult{0, Error::New("snell UDP address invalid")};
  }
  b.insert(b.end(), U8(payload.data()), U8(payload.data()) + payload.size());
  IoResult r = co_await SendFrame(w, b);
  if (r.err()) co_return IoResult{0, r.err()};
  // Reports the caller's payload without the header.
  co_return IoResult{payload.size(), {}};
}

Task<ReadPacketResult> ReadPacket(net::Conn& r, std::span<std::byte> p) {
  ss::detail::Pooled block;
  std::uint8_t* b = block.Get(16384);
  // One read is taken as one whole datagram. The buffer exceeds the largest frame payload by a
  // byte, so the read is not cut short by its size.
  IoResult res = co_await r.Read(std::as_writable_bytes(std::span(b, 16384)));
  if (res.err()) co_return ReadPacketResult{{}, 0, res.err()};
  std::size_t n = res.value();
  if (n == 0) co_return ReadPacketResult{{}, 0, Error::New("insufficient UDP length")};
  namespace ip = boost::asio::ip;
  net::Addr from;
  std::size_t at = 0;
  // A response starts with the family itself, without the command and zero bytes a request has: 4
  // is followed by 4 + 2 bytes of address and port, 6 by 16 + 2.
  if (b[0] == 4) {
    if (n < 7) co_return ReadPacketResult{{}, 0, Error::New("insufficient UDP length")};
    ip::address_v4::bytes_type v;
    std::memcpy(v.data(), b + 1, 4);
    from = net::Addr::Udp(ip::address_v4(v), static_cast<std::uint16_t>((b[5] << 8) | b[6]));
    at = 7;
  } else if (b[0] == 6) {
    if (n < 19) co_return ReadPacketResult{{}, 0, Error::New("insufficient UDP length")};
    ip::address_v6::bytes_type v;
    std::memcpy(v.data(), b + 1, 16);
    from = net::Addr::Udp(ip::address_v6(v), static_cast<std::uint16_t>((b[17] << 8) | b[18]));
    at = 19;
  } else {
    co_return ReadPacketResult{{}, 0, Error::New("ip version invalid")};
  }
  // A payload longer than p is cut, and the rest is dropped with the pooled buffer.
  std::size_t k = std::min(p.size(), n - at);
  std::memcpy(p.data(), b + at, k);
  co_return ReadPacketResult{from, k, {}};
}

// Reads the request form that WritePacket builds. The payload in the result is a view into pk, so
// pk has to outlive it.
errors::Result<UDPRequest> ParseUDPRequest(std::span<const std::uint8_t> pk) {
  namespace ip = boost::asio::ip;
  if (pk.size() < 2 || pk[0] != 1) return {{}, Error::New("snell invalid UDP request")};
  UDPRequest r;
  // A nonzero second byte is the length of a domain name; zero means that a family byte and an
  // address follow.
  std::size_t n = pk[1];
  if (n > 0) {
    if (pk.size() <= n + 4) return {{}, Error::New("snell invalid UDP domain request")};
    r.host.assign(reinterpret_cast<const char*>(pk.data()) + 2, n);
    r.port = static_cast<std::uint16_t>((pk[n + 2] << 8) | pk[n + 3]);
    r.payload = pk.subspan(n + 4);
    return {std::move(r), {}};
  }
  if (pk.size() < 3) return {{}, Error::New("snell invalid UDP IP request")};
  if (pk[2] == 4) {
    if (pk.size() < 9) return {{}, Error::New("snell invalid UDP IPv4 request")};
    ip::address_v4::bytes_type v;
    std::memcpy(v.data(), pk.data() + 3, 4);
    r.ip = ip::address_v4(v);
    r.port = static_cast<std::uint16_t>((pk[7] << 8) | pk[8]);
    r.payload = pk.subspan(9);
  } else if (pk[2] == 6) {
    if (pk.size() < 21) return {{}, Error::New("snell invalid UDP IPv6 request")};
    ip::address_v6::bytes_type v;
    std::memcpy(v.data(), pk.data() + 3, 16);
    ip::address_v6 a6(v);
    r.ip = a6.is_v4_mapped() ? ip::address(ip::make_address_v4(ip::v4_mapped, a6)) : ip::address(a6);
    r.port = static_cast<std::uint16_t>((pk[19] << 8) | pk[20]);
    r.payload = pk.subspan(21);
  } else {
    return {{}, Error::New("snell invalid UDP address type")};
  }
  return {std::move(r), {}};
}

Task<IoResult> WritePacketResponse(net::Conn& w, const net::Addr& source, std::span<const std::byte> payload) {
  // The source must be an IP address; a domain form matches neither size and type below and is
  // refused, as the response format has no place for it.
  socks5::Addr a = socks5::ParseAddrToSocksAddr(source);
  Bytes b;
  if (a.size() == 7 && a.data()[0] == 1) {
    b.push_back(4);
    b.insert(b.end(), a.data() + 1, a.data() + 7);
  } else if (a.size() == 19 && a.data()[0] == 4) {
    b.push_back(6);
    b.insert(b.end(), a.data() + 1, a.data() + 19);
  } else {
    co_return IoResult{0, Error::New("snell UDP response address invalid")};
  }
  b.insert(b.end(), U8(payload.data()), U8(payload.data()) + payload.size());
  IoResult r = co_await SendFrame(w, b);
  if (r.err()) co_return IoResult{0, r.err()};
  co_return IoResult{payload.size(), {}};
}

Task<net::PacketReadResult> PacketConn::ReadFrom(std::span<std::byte> p) {
  // Reading and writing use separate locks, so a reader waiting for a datagram does not hold up
  // writers.
  auto guard = co_await rmu_.Scoped();
  ReadPacketResult r = co_await ReadPacket(*stream_, p);
  co_return net::PacketReadResult{r.n, r.from, r.err};
}

Task<IoResult> PacketConn::WriteTo(std::span<const std::byte> p, const net::Addr& to) {
  socks5::Addr a = socks5::ParseAddrToSocksAddr(to);
  auto guard = co_await wmu_.Scoped();
  co_return co_await WritePacket(*stream_, a, p);
}

// --- reuse --------------------------------------------------------------------

namespace {

class PoolConn final : public net::ConnWrapper<PoolConn>, public net::HalfCloser {
 public:
  // Holds the pool weakly, so connections still in use do not keep it alive; once it is gone,
  // Close closes the stream instead of returning it.
  PoolConn(SnellPtr s, std::weak_ptr<Pool> pool) : ConnWrapper(s), s_(std::move(s)), pool_(std::move(pool)) {}
  ~PoolConn() override { Close(); }

  // The server ends each reused response with an empty chunk.
  Task<IoResult> Read(std::span<std::byte> p) override {
    // Later reads must not touch the stream, because what follows belongs to the next request's
    // response.
    if (ended_) co_return IoResult{0, errors::EOF_()};
    IoResult r = co_await s_->Read(p);
    if (r.err() && r.err().Is(ss::ErrZeroChunk())) {
      ended_ = true;
      co_return IoResult{r.value(), errors::EOF_()};
    }
    // Errors other than the end marker bar the connection from going back to the pool.
    if (r.err()) broken_ = true;
    co_return r;
  }
  Task<IoResult> Write(std::span<const std::byte> p) override {
    if (p.empty()) co_return IoResult{};  // an empty chunk would end the upload
    IoResult r = co_await s_->Inner()->Write(p);
    if (r.err()) broken_ = true;
    co_return r;
  }
  Error CloseWrite() override {
    // One marker per request: a second one would count as the end of the next request.
    if (closeWrite_) return {};
    closeWrite_ = true;
    // Sends the end-of-data marker; it is a small write on the same strand.
    rt::Spawn(s_->GetExecutor(), SendEnd(s_), "snell end of request");
    return {};
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    auto pool = pool_.lock();
    // Only a connection whose response was read to its end is positioned at
    // the next reply; anything else would hand stale bytes to the next user.
    if (!pool || broken_ || !ended_) {
      s_->Close();
      return;
    }
    rt::Spawn(s_->GetExecutor(), Return(s_, pool, !closeWrite_), "snell pool return");
  }

 private:
  static Task<void> SendEnd(SnellPtr s) { co_await s->Inner()->Write({}); }
  static Task<void> Return(SnellPtr s, std::shared_ptr<Pool> pool, bool sendEnd) {
    // The upload still has to be ended if CloseWrite was not called, or the next request would be
    // read as more of this one. A failure here closes the stream instead of pooling it.
    if (sendEnd) {
      IoResult r = co_await s->Inner()->Write({});
      if (r.err()) {
        s->Close();
        co_return;
      }
    }
    (void)s->SetReadDeadline({});
    // Has to come before Put, as another caller may take the stream as soon as it is in the pool
    // and must then read a new reply.
    s->ResetReply();
    pool->Put(std::move(s));
  }

  SnellPtr s_;
  std::weak_ptr<Pool> pool_;
  bool ended_ = false, broken_ = false, closeWrite_ = false, closed_ = false;
};

}  // namespace

Pool::~Pool() {
  for (auto& i : idle_) i.s->Close();
}

Task<errors::Result<net::ConnPtr>> Pool::GetContext(ContextPtr ctx) {
  SnellPtr s;
  {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    while (!idle_.empty()) {
      // The newest entry is at the back and is tried first. Expired ones met on the way are
      // closed.
      IdleConn i = std::move(idle_.back());
      idle_.pop_back();
      if (now - i.since <= kMaxIdleAge) {
        s = std::move(i.s);
        break;
      }
      i.s->Close();
    }
  }
  if (!s) {
    // The lock ended with the block above, so it is not held while this coroutine waits for a new
    // connection.
    errors::Result<SnellPtr> r = co_await factory_(ctx);
    if (r.err()) co_return errors::Result<net::ConnPtr>{nullptr, r.err()};
    s = r.value();
  }
  co_return errors::Result<net::ConnPtr>{std::make_shared<PoolConn>(std::move(s), weak_from_this()), {}};
}

void Pool::Put(SnellPtr s) {
  std::lock_guard lk(mu_);
  // The pool keeps at most kMaxIdle streams; a surplus one is closed at once. The idle time counts
  // from the moment of return.
  if (idle_.size() >= kMaxIdle) {
    s->Close();
    return;
  }
  idle_.push_back({std::move(s), Clock::now()});
}

std::size_t Pool::Idle() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

}  // namespace ostrel::transport::snell
