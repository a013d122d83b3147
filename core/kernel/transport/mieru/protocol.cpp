/*
 * Derives per-minute keys from a user's credentials and turns segments into sealed bytes and back.
 * A SegmentWriter sends its nonce once and then seals metadata and payload under successive
 * nonces. A SegmentReader keeps the same count, so bytes must be fed in the order they were
 * written. Reading is resumable: metadata is opened once its bytes are there, and is held until
 * its payload and padding have arrived.
 */
#include "core/kernel/transport/mieru/protocol.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <chrono>
#include <cstring>

namespace ostrel::transport::mieru {

namespace {

std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> b) {
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}


// Runs during static initialisation; Seal names the variable so that it counts as used.
const int sodiumReady = sodium_init();

}  // namespace

// Types 8 and 9 are refused, so a stream's Metadata::Decode rejects the acknowledgements of the
// UDP carrier.
bool KnownSegmentType(std::uint8_t t) { return t >= 2 && t <= 7; }

std::array<std::uint8_t, 32> HashPassword(std::string_view username, std::string_view password) {
  std::vector<std::uint8_t> b(password.begin(), password.end());
  b.push_back(0);
  b.insert(b.end(), username.begin(), username.end());
  return Sha256(b);
}

Key DeriveKey(std::span<const std::uint8_t, 32> hashedPassword, std::int64_t minute) {
  std::uint8_t m[8];
  // The unsigned cast comes before the shift; minute 258 gives six zero bytes, then 1 and 2.
  for (int i = 0; i < 8; ++i) m[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(minute) >> (56 - 8 * i));
  auto salt = Sha256(m);
  Key k{};
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(hashedPassword.data()), static_cast<int>(hashedPassword.size()),
                    salt.data(), static_cast<int>(salt.size()), 64, EVP_sha256(), static_cast<int>(k.size()), k.data());
  return k;
}

std::int64_t UnixMinute() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() / 60;
}

std::array<std::uint8_t, 4> UserHint(std::string_view username, std::span<const std::uint8_t, kNonceSize> nonce) {
  std::vector<std::uint8_t> b(username.begin(), username.end());
  // Only the first 20 bytes are hashed, since the hint itself takes the last 4. That lets a
  // receiver work it out again from the nonce it got.
  b.insert(b.end(), nonce.begin(), nonce.begin() + kNonceSize - 4);
  auto h = Sha256(b);
  return {h[0], h[1], h[2], h[3]};
}

Nonce NewRandomNonce() {
  Nonce n{};
  RAND_bytes(n.data(), static_cast<int>(n.size()));
  return n;
}

Nonce NewClientNonce(std::string_view username) {
  Nonce n = NewRandomNonce();
  auto hint = UserHint(username, n);
  std::memcpy(n.data() + kNonceSize - 4, hint.data(), 4);
  return n;
}

void Increment(Nonce& n) {
  // Counts with the lowest byte first: ff 00 becomes 00 01. The carry goes on only while a byte
  // wraps to zero.
  for (auto& b : n)
    if (++b != 0) break;
}

// out needs room for plain.size() + kTagSize bytes.
void Seal(const Key& key, Nonce& nonce, std::span<const std::uint8_t> plain, std::uint8_t* out) {
  (void)sodiumReady;
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &n, plain.data(), plain.size(), nullptr, 0, nullptr, nonce.data(),
                                             key.data());
  Increment(nonce);
}

// Leaves the nonce alone, so several keys can be tried on the same bytes. The caller calls
// Increment after a success to stay level with Seal.
bool Open(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> sealed, std::uint8_t* out) {
  if (sealed.size() < kTagSize) return false;
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &n, nullptr, sealed.data(), sealed.size(), nullptr, 0,
                                                    nonce.data(), key.data()) == 0;
}

// Layout: type, reserved, minute, session id, sequence, payload length,
// padding length, then zeros.
std::array<std::uint8_t, kMetadataSize> Metadata::Encode() const {
  std::array<std::uint8_t, kMetadataSize> b{};
  b[0] = static_cast<std::uint8_t>(type);
  PutU32(&b[2], minute);
  PutU32(&b[6], sessionId);
  PutU32(&b[10], seq);
  // A length of 300 is stored as 1, 44.
  b[14] = static_cast<std::uint8_t>(payloadLen >> 8);
  b[15] = static_cast<std::uint8_t>(payloadLen);
  b[16] = paddingLen;
  return b;
}

std::optional<Metadata> Metadata::Decode(std::span<const std::uint8_t, kMetadataSize> b) {
  if (!KnownSegmentType(b[0]) || b[1] != 0) return std::nullopt;
  for (std::size_t i = 17; i < kMetadataSize; ++i)
    if (b[i] != 0) return std::nullopt;
  Metadata m;
  m.type = static_cast<SegmentType>(b[0]);
  m.minute = GetU32(&b[2]);
  m.sessionId = GetU32(&b[6]);
  m.seq = GetU32(&b[10]);
  m.payloadLen = static_cast<std::uint16_t>((b[14] << 8) | b[15]);
  m.paddingLen = b[16];
  // The 16-bit field can hold up to 65535, so the limit needs its own check.
  if (m.payloadLen > kMaxPayload) return std::nullopt;
  return m;
}

void SegmentWriter::Append(Metadata md, std::span<const std::uint8_t> payload, std::size_t padding,
                           std::vector<std::uint8_t>& out) {
  // The lengths come from the arguments and replace whatever the caller left in md; padding is cut
  // to what one byte can say.
  md.payloadLen = static_cast<std::uint16_t>(payload.size());
  md.paddingLen = static_cast<std::uint8_t>(std::min<std::size_t>(padding, 255));
  std::size_t at = out.size();
  // A first segment with 5 payload and 10 padding bytes takes 24 + 48 + 21 + 10 = 103; the same
  // one later takes 79.
  std::size_t n = (started_ ? 0 : kNonceSize) + kSealedMetadataSize + (payload.empty() ? 0 : payload.size() + kTagSize) +
                  md.paddingLen;
  // Growing may move the buffer, so p is taken only afterwards.
  out.resize(at + n);
  std::uint8_t* p = out.data() + at;
  if (!started_) {
    std::memcpy(p, nonce_.data(), kNonceSize);
    p += kNonceSize;
    started_ = true;
  }
  auto plain = md.Encode();
  Seal(key_, nonce_, plain, p);
  p += kSealedMetadataSize;
  // An empty payload is not sealed and uses up no nonce. The reader follows the same rule, or the
  // two counts would drift apart.
  if (!payload.empty()) {
    Seal(key_, nonce_, payload, p);
    p += payload.size() + kTagSize;
  }
  if (md.paddingLen) RAND_bytes(p, md.paddingLen);
}

void SegmentReader::Feed(std::span<const std::uint8_t> b) {
  // Taken bytes are dropped lazily: for free when nothing is left, otherwise only past 64 KiB, so
  // the rest is not shifted for each segment.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 65536) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), b.begin(), b.end());
}

errors::Result<std::optional<Segment>> SegmentReader::Next() {
  using R = errors::Result<std::optional<Segment>>;
  if (failed_) return R(failed_);
  auto avail = [&] { return buf_.size() - pos_; };
  if (!haveNonce_) {
    // Returns without moving pos_, so the next call after a Feed starts again at the same place.
    if (avail() < kNonceSize) return R(std::optional<Segment>{}, {});
    std::memcpy(first_.data(), buf_.data() + pos_, kNonceSize);
    nonce_ = first_;
    pos_ += kNonceSize;
    haveNonce_ = true;
  }
  if (!pending_) {
    if (avail() < kSealedMetadataSize) return R(std::optional<Segment>{}, {});
    std::span<const std::uint8_t> sealed(buf_.data() + pos_, kSealedMetadataSize);
    std::array<std::uint8_t, kMetadataSize> plain{};
    bool opened = false;
    if (matched_ >= 0) {
      opened = Open(candidates_[matched_], nonce_, sealed, plain.data());
    } else {
      // nonce_ stays the same for each candidate; the index that works is kept for the payload and
      // for later segments.
      for (std::size_t i = 0; i < candidates_.size() && !opened; ++i) {
        if (Open(candidates_[i], nonce_, sealed, plain.data())) {
          opened = true;
          matched_ = static_cast<int>(i);
        }
      }
    }
    if (!opened) {
      failed_ = Error::New("mieru: segment metadata does not authenticate");
      return R(failed_);
    }
    std::optional<Metadata> md = Metadata::Decode(plain);
    if (!md) {
      failed_ = Error::New("mieru: invalid segment metadata");
      return R(failed_);
    }
    Increment(nonce_);
    pos_ += kSealedMetadataSize;
    pending_ = md;
  }
  // The length in the metadata leaves out the tag; without a payload there is no tag either.
  std::size_t body = pending_->payloadLen ? pending_->payloadLen + kTagSize : 0;
  // Waits for the padding too, so that pos_ lands on the next segment's metadata.
  if (avail() < body + pending_->paddingLen) return R(std::optional<Segment>{}, {});
  Segment s;
  s.md = *pending_;
  if (body) {
    s.payload.resize(pending_->payloadLen);
    if (!Open(candidates_[matched_], nonce_, std::span(buf_.data() + pos_, body), s.payload.data())) {
      failed_ = Error::New("mieru: segment payload does not authenticate");
      return R(failed_);
    }
    Increment(nonce_);
  }
  pos_ += body + pending_->paddingLen;
  pending_.reset();
  return R(std::optional<Segment>(std::move(s)), {});
}

}  // namespace ostrel::transport::mieru
