#include "core/kernel/transport/hysteria/common.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <charconv>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::transport::hysteria {


// The size test must come first, because CRYPTO_memcmp reads a.size() bytes from both sides.
// Different lengths therefore return at once, and two empty strings are equal.
bool SecretEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::uint32_t RandomUint32() {
  std::uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

ObfsPacketConn::ObfsPacketConn(net::PacketConnPtr pc, ObfuscatorPtr obfs)
    : PacketConnWrapper(std::move(pc)), obfs_(std::move(obfs)), rbuf_(65536), wbuf_(65536) {}

Task<net::PacketReadResult> ObfsPacketConn::ReadFrom(std::span<std::byte> p) {
  for (;;) {
    auto r = co_await conn_->ReadFrom(std::as_writable_bytes(std::span(rbuf_)));
    if (r.n == 0 && r.err) co_return r;
    std::size_t n = obfs_->Deobfuscate(std::span(rbuf_.data(), r.n),
                                       {reinterpret_cast<std::uint8_t*>(p.data()), p.size()});
    // A result of 0 without an error means the datagram was not ours, so the loop reads the next
    // one instead of handing the caller an empty packet.
    if (n > 0 || r.err) co_return net::PacketReadResult{n, r.addr, r.err};
  }
}

Task<IoResult> ObfsPacketConn::WriteTo(std::span<const std::byte> p, const net::Addr& to) {
  if (p.size() + obfs_->Overhead() > wbuf_.size()) co_return IoResult{0, Error::New("hysteria: packet too large to obfuscate")};
  // A listener's connections share this socket: a write that meets one
  // still waiting for the socket takes a buffer of its own.
  struct Release {
    std::atomic<bool>* flag;
    ~Release() {
      if (flag) flag->store(false);
    }
  };
  // exchange gives the previous value, so shared is true for the write that found wbuf_ free and
  // has now claimed it.
  bool shared = !writing_.exchange(true);
  // Clears the flag on every way out of the coroutine, but only for the write that claimed it. It
  // must outlive the socket write below, which still reads from wbuf_ while it waits.
  Release release{shared ? &writing_ : nullptr};
  std::vector<std::uint8_t> own;
  if (!shared) own.resize(p.size() + obfs_->Overhead());
  std::span<std::uint8_t> out = shared ? std::span(wbuf_) : std::span(own);
  std::size_t n = obfs_->Obfuscate({reinterpret_cast<const std::uint8_t*>(p.data()), p.size()}, out);
  IoResult r = co_await conn_->WriteTo(std::as_bytes(out.first(n)), to);
  if (r.err()) co_return IoResult{0, r.err()};
  co_return IoResult{p.size(), Error{}};
}

// Keeps the order of the list and any duplicates: "20-18,5" gives 18, 19, 20, 5. An empty item
// fails the whole list, so an empty text, "1,,2" and a trailing comma are all errors.
errors::Result<std::vector<std::uint16_t>> ParsePorts(std::string_view text) {
  auto number = [](std::string_view s) -> std::optional<std::uint16_t> {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end pointer must reach the end of the item, which rejects trailing characters such as
    // the "-3" left over from "1-2-3".
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
  };
  std::vector<std::uint16_t> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (item.find('-') != std::string_view::npos) {
      std::size_t dash = item.find('-');
      auto a = number(item.substr(0, dash)), b = number(item.substr(dash + 1));
      if (!a || !b) return Error::New("invalid port range");
      auto lo = std::min(*a, *b), hi = std::max(*a, *b);
      // The counter is wider than a port on purpose: with hi at 65535 a 16-bit counter would wrap
      // to 0 and the loop would not end.
      for (unsigned p = lo; p <= hi; ++p) out.push_back(static_cast<std::uint16_t>(p));
    } else {
      auto v = number(item);
      if (!v) return Error::New("invalid port");
      out.push_back(*v);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.empty()) return Error::New("invalid port");
  return {std::move(out), Error{}};
}

// --- port hopping ---------------------------------------------------------------

Task<errors::Result<std::shared_ptr<HopPacketConn>>> HopPacketConn::New(std::vector<net::Addr> servers,
                                                                         std::function<Duration()> interval,
                                                                         Opener open, ObfuscatorPtr obfs,
                                                                         net::Addr reportAs) {
  if (servers.empty()) co_return Error::New("invalid port");
  std::shared_ptr<HopPacketConn> h(new HopPacketConn());
  h->servers_ = std::move(servers);
  h->reportAs_ = reportAs.IsValid() ? std::move(reportAs) : h->servers_.front();
  h->open_ = std::move(open);
  h->obfs_ = std::move(obfs);
  auto [pc, err] = co_await h->open_();
  if (err) co_return err;
  h->cur_ = h->Wrap(pc);
  // The first port is drawn at random too, so the first server in the list has no priority.
  h->index_ = RandomUint32() % h->servers_.size();
  rt::Spawn(rt::NewStrand(), Receive(h, h->cur_), "hysteria hop receive");
  // The loop gets h as a weak pointer and so does not keep the connection alive. Without an
  // interval the port changes only through calls to Hop.
  if (interval) rt::Spawn(rt::NewStrand(), HopLoop(h, std::move(interval)), "hysteria hop");
  co_return errors::Result<std::shared_ptr<HopPacketConn>>(h, Error{});
}

HopPacketConn::~HopPacketConn() { Close(); }

net::PacketConnPtr HopPacketConn::Wrap(net::PacketConnPtr pc) const {
  if (!obfs_) return pc;
  return std::make_shared<ObfsPacketConn>(std::move(pc), obfs_);
}

Task<void> HopPacketConn::Receive(std::shared_ptr<HopPacketConn> self, net::PacketConnPtr pc) {
  std::weak_ptr<HopPacketConn> weak = self;
  self.reset();  // the socket's close ends this task; it keeps nothing alive
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto r = co_await pc->ReadFrom(buf);
    if (r.err && r.n == 0) {
      // A read timeout does not mean the socket is gone; any other error without data ends this
      // task.
      if (errors::IsTimeout(r.err)) continue;
      co_return;
    }
    // The strong reference lasts for one packet only and is dropped before the next read waits.
    auto h = weak.lock();
    if (!h) co_return;
    auto* b = reinterpret_cast<const std::uint8_t*>(buf.data());
    h->queue_.Push(std::vector<std::uint8_t>(b, b + r.n));
  }
}

Task<void> HopPacketConn::HopLoop(std::weak_ptr<HopPacketConn> weak, std::function<Duration()> interval) {
  for (;;) {
    co_await rt::Sleep(interval());
    auto h = weak.lock();
    if (!h) co_return;
    {
      std::lock_guard lk(h->mu_);
      if (h->closed_) co_return;
    }
    // The result is ignored: after a failed hop the current socket stays and the next interval
    // tries again.
    co_await h->Hop();
  }
}

Task<bool> HopPacketConn::Hop() {
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return false;
  }
  auto [pc, err] = co_await open_();
  if (err) co_return false;
  auto wrapped = Wrap(pc);
  net::PacketConnPtr old;
  {
    std::lock_guard lk(mu_);
    // Close may have run while open_ was waiting. It could not know of the new socket, so that one
    // has to be closed here.
    if (closed_) {
      wrapped->Close();
      co_return false;
    }
    // Sockets move along by one: with A open, the first hop gives cur_ B and prev_ A, the second
    // gives cur_ C and prev_ B and closes A. Answers still under way to the previous socket are
    // thus read for one more hop.
    old = std::move(prev_);
    prev_ = std::move(cur_);
    cur_ = wrapped;
    index_ = RandomUint32() % servers_.size();
    ++hops_;
  }
  if (old) old->Close();
  // The strand is a fresh one, so the receive task holds no lock of ours.
  rt::Spawn(rt::NewStrand(), Receive(std::static_pointer_cast<HopPacketConn>(shared_from_this()), wrapped),
            "hysteria hop receive");
  co_return true;
}

std::size_t HopPacketConn::Index() const {
  std::lock_guard lk(mu_);
  return index_;
}

std::size_t HopPacketConn::Hops() const {
  std::lock_guard lk(mu_);
  return hops_;
}

Task<net::PacketReadResult> HopPacketConn::ReadFrom(std::span<std::byte> p) {
  auto v = co_await queue_.Pop();
  if (!v) co_return net::PacketReadResult{0, {}, errors::NetClosed()};
  std::size_t n = std::min(p.size(), v->size());
  if (n) std::memcpy(p.data(), v->data(), n);
  co_return net::PacketReadResult{n, reportAs_, Error{}};
}

// The address passed in is ignored; the current port of the list decides. Socket and address are
// copied under the lock, so a hop during the write cannot destroy the socket in use.
Task<IoResult> HopPacketConn::WriteTo(std::span<const std::byte> p, const net::Addr&) {
  net::PacketConnPtr pc;
  net::Addr to;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return IoResult{0, errors::NetClosed()};
    pc = cur_;
    to = servers_[index_];
  }
  co_return co_await pc->WriteTo(p, to);
}

void HopPacketConn::Close() {
  net::PacketConnPtr cur, prev;
  {
    std::lock_guard lk(mu_);
    // Makes a second call harmless, which the destructor relies on after an explicit Close.
    if (closed_) return;
    closed_ = true;
    cur = std::move(cur_);
    prev = std::move(prev_);
  }
  if (prev) prev->Close();
  if (cur) cur->Close();
  queue_.Close();
}

net::Addr HopPacketConn::LocalAddr() const {
  std::lock_guard lk(mu_);
  return cur_ ? cur_->LocalAddr() : net::Addr{};
}

}  // namespace ostrel::transport::hysteria
