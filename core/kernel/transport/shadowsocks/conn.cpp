/*
 * Wraps a connection or packet connection in Shadowsocks framing, with the wrapper picked from the
 * method's family; 2022 methods are passed to their own factories. For AEAD and stream methods
 * each direction of a connection is keyed late: the first write makes a random salt and sends it
 * ahead of the data, and the first read takes the peer's. From then on cipher state advances with
 * the bytes, so each direction needs one caller at a time, in order. Datagrams share no such
 * state: Pack and Unpack key each from its own salt.
 */
#include "core/kernel/transport/shadowsocks/conn.hpp"

#include <cstring>
#include <vector>

#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/net/copy.hpp"
#include "core/kernel/common/net/gather.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/transport/addr/socks.hpp"
#include "core/kernel/transport/shadowsocks/bulk.hpp"
#include "core/kernel/transport/shadowsocks/ss2022.hpp"
#include "core/kernel/transport/sscipher/buffers.hpp"

namespace ostrel::transport::shadowsocks {

const Error& ErrShortPacket() {
  static const Error e = Error::New("short packet");
  return e;
}
const Error& ErrReplay() {
  static const Error e = Error::New("salt replayed");
  return e;
}
const Error& ErrShortBuffer() {
  static const Error e = Error::New("short buffer");
  return e;
}

namespace {

using detail::Increment;
using detail::Pooled;
using detail::RxBuffer;
using detail::U8;

using detail::kTag;
using detail::kTxSize;
// Three whole chunks and a salt fill a block.
constexpr std::size_t kChunkSpace = 2 + kTag + kMaxChunk + kTag;
constexpr std::size_t kRxSize = 65536;

// BulkSealer and BulkOpener hold the copy and read loops and call back here for the framing. Write
// and ReadFrom share enc_, wnonce_ and header_; Read, WaitReadBuffer and WriteTo share dec_,
// rnonce_ and the receive buffer, so calls of one group must not overlap. A null enc_ or dec_
// means that direction has no salt yet.
class AeadConn final : public net::ConnWrapper<AeadConn>,
                       public net::ReadWaiter,
                       public net::WriterTo,
                       public net::ReaderFrom,
                       detail::BulkSealer,
                       detail::BulkOpener {
 public:
  AeadConn(net::ConnPtr c, MethodPtr m, Bytes header, std::shared_ptr<SaltFilter> filter = nullptr)
      : ConnWrapper(std::move(c)), m_(std::move(m)), header_(std::move(header)), filter_(std::move(filter)) {
    // Room for several whole chunks, so one read of the socket brings more
    // than the one being opened.
    rx_.cap = kRxSize;
  }

  // One read hands out every whole chunk already received that fits, so a
  // relay moves several chunks per write instead of one.
  Task<IoResult> Read(std::span<std::byte> p) override { co_return co_await ReadHeld(*conn_, p); }

  bool InitializeReadWaiter(const net::ReadWaitOptions& opts) override {
    waitOpts_ = opts;
    // False lets callers such as CopyReads use WaitReadBuffer; on true they fall back to plain
    // reads.
    return false;
  }

  Task<net::BufferReadResult> WaitReadBuffer() override { co_return co_await WaitHeld(*conn_, waitOpts_); }

  // Chunks are sealed into pool blocks, as many blocks as a large write
  // fills, and the blocks leave in one gathered write.
  Task<IoResult> Write(std::span<const std::byte> p) override {
    detail::TxBlocks tx(tx_);
    if (!enc_) {
      std::uint8_t* salt = tx.At();
      RandomBytes({salt, m_->SaltSize()});
      enc_ = m_->SessionAEAD({salt, m_->SaltSize()});
      // A server remembers its own salts too, so its stream reflected back
      // at it is refused.
      if (filter_) filter_->CheckAndAdd({salt, m_->SaltSize()});
      tx.Add(m_->SaltSize());
    }
    std::size_t done = 0;
    // A waiting address forces a chunk even when p is empty. One longer than kMaxChunk spreads
    // over several, and first stays true until its last byte is taken.
    bool first = !header_.empty();
    while (first || done < p.size()) {
      if (tx.Room() < kChunkSpace) {
        if (Error e = co_await tx.Next(*conn_, done)) co_return IoResult{tx.Sent(), e};
      }
      std::uint8_t* chunk = tx.At();
      std::uint8_t* payload = chunk + 2 + kTag;
      std::size_t n = 0;
      if (first) {
        // The request address leads the first chunk.
        n = std::min(header_.size(), kMaxChunk);
        std::memcpy(payload, header_.data(), n);
        header_.erase(header_.begin(), header_.begin() + static_cast<std::ptrdiff_t>(n));
        first = !header_.empty();
      }
      // Payload joins only the chunk that holds the end of the address: with a 7-byte address and
      // a 100-byte p, n is 7, k is 100 and one chunk of 107 bytes goes out.
      std::size_t k = first ? 0 : std::min(kMaxChunk - n, p.size() - done);
      const std::uint8_t* src = U8(p.data() + done);
      // A chunk of the caller's bytes alone is sealed straight from them.
      const bool direct = n == 0 && k > 0;
      if (!direct && k) std::memcpy(payload + n, src, k);
      done += k, n += k;
      // The length is big-endian and sealed on its own, so the peer can open it before the
      // payload: 300 becomes the bytes 1 and 44.
      chunk[0] = static_cast<std::uint8_t>(n >> 8), chunk[1] = static_cast<std::uint8_t>(n);
      enc_->Seal(wnonce_, chunk, 2);
      // Length and payload each use one nonce, so a chunk moves the counter by two. A repeated
      // nonce would break the AEAD, and a skipped one would make the peer's next open fail.
      Increment(wnonce_, enc_->NonceSize());
      if (direct) enc_->SealTo(wnonce_, src, n, payload);
      else enc_->Seal(wnonce_, payload, n);
      Increment(wnonce_, enc_->NonceSize());
      tx.Add(2 + kTag + n + kTag);
    }
    if (Error e = co_await tx.Flush(*conn_)) co_return IoResult{tx.Sent(), e};
    if (p.size() >= kMaxChunk) tx_.Release();
    co_return IoResult{p.size(), {}};
  }

  void Close() override { conn_->Close(); }

  // A copier's loop into this connection: one large read of a plain socket
  // straight into the payload places of a bulk block's chunks, every chunk
  // sealed in place, and the sealed chunks out in one write.
  Task<IoResult> ReadFrom(net::Conn& src, const net::CopyProgress& progress) override {
    net::TcpConn* sock = net::SocketBelow(&src);
    // The bulk path puts the whole address into the first chunk and reads behind it, so it must
    // leave room there. Otherwise CopyReads goes through Write, which can split the address.
    if (!sock || header_.size() > kMaxChunk / 2) co_return co_await detail::CopyReads(*this, src, progress);
    co_return co_await CopyFromSocket(*sock, *conn_, progress);
  }

  // A copier's loop: one large read, every whole chunk in it opened in
  // place, and their payloads out in one gathered write.
  Task<IoResult> WriteTo(net::Conn& dst, const net::CopyProgress& progress) override {
    co_return co_await CopyOpened(*conn_, dst, progress);
  }

 private:
  detail::BulkSlots Slots() const override {
    // SealInPlace must find enc_ and header_ as they were here. With a 32-byte salt and a 7-byte
    // address the first read lands at offset 32 + 2 + kTag + 7; once both are sent, reads start at
    // 2 + kTag.
    return {enc_ ? 0 : m_->SaltSize(), header_.size(), kMaxChunk};
  }

  // The request address leads the first chunk, the salt goes in front of a
  // stream's first chunk.
  std::size_t SealInPlace(std::uint8_t* base, const detail::BulkSlots& slots, std::size_t n) override {
    const std::size_t lead = slots.lead;
    if (!enc_) {
      RandomBytes({base, lead});
      enc_ = m_->SessionAEAD({base, lead});
      if (filter_) filter_->CheckAndAdd({base, lead});
    }
    std::size_t head = header_.size(), at = lead;
    if (head) {
      std::memcpy(base + lead + 2 + kTag, header_.data(), head);
      header_.clear();
    }
    // n counts only the bytes read, while the address uses up part of the first chunk. readv fills
    // the places in order, so each chunk before the last is full and at moves by exactly one slot,
    // with no payload to shift. With a 10-byte address and n of 100, the one chunk holds 110
    // bytes.
    while (n > 0 || head > 0) {
      const std::size_t k = std::min(kMaxChunk - head, n), len = head + k;
      n -= k, head = 0;
      std::uint8_t* chunk = base + at;
      chunk[0] = static_cast<std::uint8_t>(len >> 8), chunk[1] = static_cast<std::uint8_t>(len);
      enc_->Seal(wnonce_, chunk, 2);
      Increment(wnonce_, enc_->NonceSize());
      enc_->Seal(wnonce_, chunk + 2 + kTag, len);
      Increment(wnonce_, enc_->NonceSize());
      at += 2 + kTag + len + kTag;
    }
    return at;
  }

  // Follows the stages of ChunkHeld: salt, sealed length, then payload with its tag. If the two
  // disagreed, NextChunk would wait for the wrong number of bytes.
  std::size_t Need() const override {
    return !dec_ ? m_->SaltSize() : bodyLen_ != 0 ? bodyLen_ + kTag : 2 + kTag;
  }

  // May be called again whenever more bytes arrive: a finished stage is remembered in dec_ or
  // bodyLen_ and its bytes are consumed, so no length is opened twice and rnonce_ stays in step
  // with the peer.
  bool ChunkHeld(Error& e) override {
    if (!dec_) {
      std::size_t s = m_->SaltSize();
      if (rx_.Avail() < s) return false;
      dec_ = m_->SessionAEAD({rx_.At(), s});
      // Only kept for now: OpenBody gives it to the filter once the first payload is
      // authenticated, so salts of streams that fail to open are not recorded.
      if (filter_) salt_.assign(rx_.At(), rx_.At() + s);
      rx_.Consume(s);
    }
    if (bodyLen_ == 0) {
      if (rx_.Avail() < 2 + kTag) return false;
      std::uint8_t* head = rx_.At();
      bool ok = dec_->Open(rnonce_, head, 2 + kTag);
      Increment(rnonce_, dec_->NonceSize());
      if (!ok) return e = ErrAuthFailed(), false;
      std::size_t len = ((std::size_t(head[0]) << 8) | head[1]) & kMaxChunk;
      // Zero is refused because bodyLen_ at zero means that no length is open.
      if (len == 0) return e = ErrZeroChunk(), false;
      rx_.Consume(2 + kTag);
      bodyLen_ = len;
    }
    return rx_.Avail() >= bodyLen_ + kTag;
  }

  bool OpenBody(Error& e, std::uint8_t* out) override {
    const std::size_t len = bodyLen_;
    std::uint8_t* body = rx_.At();
    bool ok = out ? dec_->OpenTo(rnonce_, body, len + kTag, out) : dec_->Open(rnonce_, body, len + kTag);
    Increment(rnonce_, dec_->NonceSize());
    bodyLen_ = 0;
    if (!ok) return e = ErrAuthFailed(), false;
    // salt_ is filled only when there is a filter, so filter_ is not null here. The check runs
    // once per stream, before the first payload is reported to a reader.
    if (!salt_.empty()) {
      bool fresh = filter_->CheckAndAdd(salt_);
      salt_.clear();
      if (!fresh) return e = ErrReplay(), false;
    }
    // A view into the receive buffer, whose bytes stay in place after Consume; the loops in
    // BulkOpener empty plain_ before they fill the buffer again.
    if (!out) plain_ = {body, len};
    rx_.Consume(len + kTag);
    return true;
  }

  MethodPtr m_;
  Bytes header_;
  std::shared_ptr<SaltFilter> filter_;
  Bytes salt_;  // the peer's, until its first chunk is checked
  AEADPtr enc_, dec_;
  std::uint8_t wnonce_[32] = {}, rnonce_[32] = {};
  Pooled tx_;
  net::ReadWaitOptions waitOpts_;
};

// The key stream runs on across calls with no framing or tag, so each byte must pass through XOR
// exactly once and in the order sent.
class StreamConn final : public net::ConnWrapper<StreamConn> {
 public:
  StreamConn(net::ConnPtr c, MethodPtr m, Bytes header, std::shared_ptr<SaltFilter> filter = nullptr)
      : ConnWrapper(std::move(c)), m_(std::move(m)), header_(std::move(header)), filter_(std::move(filter)) {}

  Task<IoResult> Read(std::span<std::byte> p) override {
    if (!dec_) {
      std::uint8_t iv[32];
      std::size_t s = m_->SaltSize(), got = 0;
      while (got < s) {
        IoResult r = co_await conn_->Read(std::as_writable_bytes(std::span(iv + got, s - got)));
        got += r.value();
        // An end before the first IV byte is a normal end of stream; after some of the IV it is a
        // cut one.
        if (r.err() && got < s) co_return IoResult{0, got && r.err().Is(errors::EOF_()) ? errors::UnexpectedEOF() : r.err()};
      }
      // With no tag to wait for, the IV is checked as soon as it is whole.
      if (filter_ && !filter_->CheckAndAdd({iv, s})) co_return IoResult{0, ErrReplay()};
      dec_ = m_->SessionStream({iv, s}, true);
    }
    IoResult r = co_await conn_->Read(p);
    if (r.value()) dec_->XOR(U8(p.data()), U8(p.data()), r.value());
    co_return r;
  }

  Task<IoResult> Write(std::span<const std::byte> p) override {
    std::uint8_t* tx = tx_.Get(kTxSize);
    std::size_t used = 0;
    if (!enc_) {
      RandomBytes({tx, m_->SaltSize()});
      enc_ = m_->SessionStream({tx, m_->SaltSize()}, false);
      used = m_->SaltSize();
      if (!header_.empty()) std::memcpy(tx + used, header_.data(), header_.size());
      enc_->XOR(tx + used, tx + used, header_.size());
      used += header_.size();
      header_.clear();
    }
    std::size_t done = 0;
    // Runs once even for an empty p, so a first write of nothing still sends the IV and address.
    // Later empty writes have used at zero and send nothing.
    do {
      std::size_t k = std::min(kTxSize - used, p.size() - done);
      enc_->XOR(tx + used, U8(p.data() + done), k);
      used += k, done += k;
      if (used) {
        IoResult w = co_await conn_->Write(std::as_bytes(std::span(tx, used)));
        // Only the bytes of earlier blocks are reported, not those of the failed one.
        if (w.err()) co_return IoResult{done - k, w.err()};
      }
      used = 0;
    } while (done < p.size());
    co_return IoResult{p.size(), {}};
  }

 private:
  MethodPtr m_;
  Bytes header_;
  std::shared_ptr<SaltFilter> filter_;
  KeyStreamPtr enc_, dec_;
  Pooled tx_;
};

// "none": the request address in clear in front of the first payload.
class PlainConn final : public net::ConnWrapper<PlainConn> {
 public:
  PlainConn(net::ConnPtr c, Bytes header) : ConnWrapper(std::move(c)), header_(std::move(header)) {}
  Task<IoResult> Write(std::span<const std::byte> p) override {
    if (header_.empty()) co_return co_await conn_->Write(p);
    // Address and first payload are joined to leave in one write. The clear makes header_ surely
    // empty after the move, so later writes take the direct path.
    Bytes b = std::move(header_);
    header_.clear();
    b.insert(b.end(), U8(p.data()), U8(p.data()) + p.size());
    IoResult w = co_await conn_->Write(std::as_bytes(std::span(b)));
    co_return IoResult{w.err() ? 0 : p.size(), w.err()};
  }

 private:
  Bytes header_;
};

// Each datagram goes to server_ and carries its real destination inside, in front of the payload.
class ClientPacketConn final : public net::PacketConnWrapper<ClientPacketConn> {
 public:
  ClientPacketConn(net::PacketConnPtr pc, MethodPtr m, net::Addr server)
      : PacketConnWrapper(std::move(pc)), m_(std::move(m)), server_(std::move(server)) {}

  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override {
    socks5::Addr a = socks5::ParseAddrToSocksAddr(to);
    if (a.empty()) co_return IoResult{0, Error::New("invalid destination address")};
    std::size_t over = PacketOverhead(*m_);
    if (a.size() + p.size() + over > kMaxPacket) co_return IoResult{0, ErrShortBuffer()};
    // Built behind the salt's place in the one block it leaves from, and
    // sealed there.
    Pooled out;
    std::uint8_t* ob = out.Get(kMaxPacket);
    std::uint8_t* pb = ob + m_->SaltSize();
    std::memcpy(pb, a.data(), a.size());
    if (!p.empty()) std::memcpy(pb + a.size(), p.data(), p.size());
    auto [n, err] = Pack(*m_, {pb, a.size() + p.size()}, {ob, kMaxPacket});
    if (err) co_return IoResult{0, err};
    IoResult w = co_await conn_->WriteTo(std::as_bytes(std::span(out.data(), n)), server_);
    co_return IoResult{w.err() ? 0 : p.size(), w.err()};
  }

  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override {
    co_return co_await detail::ReadOpened(*conn_, p, [this](std::span<std::uint8_t> b) { return Unpack(*m_, b); });
  }

 private:
  MethodPtr m_;
  net::Addr server_;
};

}  // namespace

net::ConnPtr NewConn(net::ConnPtr c, MethodPtr method, Bytes header) {
  switch (method->Kind()) {
    case Family::SS2022: return New2022Conn(std::move(c), std::move(method), std::move(header));
    case Family::AEAD: return std::make_shared<AeadConn>(std::move(c), std::move(method), std::move(header));
    case Family::Stream: return std::make_shared<StreamConn>(std::move(c), std::move(method), std::move(header));
    case Family::None: break;
  }
  if (header.empty()) return c;
  return std::make_shared<PlainConn>(std::move(c), std::move(header));
}

// No address is passed, so answers begin with the salt and data alone. "none" has no salt to
// check, and its connection comes back unwrapped.
net::ConnPtr NewServerConn(net::ConnPtr c, MethodPtr method, std::shared_ptr<SaltFilter> filter) {
  switch (method->Kind()) {
    case Family::SS2022: return New2022ServerConn(std::move(c), std::move(method), std::move(filter));
    case Family::AEAD: return std::make_shared<AeadConn>(std::move(c), std::move(method), Bytes{}, std::move(filter));
    case Family::Stream:
      return std::make_shared<StreamConn>(std::move(c), std::move(method), Bytes{}, std::move(filter));
    case Family::None: break;
  }
  return c;
}

// With a 32-byte salt an AEAD datagram grows by 32 + kTag bytes; a stream one grows by its IV
// alone.
std::size_t PacketOverhead(const Method& m) { return m.SaltSize() + (m.Kind() == Family::AEAD ? kTag : 0); }

// Returns the length of salt, data and, for AEAD, tag. The plaintext may already lie at dst + s,
// as ClientPacketConn places it, and is then not moved. Elsewhere it must not touch the first s
// bytes of dst, which the salt overwrites before the move.
errors::Result<std::size_t> Pack(const Method& m, std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> dst) {
  std::size_t s = m.SaltSize(), n = plaintext.size();
  if (dst.size() < n + PacketOverhead(m)) return {0, ErrShortBuffer()};
  std::uint8_t* out = dst.data();
  RandomBytes({out, s});
  if (n && plaintext.data() != out + s) std::memmove(out + s, plaintext.data(), n);
  switch (m.Kind()) {
    case Family::AEAD: {
      // A fixed nonce is enough because each datagram's random salt gives it a subkey of its own.
      static const std::uint8_t zero[32] = {};
      m.SessionAEAD({out, s})->Seal(zero, out + s, n);
      return {s + n + kTag, {}};
    }
    case Family::Stream: m.SessionStream({out, s}, false)->XOR(out + s, out + s, n); break;
    case Family::SS2022: return {0, Error::New("2022 datagrams belong to a session")};
    case Family::None: break;
  }
  return {s + n, {}};
}

// Opens in place and returns a view into packet, so the result lives only as long as those bytes.
// The size check keeps n - kTag from wrapping: an AEAD packet of just salt and tag gives an empty
// view.
errors::Result<std::span<std::uint8_t>> Unpack(const Method& m, std::span<std::uint8_t> packet) {
  std::size_t s = m.SaltSize();
  if (packet.size() < PacketOverhead(m)) return {{}, ErrShortPacket()};
  std::uint8_t* b = packet.data();
  std::size_t n = packet.size() - s;
  switch (m.Kind()) {
    case Family::AEAD: {
      static const std::uint8_t zero[32] = {};
      if (!m.SessionAEAD({b, s})->Open(zero, b + s, n)) return {{}, ErrAuthFailed()};
      return {packet.subspan(s, n - kTag), {}};
    }
    case Family::Stream: m.SessionStream({b, s}, true)->XOR(b + s, b + s, n); break;
    case Family::SS2022: return {{}, Error::New("2022 datagrams belong to a session")};
    case Family::None: break;
  }
  return {packet.subspan(s, n), {}};
}

net::PacketConnPtr NewClientPacketConn(net::PacketConnPtr pc, MethodPtr method, net::Addr server) {
  if (method->Kind() == Family::SS2022) return New2022ClientPacketConn(std::move(pc), std::move(method), std::move(server));
  return std::make_shared<ClientPacketConn>(std::move(pc), std::move(method), std::move(server));
}

}  // namespace ostrel::transport::shadowsocks
