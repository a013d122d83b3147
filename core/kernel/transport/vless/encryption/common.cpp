/*
 * Supplies the cipher, key-text and padding helpers that the handshakes build on, and the two
 * connection layers that carry traffic afterwards. CommonConn::Write cuts plaintext into records,
 * seals them and hands them to the stream beneath, which may be an XorConn that masks their
 * headers; Read undoes this in reverse. Both ends must make the same sequence of seals and opens,
 * because nonces are counted and not sent. Each direction keeps its own cipher and mask state, and
 * that state assumes one write and one read at a time.
 */
#include "core/kernel/transport/vless/encryption/common.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "core/kernel/common/blake3/blake3.hpp"
#include "core/kernel/common/buf/take.hpp"
#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/pool/pool.hpp"
#include "core/kernel/transport/tls13/crypto.hpp"
#include "core/kernel/transport/vless/encryption/client.hpp"
#include "core/kernel/transport/vless/vless.hpp"

namespace ostrel::transport::vless::encryption {

// Both features are needed because GCM uses AES rounds for encryption and carry-less
// multiplication for its tag. The answer is worked out once and kept; on other architectures it is
// false, which makes ChaCha20-Poly1305 the default.
bool LocalAESPreference() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool aes = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
  return aes;
#else
  return false;
#endif
}

const Error& ErrAuth() {
  static const Error e = Error::New("cipher: message authentication failed");
  return e;
}
const Error& ErrInvalidHeader() {
  static const Error e = Error::New("invalid header");
  return e;
}
const Error& ErrNewHandshake() {
  static const Error e = Error::New("new handshake needed");
  return e;
}

// --- AEAD ----------------------------------------------------------------------

AEAD::AEAD(ByteView key32, bool useAES) : aes_(useAES) { std::memcpy(key_.data(), key32.data(), key_.size()); }
AEAD::~AEAD() = default;

// Built on first use, as is Opener's context: a record cipher works in one direction and so sets
// up one of the two, while the server's handshake cipher needs both.
tls13::Aead& AEAD::Sealer() {
  if (!seal_)
    seal_ = std::make_unique<tls13::Aead>(aes_ ? tls13::AeadKind::kAes256Gcm : tls13::AeadKind::kChaCha20Poly1305,
                                          key_, true);
  return *seal_;
}
tls13::Aead& AEAD::Opener() {
  if (!open_)
    open_ = std::make_unique<tls13::Aead>(aes_ ? tls13::AeadKind::kAes256Gcm : tls13::AeadKind::kChaCha20Poly1305,
                                          key_, false);
  return *open_;
}

// Counts as a big-endian number, carrying leftwards while a byte wraps to zero: a last byte of ff
// becomes 00 and the byte before it goes up by one. The counter starts at zero, so the first nonce
// used is one; after all ones it wraps to zero.
Nonce AEAD::Next() {
  for (std::size_t i = kNonceSize; i-- > 0;)
    if (++counter_[i] != 0) break;
  return counter_;
}

// Seal and Open draw on the same counter when no nonce is given. An explicit nonce leaves the
// counter where it was, so such a message does not shift the numbering of the others.
void AEAD::Seal(std::uint8_t* dst, ByteView text, ByteView ad, const Nonce* nonce) {
  Nonce n = nonce ? *nonce : Next();
  Sealer().SealTo(n, ad, text, dst, std::span<std::uint8_t, kTagSize>(dst + text.size(), kTagSize));
}

Error AEAD::Open(std::uint8_t* dst, ByteView ciphertext, ByteView ad, const Nonce* nonce) {
  // The counter moves before any check, so a failed open uses up a nonce too. To try the same
  // bytes again a caller needs a new AEAD, as the server's handshake does when it changes cipher.
  Nonce n = nonce ? *nonce : Next();
  if (ciphertext.size() < kTagSize) return ErrAuth();
  std::size_t m = ciphertext.size() - kTagSize;
  if (!Opener().OpenTo(n, ad, ciphertext.first(m), dst,
                       std::span<const std::uint8_t, kTagSize>(ciphertext.data() + m, kTagSize)))
    return ErrAuth();
  return {};
}

// The context bytes go to derive-key as they are, binary or not. Callers pass bytes that both ends
// have seen, such as an iv, the key shares or a whole record, and the new cipher counts from zero
// again.
std::unique_ptr<AEAD> NewAEAD(ByteView context, ByteView key, bool useAES) {
  std::array<std::uint8_t, 32> k{};
  blake3::DeriveKey(std::string_view(reinterpret_cast<const char*>(context.data()), context.size()), key, k);
  return std::make_unique<AEAD>(k, useAES);
}

// --- CTR ----------------------------------------------------------------------------

CTR::CTR(ByteView secret, ByteView iv16) : ctx_(EVP_CIPHER_CTX_new()) {
  std::array<std::uint8_t, 32> k{};
  blake3::DeriveKey("VLESS", secret, k);
  EVP_EncryptInit_ex(ctx_, EVP_aes_256_ctr(), nullptr, k.data(), iv16.data());
}
CTR::~CTR() { EVP_CIPHER_CTX_free(ctx_); }

// The keystream position carries over from call to call, so bytes must be passed in stream order
// and exactly once. Masking and unmasking are the same operation.
void CTR::XOR(std::span<std::uint8_t> b) {
  int n = 0;
  if (!b.empty()) EVP_EncryptUpdate(ctx_, b.data(), &n, b.data(), static_cast<int>(b.size()));
}

std::unique_ptr<CTR> NewCTR(ByteView secret, ByteView iv16) { return std::make_unique<CTR>(secret, iv16); }

// --- record headers ---------------------------------------------------------------

bool ValidHeader(ByteView h) {
  if (h.size() < kHeaderSize || h[0] != 0x17 || h[1] != 0x03 || h[2] != 0x03) return false;
  std::size_t L = std::size_t(h[3]) << 8 | h[4];
  // The lower bound of 17 is a 16-byte tag and one byte of plaintext, which lets Read subtract the
  // tag without underflow. The upper bound is wider than the 8208 that Write produces at most.
  return L >= kMinL && L <= kMaxL;
}

HeaderResult DecodeHeader(ByteView h) {
  if (h.size() < kHeaderSize) return {0, ErrInvalidHeader()};
  std::size_t L = std::size_t(h[3]) << 8 | h[4];
  if (ValidHeader(h)) return {L, {}};
  bool prefix = h[0] == 0x17 && h[1] == 0x03 && h[2] == 0x03;
  // The text shows the five bytes in decimal, while the wrapped error keeps Is(ErrInvalidHeader())
  // true, which Read relies on to notice a refused ticket. For 17 03 03 00 10 the result is this
  // error with L = 16.
  Error e = Error::Wrap(Sprintf("invalid header: [%d %d %d %d %d]", int(h[0]), int(h[1]), int(h[2]), int(h[3]),
                                int(h[4])),
                        ErrInvalidHeader());
  return {prefix ? L : 0, e};
}

// L counts the tag and is not checked here. A full record of 8192 plaintext bytes has L = 8208,
// written as 20 10.
void EncodeHeader(std::uint8_t* h, std::size_t L) {
  h[0] = 0x17;
  h[1] = 0x03;
  h[2] = 0x03;
  h[3] = static_cast<std::uint8_t>(L >> 8);
  h[4] = static_cast<std::uint8_t>(L);
}

// --- padding ------------------------------------------------------------------------------

errors::Result<std::int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The empty test comes first because digits[0] is read at the end of the condition. Text left
  // over after the number, as in "12x", is a syntax error, and so is a second plus sign.
  if (digits.empty() || (ec == std::errc() && p != digits.data() + digits.size()) ||
      ec == std::errc::invalid_argument || digits[0] == '+')
    return {0, Errorf("strconv.Atoi: parsing %q: invalid syntax", std::string(s))};
  if (ec == std::errc::result_out_of_range)
    return {0, Errorf("strconv.Atoi: parsing %q: value out of range", std::string(s))};
  return {v, {}};
}

// Empty pieces are kept: "a..b" gives three pieces and an empty text gives one empty piece, so the
// result has at least one element. The pieces are views into s, whose characters must outlive
// them.
std::vector<std::string_view> SplitText(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

Bytes Hash32(ByteView b) {
  Bytes h(32);
  blake3::Hash(b, h);
  return h;
}

std::optional<Bytes> DecodeKey(std::string_view text) {
  std::string std(text);
  for (char& ch : std) {
    // The standard alphabet's own characters must be refused before the mapping below, since
    // afterwards a '+' from the text could not be told from a mapped '-'.
    if (ch == '+' || ch == '/' || ch == '=') return std::nullopt;
    if (ch == '-') ch = '+';
    else if (ch == '_') ch = '/';
  }
  std::string out;
  if (convert::Base64Decode(std, false, out)) return std::nullopt;
  return Bytes(out.begin(), out.end());
}

std::optional<KeyItems> ParseKeyItems(std::span<const std::string_view> items, std::size_t a, std::size_t b) {
  KeyItems out;
  for (std::string_view item : items) {
    // Length alone decides what an item is. A 32-byte key takes 43 characters and a padding item
    // such as "100-111-1111" takes 12; a padding item of 20 or more would be decoded as a key and
    // fail the whole text.
    if (item.size() >= 20) {
      std::optional<Bytes> k = DecodeKey(item);
      if (!k || (k->size() != a && k->size() != b)) return std::nullopt;
      out.keys.push_back(std::move(*k));
    } else {
      if (!out.padding.empty()) out.padding += '.';
      out.padding += item;
    }
  }
  return out;
}

namespace {

std::uint64_t RandomU64() {
  std::uint64_t v = 0;
  tls13::RandomBytes(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
  return v;
}

// A drawn padding value; negative bounds draw nothing.
std::int64_t Draw(const PaddingItem& it) {
  // The roll is 0 to 99 and the item is skipped when it exceeds P: 100 is not skipped at all, and
  // 50 is skipped for 51 to 99.
  if (it.P < randBetween(0, 100)) return 0;
  return std::max<std::int64_t>(0, randBetween(it.A, it.B));
}

}  // namespace

std::int64_t randBetween(std::int64_t a, std::int64_t b) {
  // Equal bounds must return here, because a span of zero would be a division by zero below.
  if (a == b) return a;
  std::int64_t lo = std::min(a, b);
  // Subtracting as unsigned gives the right width even where the signed difference would overflow.
  std::uint64_t span = static_cast<std::uint64_t>(std::max(a, b)) - static_cast<std::uint64_t>(lo);
  // Rejection keeps the draw uniform.
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % span;
  // limit is a multiple of span. For a span of 100 it is 18446744073709551600, and the few draws
  // from there up are repeated, as they would favour the low remainders.
  std::uint64_t r;
  do r = RandomU64();
  while (r >= limit);
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + r % span);
}

// Items alternate between lengths and gaps, starting with a length, and each reads "P-A-B". An
// empty text leaves both lists empty, which makes CreatPadding use its defaults.
Error ParsePadding(std::string_view text, std::vector<PaddingItem>& lens, std::vector<PaddingItem>& gaps) {
  if (text.empty()) return {};
  std::int64_t maxLen = 0;
  std::size_t i = 0;
  for (std::string_view item : SplitText(text, '.')) {
    std::vector<std::string_view> parts = SplitText(item, '-');
    if (parts.size() < 3 || parts[0].empty() || parts[1].empty() || parts[2].empty())
      return Errorf("invalid padding lenth/gap parameter: %s", std::string(item));
    std::int64_t v[3];
    for (int k = 0; k < 3; ++k) {
      auto r = Atoi(parts[k]);
      if (r.err()) return r.err();
      v[k] = r.value();
    }
    PaddingItem it{v[0], v[1], v[2]};
    // The first length has to be drawn every time and be at least 35, since SealPadding needs 18
    // bytes for the sealed length, 16 for a tag and one of content.
    if (i == 0 && (it.P < 100 || it.A < 35 || it.B < 35))
      return Error::New("first padding length must not be smaller than 35");
    if (i % 2 == 0) {
      lens.push_back(it);
      maxLen += std::max(it.A, it.B);
    } else {
      gaps.push_back(it);
    }
    ++i;
  }
  // 65553 is 65535 + 18: SealPadding stores the size less 18 in two bytes.
  if (maxLen > 65553) return Error::New("total padding length must not be larger than 65553");
  return {};
}

PaddingDraw CreatPadding(const std::vector<PaddingItem>& lens, const std::vector<PaddingItem>& gaps) {
  static const std::vector<PaddingItem> kLens = {{100, 111, 1111}, {50, 0, 3333}};
  static const std::vector<PaddingItem> kGaps = {{75, 0, 111}};
  const auto& L = lens.empty() ? kLens : lens;
  // The default gaps depend on the lengths being empty, not on the gaps: configured lengths
  // without gaps are sent without pauses.
  const auto& G = lens.empty() ? kGaps : gaps;
  PaddingDraw d;
  for (const auto& it : L) {
    // A skipped item stays in the list as zero, so that PacedWrite still pairs each piece with the
    // gap of the same index.
    auto v = static_cast<std::size_t>(Draw(it));
    d.lens.push_back(v);
    d.total += v;
  }
  for (const auto& it : G) d.gaps.emplace_back(Draw(it));
  return d;
}

// The block is a sealed two-byte length (18 bytes) followed by sealed zeros, and the length counts
// those zeros with their tag. For 111 bytes it is 93, that is 77 zeros and a 16-byte tag. Two
// nonces are used, so the peer has to open both parts in order.
void SealPadding(AEAD& aead, std::span<std::uint8_t> out) {
  std::size_t v = out.size();
  std::uint8_t len[2] = {static_cast<std::uint8_t>((v - 18) >> 8), static_cast<std::uint8_t>(v - 18)};
  aead.Seal(out.data(), len, {});
  std::fill(out.begin() + 18, out.end(), 0);
  aead.Seal(out.data() + 18, out.subspan(18, v - 34), {});
}

Task<Error> PacedWrite(net::Conn& conn, ByteView msg, std::size_t fixed, const PaddingDraw& d) {
  std::size_t at = 0;
  // The k == 0 test sends the fixed part even when nothing was drawn. With a fixed part of 1168,
  // lengths 500 and 0 and a gap of 20, it writes 1668 bytes, sleeps 20 ms and has no second write.
  for (std::size_t k = 0; k < d.lens.size() || k == 0; ++k) {
    std::size_t n = k < d.lens.size() ? d.lens[k] : 0;
    if (k == 0) n += fixed;
    n = std::min(n, msg.size() - at);
    if (n > 0) {
      IoResult r = co_await conn.Write(std::as_bytes(msg.subspan(at, n)));
      if (r.err()) co_return r.err();
      at += n;
    }
    if (k < d.gaps.size() && d.gaps[k].count() > 0) co_await rt::Sleep(d.gaps[k]);
  }
  if (at < msg.size()) {
    IoResult r = co_await conn.Write(std::as_bytes(msg.subspan(at)));
    if (r.err()) co_return r.err();
  }
  co_return Error();
}

// --- XorConn ----------------------------------------------------------------------------------

XorConn::XorConn(net::ConnPtr raw, std::unique_ptr<CTR> ctr, std::unique_ptr<CTR> peerCtr, std::size_t outSkip,
                 std::size_t inSkip)
    : ConnWrapper(std::move(raw)), ctr_(std::move(ctr)), peerCtr_(std::move(peerCtr)) {
  out_.skip = outSkip;
  in_.skip = inSkip;
}
XorConn::~XorConn() = default;

// The walk state outlives the call because a buffer may end anywhere: if 3 header bytes end one
// buffer, the next call takes the other 2 first. Only header bytes use up keystream, which keeps
// both ends in step however the stream is cut.
void XorConn::Mask(Walk& w, CTR& ctr, std::span<std::uint8_t> b, bool unmaskFirst) {
  std::size_t i = 0;
  while (i < b.size()) {
    std::size_t rest = b.size() - i;
    if (rest <= w.skip) {
      w.skip -= rest;
      return;
    }
    i += w.skip;
    w.skip = 0;
    std::size_t take = std::min(kHeaderSize - w.have, b.size() - i);
    std::span<std::uint8_t> h = b.subspan(i, take);
    // The header copy must hold the clear bytes, since the body length is read from it, so it is
    // taken after unmasking on input and before masking on output.
    if (unmaskFirst) ctr.XOR(h);
    std::memcpy(w.header.data() + w.have, h.data(), take);
    if (!unmaskFirst) ctr.XOR(h);
    w.have += take;
    i += take;
    if (w.have == kHeaderSize) {
      const auto& x = w.header;
      w.skip = x[0] == 0x17 && x[1] == 0x03 && x[2] == 0x03 ? (std::size_t(x[3]) << 8 | x[4]) : 0;
      w.have = 0;
    }
  }
}

Task<IoResult> XorConn::Write(std::span<const std::byte> p) {
  // Masking works in place and p is read-only, so the bytes are copied first. The member buffer
  // stays alive while the write is suspended, and a second write must not start before this one
  // ends.
  wbuf_.assign(reinterpret_cast<const std::uint8_t*>(p.data()), reinterpret_cast<const std::uint8_t*>(p.data()) + p.size());
  Mask(out_, *ctr_, wbuf_, false);
  IoResult r = co_await conn_->Write(std::as_bytes(std::span(wbuf_)));
  if (r.err()) co_return IoResult{0, r.err()};
  co_return IoResult{p.size(), {}};
}

Task<IoResult> XorConn::Read(std::span<std::byte> p) {
  IoResult r = co_await conn_->Read(p);
  std::span<std::uint8_t> got(reinterpret_cast<std::uint8_t*>(p.data()), r.value());
  if (!got.empty()) {
    // Without a keystream only the unmasked prefix may pass. CommonConn::Read takes exactly 16
    // bytes and then sets the keystream, before it asks for a header.
    if (!peerCtr_ && got.size() > in_.skip) co_return IoResult{0, Error::New("xor: header before its keystream")};
    if (peerCtr_) Mask(in_, *peerCtr_, got, true);
    else in_.skip -= got.size();
  }
  co_return r;
}

// --- CommonConn --------------------------------------------------------------------------------

CommonConn::CommonConn(net::ConnPtr stream, bool useAES) : ConnWrapper(std::move(stream)), UseAES(useAES) {}

Task<Error> CommonConn::ReadExact(std::span<std::uint8_t> b) { return vless::ReadFull(*conn_, b); }

// Hands over what Read left from a record larger than its caller's buffer, and empties the store
// so that the same bytes are not delivered twice.
std::vector<std::byte> CommonConn::TakeDecrypted() {
  std::vector<std::byte> out(reinterpret_cast<const std::byte*>(input_.data()) + inputAt_,
                             reinterpret_cast<const std::byte*>(input_.data()) + input_.size());
  input_.clear();
  inputAt_ = 0;
  return out;
}

Task<IoResult> CommonConn::Write(std::span<const std::byte> p) {
  if (p.empty()) co_return IoResult{0, {}};
  pool::Block block = pool::Get(static_cast<std::ptrdiff_t>(kRecordBufSize));
  auto* rec = reinterpret_cast<std::uint8_t*>(block.data());
  const auto* src = reinterpret_cast<const std::uint8_t*>(p.data());
  Error err;
  for (std::size_t at = 0; at < p.size();) {
    // 20000 bytes become records of 8192, 8192 and 3616.
    std::size_t n = std::min(kMaxPlain, p.size() - at);
    EncodeHeader(rec, n + kTagSize);
    // Tested before Seal advances the counter. At all ones this record takes the wrapped nonce
    // zero, which counting from one had not used, and its bytes with the header key the next
    // cipher. Read makes the same switch at the same record.
    bool rekey = Aead->CounterIsMax();
    Aead->Seal(rec + kHeaderSize, ByteView(src + at, n), ByteView(rec, kHeaderSize));
    std::size_t len = kHeaderSize + n + kTagSize;
    if (rekey) Aead = NewAEAD(ByteView(rec, len), UnitedKey, UseAES);
    at += n;
    IoResult r;
    if (!PreWrite.empty()) {
      // The prefix goes out in one write with the first record. It is taken out before the write,
      // so it is not sent a second time.
      Bytes first = std::move(PreWrite);
      PreWrite.clear();
      first.insert(first.end(), rec, rec + len);
      r = co_await conn_->Write(std::as_bytes(std::span(first)));
    } else {
      r = co_await conn_->Write(std::as_bytes(std::span(rec, len)));
    }
    if (r.err()) {
      err = r.err();
      break;
    }
  }
  (void)pool::Put(std::move(block));
  if (err) co_return IoResult{0, err};
  co_return IoResult{p.size(), {}};
}

Task<IoResult> CommonConn::Read(std::span<std::byte> p) {
  if (p.empty()) co_return IoResult{0, {}};
  // Without a peer cipher the stream starts with a 16-byte iv that keys it. The header mask is set
  // from the same iv before anything more is read, because XorConn refuses header bytes until
  // then.
  if (!PeerAead) {
    std::array<std::uint8_t, 16> iv{};
    if (Error e = co_await ReadExact(iv)) co_return IoResult{0, e};
    PeerAead = NewAEAD(iv, UnitedKey, UseAES);
    if (auto* x = dynamic_cast<XorConn*>(conn_.get())) x->SetPeerCTR(NewCTR(UnitedKey, iv));
  }
  // Padding comes before the first record and is opened with the record cipher, so it must be
  // consumed first to keep the counter in step. Its content is dropped.
  if (PeerPadding) {
    Bytes pad(*PeerPadding);
    if (Error e = co_await ReadExact(pad)) co_return IoResult{0, e};
    if (pad.size() < kTagSize) co_return IoResult{0, ErrAuth()};
    if (Error e = PeerAead->Open(pad.data(), pad, {})) co_return IoResult{0, e};
    PeerPadding.reset();
  }
  if (inputAt_ < input_.size()) {
    co_return IoResult{buf::TakeBuffered(input_, inputAt_, p), {}};
  }
  std::array<std::uint8_t, kHeaderSize> h{};
  if (Error e = co_await ReadExact(h)) co_return IoResult{0, e};
  HeaderResult hr = DecodeHeader(h);
  if (hr.err) {
    // Client is still set only until the first valid header. A bad header before that means the
    // ticket was refused: it is expired and the caller is told to start a new handshake. Later bad
    // headers are plain errors.
    if (Client && hr.err.Is(ErrInvalidHeader())) {
      Client->ExpireIfCurrent(UnitedKey);
      co_return IoResult{0, ErrNewHandshake()};
    }
    co_return IoResult{0, hr.err};
  }
  Client.reset();
  scratch_.resize(hr.L);
  if (Error e = co_await ReadExact(scratch_)) co_return IoResult{0, e};
  std::size_t m = hr.L - kTagSize;
  std::unique_ptr<AEAD> next;
  // The next key needs the record as it was received, so it is derived before Open, which may
  // decrypt over scratch_.
  if (PeerAead->CounterIsMax()) {
    Bytes record(h.begin(), h.end());
    record.insert(record.end(), scratch_.begin(), scratch_.end());
    next = NewAEAD(record, UnitedKey, UseAES);
  }
  // Plaintext that fits goes straight into the caller's buffer. Otherwise it is opened in scratch_
  // and split: with 8192 bytes and room for 4096, the other 4096 wait in input_ for the next
  // reads.
  bool direct = m <= p.size();
  std::uint8_t* dst = direct ? reinterpret_cast<std::uint8_t*>(p.data()) : scratch_.data();
  Error e = PeerAead->Open(dst, scratch_, h);
  if (next) PeerAead = std::move(next);
  if (e) co_return IoResult{0, e};
  if (direct) co_return IoResult{m, {}};
  std::memcpy(p.data(), scratch_.data(), p.size());
  input_.assign(scratch_.begin() + static_cast<std::ptrdiff_t>(p.size()), scratch_.begin() + static_cast<std::ptrdiff_t>(m));
  inputAt_ = 0;
  co_return IoResult{p.size(), {}};
}

}  // namespace ostrel::transport::vless::encryption
