/*
 * Answers DNS traffic inside the process instead of sending it to the destination the flow names.
 * A stream gets one end of an in-memory pipe while a spawned task relays DNS on the other. For
 * datagrams, each write of acceptable size spawns a task that asks the resolver and passes the
 * answer through a one-place slot to whichever read takes it. Writers, readers and Close share
 * that slot under a mutex and wake each other through an event count.
 */
#include "core/kernel/adapter/outbound/dns.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstring>
#include <mutex>
#include <optional>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/deadline/pipe.hpp"
#include "core/kernel/common/net/packet/async.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::outbound {

OSTREL_DESCRIBE(DnsOption, f) {
  f.Base<BasicOption>("BasicOption", "proxy:,squash");
  f.Field("Name", &DnsOption::Name, "proxy:name");
}

namespace {

// Both arguments are taken by value, so the spawned coroutine keeps the context and its pipe end
// alive after the dial has returned.
Task<void> ServeStream(ContextPtr ctx, net::ConnPtr c) {
  co_await resolver::RelayDnsConn(std::move(ctx), std::move(c), Duration::zero());
}

struct DnsPacket {
  pool::Block data;
  net::Addr addr;
};

// Datagrams answered by the DNS service; one answer waits at a time.
class DnsPacketConn final : public packet::EnhancePacketConn {
 public:
  DnsPacketConn() {
    // Rooted in Background rather than in the listen call's context, so queries go on after that
    // call returns and end with Close.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  ~DnsPacketConn() override { Close(); }

  // Returns before the query is answered, so success only means the datagram was accepted. Answers
  // may arrive in a different order from their queries.
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override {
    if (ctx_->Done()) co_return IoResult{0, errors::NetClosed()};
    // An oversized datagram is dropped but reported as fully written, so the sender sees no error.
    if (p.size() > kDnsPacketSize) co_return IoResult{p.size(), {}};
    // The answer task outlives this call, so it needs its own copy of the caller's bytes.
    std::vector<std::uint8_t> query(reinterpret_cast<const std::uint8_t*>(p.data()),
                                    reinterpret_cast<const std::uint8_t*>(p.data()) + p.size());
    auto ex = co_await asio::this_coro::executor;
    rt::Spawn(ex, Answer(std::static_pointer_cast<DnsPacketConn>(shared_from_this()), std::move(query), to),
              "dns outbound answer");
    co_return IoResult{p.size(), {}};
  }

  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override {
    std::optional<DnsPacket> pk = co_await Take();
    if (!pk) co_return net::PacketReadResult{0, {}, errors::NetClosed()};
    // An answer longer than the buffer is cut and its rest lost: 700 bytes read into 512 return
    // 512.
    std::size_t n = std::min(p.size(), pk->data.size());
    std::memcpy(p.data(), pk->data.data(), n);
    (void)pool::Put(std::move(pk->data));
    co_return net::PacketReadResult{n, std::move(pk->addr), {}};
  }

  Task<packet::WaitReadResult> WaitReadFrom() override {
    std::optional<DnsPacket> pk = co_await Take();
    packet::WaitReadResult r;
    if (!pk) {
      r.err = errors::NetClosed();
      co_return r;
    }
    // The block moves into put below, so the reader must finish with data before it runs put.
    r.data = pk->data.span();
    r.addr = std::move(pk->addr);
    r.put = packet::PutFunc(std::move(pk->data));
    co_return r;
  }

  // Drops a waiting answer and wakes both sides: blocked reads then return the closed error, and
  // blocked Puts discard their packets.
  void Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      slot_.reset();
    }
    cancel_();
    ev_.NotifyAll();
  }
  net::Addr LocalAddr() const override { return net::Addr::Udp(asio::ip::make_address("127.0.0.1"), 53); }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

 private:
  // Holding self keeps the connection alive until the query ends. A failed or empty answer queues
  // nothing, so the client simply gets no reply.
  static Task<void> Answer(std::shared_ptr<DnsPacketConn> self, std::vector<std::uint8_t> query, net::Addr to) {
    auto [ctx, cancel] = Context::WithTimeout(self->ctx_, kDnsAnswerTimeout);
    std::vector<std::uint8_t> answer;
    Error err = co_await resolver::detail::relayDnsPacket(ctx, query, answer, kDnsPacketSize);
    cancel();
    if (err || answer.empty()) co_return;
    pool::Block b = pool::Get(static_cast<std::ptrdiff_t>(kDnsPacketSize));
    std::size_t n = std::min(answer.size(), kDnsPacketSize);
    std::memcpy(b.data(), answer.data(), n);
    b.resize(n);
    // The address the query was sent to becomes the answer's source, as the client expects from a
    // real server.
    DnsPacket pk{std::move(b), std::move(to)};
    co_await self->Put(std::move(pk));
  }

  Task<void> Put(DnsPacket pk) {
    for (;;) {
      // The key is taken before the slot is checked, so a notification arriving between the check
      // and the wait is not missed.
      auto key = ev_.Prepare();
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return;
        if (!slot_) {
          slot_.emplace(std::move(pk));
          break;
        }
      }
      co_await ev_.Wait(key);
    }
    ev_.NotifyAll();
  }

  Task<std::optional<DnsPacket>> Take() {
    for (;;) {
      auto key = ev_.Prepare();
      std::optional<DnsPacket> out;
      {
        std::lock_guard lk(mu_);
        if (slot_) {
          out = std::move(slot_);
          // A moved-from optional still counts as full; without the reset, Put would never see a
          // free slot.
          slot_.reset();
        } else if (closed_) {
          co_return std::nullopt;
        }
      }
      if (out) {
        // The slot is free now, so an answer waiting in Put can move in.
        ev_.NotifyAll();
        co_return out;
      }
      co_await ev_.Wait(key);
    }
  }

  ContextPtr ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  bool closed_ = false;
  std::optional<DnsPacket> slot_;
  packet::EventCount ev_;
};

}  // namespace

Task<constant::DialResult> Dns::DialContext(ContextPtr, MetadataPtr) {
  auto [a, b] = deadline::Pipe();
  auto ex = co_await asio::this_coro::executor;
  // The dial's context ends when the dial returns; the stream is served
  // until the client closes its end.
  rt::Spawn(ex, ServeStream(Context::Background(), b), "dns outbound stream");
  co_return constant::DialResult{NewConn(a, *this), {}};
}

Task<constant::ListenPacketResult> Dns::ListenPacketContext(ContextPtr, MetadataPtr metadata) {
  log::Debugln("[DNS] hijack udp:%s from %s", metadata->RemoteAddress(), metadata->SourceAddress());
  // Fills in a placeholder for a destination known only by host, so no lookup is needed; queries
  // go to the resolver whatever this address is.
  if (!metadata->DstIP) metadata->DstIP = asio::ip::make_address("127.0.0.2");
  auto pc = std::make_shared<DnsPacketConn>();
  co_return constant::ListenPacketResult{NewPacketConn(pc, shared_from_this()), {}};
}

Task<Error> Dns::ResolveUDP(ContextPtr, MetadataPtr metadata) {
  if (!metadata->DstIP) metadata->DstIP = asio::ip::make_address("127.0.0.2");
  co_return Error{};
}

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option) {
  BaseOption o = option.Base(option.Name, "", AdapterType::Dns);
  // The option record has no UDP key, so support is switched on here.
  o.UDP = true;
  return std::make_shared<Dns>(std::move(o));
}

}  // namespace ostrel::outbound
