/*
 * Refuses traffic without touching the network. DialContext reports success and hands back a
 * stream that ends at once or, for the drop form, makes buffer reads wait first, so the refusal
 * shows at the first read or write and not as a dial error. Packet flows get a connection that
 * discards what is sent and has nothing to receive. The factories at the end build the variants
 * from one class.
 */
#include "core/kernel/adapter/outbound/reject.hpp"

#include <atomic>

#include "core/kernel/common/structure/structure.hpp"

namespace ostrel::outbound {

OSTREL_DESCRIBE(RejectOption, f) {
  f.Base<BasicOption>("BasicOption", "proxy:,squash");
  f.Field("Name", &RejectOption::Name, "proxy:name");
}

namespace {

// Shared by the drop connections of the whole process. Relaxed order is enough because the count
// guards no other data.
std::atomic<std::size_t> dropReadsWaiting{0};

// Nothing to read, nothing written.
class NopConn : public net::Conn {
 public:
  Task<IoResult> Read(std::span<std::byte>) override { co_return IoResult{0, errors::EOF_()}; }
  Task<IoResult> Write(std::span<const std::byte>) override { co_return IoResult{0, errors::EOF_()}; }
  Task<Error> ReadBuffer(buf::Buffer&) override { co_return errors::EOF_(); }
  Task<Error> WriteBuffer(buf::Buffer) override { co_return errors::EOF_(); }
  void Close() override {}
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
};

// Like NopConn, but each buffer read (the relay's) ends only after the drop
// time, counted from the read's start, or when the connection is closed.
class DropConn final : public NopConn {
 public:
  // closed_ is the parent of each read's timeout context, so one call to close_ ends the reads now
  // waiting and makes later ones return at once.
  explicit DropConn(Duration d) : dropTime_(d) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    closed_ = std::move(ctx);
    close_ = std::move(cancel);
  }
  ~DropConn() override { close_(); }

  // Timeout and close both give the same end of file. With a drop time of 60 seconds, a read begun
  // at second 10 ends at second 70, or at second 25 if Close comes then. Deadlines have no effect
  // on the wait, since the inherited setters do nothing.
  Task<Error> ReadBuffer(buf::Buffer&) override {
    auto [ctx, cancel] = Context::WithTimeout(closed_, dropTime_);
    dropReadsWaiting.fetch_add(1, std::memory_order_relaxed);
    co_await ctx->Wait();
    dropReadsWaiting.fetch_sub(1, std::memory_order_relaxed);
    cancel();
    co_return errors::EOF_();
  }
  void Close() override {
    close_();
  }

 private:
  Duration dropTime_;
  ContextPtr closed_;
  CancelFunc close_;
};

// Writes report the full length as sent, so a sender sees no error while its datagrams vanish;
// reads end at once.
class NopPacketConn final : public net::PacketConn {
 public:
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte>) override {
    co_return net::PacketReadResult{0, {}, errors::EOF_()};
  }
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr&) override { co_return IoResult{p.size(), {}}; }
  void Close() override {}
  net::Addr LocalAddr() const override { return net::Addr::Udp(asio::ip::address_v4::any(), 0); }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
};

BaseOption BuiltinOption(std::string name, AdapterType tp) {
  BaseOption o;
  o.Name = std::move(name);
  o.Type = tp;
  o.UDP = true;
  return o;
}

}  // namespace

net::ConnPtr NewNopConn() { return std::make_shared<NopConn>(); }
std::size_t DropReadsWaiting() { return dropReadsWaiting.load(std::memory_order_relaxed); }

net::ConnPtr NewDropConn(Duration dropTime) { return std::make_shared<DropConn>(dropTime); }
net::PacketConnPtr NewNopPacketConn() { return std::make_shared<NopPacketConn>(); }

Task<constant::DialResult> Reject::DialContext(ContextPtr, MetadataPtr) {
  net::ConnPtr c = drop_ ? NewDropConn(dropTime_) : NewNopConn();
  co_return constant::DialResult{NewConn(std::move(c), *this), {}};
}

Task<constant::ListenPacketResult> Reject::ListenPacketContext(ContextPtr, MetadataPtr metadata) {
  if (!metadata->DstIP) metadata->DstIP = asio::ip::address_v4::any();
  // shared_from_this needs the outbound to be owned by a shared_ptr, as the factories below
  // ensure.
  co_return constant::ListenPacketResult{NewPacketConn(NewNopPacketConn(), shared_from_this()), {}};
}

Task<Error> Reject::ResolveUDP(ContextPtr, MetadataPtr metadata) {
  if (!metadata->DstIP) metadata->DstIP = asio::ip::address_v4::any();
  co_return Error{};
}

std::shared_ptr<Reject> NewReject(Duration dropTime) {
  return std::make_shared<Reject>(BuiltinOption("REJECT", AdapterType::Reject), false, dropTime);
}
std::shared_ptr<Reject> NewRejectDrop(Duration dropTime) {
  return std::make_shared<Reject>(BuiltinOption("REJECT-DROP", AdapterType::RejectDrop), true, dropTime);
}
std::shared_ptr<Reject> NewPass() {
  auto r = std::make_shared<Reject>(BuiltinOption("PASS", AdapterType::Pass), false);
  r->ClearId();
  return r;
}
std::shared_ptr<Reject> NewPassRule() {
  auto r = std::make_shared<Reject>(BuiltinOption("PASS-RULE", AdapterType::PassRule), false);
  r->ClearId();
  return r;
}

}  // namespace ostrel::outbound
