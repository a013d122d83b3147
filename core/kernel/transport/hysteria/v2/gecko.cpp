/*
 * Splits outgoing long-header packets into padded fragments and rebuilds them on the way in.
 * WriteTo picks a fragment count, sizes the padding with GeckoPadLen and sends each encoded frame
 * through the wrapped connection. ReadFrom decodes what arrives and gives fragments to Feed, which
 * collects them in pending_ by source and message id until one message is complete. perSource_
 * must equal the number of pending entries for each source, so every insertion or removal in
 * pending_ updates it too, all under mu_.
 */
#include "core/kernel/transport/hysteria/v2/gecko.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "core/kernel/transport/hysteria/v2/salamander.hpp"

namespace ostrel::transport::hysteria2 {

namespace {
// The top bit of the first byte, which in QUIC marks a long header. WriteTo uses it to choose the
// packets to split, and ReadFrom to tell fragments from packets passed through.
constexpr std::uint8_t kMarker = 0x80;

bool ValidCount(unsigned index, unsigned total) {
  return total >= kGeckoMinChunks && total <= kGeckoMaxChunks && index < total;
}
}  // namespace

errors::Result<std::vector<std::uint8_t>> EncodeGeckoFrame(const GeckoFrame& f) {
  if (!ValidCount(f.index, f.total)) return Error::New("gecko: invalid fragment index or count");
  if (f.padding.size() > 0xffff) return Error::New("gecko: padding too long");
  std::vector<std::uint8_t> out;
  out.reserve(kGeckoHeader + f.padding.size() + f.chunk.size());
  out.push_back(kMarker);
  out.push_back(f.msgId);
  // Index and count share one byte, which works because the count is at most 8: index 1 of 3 is
  // 0x13. The padding length follows with its high byte first, so 300 is 0x01 0x2c.
  out.push_back(static_cast<std::uint8_t>(f.index << 4 | f.total));
  out.push_back(static_cast<std::uint8_t>(f.padding.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(f.padding.size()));
  out.insert(out.end(), f.padding.begin(), f.padding.end());
  out.insert(out.end(), f.chunk.begin(), f.chunk.end());
  return {std::move(out), Error{}};
}

std::optional<GeckoFrame> DecodeGeckoFrame(std::span<const std::uint8_t> d) {
  if (d.size() < kGeckoHeader || !(d[0] & kMarker)) return std::nullopt;
  GeckoFrame f;
  f.msgId = d[1];
  f.index = d[2] >> 4;
  f.total = d[2] & 0x0f;
  std::size_t pad = static_cast<std::size_t>(d[3]) << 8 | d[4];
  // The chunk has no length field and is whatever follows the padding, so a padding length running
  // past the datagram must be refused before the ranges below are formed.
  if (!ValidCount(f.index, f.total) || kGeckoHeader + pad > d.size()) return std::nullopt;
  f.padding.assign(d.begin() + kGeckoHeader, d.begin() + static_cast<std::ptrdiff_t>(kGeckoHeader + pad));
  f.chunk.assign(d.begin() + static_cast<std::ptrdiff_t>(kGeckoHeader + pad), d.end());
  return f;
}

std::size_t GeckoPadLen(std::size_t chunkLen, const GeckoSizes& s, std::uint32_t random) {
  // With an 8-byte salt, a 300-byte chunk is 313 bytes bare. For sizes 512 to 1200 the padding is
  // then 199 plus 0 to 688, giving a datagram of 512 to 1200 bytes.
  const std::size_t bare = Salamander::kSaltLen + kGeckoHeader + chunkLen;
  const auto max = static_cast<std::size_t>(s.maxPacketSize);
  const std::size_t lo = std::max(static_cast<std::size_t>(s.minPacketSize), bare);
  if (lo > max) return 0;
  return lo - bare + random % (max - lo + 1);
}

GeckoPacketConn::GeckoPacketConn(net::PacketConnPtr salted, GeckoSizes sizes)
    : PacketConnWrapper(std::move(salted)), sizes_(sizes), rbuf_(65536) {}

Task<IoResult> GeckoPacketConn::WriteTo(std::span<const std::byte> p, const net::Addr& to) {
  if (p.empty()) co_return IoResult{0, Error{}};
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
  // Short headers (1-RTT data) look like any other salted datagram already.
  if (!(bytes[0] & kMarker)) co_return co_await conn_->WriteTo(p, to);
  const std::size_t chunks = kGeckoMinChunks + hysteria::RandomUint32() % (kGeckoMaxChunks - kGeckoMinChunks + 1);
  GeckoFrame f;
  // Only the low 8 bits go on the wire, so ids repeat after 256 split packets.
  f.msgId = static_cast<std::uint8_t>(nextId_.fetch_add(1) + 1);
  f.total = static_cast<std::uint8_t>(chunks);
  const std::size_t size = bytes.size() / chunks;
  for (std::size_t k = 0; k < chunks; ++k) {
    // The last fragment takes the remainder: 1200 bytes in 7 fragments are six of 171 and one of
    // 174. A packet with fewer bytes than fragments yields empty chunks, which still count towards
    // completion.
    const std::size_t from = k * size, end = k + 1 == chunks ? bytes.size() : from + size;
    f.index = static_cast<std::uint8_t>(k);
    f.chunk.assign(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(end));
    f.padding.resize(GeckoPadLen(f.chunk.size(), sizes_, hysteria::RandomUint32()));
    if (!f.padding.empty()) RAND_bytes(f.padding.data(), static_cast<int>(f.padding.size()));
    auto [frame, err] = EncodeGeckoFrame(f);
    if (err) co_return IoResult{0, err};
    IoResult w = co_await conn_->WriteTo(std::as_bytes(std::span(frame)), to);
    if (w.err()) co_return IoResult{0, w.err()};
  }
  co_return IoResult{p.size(), Error{}};
}

Task<net::PacketReadResult> GeckoPacketConn::ReadFrom(std::span<std::byte> p) {
  for (;;) {
    // rbuf_ is shared by all calls, so only one ReadFrom may run at a time.
    auto r = co_await conn_->ReadFrom(rbuf_);
    if (r.err && r.n == 0) co_return r;
    if (r.n == 0) continue;
    auto d = std::span(reinterpret_cast<const std::uint8_t*>(rbuf_.data()), r.n);
    std::optional<std::vector<std::uint8_t>> whole;
    if (!(d[0] & kMarker)) {
      whole.emplace(d.begin(), d.end());
    } else if (auto f = DecodeGeckoFrame(d)) {
      whole = Feed(r.addr.String(), std::move(*f));
    }
    // Invalid fragments and incomplete messages are skipped here, so the caller sees only whole
    // packets.
    if (!whole) continue;
    std::size_t n = std::min(p.size(), whole->size());
    std::memcpy(p.data(), whole->data(), n);
    co_return net::PacketReadResult{n, r.addr, Error{}};
  }
}

std::optional<std::vector<std::uint8_t>> GeckoPacketConn::Feed(const std::string& from, GeckoFrame f) {
  const TimePoint now = Clock::now();
  std::lock_guard lk(mu_);
  Expire(now);
  Key key{from, f.msgId};
  auto it = pending_.find(key);
  if (it == pending_.end()) {
    if (perSource_[from] >= kMaxPendingPerSource) return std::nullopt;
    if (pending_.size() >= kMaxPending) {
      auto oldest = std::min_element(pending_.begin(), pending_.end(),
                                     [](const auto& a, const auto& b) { return a.second.deadline < b.second.deadline; });
      // The count is updated before the erase because the source name is read from the entry being
      // removed.
      if (--perSource_[oldest->first.first] == 0) perSource_.erase(oldest->first.first);
      pending_.erase(oldest);
    }
    Entry e;
    e.chunks.resize(f.total);
    e.deadline = now + kLifetime;
    it = pending_.emplace(key, std::move(e)).first;
    ++perSource_[from];
  }
  Entry& e = it->second;
  // Drops duplicates and fragments whose count disagrees with the first one seen. Once the counts
  // match, the index is in range, since DecodeGeckoFrame has checked it against the count.
  if (e.chunks.size() != f.total || e.chunks[f.index]) return std::nullopt;
  e.chunks[f.index] = std::move(f.chunk);
  if (++e.have < e.chunks.size()) return std::nullopt;
  std::vector<std::uint8_t> whole;
  for (auto& c : e.chunks) whole.insert(whole.end(), c->begin(), c->end());
  pending_.erase(it);
  if (--perSource_[from] == 0) perSource_.erase(from);
  return whole;
}

// Incomplete messages go once their time is up; looked for at most every
// half lifetime.
void GeckoPacketConn::Expire(TimePoint now) {
  // Sweeps run only from Feed and at least 4 seconds apart, so an entry can outlive its 8-second
  // deadline. The caller must hold mu_.
  if (now - lastSweep_ < kLifetime / 2) return;
  lastSweep_ = now;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.deadline > now) {
      ++it;
      continue;
    }
    if (--perSource_[it->first.first] == 0) perSource_.erase(it->first.first);
    it = pending_.erase(it);
  }
}

std::size_t GeckoPacketConn::Pending() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

}  // namespace ostrel::transport::hysteria2
