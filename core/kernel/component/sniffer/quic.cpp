/*
 * Finds the server name in the first client packets of a QUIC flow while passing packets on to a
 * wrapped sender. Send calls ReadQuicData, which derives the keys from the packet itself and
 * decrypts it; readFrames and addCrypto collect the CRYPTO bytes, and tryAssemble parses them once
 * the ClientHello is whole. DoSniff waits for that or for a timeout, then applies the name. mu_
 * guards the sniffing state and waitMu_ the waiting calls. After endSniffing has set closed_,
 * packets are forwarded unread.
 */
#include "core/kernel/component/sniffer/quic.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrel::sniffer {

namespace {

using Bytes = std::span<const std::byte>;

constexpr std::array<std::uint8_t, 20> kSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                                  0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<std::uint8_t, 20> kSaltDraft29 = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                                       0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};

const Error& ErrAuth() {
  static const Error* e = new Error(Error::New("cipher: message authentication failed"));
  return *e;
}

// Fetched once and shared by later calls. It is null if OpenSSL offers no HKDF, and HkdfRun then
// gives false.
EVP_KDF* Hkdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// HKDF-Extract (mode extract-only) or HKDF-Expand (expand-only) with SHA-256.
bool HkdfRun(bool extract, std::span<const std::uint8_t> key, std::span<const std::uint8_t> saltOrInfo,
             std::span<std::uint8_t> out) {
  EVP_KDF* kdf = Hkdf();
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (!ctx) return false;
  int mode = extract ? EVP_KDF_HKDF_MODE_EXTRACT_ONLY : EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  char digest[] = "SHA256";
  // The entries point at mode, digest and the caller's spans, so these must live until
  // EVP_KDF_derive returns.
  OSSL_PARAM params[5];
  params[0] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[1] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[2] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size());
  params[3] = OSSL_PARAM_construct_octet_string(extract ? OSSL_KDF_PARAM_SALT : OSSL_KDF_PARAM_INFO,
                                                const_cast<std::uint8_t*>(saltOrInfo.data()), saltOrInfo.size());
  params[4] = OSSL_PARAM_construct_end();
  bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

// HKDF-Expand-Label of TLS 1.3 with an empty context.
bool ExpandLabel(std::span<const std::uint8_t> secret, std::string_view label, std::span<std::uint8_t> out) {
  std::vector<std::uint8_t> info;
  const std::string full = "tls13 " + std::string(label);
  // The layout is output length in two bytes, label length in one, the label, and a zero for the
  // empty context. For "quic iv" with 12 bytes out: 00 0c, 0d, the 13 characters of "tls13 quic
  // iv", 00.
  info.push_back(static_cast<std::uint8_t>(out.size() >> 8));
  info.push_back(static_cast<std::uint8_t>(out.size()));
  info.push_back(static_cast<std::uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  return HkdfRun(false, secret, info, out);
}

bool AesBlock(std::span<const std::uint8_t, 16> key, const std::uint8_t* in, std::uint8_t* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  int n = 0;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, out, &n, in, 16) == 1 && n == 16;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// AES-128-GCM open; ciphertext ends with the 16-byte tag.
bool GcmOpen(const QuicInitialKeys& k, std::span<const std::uint8_t, 12> nonce, Bytes aad, Bytes sealed,
             std::byte* out) {
  // Anything shorter cannot hold the tag, and ctLen would wrap.
  if (sealed.size() < 16) return false;
  const std::size_t ctLen = sealed.size() - 16;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  auto u8 = [](const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); };
  int n = 0;
  // The nonce length must be set after the cipher is chosen and before the nonce is given, hence
  // two init calls. The header goes in with a null output, so it is authenticated but yields no
  // plaintext.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, k.Key.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &n, u8(aad.data()), static_cast<int>(aad.size())) == 1;
  if (ok && ctLen > 0)
    ok = EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out), &n, u8(sealed.data()),
                           static_cast<int>(ctLen)) == 1;
  if (ok)
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                             const_cast<unsigned char*>(u8(sealed.data() + ctLen))) == 1;
  // The tag is checked only here, after plaintext was written, so out may be used only when the
  // result is true.
  if (ok) ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out) + ctLen, &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// A reader over bytes with QUIC's variable-length integers.
struct Reader {
  Bytes d;
  std::size_t pos = 0;
  std::size_t Left() const { return d.size() - pos; }
  bool Byte(std::uint8_t& v) {
    if (pos >= d.size()) return false;
    v = std::to_integer<std::uint8_t>(d[pos++]);
    return true;
  }
  bool Skip(std::uint64_t n) {
    if (n > Left()) return false;
    pos += static_cast<std::size_t>(n);
    return true;
  }
  // The top two bits of the first byte give the length, 1, 2, 4 or 8 bytes; the other six begin
  // the value. For 41 2c, 0x41 >> 6 is 1, so two bytes, and 0x01 followed by 0x2c gives 0x012c,
  // which is 300.
  bool VarInt(std::uint64_t& v) {
    std::uint8_t b;
    if (!Byte(b)) return false;
    const std::size_t len = std::size_t{1} << (b >> 6);
    v = b & 0x3f;
    if (len - 1 > Left()) return false;
    for (std::size_t i = 1; i < len; ++i) v = (v << 8) | std::to_integer<std::uint8_t>(d[pos++]);
    return true;
  }
};

// A scratch block from the pool, given back when the scope ends.
struct Scratch {
  pool::Block b;
  explicit Scratch(std::size_t n) : b(pool::Get(static_cast<std::ptrdiff_t>(std::max<std::size_t>(n, 1)))) {}
  ~Scratch() { (void)pool::Put(std::move(b)); }
  std::byte* data() { return b.data(); }
};

}  // namespace

// Needs no secret, as the salt is fixed per version and dcid is sent in the clear. Only the
// client's direction is derived. On false, out may be partly filled.
bool DeriveQuicInitialKeys(std::uint32_t version, std::span<const std::byte> dcid, QuicInitialKeys& out) {
  std::span<const std::uint8_t> salt;
  if (version == kQuicVersion1)
    salt = kSaltV1;
  else if (version == kQuicDraft29)
    salt = kSaltDraft29;
  else
    return false;
  std::array<std::uint8_t, 32> initial{}, client{};
  std::span<const std::uint8_t> ikm(reinterpret_cast<const std::uint8_t*>(dcid.data()), dcid.size());
  return HkdfRun(true, ikm, salt, initial) && ExpandLabel(initial, "client in", client) &&
         ExpandLabel(client, "quic key", out.Key) && ExpandLabel(client, "quic iv", out.IV) &&
         ExpandLabel(client, "quic hp", out.HP);
}

QuicPacketSender::QuicPacketSender(constant::PacketSenderPtr sender, ReplaceDomainFunc replaceDomain)
    : sender_(std::move(sender)), replaceDomain_(std::move(replaceDomain)) {}

QuicPacketSender::~QuicPacketSender() {
  if (buffer_.capacity()) (void)pool::Put(std::move(buffer_));
}

// Takes mu_, so code that already holds it must read closed_ directly, as addCrypto does.
bool QuicPacketSender::Closed() const {
  std::shared_lock lk(mu_);
  return closed_;
}

std::optional<std::string> QuicPacketSender::Result() const {
  std::shared_lock lk(mu_);
  return result_;
}

void QuicPacketSender::Send(constant::PacketAdapterPtr packet) {
  if (!Closed()) {
    if (Error e = ReadQuicData(packet->Data())) endSniffing();
  }
  sender_->Send(std::move(packet));
}

// An empty error means the name was found or later packets may still bring it; any other makes
// Send end sniffing. Decoding happens in scratch blocks, so the datagram is forwarded unchanged.
Error QuicPacketSender::ReadQuicData(std::span<const std::byte> datagram) {
  Reader r{datagram};
  std::uint8_t first = 0;
  if (!r.Byte(first)) return ErrNotQUIC();
  if ((first & 0x80) == 0 || (first & 0x40) == 0) return ErrNotQUICInitial();

  std::uint32_t version = 0;
  for (int i = 0; i < 4; ++i) {
    std::uint8_t b;
    if (!r.Byte(b)) return ErrNotQUIC();
    version = (version << 8) | b;
  }
  if (version != kQuicVersion1 && version != kQuicDraft29) return ErrNotQUIC();

  std::uint8_t dcidLen;
  if (!r.Byte(dcidLen) || dcidLen == 0) return ErrNotQUIC();
  const std::size_t dcidAt = r.pos;
  if (!r.Skip(dcidLen)) return ErrNotQUIC();
  Bytes dcid = datagram.subspan(dcidAt, dcidLen);

  // Only Initial packets carry what we need; 0-RTT, Handshake and Retry
  // packets are passed over.
  if (((first >> 4) & 0x03) != 0) return {};

  std::uint8_t scidLen;
  if (!r.Byte(scidLen) || !r.Skip(scidLen)) return ErrNotQUIC();
  std::uint64_t tokenLen;
  if (!r.VarInt(tokenLen) || tokenLen > datagram.size() || !r.Skip(tokenLen)) return ErrNotQUIC();
  std::uint64_t packetLen;
  if (!r.VarInt(packetLen)) return ErrNotQUIC();
  const std::size_t pnOffset = r.pos;

  QuicInitialKeys keys;
  if (!DeriveQuicInitialKeys(version, dcid, keys)) return ErrNotQUIC();

  // The packet number's length is still masked, so the 16-byte sample starts 4 bytes after the
  // number's start whatever that length is: 4 + 16 = 20.
  if (datagram.size() < pnOffset + 20) return ErrNotQUIC();
  std::array<std::uint8_t, 16> mask{};
  if (!AesBlock(keys.HP, reinterpret_cast<const std::uint8_t*>(datagram.data() + pnOffset + 4), mask.data()))
    return ErrNotQUIC();
  // In a long header only the low four bits are masked, so the type bits could be read earlier.
  // With first 0xcd and mask[0] 0x3e, 0xcd ^ 0x0e is 0xc3; its low two bits are 3, so the number
  // takes 4 bytes.
  const std::uint8_t unprotected = first ^ (mask[0] & 0x0f);
  const std::size_t pnLen = (unprotected & 0x03) + 1;
  if (packetLen > datagram.size() || datagram.size() < pnOffset + packetLen || datagram.size() < pnOffset + pnLen)
    return ErrNotQUIC();
  // packetLen covers the packet number and the payload. If it were below pnLen, the length of
  // sealed would wrap.
  if (packetLen < pnLen) return ErrNotQUIC();

  const std::size_t headerLen = pnOffset + pnLen;
  Scratch header(headerLen);
  std::memcpy(header.data(), datagram.data(), headerLen);
  header.data()[0] = std::byte{unprotected};
  // The nonce is the IV with the unmasked packet number XORed into its right end: with pnLen 2,
  // into bytes 10 and 11.
  std::array<std::uint8_t, 12> nonce = keys.IV;
  for (std::size_t i = 0; i < pnLen; ++i) {
    header.data()[pnOffset + i] ^= std::byte{mask[1 + i]};
    nonce[12 - pnLen + i] ^= std::to_integer<std::uint8_t>(header.data()[pnOffset + i]);
  }

  // Stops at packetLen because further packets may follow in the datagram, and their bytes would
  // make the tag fail. With packetLen 1200 and pnLen 2, 1198 bytes are sealed and 1182 of them are
  // plaintext.
  Bytes sealed = datagram.subspan(headerLen, pnOffset + static_cast<std::size_t>(packetLen) - headerLen);
  if (sealed.size() < 16) return ErrAuth();
  Scratch plain(sealed.size());
  if (!GcmOpen(keys, nonce, Bytes(header.data(), headerLen), sealed, plain.data())) return ErrAuth();

  if (Error e = readFrames(Bytes(plain.data(), sealed.size() - 16))) return e;
  return tryAssemble();
}

Error QuicPacketSender::readFrames(std::span<const std::byte> plain) {
  Reader r{plain};
  while (r.Left() > 0) {
    if (Closed()) return {};
    std::uint8_t type = 0;
    r.Byte(type);
    switch (type) {
      case 0x00:  // PADDING
        while (r.Left() > 0 && plain[r.pos] == std::byte{0}) ++r.pos;
        break;
      case 0x01:  // PING
        break;
      case 0x02:
      case 0x03: {  // ACK
        std::uint64_t largest, delay, count, firstRange;
        if (!r.VarInt(largest) || !r.VarInt(delay) || !r.VarInt(count) || !r.VarInt(firstRange))
          return errors::UnexpectedEOF();
        // count comes from the packet, but a round uses up at least two bytes or returns, so the
        // payload's size bounds the loop.
        for (std::uint64_t i = 0; i < count; ++i) {
          std::uint64_t gap, len;
          if (!r.VarInt(gap) || !r.VarInt(len)) return errors::UnexpectedEOF();
        }
        if (type == 0x03) {
          std::uint64_t ect0, ect1, ce;
          if (!r.VarInt(ect0) || !r.VarInt(ect1) || !r.VarInt(ce)) return errors::UnexpectedEOF();
        }
        break;
      }
      case 0x06: {  // CRYPTO
        std::uint64_t offset, length;
        if (!r.VarInt(offset) || !r.VarInt(length)) return errors::UnexpectedEOF();
        if (length > r.Left()) return errors::UnexpectedEOF();
        // offset is tested first so that the subtraction cannot wrap. addCrypto relies on this
        // bound for its copy.
        if (offset > kQuicCryptoBuffer || length > kQuicCryptoBuffer - offset) return errors::ShortBuffer();
        if (Error e = addCrypto(static_cast<std::size_t>(offset), plain.subspan(r.pos, static_cast<std::size_t>(length))))
          return e;
        r.pos += static_cast<std::size_t>(length);
        break;
      }
      case 0x1c: {  // CONNECTION_CLOSE
        std::uint64_t code, frameType, reasonLen;
        if (!r.VarInt(code) || !r.VarInt(frameType) || !r.VarInt(reasonLen) || !r.Skip(reasonLen))
          return errors::UnexpectedEOF();
        break;
      }
      default:
        // Frames carry no common length field, so one with an unhandled layout cannot be stepped
        // over.
        return ErrNotQUICInitial();
    }
  }
  return {};
}

// Pieces may arrive out of order, repeated or overlapping, and go to their own offset. ranges_
// stays sorted, with touching or overlapping ranges merged: [0,300) and [600,1200) become [0,1200)
// once [300,600) arrives.
Error QuicPacketSender::addCrypto(std::size_t offset, std::span<const std::byte> data) {
  std::unique_lock lk(mu_);
  if (closed_) return {};
  if (!buffer_.capacity()) buffer_ = pool::Get(static_cast<std::ptrdiff_t>(kQuicCryptoBuffer));
  const std::size_t end = offset + data.size();
  bufferLen_ = std::max(bufferLen_, end);
  if (!data.empty()) std::memcpy(buffer_.data() + offset, data.data(), data.size());
  ranges_.push_back({offset, end});
  std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  std::vector<Range> merged;
  for (const Range& x : ranges_) {
    if (!merged.empty() && x.start <= merged.back().end)
      merged.back().end = std::max(merged.back().end, x.end);
    else
      merged.push_back(x);
  }
  ranges_ = std::move(merged);
  return {};
}

Error QuicPacketSender::tryAssemble() {
  std::string name;
  {
    std::shared_lock lk(mu_);
    // One range from 0 to the highest byte seen means there is no gap. Otherwise the next
    // decrypted packet runs this test again.
    if (closed_ || ranges_.size() != 1 || ranges_[0].start != 0 || ranges_[0].end != bufferLen_ || bufferLen_ <= 4)
      return {};
    const std::byte* b = buffer_.data();
    // Bytes 2 and 3 hold the low 16 bits of the handshake length, and 4 more bytes are its header:
    // 01 fc is 508, so 512 bytes are wanted.
    const std::size_t want =
        ((std::to_integer<std::size_t>(b[2]) << 8 | std::to_integer<std::size_t>(b[3])) + 4) % 65536;
    if (want != bufferLen_) return {};
    SniffResult res = ReadClientHello(Bytes(b, bufferLen_));
    if (res.err()) return res.err();
    name = std::move(res.value());
  }
  {
    // mu_ was free between the two locks, so closed_ is tested again; a name that comes after a
    // timeout is dropped.
    std::unique_lock lk(mu_);
    if (closed_) return {};
    result_ = std::move(name);
  }
  // Must follow the store of result_, so that a woken DoSniff finds it, and the release of mu_,
  // which endSniffing locks itself.
  endSniffing();
  return {};
}

void QuicPacketSender::endSniffing() {
  {
    std::unique_lock lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (buffer_.capacity()) (void)pool::Put(std::move(buffer_));
    bufferLen_ = 0;
    ranges_.clear();
  }
  // mu_ is released before waitMu_ is taken, because DoSniff locks waitMu_ and then mu_ through
  // Closed(); holding both here could deadlock. The wakers run with neither lock held.
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lk(waitMu_);
    wake.swap(wakers_);
  }
  for (auto& f : wake) f();
}

void QuicPacketSender::applyResult(constant::Metadata& m) {
  // Result gives a copy, so the callback runs without mu_ held.
  std::optional<std::string> name = Result();
  if (name && replaceDomain_) replaceDomain_(m, *name);
}

std::size_t QuicPacketSender::Waiting() {
  std::lock_guard lk(waitMu_);
  return wakers_.size();
}

Task<Error> QuicPacketSender::DoSniff(constant::MetadataPtr metadata) {
  // Keeps this object alive while the coroutine is suspended.
  auto self = shared_from_this();
  Executor ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<Timer>(ex, kQuicSniffWait);
  bool wait = false;
  {
    // The test and the new waker share one hold of waitMu_, so no wake-up is lost: if sniffing
    // ends after the test, endSniffing has to wait for waitMu_ and then finds the waker.
    std::lock_guard lk(waitMu_);
    if (!Closed()) {
      wait = true;
      std::weak_ptr<Timer> weak = timer;
      // endSniffing may run on another thread, and a timer must not be used by two threads at
      // once, so the cancel is posted to this coroutine's executor.
      wakers_.push_back([weak, ex] {
        asio::post(ex, [weak] {
          if (auto t = weak.lock()) t->cancel();
        });
      });
    }
  }
  if (wait) {
    boost::system::error_code ec;
    // A cancelled wait sets ec instead of throwing. Timeout and wake-up continue alike, so ec is
    // not read.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // A timed-out wait ends sniffing; afterwards only the result counts.
  endSniffing();
  if (metadata) applyResult(*metadata);
  Error err = co_await sender_->DoSniff(std::move(metadata));
  co_return err;
}

void QuicPacketSender::Close() {
  // Wakes a DoSniff that is still waiting, which would otherwise sit out its timeout.
  endSniffing();
  sender_->Close();
}

constant::PacketSenderPtr QuicSniffer::WrapperSender(constant::PacketSenderPtr sender, ReplaceDomainFunc replaceDomain) {
  // The sender must be owned by a shared_ptr, as DoSniff calls shared_from_this.
  return std::make_shared<QuicPacketSender>(std::move(sender), std::move(replaceDomain));
}

}  // namespace ostrel::sniffer
