/*
 * Dials a proxy stream that starts with a real TLS handshake, in three protocol versions.
 * NewClient checks the configuration, and DialContextConn picks a dial method, which runs the
 * handshake over the caller's connection and then returns to that raw connection, leaving the TLS
 * session behind. Version 1 hands the raw connection out, while 2 and 3 wrap it in a class that
 * frames data as TLS application records. In versions 1 and 2, bytes the TLS layer read past the
 * handshake are put in front of the later stream, or its start would be lost.
 */
#include "core/kernel/transport/shadowtls/shadowtls.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/bufio_conn.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/net/record_access.hpp"

namespace ostrel::transport::shadowtls {

// The digest is keyed with the password and covers the client's tag followed by the letter S, then
// is cut to its first kTagV2 bytes. The S makes the answer differ from a plain HMAC of the tag.
std::array<std::uint8_t, kTagV2> ServerMarkV2(std::string_view password, ByteView clientTag) {
  Hmac h(password);
  h.Update(clientTag);
  h.Update(std::string_view("S"));
  auto sum = h.Sum();
  std::array<std::uint8_t, kTagV2> out{};
  std::memcpy(out.data(), sum.data(), out.size());
  return out;
}

namespace {

// A connection that does not offer RecordAccess yields an empty vector, which the callers take as
// nothing left over.
std::vector<std::byte> Leftovers(const net::ConnPtr& tls) {
  if (auto* ra = dynamic_cast<net::RecordAccess*>(tls.get())) return ra->TakeUndecrypted();
  return {};
}

// v2: hashes every whole record read while the handshake runs.
class HashReadConn final : public net::ConnWrapper<HashReadConn> {
 public:
  HashReadConn(net::ConnPtr c, std::string_view password) : ConnWrapper(std::move(c)), hmac_(password) {}
  Task<IoResult> Read(std::span<std::byte> p) override {
    IoResult r = co_await conn_->Read(p);
    auto got = AsU8(p.first(r.value()));
    // Reads may end anywhere, so bytes wait in pending_ until their record is whole; one still
    // incomplete when Tag is called stays out of the hash.
    pending_.insert(pending_.end(), got.begin(), got.end());
    while (pending_.size() >= kHeaderSize) {
      // Bytes 3 and 4 are the big-endian body length: 0x01 0x2C gives kHeaderSize + 300 bytes to
      // hash, header included.
      std::size_t len = kHeaderSize + ((std::size_t{pending_[3]} << 8) | pending_[4]);
      if (pending_.size() < len) break;
      hmac_.Update(ByteView(pending_).first(len));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(len));
    }
    co_return r;
  }
  std::array<std::uint8_t, kTagV2> Tag() const {
    auto s = hmac_.Sum();
    std::array<std::uint8_t, kTagV2> t{};
    std::memcpy(t.data(), s.data(), t.size());
    return t;
  }

 private:
  Hmac hmac_;
  Bytes pending_;
};

class V2Conn final : public net::ConnWrapper<V2Conn>, RecordReadBase {
 public:
  // The wrapper and reader_ share one connection. tag_ is what this side sends once, mark_ is what
  // the peer's data must open with.
  V2Conn(net::ConnPtr c, std::array<std::uint8_t, kTagV2> tag, std::array<std::uint8_t, kTagV2> mark)
      : ConnWrapper(c), reader_(c), tag_(tag), mark_(mark) {}
  RecordReader& Reader() { return reader_; }

  Task<IoResult> Read(std::span<std::byte> p) override {
    while (Empty()) {
      auto r = co_await reader_.Next();
      if (r.err()) co_return IoResult(0, r.err());
      auto rec = r.value();
      if (rec[0] == kAlert) co_return IoResult(0, errors::EOF_());
      if (rec[0] != kApplicationData) co_return IoResult(0, Error::New("shadow-tls: unexpected record type"));
      ByteView payload = ByteView(rec).subspan(kHeaderSize);
      // marked_ turns true once, at the first record that opens with mark_. Later payloads pass
      // unchanged, even if one happens to begin with the same bytes.
      if (!marked_) {
        // The real server's records forwarded before the switch come first.
        if (payload.size() < kTagV2 || std::memcmp(payload.data(), mark_.data(), kTagV2) != 0) continue;
        marked_ = true;
        payload = payload.subspan(kTagV2);
      }
      Set(payload);
    }
    co_return IoResult(Deliver(p), {});
  }

  Task<IoResult> Write(std::span<const std::byte> p) override {
    auto in = AsU8(p);
    std::size_t done = 0;
    // The body runs at least once, so an empty first write still sends the tag in a record of its
    // own.
    do {
      std::size_t prefix = tagSent_ ? 0 : kTagV2;
      std::size_t n = std::min(in.size() - done, kMaxPayload - prefix);
      Bytes rec;
      rec.reserve(kHeaderSize + prefix + n);
      auto h = RecordHeader(kApplicationData, prefix + n);
      rec.insert(rec.end(), h.begin(), h.end());
      if (prefix) rec.insert(rec.end(), tag_.begin(), tag_.end());
      rec.insert(rec.end(), in.begin() + static_cast<std::ptrdiff_t>(done),
                 in.begin() + static_cast<std::ptrdiff_t>(done + n));
      if (Error e = co_await WriteAll(*conn_, rec)) co_return IoResult(done, e);
      // Set after the record went out, so a failed first write leaves the tag still due.
      tagSent_ = true;
      done += n;
    } while (done < in.size());
    co_return IoResult(done, {});
  }

 private:
  RecordReader reader_;
  std::array<std::uint8_t, kTagV2> tag_, mark_;
  bool tagSent_ = false, marked_ = false;
};

class V3Conn final : public net::ConnWrapper<V3Conn>, RecordReadBase {
 public:
  V3Conn(net::ConnPtr c, std::unique_ptr<RecordReader> reader, Hmac handshake, Hmac read, Hmac write)
      : ConnWrapper(std::move(c)),
        reader_(std::move(reader)),
        hs_(std::move(handshake)),
        read_(std::move(read)),
        write_(std::move(write)) {}

  Task<IoResult> Read(std::span<std::byte> p) override {
    while (Empty()) {
      // Handed to NextTaggedBody and compared with its result, which sets a bad tag apart from
      // other read errors: a bad tag alone is kept in failed_ and closes the connection.
      static const Error failure = Error::New("shadow-tls: a record failed its authentication");
      // Nothing after a failed record is delivered, even what is buffered.
      if (failed_) co_return IoResult(0, failed_);
      auto r = co_await NextTaggedBody(*reader_, hs_, read_, failure);
      if (r.err() == failure) {
        failed_ = failure;
        conn_->Close();
      }
      if (r.err()) co_return IoResult(0, r.err());
      Set(r.value());
    }
    co_return IoResult(Deliver(p), {});
  }

  Task<IoResult> Write(std::span<const std::byte> p) override {
    auto in = AsU8(p);
    std::size_t done = 0;
    do {
      std::size_t n = std::min(in.size() - done, kMaxPayload - kTagV3);
      // The layout is header, tag, payload. The payload is copied in before NextTag runs, because
      // the tag is computed over it and written into the gap in front. The tags form a chain, so
      // records must be tagged in the order they are sent.
      wbuf_.resize(kHeaderSize + kTagV3 + n);
      auto h = RecordHeader(kApplicationData, kTagV3 + n);
      std::memcpy(wbuf_.data(), h.data(), h.size());
      std::memcpy(wbuf_.data() + kHeaderSize + kTagV3, in.data() + done, n);
      NextTag(write_, ByteView(wbuf_).subspan(kHeaderSize + kTagV3), std::span(wbuf_).subspan(kHeaderSize, kTagV3));
      if (Error e = co_await WriteAll(*conn_, wbuf_)) co_return IoResult(done, e);
      done += n;
    } while (done < in.size());
    co_return IoResult(done, {});
  }

 private:
  std::unique_ptr<RecordReader> reader_;
  Hmac hs_, read_, write_;
  Error failed_;
  Bytes wbuf_;
};

}  // namespace

errors::Result<std::shared_ptr<Client>> NewClient(ClientConfig cfg) {
  // DialContextConn relies on this range, since it dials whatever is not 1 or 2 as version 3.
  if (cfg.Version < 1 || cfg.Version > 3) return Errorf("shadow-tls: unknown version %d", cfg.Version);
  if (!cfg.Handshake) return Error::New("shadow-tls: no TLS handshake function");
  return {std::make_shared<Client>(std::move(cfg)), {}};
}

Task<errors::Result<net::ConnPtr>> Client::DialContextConn(ContextPtr ctx, net::ConnPtr conn) {
  if (cfg_.Version == 1) return DialV1(std::move(ctx), std::move(conn));
  if (cfg_.Version == 2) return DialV2(std::move(ctx), std::move(conn));
  return DialV3(std::move(ctx), std::move(conn));
}

Task<errors::Result<net::ConnPtr>> Client::DialV1(ContextPtr ctx, net::ConnPtr conn) {
  using R = errors::Result<net::ConnPtr>;
  HandshakeResult hr = co_await cfg_.Handshake(ctx, conn, nullptr);
  if (hr.err) co_return R(hr.err);
  // From here the TLS object serves just to give back its unread bytes; with none, conn itself is
  // returned without a wrapper.
  std::vector<std::byte> rest = Leftovers(hr.conn);
  if (rest.empty()) co_return R(conn, {});
  co_return R(net::NewCachedConn(conn, std::move(rest)), {});
}

Task<errors::Result<net::ConnPtr>> Client::DialV2(ContextPtr ctx, net::ConnPtr conn) {
  using R = errors::Result<net::ConnPtr>;
  // The handshake reads through hashed while the stream is later built on conn, so data records
  // read after it do not enter the hash.
  auto hashed = std::make_shared<HashReadConn>(conn, cfg_.Password);
  HandshakeResult hr = co_await cfg_.Handshake(ctx, hashed, nullptr);
  if (hr.err) co_return R(hr.err);
  auto tag = hashed->Tag();
  auto c = std::make_shared<V2Conn>(conn, tag, ServerMarkV2(cfg_.Password, tag));
  // Has to precede the first read, as these bytes come before whatever the connection still holds.
  c->Reader().Prepend(Leftovers(hr.conn));
  co_return R(c, {});
}

Task<errors::Result<net::ConnPtr>> Client::DialV3(ContextPtr ctx, net::ConnPtr conn) {
  using R = errors::Result<net::ConnPtr>;
  auto [hs, err] = co_await RunAuthenticatedHandshake(ctx, conn, cfg_.Password, cfg_.Strict, cfg_.Handshake);
  if (err) co_return R(err);
  const auto& random = hs.serverRandom;
  // The reader that served the handshake carries on. The chains go in as handshake, read, write,
  // so S covers what the server sends and C what this side sends.
  co_return R(std::make_shared<V3Conn>(conn, std::move(hs.reader), *hs.handshakeChain,
                                       DataChain(cfg_.Password, random, 'S'), DataChain(cfg_.Password, random, 'C')),
              {});
}

}  // namespace ostrel::transport::shadowtls
