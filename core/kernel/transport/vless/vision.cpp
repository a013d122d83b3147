/*
 * Wraps a framed stream so that early traffic travels in padded frames, then drops the framing one
 * direction at a time. New finds the outer record layer and the connection under it. Both Read and
 * WriteFramed feed inner bytes to FilterTLS through one locked FilterState, and the writer uses
 * its verdict to choose the command that ends framing. The reader follows the commands the peer
 * sends instead, so the two directions can switch at different moments. On a direct switch, the
 * reader hands over what the outer layer had buffered before it touches the raw connection.
 */
#include "core/kernel/transport/vless/vision.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/utils/uuid.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::transport::vision {

namespace {

constexpr std::uint8_t kHandshake33[] = {0x16, 0x03, 0x03};
constexpr std::uint8_t kHandshake[] = {0x16, 0x03};
// The supported_versions extension (type 0x002b, length 2) selecting 0x0304; its presence in a
// ServerHello is what marks the inner session as TLS 1.3.
constexpr std::uint8_t kTLS13Version[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
constexpr std::uint8_t kApplicationData[] = {0x17, 0x03, 0x03};
// Leaves room for the largest frame header, 16 UUID bytes plus 5, so a piece of 8171 bytes still
// makes a frame of at most 8192.
constexpr std::size_t kReshapeLimit = 8192 - 21;

std::ptrdiff_t Find(std::span<const std::uint8_t> b, std::span<const std::uint8_t> pat) {
  auto it = std::search(b.begin(), b.end(), pat.begin(), pat.end());
  return it == b.end() ? -1 : it - b.begin();
}

std::ptrdiff_t FindLast(std::span<const std::uint8_t> b, std::span<const std::uint8_t> pat) {
  auto it = std::find_end(b.begin(), b.end(), pat.begin(), pat.end());
  return it == b.end() ? -1 : it - b.begin();
}

// An empty name means an unknown suite, and FilterTLS relies on that to refuse the direct switch.
// 0x1305 has a name for the log but is excluded there separately.
const char* SuiteName(std::uint16_t c) {
  switch (c) {
    case 0x1301: return "TLS_AES_128_GCM_SHA256";
    case 0x1302: return "TLS_AES_256_GCM_SHA384";
    case 0x1303: return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x1304: return "TLS_AES_128_CCM_SHA256";
    case 0x1305: return "TLS_AES_128_CCM_8_SHA256";
    default: return "";
  }
}

// Yields 0 to below - 1; below must not be zero, since it is the divisor.
std::uint32_t Random(std::uint32_t below) {
  std::uint32_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  return r % below;
}

std::span<const std::uint8_t> U8(std::span<const std::byte> p) {
  return {reinterpret_cast<const std::uint8_t*>(p.data()), p.size()};
}

// Skips exactly n bytes in chunks of up to 2048. An error that arrives together with the last
// needed byte is dropped, because the skip itself succeeded.
Task<Error> Discard(net::Conn& c, std::size_t n) {
  std::byte sink[2048];
  while (n > 0) {
    IoResult r = co_await c.Read(std::span(sink, std::min(n, sizeof sink)));
    n -= r.value();
    if (n > 0 && r.err()) co_return r.err();
  }
  co_return Error();
}

}  // namespace

Stats& Counters() {
  static Stats s;
  return s;
}

std::vector<std::uint8_t> ApplyPadding(std::span<const std::uint8_t> content, std::uint8_t command,
                                       const vless::UUID* uuid, bool longPadding) {
  std::size_t c = content.size();
  std::size_t p = 0;
  // With long padding, 100 content bytes and a draw of 37 give p = 837, so content and padding
  // total 937. Short padding is 0 to 255 bytes, and content of 900 bytes or more gets none.
  if (c < 900) p = longPadding ? Random(500) + 900 - c : Random(256);
  std::vector<std::uint8_t> b;
  b.reserve(21 + c + p);
  if (uuid) b.insert(b.end(), uuid->begin(), uuid->end());
  b.push_back(command);
  // Both lengths are 16-bit big-endian, so content must stay below 65536 bytes; WriteFramed
  // ensures this by passing pieces from ReshapeBuffer.
  b.push_back(static_cast<std::uint8_t>(c >> 8));
  b.push_back(static_cast<std::uint8_t>(c));
  b.push_back(static_cast<std::uint8_t>(p >> 8));
  b.push_back(static_cast<std::uint8_t>(p));
  b.insert(b.end(), content.begin(), content.end());
  std::size_t at = b.size();
  b.resize(at + p);
  if (p) RAND_bytes(b.data() + at, static_cast<int>(p));
  log::Debugln("XTLS Vision write padding: command=%d, payloadLen=%d, paddingLen=%d", int(command), c, p);
  return b;
}

std::vector<std::span<const std::uint8_t>> ReshapeBuffer(std::span<const std::uint8_t> b) {
  std::vector<std::span<const std::uint8_t>> out;
  // Cuts at the last application data header when it lies between 21 and 8171, so that the next
  // piece starts on a record, else at 4096. With 10000 bytes, a last header at 5000 gives 5000 +
  // 5000, and one at 9000 gives 4096 + 5904. Empty input yields one empty piece.
  while (b.size() >= kReshapeLimit) {
    std::ptrdiff_t i = FindLast(b, kApplicationData);
    std::size_t cut = (i >= 21 && static_cast<std::size_t>(i) <= kReshapeLimit) ? static_cast<std::size_t>(i) : 4096;
    out.push_back(b.first(cut));
    b = b.subspan(cut);
  }
  out.push_back(b);
  return out;
}

void FilterTLS(FilterState& s, std::span<const std::uint8_t> b) {
  // The budget is shared by both directions and counts buffers, not TLS records. Setting it to
  // zero below ends inspection for good.
  if (s.packetsToFilter <= 0) return;
  --s.packetsToFilter;
  std::size_t L = b.size();
  std::ptrdiff_t i = Find(b, kHandshake33);
  if (i < 0) {
    std::ptrdiff_t j = Find(b, kHandshake);
    // A ClientHello may carry an older record version such as 0x0301, so two bytes are matched
    // here and the handshake type after the 5-byte record header must be 1.
    if (j >= 0 && static_cast<std::size_t>(j) + 5 < L && b[static_cast<std::size_t>(j) + 5] == 1) s.isTLS = true;
    i = j;
  } else if (static_cast<std::size_t>(i) + 5 < L) {
    std::size_t at = static_cast<std::size_t>(i);
    // When the buffer itself starts with the pattern, the first match is at 0, so at is 0 and b[5]
    // is the handshake type; 2 is a ServerHello.
    if (b[0] == 0x16 && b[1] == 0x03 && b[2] == 0x03) {
      s.isTLS = true;
      if (b[5] == 2) {
        // Record length plus its 5-byte header: length bytes 0x00 0x7a give 122 + 5 = 127 bytes to
        // search.
        s.remainingServerHello = ((std::size_t{b[at + 3]} << 8) | b[at + 4]) + 5;
        s.isTLS12orAbove = true;
        if (L - at > 78 && s.remainingServerHello > 78) {
          // The session ID length follows 5 record, 4 handshake, 2 version and 32 random bytes,
          // hence offset 43. With a 32-byte ID the suite sits at 76 and 77, which needs at least
          // 78 bytes.
          std::size_t sid = b[at + 43];
          if (L >= at + sid + 46) s.cipher = static_cast<std::uint16_t>((b[at + sid + 44] << 8) | b[at + sid + 45]);
        }
      }
    }
  }
  if (s.remainingServerHello > 0) {
    std::size_t start = i < 0 ? 0 : static_cast<std::size_t>(i);
    std::size_t end = start + s.remainingServerHello;
    // The hello may span buffers: of 127 bytes, a first buffer of 100 leaves 27 to be searched at
    // the start of the next one.
    if (end > L) {
      s.remainingServerHello -= L - start;
      end = L;
    } else {
      s.remainingServerHello = 0;
    }
    if (start <= end && Find(b.subspan(start, end - start), kTLS13Version) >= 0) {
      if (*SuiteName(s.cipher) && s.cipher != 0x1305) s.enableXTLS = true;
      log::Debugln("XTLS Vision found TLS 1.3, packetLength=%d， CipherSuite=%s", L, std::string(SuiteName(s.cipher)));
      s.packetsToFilter = 0;
      return;
    }
    // The whole hello has passed without the TLS 1.3 extension, so it is taken as TLS 1.2 and
    // enableXTLS stays false.
    if (s.remainingServerHello == 0) {
      log::Debugln("XTLS Vision found TLS 1.2, packetLength=%d", L);
      s.packetsToFilter = 0;
      return;
    }
    log::Debugln("XTLS Vision found inconclusive server hello, packetLength=%d, remainingServerHelloBytes=%d", L,
                 s.remainingServerHello);
  }
  if (s.packetsToFilter <= 0) log::Debugln("XTLS Vision stop filtering");
}

errors::Result<std::shared_ptr<Conn>> Conn::New(net::ConnPtr framed, net::ConnPtr beneath, const vless::UUID& uuid) {
  net::RecordAccess* outer = nullptr;
  net::ConnPtr owner;
  // Down from beneath, through layers that let reads pass, to the deepest
  // record layer.
  for (net::NetObject* o = beneath.get(); o;) {
    // Later matches overwrite earlier ones, so the deepest reachable record layer wins. The walk
    // stops at a layer that still has to process reads.
    if (auto* ra = dynamic_cast<net::RecordAccess*>(o)) {
      outer = ra;
      owner = ra->RawConn();
    }
    if (!o->ReaderReplaceable()) break;
    o = o->Upstream();
  }
  if (!outer) {
    log::Warnln("vision: not a valid supported TLS connection: %s", std::string(typeid(*beneath).name()));
    return {nullptr, Error::New("failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty")};
  }
  // The version is checked once the handshake is complete; before that, a warning is logged and
  // the connection is accepted.
  if (!outer->HandshakeComplete()) {
    log::Warnln("vision: TLS connection not handshake complete: %s", std::string(typeid(*beneath).name()));
  } else if (outer->Version() != 0x0304) {
    return {nullptr, Error::New("XTLS Vision based on TLS 1.3 outer connection")};
  }
  std::shared_ptr<Conn> c(new Conn(std::move(framed), outer->RawConn(), outer, beneath, uuid));
  return {c, {}};
}

Conn::Conn(net::ConnPtr framed, net::ConnPtr raw, net::RecordAccess* outer, net::ConnPtr outerOwner,
           const vless::UUID& uuid)
    : framed_(std::move(framed)), raw_(std::move(raw)), outer_(outer), outerOwner_(std::move(outerOwner)), uuid_(uuid) {}

// Read and WriteFramed may run at the same time on one connection, so the shared filter state is
// changed under the lock.
void Conn::Filter(std::span<const std::uint8_t> b) {
  std::lock_guard lk(filterMu_);
  FilterTLS(filter_, b);
}

net::NetObject* Conn::Upstream() const {
  // One direct direction is enough to expose raw_, so a copier must also check ReaderReplaceable
  // or WriterReplaceable for the direction it wants to bypass.
  return directRead_.load() || directWrite_.load() ? raw_.get() : framed_.get();
}

bool Conn::ReaderReplaceable() const { return directRead_.load() && remainingEmpty_.load(); }

// Each pass serves the first pending item: leftovers, plain passthrough, frame content, padding,
// then the last command. That order means a command takes effect after its own frame's content and
// padding are consumed.
Task<IoResult> Conn::Read(std::span<std::byte> p) {
  for (;;) {
    if (readRemainingAt_ < readRemaining_.size()) {
      std::size_t n = std::min(p.size(), readRemaining_.size() - readRemainingAt_);
      std::memcpy(p.data(), readRemaining_.data() + readRemainingAt_, n);
      readRemainingAt_ += n;
      if (readRemainingAt_ == readRemaining_.size()) {
        std::vector<std::byte>().swap(readRemaining_);
        readRemainingAt_ = 0;
        remainingEmpty_.store(true);
      }
      co_return IoResult{n, {}};
    }
    if (!readProcess_) {
      if (directRead_.load()) co_return co_await raw_->Read(p);
      co_return co_await framed_->Read(p);
    }
    if (readRemainingContent_ > 0) {
      // Capping the read at the content length keeps padding and the next header out of the
      // caller's buffer. A short read leaves the remainder for the next call.
      std::size_t want = std::min(readRemainingContent_, p.size());
      IoResult r = co_await framed_->Read(p.first(want));
      readRemainingContent_ -= r.value();
      if (r.value() > 0) Filter(U8(p.first(r.value())));
      co_return r;
    }
    if (readRemainingPadding_ > 0) {
      if (Error e = co_await Discard(*framed_, readRemainingPadding_)) co_return IoResult{0, e};
      readRemainingPadding_ = 0;
    }
    switch (readLastCommand_) {
      case CommandPaddingContinue: {
        std::uint8_t h[21];
        // The peer's first frame starts with the 16-byte UUID before the 5-byte header; later
        // frames have the header alone.
        std::size_t n = readFilterUUID_ ? 21 : 5;
        if (Error e = co_await vless::ReadFull(*framed_, std::span(h, n))) co_return IoResult{0, e};
        std::size_t at = 0;
        if (readFilterUUID_) {
          readFilterUUID_ = false;
          if (std::memcmp(h, uuid_.data(), 16) != 0) {
            utils::UUID got;
            std::memcpy(got.bytes.data(), h, 16);
            log::Errorln("XTLS Vision server responded unknown UUID: %s", got.String());
            co_return IoResult{0, Errorf("XTLS Vision server responded unknown UUID: %s", got.String())};
          }
          at = 16;
        }
        readLastCommand_ = h[at];
        readRemainingContent_ = (std::size_t{h[at + 1]} << 8) | h[at + 2];
        readRemainingPadding_ = (std::size_t{h[at + 3]} << 8) | h[at + 4];
        log::Debugln("XTLS Vision read padding: command=%d, payloadLen=%d, paddingLen=%d", int(readLastCommand_),
                     readRemainingContent_, readRemainingPadding_);
        continue;
      }
      case CommandPaddingEnd:
        readProcess_ = false;
        readProcessAtomic_.store(false);
        continue;
      case CommandPaddingDirect: {
        // What the outer layer still holds was sent before the switch
        // (decrypted) or after it (raw); both come before the raw stream.
        std::vector<std::byte> held = outer_->TakeDecrypted();
        std::vector<std::byte> raw = outer_->TakeUndecrypted();
        held.insert(held.end(), raw.begin(), raw.end());
        readRemaining_ = std::move(held);
        readRemainingAt_ = 0;
        // Stored before directRead_ turns true, so another thread cannot see a direct reader while
        // leftovers still look empty and skip past them.
        remainingEmpty_.store(readRemaining_.empty());
        readProcess_ = false;
        readProcessAtomic_.store(false);
        directRead_.store(true);
        ++Counters().directReads;
        log::Debugln("XTLS Vision direct read start");
        continue;
      }
      default:
        log::Debugln("XTLS Vision read unknown command: %d", int(readLastCommand_));
        co_return IoResult{0, Errorf("XTLS Vision read unknown command: %d", int(readLastCommand_))};
    }
  }
}

Task<IoResult> Conn::WriteFramed(std::span<const std::byte> p) {
  // The UUID goes into the first frame sent, even if that is the padding-only frame of an empty
  // write.
  const vless::UUID* once = uuidPending_ ? &uuid_ : nullptr;
  uuidPending_ = false;
  if (p.empty()) {
    auto f = ApplyPadding({}, CommandPaddingContinue, once, true);
    IoResult w = co_await framed_->Write(std::as_bytes(std::span(f)));
    co_return IoResult{0, w.err()};
  }
  Filter(U8(p));
  // A copy taken under the lock keeps the decisions for this buffer consistent while a concurrent
  // Read changes the filter. It already reflects p, which was filtered just above.
  FilterState st;
  {
    std::lock_guard lk(filterMu_);
    st = filter_;
  }
  std::vector<std::uint8_t> out;
  bool direct = false;
  std::size_t rawFrom = p.size();  // bytes from here on go unframed
  std::size_t offset = 0;
  for (auto piece : ReshapeBuffer(U8(p))) {
    if (!writeFilterApplicationData_) break;
    std::uint8_t cmd = CommandPaddingContinue;
    // A piece starting with an application data header ends framing: the direct command if TLS 1.3
    // with an accepted suite was seen, otherwise the plain end command.
    if (st.isTLS && piece.size() > 6 && piece[0] == 0x17 && piece[1] == 0x03 && piece[2] == 0x03) {
      cmd = st.enableXTLS ? CommandPaddingDirect : CommandPaddingEnd;
      // Without a ServerHello, framing ends once the budget is nearly spent: from 8, the seventh
      // inspected buffer in either direction brings it to 1.
      writeFilterApplicationData_ = false;
    } else if (!st.isTLS12orAbove && st.packetsToFilter <= 1) {
      cmd = CommandPaddingEnd;
      writeFilterApplicationData_ = false;
    }
    auto f = ApplyPadding(piece, cmd, once, st.isTLS);
    once = nullptr;
    out.insert(out.end(), f.begin(), f.end());
    offset += piece.size();
    if (!writeFilterApplicationData_) {
      // If the first 5000 of 10000 bytes carry the ending command, the other 5000 are sent after
      // the frames without a header.
      rawFrom = offset;
      direct = cmd == CommandPaddingDirect;
    }
  }
  // The frame holding the switch command has to pass through the framed stream before directWrite_
  // is set, since the peer reads it there.
  IoResult w = co_await framed_->Write(std::as_bytes(std::span(out)));
  if (w.err()) co_return IoResult{0, w.err()};
  if (direct) {
    directWrite_.store(true);
    ++Counters().directWrites;
    log::Debugln("XTLS Vision direct write start");
  }
  if (rawFrom < p.size()) {
    net::ConnPtr next = direct ? raw_ : framed_;
    IoResult r = co_await next->Write(p.subspan(rawFrom));
    if (r.err()) co_return IoResult{0, r.err()};
  }
  // Reports the caller's bytes and leaves out headers and padding.
  co_return IoResult{p.size(), {}};
}

Task<IoResult> Conn::Write(std::span<const std::byte> p) {
  if (writeFilterApplicationData_) co_return co_await WriteFramed(p);
  if (directWrite_.load()) co_return co_await raw_->Write(p);
  co_return co_await framed_->Write(p);
}

void Conn::Close() {
  // After either direction has gone direct, the connection beneath is closed and framed_'s own
  // Close is not called.
  if (directRead_.load() || directWrite_.load()) raw_->Close();
  else framed_->Close();
}

Error Conn::SetReadDeadline(TimePoint t) {
  // The deadline is set on both connections once direct, but the raw one's error is ignored and
  // the framed result is returned.
  if (directRead_.load()) (void)raw_->SetReadDeadline(t);
  return framed_->SetReadDeadline(t);
}

Error Conn::SetWriteDeadline(TimePoint t) {
  if (directWrite_.load()) (void)raw_->SetWriteDeadline(t);
  return framed_->SetWriteDeadline(t);
}

}  // namespace ostrel::transport::vision
