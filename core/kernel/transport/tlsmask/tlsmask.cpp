/*
 * Runs the caller's TLS client over a V3HandshakeConn, which takes whole records from a
 * RecordReader, checks the tag on protected ones, unmasks them and passes them on without the tag.
 * RunAuthenticatedHandshake drives this and then hands over the reader, the server random and the
 * HMAC chain, so that NextTaggedBody continues at the next record with the chain in step. A tag
 * depends on all the data its chain has taken in, so records must be checked once and in order.
 * The Restls functions at the end pack and unpack the body inside such a record.
 */
#include "core/kernel/transport/tlsmask/tlsmask.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/net/record_access.hpp"

namespace ostrel::transport::tlsmask {

namespace {

// Fetched once and shared by every Hmac, since a fetch costs much more than creating a context; it
// is never freed.
EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!m) std::abort();
    return m;
  }();
  return mac;
}

// The TLS 1.3 ServerHello random that marks a HelloRetryRequest.
constexpr std::array<std::uint8_t, 32> kRetryRandom = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                                       0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                                       0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

}  // namespace

Task<Error> WriteAll(net::Conn& c, ByteView b) {
  IoResult r = co_await c.Write(std::as_bytes(b));
  if (r.err()) co_return r.err();
  // A short count without an error is a failure; the rest is not retried.
  if (r.value() < b.size()) co_return errors::ShortWrite();
  co_return Error{};
}

Hmac::Hmac(std::string_view key) {
  ctx_ = EVP_MAC_CTX_new(HmacAlgorithm());
  char digest[] = "SHA1";
  // The size 0 tells OpenSSL to take the length of the digest name with strlen.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // An empty string_view may hold a null pointer, which EVP_MAC_init takes as no key given, so an
  // empty key points at a dummy byte with length 0.
  static const unsigned char empty = 0;
  const auto* k = key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
  if (!ctx_ || !EVP_MAC_init(ctx_, k, key.size(), params)) std::abort();
}
Hmac::Hmac(const Hmac& o) : ctx_(EVP_MAC_CTX_dup(o.ctx_)) {
  if (!ctx_) std::abort();
}
Hmac& Hmac::operator=(const Hmac& o) {
  if (this != &o) {
    EVP_MAC_CTX* c = EVP_MAC_CTX_dup(o.ctx_);
    if (!c) std::abort();
    EVP_MAC_CTX_free(ctx_);
    ctx_ = c;
  }
  return *this;
}
Hmac::~Hmac() { EVP_MAC_CTX_free(ctx_); }
void Hmac::Update(ByteView data) {
  if (!data.empty() && !EVP_MAC_update(ctx_, data.data(), data.size())) std::abort();
}
void Hmac::Update(std::string_view data) {
  Update(ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}
std::array<std::uint8_t, 20> Hmac::Sum() const {
  std::array<std::uint8_t, 20> out{};
  // Finalizing ends a context, so a copy is finalized and ctx_ can take more data.
  EVP_MAC_CTX* c = EVP_MAC_CTX_dup(ctx_);
  std::size_t n = 0;
  if (!c || !EVP_MAC_final(c, out.data(), &n, out.size())) std::abort();
  EVP_MAC_CTX_free(c);
  return out;
}

Task<errors::Result<std::span<std::uint8_t>>> RecordReader::Next() {
  using R = errors::Result<std::span<std::uint8_t>>;
  for (;;) {
    std::size_t have = end_ - start_;
    if (have >= kHeaderSize) {
      // The length is the big-endian pair after type and version: 01 2C means 300, so the record
      // spans 305 bytes.
      std::size_t len = (std::size_t{buf_[start_ + 3]} << 8) | buf_[start_ + 4];
      // Refused before waiting for the body, so an accepted record always fits the buffer sized
      // below.
      if (len > kMaxRecord) co_return R(Errorf("shadow-tls: record too long: %d", static_cast<int>(len)));
      if (have >= kHeaderSize + len) {
        std::span<std::uint8_t> rec(buf_.data() + start_, kHeaderSize + len);
        start_ += kHeaderSize + len;
        co_return R(rec, {});
      }
    }
    // Moves the unread bytes to the front to make room. This overwrites the record returned last,
    // which is why its span ends with the next call.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, have);
      start_ = 0;
      end_ = have;
    }
    if (buf_.size() < kHeaderSize + kMaxRecord) buf_.resize(kHeaderSize + kMaxRecord);
    IoResult r = co_await c_->Read(std::as_writable_bytes(std::span(buf_).subspan(end_)));
    end_ += r.value();
    // An error that comes with bytes is held back: the loop parses them first and reads again only
    // if they complete no record.
    if (r.err() && r.value() == 0) {
      // An end of stream inside a record is unexpected; between records it is passed on as a plain
      // EOF.
      if (end_ > start_ && r.err().Is(errors::EOF_())) co_return R(errors::UnexpectedEOF());
      co_return R(r.err());
    }
  }
}

// Builds a new buffer from data and then the unread bytes, so spans given out by Next become
// invalid.
void RecordReader::Prepend(std::span<const std::byte> data) {
  if (data.empty()) return;
  Bytes next(data.size() + (end_ - start_));
  std::memcpy(next.data(), data.data(), data.size());
  std::memcpy(next.data() + data.size(), buf_.data() + start_, end_ - start_);
  // Set before the resize, because the bytes added there are only room for reading.
  end_ = next.size();
  start_ = 0;
  if (next.size() < kHeaderSize + kMaxRecord) next.resize(kHeaderSize + kMaxRecord);
  buf_ = std::move(next);
}

std::array<std::uint8_t, kHeaderSize> RecordHeader(std::uint8_t type, std::size_t n) {
  // Version 03 03 is the one TLS 1.3 records also carry; n must fit 16 bits.
  return {type, 0x03, 0x03, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

namespace {

bool HelloHasSessionId(std::span<const std::uint8_t> hello) {
  // Type 1 is ClientHello. Type, length, version and random take 1 + 3 + 2 + 32 = 38 bytes, so the
  // id covers bytes 39 to 70 and the hello needs at least 71.
  return hello.size() >= kSessionIdOffset + kSessionIdSize && hello[0] == 1 &&
         hello[kSessionIdLenOffset] == kSessionIdSize;
}

// Hashes the hello with the tag's own four bytes, 67 to 70, counted as zeros, so signer and
// verifier get the same digest whatever stands there.
std::array<std::uint8_t, 20> HelloTag(std::span<const std::uint8_t> hello, std::string_view password) {
  Hmac h(password);
  constexpr std::size_t tagAt = kSessionIdOffset + kSessionIdSize - kTagV3;
  static const std::uint8_t zero[kTagV3] = {};
  h.Update(hello.first(tagAt));
  h.Update(ByteView(zero));
  h.Update(hello.subspan(tagAt + kTagV3));
  return h.Sum();
}

}  // namespace

Error SignClientHello(std::span<std::uint8_t> hello, std::string_view password) {
  if (!HelloHasSessionId(hello)) return Error::New("shadow-tls: the ClientHello has no 32-byte session id");
  constexpr std::size_t tagAt = kSessionIdOffset + kSessionIdSize - kTagV3;
  // The random bytes must be in place before HelloTag runs, because the tag covers them.
  if (RAND_bytes(hello.data() + kSessionIdOffset, static_cast<int>(tagAt - kSessionIdOffset)) != 1) std::abort();
  auto tag = HelloTag(hello, password);
  std::memcpy(hello.data() + tagAt, tag.data(), kTagV3);
  return {};
}

bool VerifyClientHello(ByteView record, std::string_view password) {
  if (record.size() < kHeaderSize || record[0] != kHandshake) return false;
  ByteView hello = record.subspan(kHeaderSize);
  if (!HelloHasSessionId(hello)) return false;
  std::size_t len = (std::size_t{hello[1]} << 16) | (std::size_t{hello[2]} << 8) | hello[3];
  // The record must hold exactly one whole ClientHello; a fragment or trailing bytes fail, since
  // the tag covers the full message.
  if (len + 4 != hello.size()) return false;
  constexpr std::size_t tagAt = kSessionIdOffset + kSessionIdSize - kTagV3;
  auto tag = HelloTag(hello, password);
  return std::memcmp(tag.data(), hello.data() + tagAt, kTagV3) == 0;
}

errors::Result<ServerHelloInfo> ParseServerHello(ByteView record) {
  using R = errors::Result<ServerHelloInfo>;
  const Error bad = Error::New("shadow-tls: malformed ServerHello");
  if (record.size() < kHeaderSize + 4 + 2 + 32 + 1 || record[0] != kHandshake || record[kHeaderSize] != 2)
    return R(bad);
  ByteView b = record.subspan(kHeaderSize + 4);
  std::size_t len = (std::size_t{record[kHeaderSize + 1]} << 16) | (std::size_t{record[kHeaderSize + 2]} << 8) |
                    record[kHeaderSize + 3];
  // Bytes after the hello are allowed and ignored, as a TLS 1.2 server may put further messages in
  // the same record.
  if (len > b.size()) return R(bad);
  b = b.first(len);
  ServerHelloInfo info;
  std::memcpy(info.random.data(), b.data() + 2, 32);
  info.retryRequest = info.random == kRetryRandom;
  // Skips version (2) and random (32) to the session id length. With a 32-byte id, p becomes 34 +
  // 33 + 3 = 70, where the extensions' length starts.
  std::size_t p = 34;
  if (p >= b.size()) return R(bad);
  p += 1 + b[p];  // session id
  p += 2 + 1;     // suite, compression
  if (p > b.size()) return R(bad);
  // A hello without extensions is valid and leaves tls13 false.
  if (p == b.size()) return R(info, {});
  if (p + 2 > b.size()) return R(bad);
  std::size_t extLen = (std::size_t{b[p]} << 8) | b[p + 1];
  p += 2;
  if (p + extLen != b.size()) return R(bad);
  while (p < b.size()) {
    if (p + 4 > b.size()) return R(bad);
    std::uint16_t type = static_cast<std::uint16_t>((b[p] << 8) | b[p + 1]);
    std::size_t n = (std::size_t{b[p + 2]} << 8) | b[p + 3];
    p += 4;
    if (p + n > b.size()) return R(bad);
    // Extension 43 is supported_versions. A TLS 1.3 server keeps 03 03 in the old version field,
    // so only this value, 03 04, shows the choice.
    if (type == 43 && n == 2 && b[p] == 0x03 && b[p + 1] == 0x04) info.tls13 = true;
    p += n;
  }
  return R(info, {});
}

// SHA-256 over the password followed by the server random, so the mask differs with each server
// random.
std::array<std::uint8_t, 32> MaskKey(std::string_view password, const std::array<std::uint8_t, 32>& serverRandom) {
  std::array<std::uint8_t, 32> out{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  unsigned n = 0;
  if (!c || !EVP_DigestInit_ex(c, EVP_sha256(), nullptr) || !EVP_DigestUpdate(c, password.data(), password.size()) ||
      !EVP_DigestUpdate(c, serverRandom.data(), serverRandom.size()) || !EVP_DigestFinal_ex(c, out.data(), &n))
    std::abort();
  EVP_MD_CTX_free(c);
  return out;
}

// XOR with the key repeated every 32 bytes, so a second pass restores the data. The key restarts
// with each call, so pass a record's masked bytes in one piece.
void Mask(std::span<std::uint8_t> data, const std::array<std::uint8_t, 32>& key) {
  for (std::size_t i = 0; i < data.size(); ++i) data[i] ^= key[i % key.size()];
}

Hmac HandshakeChain(std::string_view password, const std::array<std::uint8_t, 32>& serverRandom) {
  Hmac h(password);
  h.Update(ByteView(serverRandom));
  return h;
}

// The direction byte separates the two chains, so a record sent one way does not pass as one sent
// the other way.
Hmac DataChain(std::string_view password, const std::array<std::uint8_t, 32>& serverRandom, char dir) {
  Hmac h = HandshakeChain(password, serverRandom);
  h.Update(std::string_view(&dir, 1));
  return h;
}

bool CheckTag(Hmac& chain, ByteView tag, ByteView data) {
  // Works on a copy, so a mismatch leaves chain ready to be tried with another record.
  Hmac next = chain;
  next.Update(data);
  auto sum = next.Sum();
  if (tag.size() > sum.size() || std::memcmp(sum.data(), tag.data(), tag.size()) != 0) return false;
  // Hmac declares copy operations and no move, so this duplicates the context.
  chain = std::move(next);
  return true;
}

// The sender's side of CheckTag: call it once per record, in sending order, over the same bytes
// the receiver will check.
void NextTag(Hmac& chain, ByteView data, std::span<std::uint8_t> tag) {
  chain.Update(data);
  auto sum = chain.Sum();
  std::memcpy(tag.data(), sum.data(), std::min(tag.size(), sum.size()));
}

// Hands out what fits in p and keeps the rest for the next call.
std::size_t RecordReadBase::Deliver(std::span<std::byte> p) {
  std::size_t n = std::min(p.size(), out_.size() - pos_);
  std::memcpy(p.data(), out_.data() + pos_, n);
  pos_ += n;
  return n;
}

namespace {

// The plaintext a record-layer connection still holds is dropped: after the
// handshake it can only be the real server's own records.
void DropLeftovers(const net::ConnPtr& tls) {
  if (auto* ra = dynamic_cast<net::RecordAccess*>(tls.get())) {
    ra->TakeDecrypted();
    ra->TakeUndecrypted();
  }
}

const char* Prefix(bool restls) { return restls ? "restls" : "shadow-tls"; }

// v3 during the handshake: checks and unmasks the server's records before
// the TLS client reads them.
class V3HandshakeConn final : public net::ConnWrapper<V3HandshakeConn>, RecordReadBase {
 public:
  V3HandshakeConn(net::ConnPtr c, std::string key, bool strict, bool restls)
      : ConnWrapper(c),
        reader_(std::make_unique<RecordReader>(c)),
        key_(std::move(key)),
        strict_(strict),
        restls_(restls),
        hs_(key_) {}

  Task<IoResult> Read(std::span<std::byte> p) override {
    if (Empty()) {
      // A successful NextRecord leaves at least a record header in out_, so the read below yields
      // bytes whenever p has room.
      if (Error e = co_await NextRecord()) co_return IoResult(0, e);
    }
    co_return IoResult(Deliver(p), {});
  }

  bool HaveRandom() const { return haveRandom_; }
  bool Authenticated() const { return authenticated_; }
  const std::array<std::uint8_t, 32>& ServerRandom() const { return random_; }
  const Hmac& Chain() const { return hs_; }
  // Leaves reader_ null, so Read must not be called afterwards.
  std::unique_ptr<RecordReader> TakeReader() { return std::move(reader_); }

 private:
  Task<Error> NextRecord() {
    auto r = co_await reader_->Next();
    if (r.err()) co_return r.err();
    auto rec = r.value();
    // Until the server random is known there is no key, so records pass through unchanged.
    if (!haveRandom_) {
      Set(rec);
      if (rec[0] != kHandshake) co_return Error{};
      auto [info, err] = ParseServerHello(rec);
      if (err) co_return err;
      // A HelloRetryRequest carries a fixed random; the keys must wait for the ServerHello that
      // follows.
      if (info.retryRequest) co_return Error{};
      if (strict_ && !info.tls13)
        co_return Error::New(Sprintf("%s: the handshake server did not choose TLS 1.3", Prefix(restls_)));
      haveRandom_ = true;
      random_ = info.random;
      mask_ = MaskKey(key_, random_);
      hs_ = HandshakeChain(key_, random_);
      co_return Error{};
    }
    if (!Protected(rec[0], afterCcs_)) {
      // Noted only after the test above, so the ChangeCipherSpec itself passes untouched and later
      // handshake records count as protected.
      afterCcs_ = afterCcs_ || rec[0] == kChangeCipherSpec;
      Set(rec);
      co_return Error{};
    }
    ByteView payload = ByteView(rec).subspan(kHeaderSize);
    // The tag covers the bytes while still masked, so the check comes before Mask.
    if (payload.size() < kTagV3 || !CheckTag(hs_, payload.first(kTagV3), payload.subspan(kTagV3)))
      co_return Error::New(Sprintf("%s: a handshake record did not come from the %s server", Prefix(restls_),
                                   restls_ ? "Restls" : "ShadowTLS"));
    authenticated_ = true;
    // The client must see the record as the TLS server made it, and TLS 1.3 authenticates the
    // header too. A payload of 104 bytes becomes a header saying 100 and 100 unmasked bytes.
    auto h = RecordHeader(rec[0], payload.size() - kTagV3);
    out_.assign(h.begin(), h.end());
    out_.insert(out_.end(), payload.begin() + kTagV3, payload.end());
    Mask(std::span(out_).subspan(kHeaderSize), mask_);
    pos_ = 0;
    co_return Error{};
  }

  std::unique_ptr<RecordReader> reader_;
  std::string key_;
  bool strict_, restls_;
  bool haveRandom_ = false, authenticated_ = false, afterCcs_ = false;
  std::array<std::uint8_t, 32> random_{}, mask_{};
  // Declared after key_, because the constructor keys it from key_.
  Hmac hs_;
};

}  // namespace

Task<errors::Result<ByteView>> NextTaggedBody(RecordReader& reader, Hmac& handshake, Hmac& read, const Error& failure) {
  using R = errors::Result<ByteView>;
  for (;;) {
    auto r = co_await reader.Next();
    if (r.err()) co_return R(r.err());
    auto rec = r.value();
    if (rec[0] == kAlert) co_return R(errors::EOF_());
    ByteView payload = ByteView(rec).subspan(kHeaderSize);
    if (rec[0] != kApplicationData || payload.size() < kTagV3) co_return R(failure);
    // The returned body points into the reader's buffer, so use it before the next read.
    if (CheckTag(read, payload.first(kTagV3), payload.subspan(kTagV3))) co_return R(payload.subspan(kTagV3), {});
    // A failed CheckTag left the record untouched, so the handshake chain can try it. A match
    // moves that chain on and the loop drops the record.
    if (!CheckTag(handshake, payload.first(kTagV3), payload.subspan(kTagV3))) co_return R(failure);
  }
}

Task<errors::Result<AuthenticatedHandshake>> RunAuthenticatedHandshake(ContextPtr ctx, net::ConnPtr conn,
                                                                       std::string key, bool strict,
                                                                       TLSHandshakeFunc handshake, bool restls) {
  using R = errors::Result<AuthenticatedHandshake>;
  auto hc = std::make_shared<V3HandshakeConn>(conn, key, strict, restls);
  SessionIDGenerator gen = [key](std::span<std::uint8_t> hello) { return SignClientHello(hello, key); };
  HandshakeResult hr = co_await handshake(ctx, hc, std::move(gen));
  if (hr.err) co_return R(hr.err);
  // The TLS handshake can succeed without any tagged record, which says nothing about the
  // password, so at least one checked tag is required.
  if (!hc->HaveRandom() || !hc->Authenticated())
    co_return R(Error::New(Sprintf("%s: the server did not prove the password", Prefix(restls))));
  DropLeftovers(hr.conn);
  AuthenticatedHandshake out;
  // From here on hc has no reader, so the TLS connection over it must not be read again.
  out.reader = hc->TakeReader();
  out.serverRandom = hc->ServerRandom();
  out.handshakeChain = hc->Chain();
  co_return R(std::move(out), {});
}

}  // namespace ostrel::transport::tlsmask

namespace ostrel::transport::restls {

Bytes EncodeBody(ByteView data, std::size_t padding, int answers) {
  // The padding's size is not stored; the receiver finds it from the data length. 300 bytes of
  // data with 10 of padding make 313 bytes starting 01 2C.
  Bytes b(kBodyHeader + data.size() + padding, 0);
  b[0] = static_cast<std::uint8_t>(data.size() >> 8);
  b[1] = static_cast<std::uint8_t>(data.size());
  b[2] = static_cast<std::uint8_t>(answers);
  if (!data.empty()) std::memcpy(b.data() + kBodyHeader, data.data(), data.size());
  if (padding) RAND_bytes(b.data() + kBodyHeader + data.size(), static_cast<int>(padding));
  return b;
}

errors::Result<Body> ParseBody(ByteView body) {
  if (body.size() < kBodyHeader) return Error::New("restls: bad record body");
  std::size_t n = (std::size_t{body[0]} << 8) | body[1];
  // The size check above keeps this subtraction from wrapping. Bytes past n are padding and are
  // ignored.
  if (n > body.size() - kBodyHeader) return Error::New("restls: bad record body");
  // The data is a view into body and lives only as long as it does.
  return {Body{body.subspan(kBodyHeader, n), body[2]}, {}};
}

}  // namespace ostrel::transport::restls
