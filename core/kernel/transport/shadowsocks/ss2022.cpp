#include "core/kernel/transport/shadowsocks/ss2022.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/kernel/common/blake3/blake3.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/transport/addr/socks.hpp"
#include "core/kernel/transport/shadowsocks/bulk.hpp"
#include "core/kernel/transport/shadowsocks/conn.hpp"
#include "core/kernel/transport/sscipher/buffers.hpp"

namespace ostrel::transport::shadowsocks {

const Error& ErrBadTimestamp() {
  static const Error e = Error::New("bad timestamp");
  return e;
}
const Error& ErrBadHeaderType() {
  static const Error e = Error::New("bad header type");
  return e;
}
const Error& ErrBadRequestSalt() {
  static const Error e = Error::New("bad request salt");
  return e;
}
const Error& ErrUnknownUser() {
  static const Error e = Error::New("unknown user");
  return e;
}
const Error& ErrBadHeader() {
  static const Error e = Error::New("bad header");
  return e;
}

namespace {

using detail::Increment;
using detail::Pooled;
using detail::U8;

using detail::kTag;
using detail::kTxSize;
// The longest chunk's body does not fit a pool block: it is read into a
// plain block of kBigRx.
constexpr std::size_t kBigRx = 131072;
// A block with less room than this takes no more chunks.
constexpr std::size_t kMinChunkSpace = 2 + kTag + 1024 + kTag;
constexpr std::uint8_t kClientType = 0, kServerType = 1;
// Chunks a writer makes carry at most this much: a whole chunk fills a pool
// block and four fill a bulk block. Every chunk costs two seals and two
// opens whatever its length, so a chunk four times the classic form's
// spends a quarter of that per byte.
constexpr std::size_t kSendChunk = pool::kBulkSize / 4 - 2 - 2 * kTag;
static_assert(kSendChunk <= kMaxChunk2022 && 2 + kSendChunk + 2 * kTag == kTxSize);
// A write's last chunk shorter than this is a sliver.
constexpr std::size_t kSliver = 1024;

// An empty payload may have no storage, and copying nothing from a null
// pointer is still undefined.
void CopyPayload(std::uint8_t* dst, const std::byte* src, std::size_t n) {
  if (n) std::memcpy(dst, src, n);
}
void Put16(std::uint8_t* p, std::size_t v) { p[0] = std::uint8_t(v >> 8), p[1] = std::uint8_t(v); }
std::size_t Get16(const std::uint8_t* p) { return (std::size_t(p[0]) << 8) | p[1]; }
void Put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = std::uint8_t(v);
}
std::uint64_t Get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

std::int64_t Unix(const Method& m) {
  return std::chrono::duration_cast<std::chrono::seconds>(m.Now().time_since_epoch()).count();
}
bool FreshTime(const Method& m, const std::uint8_t* p) {
  auto ts = static_cast<std::int64_t>(Get64(p));
  std::int64_t d = Unix(m) - ts;
  return d <= kMaxTimeDiff && d >= -kMaxTimeDiff;
}

// Enciphers (or deciphers) an identity header under the subkey of
// identity key ipsk and salt.
void IdentityCrypt(std::span<const std::uint8_t> ipsk, std::span<const std::uint8_t> salt, std::uint8_t block[16],
                   bool encrypt) {
  Bytes material(ipsk.begin(), ipsk.end());
  material.insert(material.end(), salt.begin(), salt.end());
  std::uint8_t sub[32];
  blake3::DeriveKey(kIdentitySubkeyContext, material, {sub, ipsk.size()});
  AESBlock b({sub, ipsk.size()});
  if (encrypt) b.Encrypt(block);
  else b.Decrypt(block);
  sodium_memzero(sub, sizeof sub);
  sodium_memzero(material.data(), material.size());
}

std::array<std::uint8_t, 16> KeyHash16(std::span<const std::uint8_t> key) {
  std::array<std::uint8_t, 16> h;
  blake3::Hash(key, h);
  return h;
}

// The user of a multi-user server whose key hash is h.
const User2022* FindUser(const Method& m, const std::uint8_t* h) {
  for (const User2022& u : m.Users())
    if (sodium_memcmp(u.hash.data(), h, 16) == 0) return &u;
  return nullptr;
}

class Conn2022 final : public net::ConnWrapper<Conn2022>,
                       public net::ReadWaiter,
                       public net::WriterTo,
                       public net::ReaderFrom,
                       detail::BulkSealer,
                       detail::BulkOpener {
 public:
  Conn2022(net::ConnPtr c, MethodPtr m, Bytes header, bool server, std::shared_ptr<SaltFilter> filter)
      : ConnWrapper(std::move(c)), m_(std::move(m)), header_(std::move(header)), server_(server),
        filter_(std::move(filter)) {
    rx_.cap = pool::kMaxSize;
    rx_.bigCap = kBigRx;
    if (!server_) key_ = m_->Key();
  }
  ~Conn2022() override {
    sodium_memzero(key_.data(), key_.size());
  }

  // One read hands out every whole chunk already received that fits.
  Task<IoResult> Read(std::span<std::byte> p) override {
    if (p.empty()) co_return IoResult{};
    if (Error e = co_await RequestRead()) co_return IoResult{0, e};
    co_return co_await ReadHeld(*conn_, p);
  }

  bool InitializeReadWaiter(const net::ReadWaitOptions& opts) override {
    waitOpts_ = opts;
    return false;
  }

  // A relay's reads, in pool blocks made once a chunk has arrived.
  Task<net::BufferReadResult> WaitReadBuffer() override {
    if (Error e = co_await RequestRead()) co_return net::BufferReadResult{{}, e};
    co_return co_await WaitHeld(*conn_, waitOpts_);
  }

  Task<IoResult> Write(std::span<const std::byte> p) override {
    if (server_ && !enc_ && p.empty()) co_return IoResult{};
    detail::TxBlocks tx(tx_);
    std::size_t done = 0;
    if (!enc_) {
      if (server_ && !dec_) co_return IoResult{0, Error::New("response before request")};
      tx.Add(server_ ? ResponseHead(tx.At(), p, done) : RequestHead(tx.At(), p, done));
    }
    // A write a sliver longer than a chunk goes out as two even halves, each
    // in a block of its own: a full chunk and a sliver behind it would leave
    // the reader's bulk block ending a few bytes short of a whole chunk at
    // every fill, and that chunk's start moved to the front each time.
    bool halves = false;
    while (done < p.size()) {
      const std::size_t rest = p.size() - done;
      if (tx.Room() < kMinChunkSpace || (halves && tx.Room() < 2 + rest + 2 * kTag)) {
        if (Error e = co_await tx.Next(*conn_, done)) co_return IoResult{tx.Sent(), e};
      }
      std::size_t k = std::min({kSendChunk, tx.Room() - 2 - 2 * kTag, rest});
      if (!halves && k == kSendChunk && rest > k && rest - k < kSliver) k = rest - rest / 2, halves = true;
      std::uint8_t* chunk = tx.At();
      Put16(chunk, k);
      SealNext(chunk, 2);
      enc_->SealTo(wnonce_, U8(p.data() + done), k, chunk + 2 + kTag);
      Increment(wnonce_, 12);
      tx.Add(2 + kTag + k + kTag), done += k;
    }
    if (Error e = co_await tx.Flush(*conn_)) co_return IoResult{tx.Sent(), e};
    if (p.size() >= 16384) tx_.Release();
    co_return IoResult{p.size(), {}};
  }

  // A copier's loop into this connection: reads of a plain socket go
  // straight into the payload places of a bulk block's chunks and are sealed
  // there, the first read's with the head in front.
  Task<IoResult> ReadFrom(net::Conn& src, const net::CopyProgress& progress) override {
    net::TcpConn* sock = net::SocketBelow(&src);
    // A server answers only a request it has read: its writes refuse the rest.
    if (!sock || (server_ && !dec_)) co_return co_await detail::CopyReads(*this, src, progress);
    co_return co_await CopyFromSocket(*sock, *conn_, progress);
  }

  // A copier's loop out of this connection: large reads of the socket
  // below, the response's head and every whole chunk opened in place, and
  // their payloads out in one gathered write. A server has read the request
  // as a read takes it.
  Task<IoResult> WriteTo(net::Conn& dst, const net::CopyProgress& progress) override {
    if (Error e = co_await RequestRead()) co_return IoResult{0, e.Is(errors::EOF_()) ? Error{} : e};
    co_return co_await CopyOpened(*conn_, dst, progress);
  }

 private:
  // Until the head is out, its fixed header takes the place of the first
  // chunk's sealed length, and the request's address leads the payload.
  detail::BulkSlots Slots() const override {
    if (enc_) return {0, 0, kSendChunk};
    if (server_) return {m_->SaltSize() + ResponseFixed() - 2, 0, kSendChunk};
    const std::size_t ids = 16 * m_->IdentityKeys().size();
    return {m_->SaltSize() + ids + 11 - 2, header_.size() + 2, kSendChunk};
  }

  std::size_t SealInPlace(std::uint8_t* base, const detail::BulkSlots& slots, std::size_t n) override {
    std::size_t at = slots.lead, end = 0;
    if (!enc_) {
      const std::size_t k = std::min(slots.payload - slots.head, n);
      const std::size_t used = server_ ? BeginResponse(base) : BeginRequest(base);
      // The first payload lies behind the address and a padding length of 0.
      end = used + (server_ ? SealResponse(base + used, k) : SealRequest(base + used, 0, k));
      n -= k;
      at += slots.Space();
    }
    // A read fills the places in order: only the last chunk may be short.
    while (n > 0) {
      const std::size_t len = std::min(slots.payload, n);
      n -= len;
      std::uint8_t* chunk = base + at;
      Put16(chunk, len);
      SealNext(chunk, 2);
      SealNext(chunk + 2 + kTag, len);
      end = at + 2 + kTag + len + kTag;
      at += slots.Space();
    }
    return end;
  }

  void SealNext(std::uint8_t* data, std::size_t n) {
    enc_->Seal(wnonce_, data, n);
    Increment(wnonce_, 12);
  }
  bool OpenNext(std::uint8_t* data, std::size_t n) {
    bool ok = dec_->Open(rnonce_, data, n);
    Increment(rnonce_, 12);
    return ok;
  }

  // salt, identity headers, fixed and variable header with the first
  // payload; the bytes used.
  std::size_t RequestHead(std::uint8_t* tx, std::span<const std::byte> p, std::size_t& done) {
    const std::size_t used = BeginRequest(tx);
    std::size_t pad = 0;
    if (p.empty()) {
      // Without a payload the header's length alone would give it away.
      std::uint8_t r[2];
      RandomBytes(r);
      pad = 1 + Get16(r) % kMaxPadding;
    }
    // The head and its sealed parts fill at most the first block.
    const std::size_t varMax = std::min(kMaxChunk2022, kTxSize - used - (11 + kTag) - kTag);
    const std::size_t first = std::min(p.size(), varMax - header_.size() - 2 - pad);
    std::uint8_t* fixed = tx + used;
    CopyPayload(fixed + 11 + kTag + header_.size() + 2 + pad, p.data(), first);
    done = first;
    return used + SealRequest(fixed, pad, first);
  }

  // The salt and identity headers at tx, and the session's sealer; their
  // length, where the fixed header goes.
  std::size_t BeginRequest(std::uint8_t* tx) {
    const std::size_t ks = m_->SaltSize();
    salt_.resize(ks);
    RandomBytes(salt_);
    std::memcpy(tx, salt_.data(), ks);
    std::size_t used = ks;
    const auto& ids = m_->IdentityKeys();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const Bytes& next = i + 1 < ids.size() ? ids[i + 1] : m_->Key();
      auto h = KeyHash16(next);
      std::memcpy(tx + used, h.data(), 16);
      IdentityCrypt(ids[i], salt_, tx + used, true);
      used += 16;
    }
    enc_ = SessionAEAD2022(m_->AEADType(), key_, salt_);
    return used;
  }

  // Seals the fixed header at fixed and the variable header behind it, whose
  // first payload bytes already lie behind the address and the padding's
  // place; the bytes of both.
  std::size_t SealRequest(std::uint8_t* fixed, std::size_t pad, std::size_t payload) {
    const std::size_t varLen = header_.size() + 2 + pad + payload;
    fixed[0] = kClientType;
    Put64(fixed + 1, static_cast<std::uint64_t>(Unix(*m_)));
    Put16(fixed + 9, varLen);
    SealNext(fixed, 11);
    std::uint8_t* var = fixed + 11 + kTag;
    CopyPayload(var, reinterpret_cast<const std::byte*>(header_.data()), header_.size());
    Put16(var + header_.size(), pad);
    RandomBytes({var + header_.size() + 2, pad});
    SealNext(var, varLen);
    header_.clear();
    return 11 + kTag + varLen + kTag;
  }

  std::size_t ResponseHead(std::uint8_t* tx, std::span<const std::byte> p, std::size_t& done) {
    const std::size_t ks = BeginResponse(tx);
    // The head fills at most the first block.
    const std::size_t first = std::min({p.size(), kMaxChunk2022, kTxSize - ks - ResponseFixed() - 2 * kTag});
    CopyPayload(tx + ks + ResponseFixed() + kTag, p.data(), first);
    done = first;
    return ks + SealResponse(tx + ks, first);
  }

  // The salt at tx and the session's sealer; the salt's length.
  std::size_t BeginResponse(std::uint8_t* tx) {
    const std::size_t ks = m_->SaltSize();
    RandomBytes({tx, ks});
    enc_ = SessionAEAD2022(m_->AEADType(), key_, {tx, ks});
    if (filter_) filter_->CheckAndAdd({tx, ks});
    return ks;
  }
  // Type, time, the request's salt and the first chunk's length.
  std::size_t ResponseFixed() const { return 1 + 8 + m_->SaltSize() + 2; }

  // Seals the fixed header at fixed and the first chunk's len bytes behind
  // it; the bytes of both.
  std::size_t SealResponse(std::uint8_t* fixed, std::size_t len) {
    const std::size_t ks = m_->SaltSize(), fixedLen = ResponseFixed();
    fixed[0] = kServerType;
    Put64(fixed + 1, static_cast<std::uint64_t>(Unix(*m_)));
    std::memcpy(fixed + 9, salt_.data(), ks);
    Put16(fixed + 9 + ks, len);
    SealNext(fixed, fixedLen);
    SealNext(fixed + fixedLen + kTag, len);
    return fixedLen + kTag + len + kTag;
  }

  // A server's side reads the request's head before anything else; a
  // failure is kept.
  Task<Error> RequestRead() {
    if (failed_) co_return failed_;
    if (!server_ || dec_) co_return Error{};
    Error e = co_await OpenRequest();
    if (e && !e.Is(errors::EOF_())) failed_ = e;
    co_return e;
  }

  // The whole of a sealed part of n bytes (tag included), opened in place.
  Task<Error> Part(std::size_t n) {
    if (Error e = co_await rx_.Fill(*conn_, n)) co_return e;
    if (!OpenNext(rx_.At(), n)) co_return ErrAuthFailed();
    co_return Error{};
  }
  static Error Cut(const Error& e) { return e.Is(errors::EOF_()) ? errors::UnexpectedEOF() : e; }

  bool ChunkHeld(Error& e) override {
    if (!server_ && !headOpen_ && !ResponseHeld(e)) return false;
    if (!lenOpen_) {
      if (rx_.Avail() < 2 + kTag) return false;
      if (!OpenNext(rx_.At(), 2 + kTag)) return e = ErrAuthFailed(), false;
      const std::size_t len = Get16(rx_.At());
      if (len == 0) return e = ErrZeroChunk(), false;
      rx_.Consume(2 + kTag);
      bodyLen_ = len, lenOpen_ = true;
    }
    return rx_.Avail() >= bodyLen_ + kTag;
  }

  // The response's head: the salt, then the fixed header, which carries the
  // first chunk's length (that chunk may be empty).
  bool ResponseHeld(Error& e) {
    const std::size_t ks = m_->SaltSize(), fixedLen = ResponseFixed();
    if (!dec_) {
      if (rx_.Avail() < ks) return false;
      dec_ = SessionAEAD2022(m_->AEADType(), key_, {rx_.At(), ks});
      rx_.Consume(ks);
    }
    if (rx_.Avail() < fixedLen + kTag) return false;
    const std::uint8_t* fixed = rx_.At();
    if (!OpenNext(rx_.At(), fixedLen + kTag)) return e = ErrAuthFailed(), false;
    if (fixed[0] != kServerType) return e = ErrBadHeaderType(), false;
    if (!FreshTime(*m_, fixed + 1)) return e = ErrBadTimestamp(), false;
    // The answer is to this request: it echoes the request's salt.
    if (salt_.size() != ks || sodium_memcmp(fixed + 9, salt_.data(), ks) != 0) return e = ErrBadRequestSalt(), false;
    bodyLen_ = Get16(fixed + 9 + ks);
    rx_.Consume(fixedLen + kTag);
    headOpen_ = lenOpen_ = true;
    return true;
  }

  bool OpenBody(Error& e, std::uint8_t* out) override {
    const std::size_t len = std::exchange(bodyLen_, 0);
    lenOpen_ = false;
    std::uint8_t* body = rx_.At();
    const bool ok = out ? dec_->OpenTo(rnonce_, body, len + kTag, out) : dec_->Open(rnonce_, body, len + kTag);
    Increment(rnonce_, 12);
    if (!ok) return e = ErrAuthFailed(), false;
    if (!out) plain_ = {body, len};
    rx_.Consume(len + kTag);
    return true;
  }

  std::size_t Need() const override {
    if (!server_ && !dec_) return m_->SaltSize();
    if (!server_ && !headOpen_) return ResponseFixed() + kTag;
    return lenOpen_ ? bodyLen_ + kTag : 2 + kTag;
  }
  // Past the response's salt its head is a unit too.
  bool MidUnit() const override { return lenOpen_ || (!server_ && dec_ && !headOpen_); }

  Task<Error> OpenRequest() {
    const std::size_t ks = m_->SaltSize();
    const bool multi = !m_->Users().empty();
    if (Error e = co_await rx_.Fill(*conn_, ks + (multi ? 16 : 0))) co_return e;
    salt_.assign(rx_.At(), rx_.At() + ks);
    if (multi) {
      std::uint8_t h[16];
      std::memcpy(h, rx_.At() + ks, 16);
      IdentityCrypt(m_->Key(), salt_, h, false);
      const User2022* u = FindUser(*m_, h);
      if (!u) co_return ErrUnknownUser();
      key_ = u->key;
      user_ = u->name;
    } else {
      key_ = m_->Key();
    }
    rx_.Consume(ks + (multi ? 16 : 0));
    dec_ = SessionAEAD2022(m_->AEADType(), key_, salt_);
    if (Error e = co_await Part(11 + kTag)) co_return Cut(e);
    const std::uint8_t* fixed = rx_.At();
    if (fixed[0] != kClientType) co_return ErrBadHeaderType();
    if (!FreshTime(*m_, fixed + 1)) co_return ErrBadTimestamp();
    std::size_t varLen = Get16(fixed + 9);
    rx_.Consume(11 + kTag);
    // Only an authenticated header's salt is remembered, so forged ones
    // cannot fill the filter.
    if (filter_ && !filter_->CheckAndAdd(salt_)) co_return ErrReplay();
    if (varLen < 2) co_return ErrBadHeader();
    if (Error e = co_await Part(varLen + kTag)) co_return Cut(e);
    std::uint8_t* var = rx_.At();
    socks5::AddrView a = socks5::SplitAddr({var, varLen});
    if (a.empty() || a.size() + 2 > varLen) co_return ErrBadHeader();
    std::size_t pad = Get16(var + a.size());
    if (pad > kMaxPadding || a.size() + 2 + pad > varLen) co_return ErrBadHeader();
    // Hand out the address and the payload as one run: the padding goes.
    std::size_t payload = varLen - a.size() - 2 - pad;
    std::memmove(var + a.size(), var + a.size() + 2 + pad, payload);
    plain_ = {var, a.size() + payload};
    rx_.Consume(varLen + kTag);
    co_return Error{};
  }

  MethodPtr m_;
  Bytes header_;
  bool server_;
  std::shared_ptr<SaltFilter> filter_;
  Bytes key_;    // the key of the user this connection authenticated
  Bytes salt_;   // the request's salt
  std::string user_;
  AEADPtr enc_, dec_;
  std::uint8_t wnonce_[12] = {}, rnonce_[12] = {};
  bool headOpen_ = false;  // the response's head, on a client's side
  bool lenOpen_ = false;   // bodyLen_ holds an opened length
  Pooled tx_;
  net::ReadWaitOptions waitOpts_;
};

// --- datagrams ---------------------------------------------------------------
//
// AES methods: a 16-byte separate header (session ID, packet ID) under AES
// with the first key, one identity header per identity key (the next key's
// hash XOR the separate header, under that identity key), then the body
// sealed under the session's subkey with the header's last 12 bytes as
// nonce. ChaCha methods: a random 24-byte nonce and the whole sealed with
// XChaCha under the key, the IDs inside. Body: type, timestamp, (server:
// the client's session ID,) padding length, padding, address, payload.

AEADKind PacketAEAD(AEADKind k) {
  return k == AEADKind::ChaCha8Poly1305 ? AEADKind::XChaCha8Poly1305 : AEADKind::XChaCha20Poly1305;
}

// Writes type, time, [clientID], padding length 0 and plain at body; the length.
std::size_t PutBody(const Method& m, std::uint8_t* body, std::uint8_t type, const std::uint8_t* clientID,
                    std::span<const std::uint8_t> plain) {
  std::size_t n = 0;
  body[n++] = type;
  Put64(body + n, static_cast<std::uint64_t>(Unix(m)));
  n += 8;
  if (clientID) std::memcpy(body + n, clientID, 8), n += 8;
  Put16(body + n, 0);
  n += 2;
  // A plaintext built in its place stays there.
  if (!plain.empty() && plain.data() != body + n) std::memmove(body + n, plain.data(), plain.size());
  return n + plain.size();
}

// Checks type and time and skips the padding: the address and payload.
errors::Result<std::span<std::uint8_t>> TakeBody(const Method& m, std::span<std::uint8_t> body, std::uint8_t type,
                                                 const std::uint8_t* wantClientID) {
  std::size_t head = 1 + 8 + (wantClientID ? 8 : 0) + 2;
  if (body.size() < head) return {{}, ErrShortPacket()};
  if (body[0] != type) return {{}, ErrBadHeaderType()};
  if (!FreshTime(m, body.data() + 1)) return {{}, ErrBadTimestamp()};
  if (wantClientID && sodium_memcmp(body.data() + 9, wantClientID, 8) != 0) return {{}, ErrBadHeader()};
  std::size_t pad = Get16(body.data() + head - 2);
  if (pad > kMaxPadding || head + pad > body.size()) return {{}, ErrBadHeader()};
  return {body.subspan(head + pad), {}};
}

class ClientPacketConn2022 final : public net::PacketConnWrapper<ClientPacketConn2022> {
 public:
  ClientPacketConn2022(net::PacketConnPtr pc, MethodPtr m, net::Addr server)
      : PacketConnWrapper(std::move(pc)), m_(std::move(m)), server_(std::move(server)) {
    RandomBytes(sessionID_);
    // Made once: every datagram's headers go under the same keys.
    if (m_->IsChaCha()) {
      packet_ = NewAEAD(PacketAEAD(m_->AEADType()), m_->Key());
      return;
    }
    keyBlock_ = std::make_unique<AESBlock>(m_->Key());
    const auto& ids = m_->IdentityKeys();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      idBlocks_.push_back(std::make_unique<AESBlock>(ids[i]));
      idHashes_.push_back(KeyHash16(i + 1 < ids.size() ? ids[i + 1] : m_->Key()));
    }
  }

  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override {
    socks5::Addr a = socks5::ParseAddrToSocksAddr(to);
    if (a.empty()) co_return IoResult{0, Error::New("invalid destination address")};
    const std::size_t ids = m_->IdentityKeys().size();
    if (a.size() + p.size() + 64 + 16 * ids > kMaxPacket) co_return IoResult{0, ErrShortBuffer()};
    Pooled out;
    std::uint8_t* b = out.Get(kMaxPacket);
    std::size_t n = Seal(b, a, p);
    IoResult w = co_await conn_->WriteTo(std::as_bytes(std::span(b, n)), server_);
    co_return IoResult{w.err() ? 0 : p.size(), w.err()};
  }

  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override {
    co_return co_await detail::ReadOpened(*conn_, p, [this](std::span<std::uint8_t> b) { return Open(b); });
  }

 private:
  std::size_t Seal(std::uint8_t* b, const socks5::Addr& a, std::span<const std::byte> p) {
    std::uint64_t id = nextPacket_.fetch_add(1, std::memory_order_relaxed);
    std::uint8_t plainAddr[300];
    std::memcpy(plainAddr, a.data(), a.size());
    if (m_->IsChaCha()) {
      RandomBytes({b, 24});
      std::uint8_t* body = b + 24;
      std::memcpy(body, sessionID_.data(), 8);
      Put64(body + 8, id);
      std::size_t n = 16 + PutBody(*m_, body + 16, kClientType, nullptr, {plainAddr, a.size()});
      CopyPayload(body + n, p.data(), p.size());
      n += p.size();
      std::lock_guard lk(mu_);
      packet_->Seal(b, body, n);
      return 24 + n + kTag;
    }
    std::uint8_t header[16];
    std::memcpy(header, sessionID_.data(), 8);
    Put64(header + 8, id);
    const std::size_t used = 16 + 16 * idBlocks_.size();
    std::uint8_t* body = b + used;
    std::size_t n = PutBody(*m_, body, kClientType, nullptr, {plainAddr, a.size()});
    CopyPayload(body + n, p.data(), p.size());
    n += p.size();
    std::lock_guard lk(mu_);
    std::memcpy(b, header, 16);
    (idBlocks_.empty() ? *keyBlock_ : *idBlocks_[0]).Encrypt(b);
    for (std::size_t i = 0; i < idBlocks_.size(); ++i) {
      std::uint8_t* at = b + 16 + 16 * i;
      for (int k = 0; k < 16; ++k) at[k] = idHashes_[i][k] ^ header[k];
      idBlocks_[i]->Encrypt(at);
    }
    if (!enc_) enc_ = SessionAEAD2022(m_->AEADType(), m_->Key(), sessionID_);
    enc_->Seal(header + 4, body, n);
    return used + n + kTag;
  }

  errors::Result<std::span<std::uint8_t>> Open(std::span<std::uint8_t> pkt) {
    std::uint8_t serverID[8];
    std::uint64_t id = 0;
    std::span<std::uint8_t> body;
    std::unique_lock lk(mu_);
    if (m_->IsChaCha()) {
      if (pkt.size() < 24 + 16 + kTag) return {{}, ErrShortPacket()};
      if (!packet_->Open(pkt.data(), pkt.data() + 24, pkt.size() - 24)) return {{}, ErrAuthFailed()};
      std::memcpy(serverID, pkt.data() + 24, 8);
      id = Get64(pkt.data() + 32);
      body = pkt.subspan(40, pkt.size() - 40 - kTag);
    } else {
      if (pkt.size() < 16 + kTag) return {{}, ErrShortPacket()};
      std::uint8_t header[16];
      std::memcpy(header, pkt.data(), 16);
      keyBlock_->Decrypt(header);
      std::memcpy(serverID, header, 8);
      id = Get64(header + 8);
      if (!dec_ || std::memcmp(decID_.data(), serverID, 8) != 0) {
        dec_ = SessionAEAD2022(m_->AEADType(), m_->Key(), {serverID, 8});
        std::memcpy(decID_.data(), serverID, 8);
      }
      if (!dec_->Open(header + 4, pkt.data() + 16, pkt.size() - 16)) return {{}, ErrAuthFailed()};
      body = pkt.subspan(16, pkt.size() - 16 - kTag);
    }
    lk.unlock();
    auto [plain, err] = TakeBody(*m_, body, kServerType, sessionID_.data());
    if (err) return {{}, err};
    lk.lock();
    std::uint64_t sid = Get64(serverID);
    // A new server session starts a new window.
    if (sid != windowID_) window_ = ReplayWindow{}, windowID_ = sid;
    if (!window_.Check(id)) return {{}, ErrReplay()};
    return {plain, {}};
  }

  MethodPtr m_;
  net::Addr server_;
  std::array<std::uint8_t, 8> sessionID_{};
  std::atomic<std::uint64_t> nextPacket_{0};
  // Guards the ciphers below and the replay window: writers and readers
  // may be on other threads.
  std::mutex mu_;
  AEADPtr packet_;  // ChaCha methods: every datagram's XChaCha
  std::unique_ptr<AESBlock> keyBlock_;
  std::vector<std::unique_ptr<AESBlock>> idBlocks_;
  std::vector<std::array<std::uint8_t, 16>> idHashes_;
  AEADPtr enc_, dec_;
  std::array<std::uint8_t, 8> decID_{};
  ReplayWindow window_;
  std::uint64_t windowID_ = 0;
};

}  // namespace

AEADPtr SessionAEAD2022(AEADKind kind, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt) {
  std::uint8_t material[64];
  std::memcpy(material, key.data(), key.size());
  std::memcpy(material + key.size(), salt.data(), salt.size());
  std::uint8_t sub[32];
  blake3::DeriveKey(kSessionSubkeyContext, {material, key.size() + salt.size()}, {sub, key.size()});
  AEADPtr a = NewAEAD(kind, {sub, key.size()});
  sodium_memzero(sub, sizeof sub);
  sodium_memzero(material, sizeof material);
  return a;
}

net::ConnPtr New2022Conn(net::ConnPtr c, MethodPtr method, Bytes header) {
  return std::make_shared<Conn2022>(std::move(c), std::move(method), std::move(header), false, nullptr);
}

net::ConnPtr New2022ServerConn(net::ConnPtr c, MethodPtr method, std::shared_ptr<SaltFilter> filter) {
  return std::make_shared<Conn2022>(std::move(c), std::move(method), Bytes{}, true, std::move(filter));
}

net::PacketConnPtr New2022ClientPacketConn(net::PacketConnPtr pc, MethodPtr method, net::Addr server) {
  return std::make_shared<ClientPacketConn2022>(std::move(pc), std::move(method), std::move(server));
}

// The nonce (ChaCha) or the separate header (AES), then type, time, the
// client's session ID and the padding length; the tag behind.
std::size_t UDPServer2022::PlainOffset() const { return (m_->IsChaCha() ? 24 + 16 : 16) + 1 + 8 + 8 + 2; }
std::size_t UDPServer2022::Overhead() const { return PlainOffset() + kTag; }

UDPServer2022::UDPServer2022(MethodPtr method, std::chrono::seconds idle) : m_(std::move(method)), idle_(idle) {
  if (m_->IsChaCha()) openPacket_ = NewAEAD(PacketAEAD(m_->AEADType()), m_->Key());
  else openHeader_ = std::make_unique<AESBlock>(m_->Key());
}

errors::Result<UDPServer2022::Opened> UDPServer2022::Open(std::span<std::uint8_t> pkt) {
  const Method& m = *m_;
  std::uint8_t clientID[8];
  std::uint64_t id = 0;
  std::span<std::uint8_t> body;
  const Bytes* key = &m.Key();
  AEADPtr aead;
  if (m.IsChaCha()) {
    if (pkt.size() < 24 + 16 + kTag) return {{}, ErrShortPacket()};
    if (!openPacket_->Open(pkt.data(), pkt.data() + 24, pkt.size() - 24)) return {{}, ErrAuthFailed()};
    std::memcpy(clientID, pkt.data() + 24, 8);
    id = Get64(pkt.data() + 32);
    body = pkt.subspan(40, pkt.size() - 40 - kTag);
  } else {
    const bool multi = !m.Users().empty();
    const std::size_t head = 16 + (multi ? 16 : 0);
    if (pkt.size() < head + kTag) return {{}, ErrShortPacket()};
    std::uint8_t header[16];
    std::memcpy(header, pkt.data(), 16);
    openHeader_->Decrypt(header);
    if (multi) {
      std::uint8_t h[16];
      std::memcpy(h, pkt.data() + 16, 16);
      openHeader_->Decrypt(h);
      for (int k = 0; k < 16; ++k) h[k] ^= header[k];
      const User2022* u = FindUser(m, h);
      if (!u) return {{}, ErrUnknownUser()};
      key = &u->key;
    }
    std::memcpy(clientID, header, 8);
    id = Get64(header + 8);
    SessionPtr known;
    {
      std::lock_guard lk(mu_);
      auto it = sessions_.find(Get64(clientID));
      if (it != sessions_.end() && it->second->key == *key) known = it->second;
    }
    AEAD* a = known ? known->open.get() : nullptr;
    if (!a) {
      aead = SessionAEAD2022(m.AEADType(), *key, {clientID, 8});
      a = aead.get();
    }
    if (!a->Open(header + 4, pkt.data() + head, pkt.size() - head)) return {{}, ErrAuthFailed()};
    body = pkt.subspan(head, pkt.size() - head - kTag);
  }
  auto [plain, err] = TakeBody(m, body, kClientType, nullptr);
  if (err) return {{}, err};

  auto now = ostrel::Clock::now();
  std::lock_guard lk(mu_);
  if (now - lastPrune_ > idle_) {
    for (auto it = sessions_.begin(); it != sessions_.end();)
      it = now - it->second->used > idle_ ? sessions_.erase(it) : std::next(it);
    lastPrune_ = now;
  }
  SessionPtr& s = sessions_[Get64(clientID)];
  if (s && s->key != *key) return {{}, ErrUnknownUser()};
  if (!s) {
    s = std::make_shared<Session>();
    s->key = *key;
    std::memcpy(s->clientID.data(), clientID, 8);
    RandomBytes(s->serverID);
  }
  if (!s->window.Check(id)) return {{}, ErrReplay()};
  if (!s->open && aead) s->open = std::move(aead);
  s->used = now;
  return {Opened{s, plain}, {}};
}

errors::Result<std::size_t> UDPServer2022::Seal(Session& s, std::span<const std::uint8_t> plain,
                                                std::span<std::uint8_t> dst) {
  const Method& m = *m_;
  if (dst.size() < plain.size() + Overhead()) return {0, ErrShortBuffer()};
  std::uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = s.nextPacket++;
  }
  std::uint8_t* b = dst.data();
  if (m.IsChaCha()) {
    RandomBytes({b, 24});
    std::uint8_t* body = b + 24;
    std::memcpy(body, s.serverID.data(), 8);
    Put64(body + 8, id);
    std::size_t n = 16 + PutBody(m, body + 16, kServerType, s.clientID.data(), plain);
    std::lock_guard lk(s.sealMu);
    if (!s.seal) s.seal = NewAEAD(PacketAEAD(m.AEADType()), s.key);
    s.seal->Seal(b, body, n);
    return {24 + n + kTag, {}};
  }
  std::uint8_t header[16];
  std::memcpy(header, s.serverID.data(), 8);
  Put64(header + 8, id);
  std::size_t n = PutBody(m, b + 16, kServerType, s.clientID.data(), plain);
  std::lock_guard lk(s.sealMu);
  std::memcpy(b, header, 16);
  // Replies go under the user's key: the client knows no other.
  if (!s.sealHeader) s.sealHeader = std::make_unique<AESBlock>(s.key);
  s.sealHeader->Encrypt(b);
  if (!s.seal) s.seal = SessionAEAD2022(m.AEADType(), s.key, s.serverID);
  s.seal->Seal(header + 4, b + 16, n);
  return {16 + n + kTag, {}};
}

bool ReplayWindow::Check(std::uint64_t id) {
  auto bit = [&](std::uint64_t i) -> std::uint64_t& { return bits_[(i / 64) % bits_.size()]; };
  auto mask = [](std::uint64_t i) { return std::uint64_t(1) << (i % 64); };
  if (!any_ || id > last_) {
    // Clear the words the window slides over.
    std::uint64_t from = any_ ? last_ + 1 : id;
    if (!any_ || id - last_ >= kSize) {
      bits_.fill(0);
    } else {
      for (std::uint64_t i = from; i <= id; ++i) bit(i) &= ~mask(i);
    }
    any_ = true, last_ = id;
    bit(id) |= mask(id);
    return true;
  }
  if (last_ - id >= kSize) return false;
  if (bit(id) & mask(id)) return false;
  bit(id) |= mask(id);
  return true;
}

}  // namespace ostrel::transport::shadowsocks
