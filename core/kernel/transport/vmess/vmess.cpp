/*
 * Implements both ends of the VMess protocol over an inner connection: key derivation, the request
 * and response headers, and the chunked body. A client builds and seals its request header on
 * construction and sends it with the first write; the server authenticates the first 16 bytes,
 * opens the rest and wraps the connection. Each direction then has its own Body, whose counters,
 * mask stream and cipher stream advance with every chunk, so both ends must process chunks in the
 * same order. Reads go through BodyReader, writes through SealBuffer, and PacketConn maps one
 * datagram to one chunk.
 */
#include "core/kernel/transport/vmess/vmess.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <boost/crc.hpp>
#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/pool/pool.hpp"
#include "core/kernel/transport/addr/port_first.hpp"
#include "core/kernel/transport/sscipher/crypto.hpp"

namespace ostrel::transport::vmess {

namespace {

using shadowsocks::AEADKind;
using shadowsocks::AEADPtr;
using Digest = std::array<std::uint8_t, 32>;

// These salts go into the derived ids and keys, so both ends must hold exactly the same text or no
// request will authenticate.
constexpr std::string_view kIDSalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
constexpr std::string_view kAlterSalt = "16167dc8-16b6-4e6d-b8bb-65dd68113a81";
constexpr std::string_view kAlterRetry = "533eff8a-4113-4b10-b5ce-0f5d76b98cd2";
// Caps the length an AEAD request header may announce. The field is two bytes wide and could ask
// for 65535, so ServerHandshake checks it before allocating or reading that much.
constexpr std::size_t kMaxHeader = 2048;

std::span<const std::uint8_t> U8(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

Digest Sha256(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) {
  Digest d;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  EVP_DigestUpdate(c, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(c, b.data(), b.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(c, d.data(), &n);
  EVP_MD_CTX_free(c);
  return d;
}

// Joins the two spans before hashing, so the result is the MD5 of a followed by b. CmdKey relies
// on that order.
Bytes16 Md5(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) {
  std::vector<std::uint8_t> all(a.begin(), a.end());
  all.insert(all.end(), b.begin(), b.end());
  Bytes16 out;
  shadowsocks::MD5(all, out.data());
  return out;
}

// The hash of one level of the nested HMAC: level 0 is SHA-256, level i an
// HMAC under keys[i - 1] whose hash is level i - 1.
Digest Nested(const std::vector<std::string_view>& keys, std::size_t level, std::span<const std::uint8_t> msg) {
  // The recursion ends here. Every level above hashes twice through the level below, so a path of
  // three names plus the fixed root name gives four levels and 16 SHA-256 calls.
  if (level == 0) return Sha256(msg);
  std::array<std::uint8_t, 64> k{};
  std::string_view key = keys[level - 1];
  // As in plain HMAC, a key longer than the 64-byte block is first hashed, here with the level
  // below, while a shorter one stays padded with the zeros k was initialised with.
  if (key.size() > k.size()) {
    Digest h = Nested(keys, level - 1, U8(key));
    std::memcpy(k.data(), h.data(), h.size());
  } else {
    std::memcpy(k.data(), key.data(), key.size());
  }
  // The inner pass hashes the block key XOR 0x36 followed by the message; the outer pass below
  // hashes the key XOR 0x5c followed by that digest. Both go through level - 1, which is what
  // nests the HMACs.
  std::vector<std::uint8_t> in(64 + msg.size());
  for (std::size_t i = 0; i < 64; ++i) in[i] = k[i] ^ 0x36;
  std::memcpy(in.data() + 64, msg.data(), msg.size());
  Digest inner = Nested(keys, level - 1, in);
  std::vector<std::uint8_t> out(64 + inner.size());
  for (std::size_t i = 0; i < 64; ++i) out[i] = k[i] ^ 0x5c;
  std::memcpy(out.data() + 64, inner.data(), inner.size());
  return Nested(keys, level - 1, out);
}

// Keeps the first 16 bytes of the 32-byte KDF output, the size of an AES-128 key.
Bytes16 KDF16(std::span<const std::uint8_t> key, std::initializer_list<std::string_view> path) {
  Digest d = KDF(key, path);
  Bytes16 out;
  std::memcpy(out.data(), d.data(), 16);
  return out;
}

// Keeps the first 12 bytes of the KDF output, the usual GCM nonce size.
std::array<std::uint8_t, 12> KDF12(std::span<const std::uint8_t> key, std::initializer_list<std::string_view> path) {
  Digest d = KDF(key, path);
  std::array<std::uint8_t, 12> out;
  std::memcpy(out.data(), d.data(), 12);
  return out;
}

// Views raw bytes as a KDF path element. The length travels with the view, so zero bytes inside an
// id or nonce count like any other, but the bytes must outlive the view.
std::string_view SV(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// AES-128-GCM with associated data, for the AEAD header.
std::vector<std::uint8_t> GcmSeal(const Bytes16& key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> plain,
                                  std::span<const std::uint8_t> ad) {
  // The ciphertext is as long as the plaintext and the 16-byte tag follows it, so a 2-byte length
  // seals to 18 bytes.
  std::vector<std::uint8_t> out(plain.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  // The cipher is chosen first without key or nonce, because the nonce length has to be set before
  // the nonce itself is loaded by the second init call.
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data());
  // A null output pointer marks the input as associated data: it is covered by the tag but not
  // encrypted, and it has to go in before any plaintext.
  if (!ad.empty()) EVP_EncryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size()));
  EVP_EncryptUpdate(c, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, out.data() + n, &n);
  // The tag exists only once the final call has run, so it is fetched last and written right
  // behind the ciphertext.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

std::optional<std::vector<std::uint8_t>> GcmOpen(const Bytes16& key, std::span<const std::uint8_t> nonce,
                                                 std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad) {
  // Anything shorter than a tag cannot be a sealed message. Exactly 16 bytes is allowed and opens
  // to an empty vector if the tag matches.
  if (sealed.size() < 16) return std::nullopt;
  std::vector<std::uint8_t> out(sealed.size() - 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_DecryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data());
  if (!ad.empty()) EVP_DecryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size()));
  EVP_DecryptUpdate(c, out.data(), &n, sealed.data(), static_cast<int>(out.size()));
  // The expected tag is the last 16 bytes of sealed and must be set before the final call, which
  // does the comparison. The const_cast is there because the control call takes a non-const
  // pointer.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(sealed.data() + out.size()));
  bool ok = EVP_DecryptFinal_ex(c, out.data() + n, &n) == 1;
  EVP_CIPHER_CTX_free(c);
  // The decrypted bytes are already in out at this point, but they are dropped unless the tag
  // matched, so callers get authenticated plaintext or nothing.
  if (!ok) return std::nullopt;
  return out;
}

Bytes16 AesEcb(const Bytes16& key, const Bytes16& in, bool decrypt) {
  Bytes16 out;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_CipherInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, decrypt ? 0 : 1);
  // With padding on, OpenSSL would hold back the last block when decrypting and out would stay
  // unfilled. Off, one update call yields the whole 16-byte block and no final call is needed.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_CipherUpdate(c, out.data(), &n, in.data(), 16);
  EVP_CIPHER_CTX_free(c);
  return out;
}

// 32-bit FNV-1a: XOR the byte in, then multiply, with unsigned wraparound. Empty input returns the
// starting value, 2166136261, not zero. It serves as the checksum of the request header and of
// legacy chunks.
std::uint32_t Fnv1a(std::span<const std::uint8_t> b) {
  std::uint32_t h = 2166136261u;
  for (std::uint8_t c : b) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::uint32_t Crc32(std::span<const std::uint8_t> b) {
  boost::crc_32_type c;
  c.process_bytes(b.data(), b.size());
  return c.checksum();
}

// Writes big-endian, the order used on the wire here: 0x01020304 becomes the bytes 1, 2, 3, 4.
// Get32 is its inverse.
void Put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
std::uint32_t Get32(const std::uint8_t* p) {
  // Widening each byte to 32 unsigned bits before the shift keeps a top byte of 0x80 or more from
  // shifting into the sign bit of an int.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void Put64(std::uint8_t* p, std::uint64_t v) {
  // Fills from the last byte backwards, taking the low byte of v each time, so the result is
  // big-endian as Get64 expects.
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
std::uint64_t Get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// The legacy auth id is HMAC-MD5 keyed with the user id over the time in seconds as eight
// big-endian bytes. It carries no readable time, so the server can only recognise it by computing
// the same value for every second it accepts.
Bytes16 LegacyAuth(const Bytes16& id, std::int64_t t) {
  std::uint8_t ts[8];
  Put64(ts, static_cast<std::uint64_t>(t));
  Bytes16 out;
  unsigned int n = 0;
  HMAC(EVP_md5(), id.data(), 16, ts, 8, out.data(), &n);
  return out;
}

// The legacy header's IV is the MD5 of the same 8-byte time written four times. It is not sent:
// the server rebuilds it from the second that matched the auth id, which is why Match carries the
// time.
Bytes16 LegacyIV(std::int64_t t) {
  std::uint8_t ts[32];
  for (int i = 0; i < 4; ++i) Put64(ts + 8 * i, static_cast<std::uint64_t>(t));
  return Md5(std::span(ts, 32));
}

// SHAKE128 of the body IV as a stream of 16-bit masks. OpenSSL 3.0 squeezes
// only once, so the output is produced in growing runs from the absorbed
// state.
class Shake {
 public:
  explicit Shake(const Bytes16& iv) {
    ctx_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx_, EVP_shake128(), nullptr);
    EVP_DigestUpdate(ctx_, iv.data(), iv.size());
  }
  ~Shake() { EVP_MD_CTX_free(ctx_); }
  // The object owns a raw OpenSSL context, so a copy would free it twice.
  Shake(const Shake&) = delete;
  Shake& operator=(const Shake&) = delete;
  std::uint16_t Next() {
    // Output sizes are even and pos_ moves by two, so a pair never straddles the end. The first
    // 1024 bytes give 512 masks; the 513th call grows the run to 2048.
    if (pos_ + 2 > out_.size()) Grow();
    std::uint16_t v = static_cast<std::uint16_t>((out_[pos_] << 8) | out_[pos_ + 1]);
    pos_ += 2;
    return v;
  }

 private:
  void Grow() {
    std::size_t n = std::max<std::size_t>(out_.size() * 2, 1024);
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    // Finalising uses up a context, so a copy is finalised and ctx_ stays in its absorbed state
    // for the next growth.
    EVP_MD_CTX_copy_ex(c, ctx_);
    out_.resize(n);
    // The whole run is produced again from the start. A longer SHAKE output begins with the same
    // bytes as a shorter one, so masks already handed out do not change and pos_ still points at
    // the next unused one.
    EVP_DigestFinalXOF(c, out_.data(), n);
    EVP_MD_CTX_free(c);
  }
  EVP_MD_CTX* ctx_;
  std::vector<std::uint8_t> out_;
  std::size_t pos_ = 0;
};

// Returns null for securities without an AEAD, and Body takes that null as the sign to use the CFB
// or the plain path instead.
AEADPtr BodyAEAD(std::uint8_t security, const Bytes16& key) {
  if (security == SecurityAES128GCM) return shadowsocks::NewAEAD(AEADKind::AESGCM, key);
  if (security == SecurityChacha20Poly1305) {
    // ChaCha20-Poly1305 needs 32 key bytes but the body key has 16, so the key is stretched to
    // MD5(key) followed by MD5(MD5(key)).
    Bytes16 a = Md5(key);
    Bytes16 b = Md5(a);
    std::array<std::uint8_t, 32> k;
    std::memcpy(k.data(), a.data(), 16);
    std::memcpy(k.data() + 16, b.data(), 16);
    return shadowsocks::NewAEAD(AEADKind::ChaCha20Poly1305, k);
  }
  return nullptr;
}

// A chunk counter nonce: the count, then bytes 2..11 of the IV.
class ChunkNonce {
 public:
  explicit ChunkNonce(const Bytes16& iv) { std::memcpy(n_.data() + 2, iv.data() + 2, 10); }
  // The count goes in big-endian before it is advanced, so the third call yields 0, 2 in the first
  // two bytes. The pointer refers to the object's own array and the next call overwrites it.
  const std::uint8_t* Next() {
    n_[0] = static_cast<std::uint8_t>(count_ >> 8);
    n_[1] = static_cast<std::uint8_t>(count_);
    ++count_;
    return n_.data();
  }

 private:
  std::array<std::uint8_t, 12> n_{};
  std::uint16_t count_ = 0;
};

// Bytes read from the stream ahead of the chunk being opened: reading a
// chunk's body takes whatever else has arrived with it, so that the chunks
// behind it can be opened without waiting. A chunk's length is read
// exactly, so an idle stream holds no buffer here.
class ReadAhead {
 public:
  std::size_t Size() const noexcept { return end_ - at_; }

  // Exactly p.size() bytes: the held ones, then from r; with ahead, through
  // a buffer that keeps what came beyond p.
  Task<Error> ReadFull(net::Conn& r, std::span<std::uint8_t> p, bool ahead) {
    // Held bytes come first or the stream would be reordered. A p that they fill, or an empty p,
    // returns without touching the connection.
    std::size_t got = Take(p);
    while (got < p.size()) {
      IoResult res;
      if (!ahead) {
        // Without ahead the connection is asked for no more than p still lacks, so nothing beyond
        // it is taken and no pool block is needed.
        res = co_await r.Read(std::as_writable_bytes(p.subspan(got)));
        got += res.value();
      } else {
        // Take emptied the buffer: fill a fresh one.
        b_ = pool::Get(pool::kMaxSize);
        res = co_await r.Read(b_.span());
        end_ = res.value();
        got += Take(p.subspan(got));
      }
      // Checked before the error: bytes that came together with an error still count, and if they
      // complete p the read succeeds.
      if (got >= p.size()) break;
      if (res.err()) {
        // End of stream after part of p means the data was cut off and is reported as unexpected;
        // with nothing read at all the plain end of stream is passed on.
        if (res.err().Is(errors::EOF_()) && got > 0) co_return errors::UnexpectedEOF();
        co_return res.err();
      }
    }
    co_return Error();
  }

 private:
  std::size_t Take(std::span<std::uint8_t> p) {
    std::size_t n = std::min(p.size(), Size());
    if (n) std::memcpy(p.data(), b_.data() + at_, n);
    at_ += n;
    // A drained block goes back to the pool at once, which also leaves both offsets at zero for
    // the next fill in ReadFull.
    if (at_ == end_) {
      b_ = pool::Block();
      at_ = end_ = 0;
    }
    return n;
  }

  pool::Block b_;
  std::size_t at_ = 0, end_ = 0;
};

// One direction of a body: chunk sealing or opening with its own counters
// and mask stream. An AEAD security may seal the chunk length too, under its
// own key and counter; the legacy security runs the whole direction through
// one AES-128-CFB stream and checks each chunk with FNV-1a only.
class Body {
 public:
  // seal picks the direction (it matters to CFB); cfb continues a stream
  // that already carried the legacy response header.
  Body(std::uint8_t security, std::uint8_t option, const Bytes16& key, const Bytes16& iv, bool seal,
       shadowsocks::KeyStreamPtr cfb = nullptr)
      : option_(option), aead_(BodyAEAD(security, key)), nonce_(iv), lengthNonce_(iv) {
    // The mask stream is seeded with this direction's IV, so sender and receiver get the same
    // words provided they draw them in the same order.
    if (option & OptionChunkMasking) mask_ = std::make_unique<Shake>(iv);
    // The length gets a key of its own, derived from the body key, so its counter can run from the
    // same IV as the payload's. Without an AEAD the option has no effect here and lengths stay
    // plain or masked.
    if (aead_ && (option & OptionAuthenticatedLength)) length_ = BodyAEAD(security, KDF16(key, {"auth_len"}));
    if (security == SecurityAES128CFB)
      cfb_ = cfb ? std::move(cfb) : shadowsocks::NewKeyStream(shadowsocks::StreamKind::AESCFB, key, iv, !seal);
  }
  bool Chunked() const { return option_ & OptionChunkStream; }

  // The most one chunk of n payload bytes takes on the wire.
  static constexpr std::size_t Bound(std::size_t n) { return 2 + 2 * shadowsocks::AEAD::kTagSize + n + 63; }

  // One chunk holding p into out (Bound(p.size()) bytes); the bytes used.
  // The empty chunk ends the stream.
  std::size_t SealTo(std::span<const std::uint8_t> p, std::uint8_t* out) {
    // The padding word must be drawn before the length mask below. ReadHead draws in that order,
    // and swapping the two on one side would garble every later length.
    std::size_t padding = NextPadding();
    std::size_t head = length_ ? 2 + shadowsocks::AEAD::kTagSize : 2;
    std::size_t sealed = p.size() + Overhead();
    std::size_t size = sealed + padding;
    // A sealed length leaves out the payload's tag, and ReadHead adds it back. With 100 payload
    // bytes, a 16-byte tag and 10 of padding, size is 126: a sealed length says 110, an unsealed
    // one says 126 before masking.
    std::uint16_t wire = static_cast<std::uint16_t>(length_ ? size - shadowsocks::AEAD::kTagSize : size);
    if (mask_ && !length_) wire ^= mask_->Next();
    out[0] = static_cast<std::uint8_t>(wire >> 8);
    out[1] = static_cast<std::uint8_t>(wire);
    // Seals the two bytes in place, with the tag behind them, which is why head leaves room for it
    // and the body starts after.
    if (length_) length_->Seal(lengthNonce_.Next(), out, 2);
    std::uint8_t* body = out + head;
    if (aead_) {
      // The payload is copied to its final place first and sealed there, the tag landing in the
      // bytes that Overhead reserved.
      std::memcpy(body, p.data(), p.size());
      aead_->Seal(nonce_.Next(), body, p.size());
    } else if (cfb_) {
      // A legacy chunk starts with the FNV-1a of its plaintext, four bytes that ReadBody compares
      // after decrypting.
      Put32(body, Fnv1a(p));
      std::memcpy(body + 4, p.data(), p.size());
    } else {
      std::memcpy(body, p.data(), p.size());
    }
    if (padding) RAND_bytes(body + sealed, static_cast<int>(padding));
    // The CFB stream covers length, checksum, payload and padding alike. It runs last, over the
    // finished chunk, and the reader must decrypt the same bytes in full or the stream falls out
    // of step.
    if (cfb_) cfb_->XOR(out, out, head + size);
    return head + size;
  }

  // The next chunk's length: what its body takes on the wire and how much
  // of that is padding.
  struct Head {
    std::size_t size = 0;
    std::size_t padding = 0;
  };
  std::size_t HeadSize() const { return length_ ? 2 + shadowsocks::AEAD::kTagSize : 2; }
  Task<Error> ReadHead(net::Conn& r, ReadAhead& in, Head& out) {
    std::uint8_t h[2 + shadowsocks::AEAD::kTagSize];
    std::span<std::uint8_t> head(h, HeadSize());
    // Read without ahead, so a stream waiting for its next chunk holds no pool block. An end of
    // stream exactly here comes back as a plain end.
    if (Error e = co_await in.ReadFull(r, head, false)) co_return e;
    if (cfb_) cfb_->XOR(h, h, head.size());
    // Drawn before the length is unmasked, matching the order in SealTo. It also happens exactly
    // once per chunk, so a head that has been read must be kept, not read again.
    out.padding = NextPadding();
    if (length_) {
      // A length that fails its seal ends the stream before anything is
      // read on the strength of it.
      if (!length_->Open(lengthNonce_.Next(), h, head.size())) co_return Error::New("vmess: chunk length authentication failed");
      // Adds the payload's tag that the sender left out: 110 on the wire becomes 126 bytes to
      // read.
      out.size = static_cast<std::size_t>((h[0] << 8) | h[1]) + shadowsocks::AEAD::kTagSize;
    } else {
      std::uint16_t wire = static_cast<std::uint16_t>((h[0] << 8) | h[1]);
      if (mask_) wire ^= mask_->Next();
      out.size = wire;
    }
    co_return Error();
  }

  // The body of the chunk h into b (h.size bytes), opened in place; n is
  // its payload, from the start of b. No payload is the end.
  Task<Error> ReadBody(net::Conn& r, ReadAhead& in, const Head& h, std::span<std::uint8_t> b, std::size_t& n) {
    // Cleared up front so that a failed read never reports payload.
    n = 0;
    if (Error e = co_await in.ReadFull(r, b, true)) co_return e;
    // Decrypts the padding as well, although it is discarded, because the sender's stream ran over
    // it.
    if (cfb_) cfb_->XOR(b.data(), b.data(), b.size());
    // The padding comes from the mask stream and the size from the wire, so they can disagree.
    // Without this check the subtraction below would wrap around to a huge length.
    if (h.padding > b.size()) co_return Error::New("vmess: bad chunk padding");
    std::size_t m = b.size() - h.padding;
    if (aead_) {
      // The length test comes first, since a chunk shorter than a tag cannot be opened. For 126
      // bytes with 10 of padding, 116 are opened and 100 remain as payload.
      if (m < shadowsocks::AEAD::kTagSize || !aead_->Open(nonce_.Next(), b.data(), m))
        co_return Error::New("vmess: chunk authentication failed");
      m -= shadowsocks::AEAD::kTagSize;
    } else if (cfb_) {
      if (m < 4 || Fnv1a(b.subspan(4, m - 4)) != Get32(b.data())) co_return Error::New("vmess: chunk authentication failed");
      m -= 4;
      // The payload moves over the checksum so that it starts at b as promised. The ranges
      // overlap, hence memmove.
      std::memmove(b.data(), b.data() + 4, m);
    }
    n = m;
    co_return Error();
  }

  // The next chunk's payload into b (resized); an empty one with no error
  // is the end. b keeps its storage from chunk to chunk.
  Task<Error> Open(net::Conn& r, ReadAhead& in, std::vector<std::uint8_t>& b) {
    Head h;
    if (Error e = co_await ReadHead(r, in, h)) co_return e;
    // Sized for the wire form first, since the chunk is opened in place, and cut to the payload
    // afterwards. After an error n is 0 and b ends up empty.
    b.resize(h.size);
    std::size_t n = 0;
    Error e = co_await ReadBody(r, in, h, b, n);
    b.resize(n);
    co_return e;
  }

  // Bytes of an unchunked body, in place.
  void Raw(std::uint8_t* p, std::size_t n) {
    if (cfb_) cfb_->XOR(p, p, n);
  }

 private:
  // The bytes a chunk adds to its payload: the tag for an AEAD, four checksum bytes for CFB, none
  // otherwise.
  std::size_t Overhead() const {
    if (aead_) return shadowsocks::AEAD::kTagSize;
    return cfb_ ? 4 : 0;
  }
  std::size_t NextPadding() {
    // The low six bits of a mask word, so 0 to 63: the word 0x1234 gives 52. A word is used up
    // even when the result is 0, and without the option none is drawn, so both ends need the same
    // options.
    if (mask_ && (option_ & OptionGlobalPadding)) return mask_->Next() % 64;
    return 0;
  }

  std::uint8_t option_;
  AEADPtr aead_;
  AEADPtr length_;
  shadowsocks::KeyStreamPtr cfb_;
  ChunkNonce nonce_;
  ChunkNonce lengthNonce_;
  std::unique_ptr<Shake> mask_;
};

// The response keys of a request.
void ResponseKeys(const RequestHeader& h, bool aead, Bytes16& key, Bytes16& iv) {
  if (aead) {
    Digest k = Sha256(h.bodyKey), v = Sha256(h.bodyIV);
    std::memcpy(key.data(), k.data(), 16);
    std::memcpy(iv.data(), v.data(), 16);
  } else {
    key = Md5(h.bodyKey);
    iv = Md5(h.bodyIV);
  }
}

// Reads the body of one direction, chunk by chunk, into reads of any size.
// A read opens every chunk that has arrived and fits, straight into the
// caller's memory; a chunk larger than the read waits in pending.
struct BodyReader {
  std::unique_ptr<Body> body;
  ReadAhead in;
  std::optional<Body::Head> head;  // read, its body not yet
  std::vector<std::uint8_t> pending;
  std::size_t at = 0;
  bool ended = false;
  Error failed;  // met after bytes a read delivered; the next read gets it

  Task<IoResult> Read(net::Conn& r, std::span<std::byte> p) {
    // What is left of an oversized chunk goes out before anything else, including a stored error
    // or the end, because those came later in the stream.
    if (at < pending.size()) {
      std::size_t n = std::min(p.size(), pending.size() - at);
      std::memcpy(p.data(), pending.data() + at, n);
      at += n;
      co_return IoResult{n, {}};
    }
    if (failed) co_return IoResult{0, failed};
    if (ended) co_return IoResult{0, errors::EOF_()};
    if (!body->Chunked()) {
      IoResult raw = co_await r.Read(p);
      // Bytes that arrive along with an error are decrypted too, so only the count matters here,
      // not the error.
      body->Raw(reinterpret_cast<std::uint8_t*>(p.data()), raw.value());
      co_return raw;
    }
    auto u = std::span(reinterpret_cast<std::uint8_t*>(p.data()), p.size());
    std::size_t n = 0;
    for (;;) {
      // After the first chunk only what needs no waiting.
      if (!head) {
        // Once something can be returned, a length is read only if all of it is already held.
        // Otherwise this read could block while it has data to deliver.
        if (n > 0 && in.Size() < body->HeadSize()) break;
        Body::Head h;
        if (Error e = co_await body->ReadHead(r, in, h)) {
          if (n == 0) co_return IoResult{0, e};
          // The bytes already opened are returned first and the error is kept for the next call.
          failed = e;
          break;
        }
        // Reading the head has already advanced the counters and masks, so it is kept until its
        // body is read, even if that takes another call.
        head = h;
      }
      Body::Head h = *head;
      // Compares the wire size, since the chunk is opened in place with its tag and padding. A
      // chunk whose payload alone would fit may therefore still take the way through pending.
      bool fits = h.size <= u.size() - n;
      // Leaves the head stored and returns what there is when the next chunk lacks room or has not
      // fully arrived.
      if (n > 0 && (!fits || in.Size() < h.size)) break;
      head.reset();
      pending.clear();
      at = 0;
      if (!fits) pending.resize(h.size);
      std::span<std::uint8_t> into = fits ? u.subspan(n, h.size) : std::span(pending);
      std::size_t got = 0;
      if (Error e = co_await body->ReadBody(r, in, h, into, got)) {
        pending.clear();
        if (n == 0) co_return IoResult{0, e};
        failed = e;
        break;
      }
      // An empty chunk marks the end. Payload opened earlier in this read is still returned, and
      // the next read reports the end.
      if (got == 0) {
        pending.clear();
        ended = true;
        break;
      }
      if (!fits) {
        // Only the first chunk of a read can be larger than the read.
        pending.resize(got);
        // For a 1000-byte read and a chunk holding 1484, the caller gets 1000 now, at becomes
        // 1000, and the next read takes the other 484.
        std::size_t k = std::min(u.size(), got);
        std::memcpy(u.data(), pending.data(), k);
        at = k;
        co_return IoResult{k, {}};
      }
      n += got;
    }
    // Getting here with nothing read means the first chunk was the empty one, since errors and
    // oversized chunks have returned already.
    if (n == 0) co_return IoResult{0, errors::EOF_()};
    co_return IoResult{n, {}};
  }
  // Waits for the next chunk's length when a read would: the caller then
  // makes the buffer it reads into.
  Task<void> AwaitData(net::Conn& r) {
    // Returns at once when Read can answer from what is stored, or when the body is unchunked and
    // has no length to wait for. Reading a second head over a stored one would lose a chunk.
    if (at < pending.size() || failed || ended || head || !body->Chunked()) co_return;
    Body::Head h;
    // An error is stored, not returned, so the Read that follows reports it.
    if (Error e = co_await body->ReadHead(r, in, h)) failed = e;
    else head = h;
  }
  Task<IoResult> ReadChunk(net::Conn& r, std::span<std::byte> p) {
    std::vector<std::uint8_t> chunk;
    // Takes exactly one chunk and keeps datagram borders. It looks at neither pending nor head, so
    // a stream must not mix this with Read.
    if (Error e = co_await body->Open(r, in, chunk)) co_return IoResult{0, e};
    // The chunk has been consumed by now, so one too large for p is lost as a whole and the next
    // call continues with the chunk after it.
    if (chunk.size() > p.size()) co_return IoResult{0, errors::ShortBuffer()};
    std::memcpy(p.data(), chunk.data(), chunk.size());
    co_return IoResult{chunk.size(), {}};
  }
};

// Four full chunks in the largest pooled buffer.
constexpr std::size_t kWaitBuffer = pool::kMaxSize - 1;

// A copier's buffer of the chunks that have arrived, made once the first
// has begun to.
Task<net::BufferReadResult> ReadChunks(BodyReader& reader, net::Conn& r, const net::ReadWaitOptions& opts) {
  co_await reader.AwaitData(r);
  buf::Buffer b = opts.NewBuffer(kWaitBuffer);
  IoResult got = co_await reader.Read(r, b.FreeBytes());
  b.Extend(got.value());
  opts.PostReturn(b);
  co_return net::BufferReadResult{std::move(b), got.err()};
}

// The bytes of one write in one buffer, which lives as long as the object:
// what goes first (a header not yet sent), then p sealed chunk by chunk.
class SealBuffer {
 public:
  std::span<const std::byte> Build(Body& body, std::span<const std::uint8_t> first, std::span<const std::byte> p) {
    auto u = std::span(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
    // Rounds up: one byte more than MaxChunkPayload makes two chunks, and no payload makes none,
    // so an empty write never emits the empty chunk that would end the stream.
    std::size_t chunks = (u.size() + MaxChunkPayload - 1) / MaxChunkPayload;
    // Counts every chunk at its largest; the real length is only known after sealing, because the
    // padding is random.
    std::size_t bound = first.size() + (body.Chunked() ? chunks * Body::Bound(0) + u.size() : u.size());
    // Neither header nor payload gives an empty span, which callers take as nothing to send.
    if (bound == 0) return {};
    std::uint8_t* out = Storage(bound);
    if (!first.empty()) std::memcpy(out, first.data(), first.size());
    std::size_t len = first.size();
    if (!body.Chunked()) {
      if (!u.empty()) std::memcpy(out + len, u.data(), u.size());
      // Runs over the copy, so the caller's const bytes stay untouched.
      body.Raw(out + len, u.size());
      len += u.size();
    } else {
      for (std::size_t at = 0; at < u.size(); at += MaxChunkPayload)
        len += body.SealTo(u.subspan(at, std::min(MaxChunkPayload, u.size() - at)), out + len);
    }
    // The span points into this object's storage, so it has to stay alive until the write is done
    // and is invalid after another Build.
    return std::as_bytes(std::span(out, len));
  }
 private:
  std::uint8_t* Storage(std::size_t n) {
    if (n <= pool::kMaxSize) {
      block_ = pool::Get(static_cast<std::ptrdiff_t>(n));
      return reinterpret_cast<std::uint8_t*>(block_.data());
    }
    // Left uninitialised on purpose: Build returns only the part it has written.
    large_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    return large_.get();
  }
  pool::Block block_;
  std::unique_ptr<std::uint8_t[]> large_;  // more than a pool block holds
};

std::int64_t Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// --- keys and headers ------------------------------------------------------------

errors::Result<std::uint8_t> SecurityOf(const std::string& name) {
  // The names are matched exactly, case included. Two pairs share a value: auto means AES-128-GCM
  // and zero means none. An unknown name returns 0 with an error, so the error must be checked
  // first.
  if (name == "auto" || name == "aes-128-gcm") return {SecurityAES128GCM, {}};
  if (name == "chacha20-poly1305") return {SecurityChacha20Poly1305, {}};
  if (name == "aes-128-cfb") return {SecurityAES128CFB, {}};
  if (name == "none" || name == "zero") return {SecurityNone, {}};
  return {0, Error::New("vmess: unsupported security type: " + name)};
}

Bytes16 CmdKey(const Bytes16& id) { return Md5(id, U8(kIDSalt)); }

// Each id is the MD5 of the one before plus a salt, starting from the user's own id, which is not
// in the result. A count of zero or less gives an empty list.
std::vector<Bytes16> AlterIDs(const Bytes16& id, int count) {
  std::vector<Bytes16> out;
  Bytes16 prev = id;
  for (int i = 0; i < count; ++i) {
    std::vector<std::uint8_t> m(prev.begin(), prev.end());
    m.insert(m.end(), kAlterSalt.begin(), kAlterSalt.end());
    Bytes16 next = Md5(m);
    // Should an id hash to itself, the chain would repeat it forever. Text is then appended to the
    // input until the hash differs.
    while (next == prev) {
      m.insert(m.end(), kAlterRetry.begin(), kAlterRetry.end());
      next = Md5(m);
    }
    out.push_back(next);
    prev = next;
  }
  return out;
}

Digest KDF(std::span<const std::uint8_t> key, std::initializer_list<std::string_view> path) {
  // The fixed name keys the innermost HMAC and the last path element the outermost, so the order
  // of the path matters. The key argument is the message being hashed, not an HMAC key.
  std::vector<std::string_view> keys{"VMess AEAD KDF"};
  keys.insert(keys.end(), path.begin(), path.end());
  return Nested(keys, keys.size(), key);
}

std::vector<std::uint8_t> EncodeHeader(const RequestHeader& h) {
  std::vector<std::uint8_t> b;
  // The fixed part is 38 bytes: version at 0, IV at 1, key at 17, response byte at 33, options at
  // 34, padding and security at 35, a zero at 36, command at 37. ParseHeader and ServerHandshake
  // read by these offsets.
  b.push_back(1);
  b.insert(b.end(), h.bodyIV.begin(), h.bodyIV.end());
  b.insert(b.end(), h.bodyKey.begin(), h.bodyKey.end());
  b.push_back(h.responseAuth);
  b.push_back(h.option);
  // Padding length sits in the high four bits and security in the low four: padding 5 with
  // security 3 gives 0x53. Padding must therefore stay within 0 to 15.
  b.push_back(static_cast<std::uint8_t>((h.padding << 4) | (h.security & 0x0f)));
  b.push_back(0);
  b.push_back(h.command);
  // A mux request has no target, so its padding starts directly at offset 38.
  if (h.command != CommandMux) {
    std::vector<std::uint8_t> a = portfirst::PortThenAddress(h.target);
    b.insert(b.end(), a.begin(), a.end());
  }
  std::size_t at = b.size();
  b.resize(at + h.padding);
  if (h.padding) RAND_bytes(b.data() + at, h.padding);
  std::uint8_t f[4];
  // The checksum covers everything before it, random padding included, so it has to be computed
  // last.
  Put32(f, Fnv1a(b));
  b.insert(b.end(), f, f + 4);
  return b;
}

errors::Result<RequestHeader> ParseHeader(std::span<const std::uint8_t> b) {
  auto bad = [] { return errors::Result<RequestHeader>{{}, Error::New("invalid auth")}; };
  // 42 bytes is the smallest header there is: the fixed part and the checksum, with no address and
  // no padding. The fixed offsets below are in range after this.
  if (b.size() < 38 + 4 || b[0] != 1) return bad();
  RequestHeader h;
  std::memcpy(h.bodyIV.data(), b.data() + 1, 16);
  std::memcpy(h.bodyKey.data(), b.data() + 17, 16);
  h.responseAuth = b[33];
  h.option = b[34];
  h.padding = b[35] >> 4;
  h.security = b[35] & 0x0f;
  h.command = b[37];
  std::size_t at = 38;
  if (h.command != CommandMux) {
    std::size_t used = 0;
    h.target = portfirst::ParsePortThenAddress(b.subspan(at), used);
    if (h.target.empty()) return bad();
    at += used;
  }
  at += h.padding;
  // The length must match exactly, with nothing left over, and this also keeps the checksum read
  // in range. An IPv4 target with 5 padding bytes needs 38 + 7 + 5 + 4 = 54.
  if (b.size() != at + 4) return bad();
  if (Fnv1a(b.first(at)) != Get32(b.data() + at)) return bad();
  return {std::move(h), {}};
}

std::vector<std::uint8_t> SealAEADHeader(const Bytes16& cmdKey, std::span<const std::uint8_t> header, std::int64_t now) {
  // The auth id's plaintext is eight bytes of time, four random ones and a CRC-32 of those twelve.
  // The random part makes two requests within one second differ, which the server's replay check
  // needs.
  Bytes16 plain;
  Put64(plain.data(), static_cast<std::uint64_t>(now));
  RAND_bytes(plain.data() + 8, 4);
  Put32(plain.data() + 12, Crc32(std::span(plain.data(), 12)));
  Bytes16 authID = AesEcb(KDF16(cmdKey, {"AES Auth ID Encryption"}), plain, false);
  std::uint8_t nonce[8];
  RAND_bytes(nonce, 8);
  // These views go into the key paths, so every request gets its own header keys and nonces. They
  // point at the locals above.
  std::string_view a = SV(authID), n(reinterpret_cast<const char*>(nonce), 8);
  std::uint8_t len[2] = {static_cast<std::uint8_t>(header.size() >> 8), static_cast<std::uint8_t>(header.size())};
  auto sealedLen = GcmSeal(KDF16(cmdKey, {"VMess Header AEAD Key_Length", a, n}),
                           KDF12(cmdKey, {"VMess Header AEAD Nonce_Length", a, n}), std::span(len, 2), authID);
  auto sealed = GcmSeal(KDF16(cmdKey, {"VMess Header AEAD Key", a, n}), KDF12(cmdKey, {"VMess Header AEAD Nonce", a, n}),
                        header, authID);
  // Wire order: auth id, sealed length, nonce, sealed header. A 54-byte header takes 16 + 18 + 8 +
  // 70 = 112 bytes. The nonce goes in clear because the server needs it to derive the keys.
  std::vector<std::uint8_t> out(authID.begin(), authID.end());
  out.insert(out.end(), sealedLen.begin(), sealedLen.end());
  out.insert(out.end(), nonce, nonce + 8);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

std::vector<std::uint8_t> SealLegacyHeader(const Bytes16& authID, const Bytes16& cmdKey,
                                           std::span<const std::uint8_t> header, std::int64_t now) {
  // The auth id and the IV must come from the same second, as the server recovers one time from
  // the id and rebuilds the IV with it.
  Bytes16 auth = LegacyAuth(authID, now);
  std::vector<std::uint8_t> out(auth.begin(), auth.end());
  std::vector<std::uint8_t> enc(header.begin(), header.end());
  Bytes16 iv = LegacyIV(now);
  auto cfb = shadowsocks::NewKeyStream(shadowsocks::StreamKind::AESCFB, cmdKey, iv, false);
  cfb->XOR(enc.data(), enc.data(), enc.size());
  out.insert(out.end(), enc.begin(), enc.end());
  return out;
}

// --- client --------------------------------------------------------------------------

struct ClientConn::State {
  ClientConfig cfg;
  RequestHeader header;
  std::vector<std::uint8_t> request;  // the sealed header until written
  std::unique_ptr<Body> writer;
  BodyReader reader;
  net::ReadWaitOptions waitOpts;
  bool responded = false;
  bool headerSent = false;
};

ClientConn::ClientConn(net::ConnPtr inner, const ClientConfig& cfg, std::uint8_t command, socks5::Addr target)
    : ConnWrapper(std::move(inner)), s_(std::make_unique<State>()) {
  s_->cfg = cfg;
  RequestHeader& h = s_->header;
  RAND_bytes(h.bodyIV.data(), 16);
  RAND_bytes(h.bodyKey.data(), 16);
  RAND_bytes(&h.responseAuth, 1);
  std::uint8_t p = 0;
  RAND_bytes(&p, 1);
  // Padding is 0 to 15 bytes, the range its four header bits can hold.
  h.padding = p & 0x0f;
  h.security = cfg.security;
  // The legacy security goes unmasked, as the clients that still speak it
  // send it.
  h.option = cfg.security == SecurityAES128CFB ? OptionChunkStream : OptionChunkStream | OptionChunkMasking;
  // Padding lengths are drawn from the mask stream, so this option is set only along with masking.
  if (cfg.globalPadding && cfg.security != SecurityNone && (h.option & OptionChunkMasking)) h.option |= OptionGlobalPadding;
  if (cfg.authenticatedLength) h.option |= OptionAuthenticatedLength;
  h.command = command;
  h.target = std::move(target);
  // The header is sealed here with the current time, not when it is sent. A connection kept unused
  // for longer than the server's time window would be refused.
  std::int64_t now = Seconds(cfg.now ? cfg.now() : std::chrono::system_clock::now());
  std::vector<std::uint8_t> plain = EncodeHeader(h);
  Bytes16 cmdKey = CmdKey(cfg.id);
  // A positive alterID selects the legacy header. The reading methods repeat this test to pick the
  // matching response format, so the two must agree.
  if (cfg.alterID > 0) {
    std::uint8_t r[2];
    RAND_bytes(r, 2);
    // The legacy time is blurred by up to 30 s either way.
    now += static_cast<int>(((r[0] << 8) | r[1]) % 61) - 30;
    s_->request = SealLegacyHeader(cfg.id, cmdKey, plain, now);
  } else {
    s_->request = SealAEADHeader(cmdKey, plain, now);
  }
  s_->writer = std::make_unique<Body>(h.security, h.option, h.bodyKey, h.bodyIV, true);
}

ClientConn::~ClientConn() = default;

Task<Error> ClientConn::Handshake() {
  // Sends the header alone, for callers with no payload yet. Once it has gone out, here or in
  // Write, this does nothing.
  if (s_->headerSent) co_return Error();
  // Set before the write suspends, so that a Write in the meantime does not send the header a
  // second time.
  s_->headerSent = true;
  IoResult w = co_await conn_->Write(std::as_bytes(std::span(s_->request)));
  co_return w.err();
}

Task<IoResult> ClientConn::Write(std::span<const std::byte> p) {
  std::vector<std::uint8_t> first;
  if (!s_->headerSent) {
    s_->headerSent = true;
    // The header leaves in the same inner write as the first payload. It is moved out, so it
    // cannot be sent twice, even if that write fails.
    first = std::move(s_->request);
  }
  SealBuffer sealed;
  std::span<const std::byte> out = sealed.Build(*s_->writer, first, p);
  if (out.empty()) co_return IoResult{0, {}};
  IoResult w = co_await conn_->Write(out);
  if (w.err()) co_return IoResult{0, w.err()};
  // Reports payload bytes, not the larger number that went on the wire. A failed write reports 0
  // even if part of it was sent.
  co_return IoResult{p.size(), {}};
}

Task<IoResult> ClientConn::WriteChunk(std::span<const std::byte> p) {
  // A datagram has to fit one chunk: Write would split a longer one, and ReadChunk at the peer
  // would return it as several.
  if (p.size() > MaxChunkPayload) co_return IoResult{0, Error::New("packet too large")};
  if (p.empty()) co_return IoResult{0, {}};  // an empty chunk would end the stream
  co_return co_await Write(p);
}

namespace {

// Reads the response header and sets up the reply body. The legacy header
// travels in the same CFB stream as a legacy body that follows it.
Task<Error> ReadResponseHeader(net::Conn& r, const RequestHeader& h, bool aead, BodyReader& reader) {
  Bytes16 key, iv;
  ResponseKeys(h, aead, key, iv);
  shadowsocks::KeyStreamPtr cfb;
  if (aead) {
    // Two length bytes and a 16-byte tag. The length is opened first because it tells how much to
    // read for the header proper.
    std::uint8_t lenSealed[18];
    if (Error e = co_await net::ReadExact(r, lenSealed)) co_return e;
    auto len = GcmOpen(KDF16(key, {"AEAD Resp Header Len Key"}), KDF12(iv, {"AEAD Resp Header Len IV"}),
                       std::span(lenSealed, 18), {});
    if (!len) co_return Error::New("vmess: failed to decrypt the response header length");
    std::vector<std::uint8_t> sealed(static_cast<std::size_t>(((*len)[0] << 8) | (*len)[1]) + 16);
    if (Error e = co_await net::ReadExact(r, sealed)) co_return e;
    auto head = GcmOpen(KDF16(key, {"AEAD Resp Header Key"}), KDF12(iv, {"AEAD Resp Header IV"}), sealed, {});
    if (!head || head->size() < 4) co_return Error::New("vmess: failed to decrypt the response header");
    // The server has to echo the byte chosen for this request, which ties the response to it.
    if ((*head)[0] != h.responseAuth) co_return Error::New("unexpected response header");
  } else {
    std::uint8_t b[4 + 255];
    if (Error e = co_await net::ReadExact(r, std::span(b, 4))) co_return e;
    cfb = shadowsocks::NewKeyStream(shadowsocks::StreamKind::AESCFB, key, iv, true);
    cfb->XOR(b, b, 4);
    if (b[0] != h.responseAuth) co_return Error::New("unexpected response header");
    // The fourth byte gives the length of extra header data. It is not used, but must be read and
    // decrypted so that the connection and the CFB stream both stand at the start of the body.
    if (b[3]) {
      if (Error e = co_await net::ReadExact(r, std::span(b + 4, b[3]))) co_return e;
      cfb->XOR(b + 4, b + 4, b[3]);
    }
  }
  reader.body = std::make_unique<Body>(h.security, h.option, key, iv, false, std::move(cfb));
  co_return Error();
}

}  // namespace

Task<IoResult> ClientConn::Read(std::span<std::byte> p) {
  if (!s_->responded) {
    // The response header is read on the first read, not during the handshake, so a client can
    // keep writing before the server has answered.
    if (Error e = co_await ReadResponseHeader(*conn_, s_->header, s_->cfg.alterID <= 0, s_->reader)) co_return IoResult{0, e};
    s_->responded = true;
  }
  co_return co_await s_->reader.Read(*conn_, p);
}

Task<IoResult> ClientConn::ReadChunk(std::span<std::byte> p) {
  if (!s_->responded) {
    if (Error e = co_await ReadResponseHeader(*conn_, s_->header, s_->cfg.alterID <= 0, s_->reader)) co_return IoResult{0, e};
    s_->responded = true;
  }
  co_return co_await s_->reader.ReadChunk(*conn_, p);
}

bool ClientConn::InitializeReadWaiter(const net::ReadWaitOptions& opts) {
  s_->waitOpts = opts;
  return false;
}

Task<net::BufferReadResult> ClientConn::WaitReadBuffer() {
  if (!s_->responded) {
    if (Error e = co_await ReadResponseHeader(*conn_, s_->header, s_->cfg.alterID <= 0, s_->reader))
      co_return net::BufferReadResult{{}, e};
    s_->responded = true;
  }
  co_return co_await ReadChunks(s_->reader, *conn_, s_->waitOpts);
}

void ClientConn::Close() { conn_->Close(); }

// --- server --------------------------------------------------------------------------

Validator::Validator(std::function<std::chrono::system_clock::time_point()> now) : now_(std::move(now)) {}

std::int64_t Validator::Now() const { return Seconds(now_ ? now_() : std::chrono::system_clock::now()); }

void Validator::SetUsers(std::vector<User> users) {
  // users_, cmdKeys_ and authKeys_ share one index, so they are replaced together under the lock
  // that Authenticate takes.
  std::lock_guard lk(mu_);
  users_ = std::move(users);
  cmdKeys_.clear();
  authKeys_.clear();
  for (const auto& u : users_) {
    cmdKeys_.push_back(CmdKey(u.id));
    authKeys_.push_back(KDF16(cmdKeys_.back(), {"AES Auth ID Encryption"}));
  }
  legacy_.clear();
  // Zero marks the legacy table as not built, so the next lookup that needs it rebuilds it for the
  // new users. The auth ids already seen are kept.
  legacyBase_ = 0;
}

void Validator::RefreshLegacy(std::int64_t now) {
  // The table covers the window around a base time and is rebuilt once the
  // clock has moved a quarter of the window away from it.
  if (legacyBase_ != 0 && std::abs(now - legacyBase_) < kTimeWindow.count() / 4) return;
  legacy_.clear();
  legacyBase_ = now;
  // The extra quarter covers the drift allowed before a rebuild. With a 120 s window the table
  // spans 150 s each way and is reused for under 30 s, so a clock 29 s past the base still finds
  // times up to 149.
  std::int64_t span = kTimeWindow.count() + kTimeWindow.count() / 4;
  for (std::size_t i = 0; i < users_.size(); ++i) {
    // Users without alter ids are reachable through the AEAD header only and cost no table
    // entries.
    if (users_[i].alterID <= 0) continue;
    std::vector<Bytes16> ids{users_[i].id};
    auto alters = AlterIDs(users_[i].id, users_[i].alterID);
    ids.insert(ids.end(), alters.begin(), alters.end());
    for (const auto& id : ids)
      for (std::int64_t t = now - span; t <= now + span; ++t) legacy_[LegacyAuth(id, t)] = {i, t};
  }
}

std::optional<Validator::Match> Validator::Authenticate(const Bytes16& auth) {
  std::int64_t now = Now();
  std::lock_guard lk(mu_);
  std::optional<Match> found;
  // Every user's key is tried, matched or not.
  for (std::size_t i = 0; i < users_.size(); ++i) {
    Bytes16 plain = AesEcb(authKeys_[i], auth, true);
    std::uint8_t crc[4];
    Put32(crc, Crc32(std::span(plain.data(), 12)));
    // The CRC tells whether this user's key decrypted the id; a wrong key leaves what looks like
    // noise. The comparison takes the same time wherever the bytes differ.
    bool ok = CRYPTO_memcmp(crc, plain.data() + 12, 4) == 0;
    if (ok && !found) {
      auto t = static_cast<std::int64_t>(Get64(plain.data()));
      // A stale id leaves found empty and goes on to the legacy lookup. If several users match,
      // the first one wins.
      if (std::abs(t - now) <= kTimeWindow.count()) found = Match{i, true, t, cmdKeys_[i]};
    }
  }
  if (found) {
    // Ids older than the window can no longer pass the time check; they go
    // in one sweep every few seconds.
    if (now - lastSweep_ >= 10) {
      lastSweep_ = now;
      for (auto it = seen_.begin(); it != seen_.end();)
        it = it->second < now - 2 * kTimeWindow.count() ? seen_.erase(it) : std::next(it);
    }
    // A replayed auth id is refused.
    if (!seen_.emplace(auth, now).second) return std::nullopt;
    return found;
  }
  RefreshLegacy(now);
  auto it = legacy_.find(auth);
  // The table reaches beyond the window on both sides, so a hit still needs its own time check.
  if (it == legacy_.end() || std::abs(it->second.second - now) > kTimeWindow.count()) return std::nullopt;
  return Match{it->second.first, false, it->second.second, cmdKeys_[it->second.first]};
}

namespace {

// The server's end: request chunks read, the response header in front of
// the first reply.
class ServerConn final : public net::ConnWrapper<ServerConn>, public net::ReadWaiter {
 public:
  ServerConn(net::ConnPtr inner, const RequestHeader& h, bool aead) : ConnWrapper(std::move(inner)) {
    reader_.body = std::make_unique<Body>(h.security, h.option, h.bodyKey, h.bodyIV, false);
    Bytes16 key, iv;
    ResponseKeys(h, aead, key, iv);
    // The response byte comes first; the zero in the last place tells the client that no extra
    // data follows.
    std::uint8_t head[4] = {h.responseAuth, 0, 0, 0};
    shadowsocks::KeyStreamPtr cfb;
    if (aead) {
      // The big-endian length of the 4-byte header. The sealed response is 18 + 20 = 38 bytes and
      // waits in response_ until the first write.
      std::uint8_t len[2] = {0, 4};
      auto l = GcmSeal(KDF16(key, {"AEAD Resp Header Len Key"}), KDF12(iv, {"AEAD Resp Header Len IV"}), std::span(len, 2), {});
      auto p = GcmSeal(KDF16(key, {"AEAD Resp Header Key"}), KDF12(iv, {"AEAD Resp Header IV"}), std::span(head, 4), {});
      response_ = l;
      response_.insert(response_.end(), p.begin(), p.end());
    } else {
      // A legacy body continues the header's stream.
      cfb = shadowsocks::NewKeyStream(shadowsocks::StreamKind::AESCFB, key, iv, false);
      cfb->XOR(head, head, 4);
      response_.assign(head, head + 4);
    }
    writer_ = std::make_unique<Body>(h.security, h.option, key, iv, true, std::move(cfb));
  }

  Task<IoResult> Read(std::span<std::byte> p) override { return reader_.Read(*conn_, p); }
  // A copier gets buffers of several chunks, made once the first has begun
  // to arrive.
  bool InitializeReadWaiter(const net::ReadWaitOptions& opts) override {
    waitOpts_ = opts;
    return false;
  }
  Task<net::BufferReadResult> WaitReadBuffer() override { return ReadChunks(reader_, *conn_, waitOpts_); }
  Task<IoResult> Write(std::span<const std::byte> p) override {
    std::vector<std::uint8_t> first = std::move(response_);
    // A moved-from vector has no guaranteed content, so it is cleared explicitly; otherwise the
    // header might go out again. An empty first write sends the header by itself.
    response_.clear();
    SealBuffer sealed;
    std::span<const std::byte> out = sealed.Build(*writer_, first, p);
    if (out.empty()) co_return IoResult{0, {}};
    IoResult w = co_await conn_->Write(out);
    if (w.err()) co_return IoResult{0, w.err()};
    co_return IoResult{p.size(), {}};
  }
  Task<IoResult> ReadChunk(std::span<std::byte> p) { return reader_.ReadChunk(*conn_, p); }
  Task<IoResult> WriteChunk(std::span<const std::byte> p) {
    if (p.size() > MaxChunkPayload) co_return IoResult{0, Error::New("packet too large")};
    if (p.empty()) co_return IoResult{0, {}};
    co_return co_await Write(p);
  }

 private:
  BodyReader reader_;
  std::unique_ptr<Body> writer_;
  std::vector<std::uint8_t> response_;
  net::ReadWaitOptions waitOpts_;
};

}  // namespace

Task<errors::Result<ServerRequest>> ServerHandshake(net::ConnPtr conn, ValidatorPtr v) {
  using Out = errors::Result<ServerRequest>;
  Bytes16 auth;
  // Both header formats begin with a 16-byte auth id, so it can be read before knowing which one
  // the client speaks. The match then decides.
  if (Error e = co_await net::ReadExact(*conn, auth)) co_return Out{{}, e};
  std::optional<Validator::Match> m = v->Authenticate(auth);
  if (!m) co_return Out{{}, Error::New("invalid user")};
  std::vector<std::uint8_t> plain;
  if (m->aead) {
    // The sealed length takes 18 bytes and the nonce 8. Opening needs the same auth id as
    // associated data and the same key paths as SealAEADHeader.
    std::uint8_t head[18 + 8];
    if (Error e = co_await net::ReadExact(*conn, head)) co_return Out{{}, e};
    std::string_view a = SV(auth), n(reinterpret_cast<const char*>(head + 18), 8);
    auto len = GcmOpen(KDF16(m->key, {"VMess Header AEAD Key_Length", a, n}),
                       KDF12(m->key, {"VMess Header AEAD Nonce_Length", a, n}), std::span(head, 18), auth);
    if (!len) co_return Out{{}, Error::New("vmess: failed to decrypt the header length")};
    std::size_t size = static_cast<std::size_t>(((*len)[0] << 8) | (*len)[1]);
    if (size > kMaxHeader) co_return Out{{}, Error::New("vmess: header too long")};
    std::vector<std::uint8_t> sealed(size + 16);
    if (Error e = co_await net::ReadExact(*conn, sealed)) co_return Out{{}, e};
    auto h = GcmOpen(KDF16(m->key, {"VMess Header AEAD Key", a, n}), KDF12(m->key, {"VMess Header AEAD Nonce", a, n}),
                     sealed, auth);
    if (!h) co_return Out{{}, Error::New("vmess: failed to decrypt the header")};
    plain = std::move(*h);
  } else {
    auto cfb = shadowsocks::NewKeyStream(shadowsocks::StreamKind::AESCFB, m->key, LegacyIV(m->time), true);
    // A legacy header does not state its length, so it is read piece by piece. 41 bytes reach the
    // address type at offset 40: 38 fixed, two for the port, one for the type. Reading too far
    // would swallow body bytes, which use another key stream.
    plain.resize(41);
    if (Error e = co_await net::ReadExact(*conn, plain)) co_return Out{{}, e};
    cfb->XOR(plain.data(), plain.data(), plain.size());
    std::size_t rest = 0;
    std::uint8_t atyp = plain[40];
    std::uint8_t padding = plain[35] >> 4;
    if (plain[37] == CommandMux) {
      // The 41 bytes already hold three bytes of padding and checksum. With padding 5 the header
      // is 38 + 5 + 4 = 47 bytes, so 6 remain. The result is at least 1, as the checksum alone has
      // 4.
      rest = static_cast<std::size_t>(padding) + 4 - 3;  // no port or address
    } else if (atyp == portfirst::AtypIPv4) {
      rest = 4;
    } else if (atyp == portfirst::AtypIPv6) {
      rest = 16;
    } else if (atyp == portfirst::AtypDomain) {
      std::uint8_t l = 0;
      // A domain carries its own length byte, read and decrypted on its own before the remaining
      // size is known, and kept in plain for ParseHeader.
      if (Error e = co_await net::ReadExact(*conn, std::span(&l, 1))) co_return Out{{}, e};
      cfb->XOR(&l, &l, 1);
      plain.push_back(l);
      rest = l;
    } else {
      co_return Out{{}, Error::New("invalid auth")};
    }
    if (plain[37] != CommandMux) rest += padding + 4;
    std::size_t at = plain.size();
    plain.resize(at + rest);
    if (Error e = co_await net::ReadExact(*conn, std::span(plain.data() + at, rest))) co_return Out{{}, e};
    cfb->XOR(plain.data() + at, plain.data() + at, rest);
  }
  auto [h, herr] = ParseHeader(plain);
  if (herr) co_return Out{{}, herr};
  // An unknown security has to be refused here, since Body would treat it like none and pass the
  // chunks through without encryption.
  if (h.security != SecurityAES128GCM && h.security != SecurityChacha20Poly1305 && h.security != SecurityNone &&
      h.security != SecurityAES128CFB)
    co_return Out{{}, Errorf("vmess: unsupported security %d", int(h.security))};
  ServerRequest r;
  r.user = m->user;
  // The connection takes keys and options from the header, so it has to be built before the header
  // is moved into the result.
  r.conn = std::make_shared<ServerConn>(conn, h, m->aead);
  r.header = std::move(h);
  co_return Out{std::move(r), {}};
}

// --- datagrams ----------------------------------------------------------------------

Task<net::PacketReadResult> PacketConn::ReadFrom(std::span<std::byte> p) {
  IoResult r;
  // One chunk is one datagram, so the two VMess connection types go through ReadChunk. Any other
  // stream is simply read, with no datagram borders kept.
  if (auto* c = dynamic_cast<ClientConn*>(stream_.get())) r = co_await c->ReadChunk(p);
  else if (auto* s = dynamic_cast<ServerConn*>(stream_.get())) r = co_await s->ReadChunk(p);
  else r = co_await stream_->Read(p);
  if (r.err()) co_return net::PacketReadResult{0, {}, r.err()};
  co_return net::PacketReadResult{r.value(), peer_, {}};
}

// The address is ignored: the stream already leads to the target named in its request header, and
// ReadFrom likewise reports the stored peer for each datagram.
Task<IoResult> PacketConn::WriteTo(std::span<const std::byte> p, const net::Addr&) {
  if (auto* c = dynamic_cast<ClientConn*>(stream_.get())) co_return co_await c->WriteChunk(p);
  if (auto* s = dynamic_cast<ServerConn*>(stream_.get())) co_return co_await s->WriteChunk(p);
  co_return co_await stream_->Write(p);
}

}  // namespace ostrel::transport::vmess
