/*
 * Wraps outbound TCP and UDP connections so that the bytes passing through are counted as they
 * move: reads as download, writes as upload. A factory finds the chain holder inside the
 * connection, builds the record, pushes any initial counts, creates the tracker and joins it to
 * the manager last. From then on CountRead and CountWrite update the record and, if push_ is set,
 * the manager's counters. Close takes the tracker off the registry once and passes each call on to
 * the wrapped connection.
 */
#include "core/kernel/tunnel/statistic/tracker.hpp"

#include <chrono>

namespace ostrel::statistic {

namespace {

const Error& NoResolveUDP() {
  static const Error e = Error::New("outbound cannot resolve UDP destinations");
  return e;
}

// The record of a new tracker. The carrying hop is the chain's first entry,
// which the outbound set when it dialed and which appends never change, so it
// is classified once here rather than on every count.
TrackerInfoPtr NewInfo(constant::Connection* c, const constant::MetadataPtr& metadata, const constant::Rule* rule,
                       std::int64_t up, std::int64_t down) {
  auto info = std::make_shared<TrackerInfo>();
  // Writes into the caller's metadata object, which the record shares, so every holder of it sees
  // the destination.
  if (c && metadata) metadata->RemoteDst = c->RemoteDestination();
  info->UUID = utils::NewIDV4();
  info->Start = std::chrono::system_clock::now();
  info->Metadata = metadata;
  if (c) {
    // Taken once. The trackers' AppendToChains goes to the outbound and leaves this record as it
    // is, so hops appended later show in Chains() but not here.
    info->Chain = c->Chains();
    info->ProviderChain = c->ProviderChains();
  }
  info->UploadTotal.store(up);
  info->DownloadTotal.store(down);
  // Without a rule both texts stay empty.
  if (rule) {
    info->Rule = rule->RuleType().String();
    info->RulePayload = rule->Payload();
  }
  return info;
}

// Only the first name decides: a chain of DIRECT alone is not proxied, while one with DIRECT in
// second place is. An empty chain, as when no chain holder was found, counts as proxied.
bool Proxied(const constant::Chain& c) { return c.Names.empty() || c.Names.front() != "DIRECT"; }

// Brings the manager in line with the counts NewInfo stored in the record, which the tracker's
// constructor does not push. The bytes also enter the current second's rate.
void PushInitial(Manager* m, std::int64_t up, std::int64_t down, bool proxied) {
  if (up > 0) m->PushUploadedTo(up, proxied);
  if (down > 0) m->PushDownloadedTo(down, proxied);
}

}  // namespace

// --- TcpTracker -------------------------------------------------------------

TcpTracker::TcpTracker(net::ConnPtr conn, Manager* manager, TrackerInfoPtr info, bool pushToManager,
                       constant::Connection* outbound)
    : ConnWrapper(std::move(conn)),
      outbound_(outbound),
      manager_(manager),
      info_(std::move(info)),
      push_(pushToManager),
      proxied_(Proxied(info_->Chain)) {}

// Reached from the tracker's own reads and from copiers working below it. Each byte must come by
// one of these routes only, or it is counted twice.
void TcpTracker::CountRead(std::int64_t n) {
  if (n <= 0) return;
  info_->DownloadTotal.fetch_add(n, std::memory_order_relaxed);
  if (push_) manager_->PushDownloadedTo(n, proxied_);
}

void TcpTracker::CountWrite(std::int64_t n) {
  if (n <= 0) return;
  info_->UploadTotal.fetch_add(n, std::memory_order_relaxed);
  if (push_) manager_->PushUploadedTo(n, proxied_);
}

Task<IoResult> TcpTracker::Read(std::span<std::byte> p) {
  IoResult r = co_await conn_->Read(p);
  // Counted without looking at the error first, so bytes reported along with an error are
  // included.
  CountRead(static_cast<std::int64_t>(r.value()));
  co_return r;
}

Task<IoResult> TcpTracker::Write(std::span<const std::byte> p) {
  IoResult r = co_await conn_->Write(p);
  CountWrite(static_cast<std::int64_t>(r.value()));
  co_return r;
}

Task<Error> TcpTracker::ReadBuffer(buf::Buffer& b) {
  // The buffer may already hold data, and only its growth is counted: from 100 to 1500 bytes adds
  // 1400.
  std::size_t before = b.Len();
  Error e = co_await conn_->ReadBuffer(b);
  CountRead(static_cast<std::int64_t>(b.Len() - before));
  co_return e;
}

Task<Error> TcpTracker::WriteBuffer(buf::Buffer b) {
  // Taken before the move, after which b's length no longer tells what was sent.
  auto n = static_cast<std::int64_t>(b.Len());
  Error e = co_await conn_->WriteBuffer(std::move(b));
  CountWrite(n);
  co_return e;
}

void TcpTracker::Close() {
  // The exchange lets one caller through to Leave, even when both directions close at once.
  // Relaxed order is enough, since the flag guards no other data.
  if (!left_.exchange(true, std::memory_order_relaxed)) manager_->Leave(*this);
  conn_->Close();
}

// False means a waiter was lent and WaitReadBuffer will use it; true means there is none or it
// needs a copy, and WaitReadBuffer falls back to plain reads.
bool TcpTracker::InitializeReadWaiter(const net::ReadWaitOptions& opts) {
  auto* rw = utils::CachedCast<net::ReadWaiter>(net::UnwrapReader(conn_.get()));
  if (!rw || rw->InitializeReadWaiter(opts)) {
    waiter_ = nullptr;
    return true;
  }
  // Not owned: the waiter belongs to the connection below, which conn_ keeps alive.
  waiter_ = rw;
  return false;
}

Task<net::BufferReadResult> TcpTracker::WaitReadBuffer() {
  // ReadBuffer does the counting on this path, so it must not be repeated here. The lent waiter
  // below bypasses ReadBuffer, hence the explicit CountRead after it.
  if (!waiter_) {
    buf::Buffer b = buf::NewSize(buf::kStreamChunk);
    Error e = co_await ReadBuffer(b);
    co_return net::BufferReadResult{std::move(b), e};
  }
  net::BufferReadResult r = co_await waiter_->WaitReadBuffer();
  CountRead(static_cast<std::int64_t>(r.value().Len()));
  co_return r;
}

// Without a chain holder the call does nothing, and the getters below return empty values.
void TcpTracker::AppendToChains(const constant::ProxyAdapter& a) {
  if (outbound_) outbound_->AppendToChains(a);
}
constant::Chain TcpTracker::Chains() const { return outbound_ ? outbound_->Chains() : constant::Chain{}; }
constant::Chain TcpTracker::ProviderChains() const {
  return outbound_ ? outbound_->ProviderChains() : constant::Chain{};
}
std::string TcpTracker::RemoteDestination() const { return outbound_ ? outbound_->RemoteDestination() : ""; }

// Reads on the returned connection bypass this tracker, so the copier must report them through the
// function. That function holds a strong reference, keeping the tracker alive as long as the
// copier has it. The tracker must be owned by a shared_ptr, or shared_from_this throws.
CountedConn TcpTracker::UnwrapReader() {
  auto self = std::static_pointer_cast<TcpTracker>(shared_from_this());
  return {conn_, {[self](std::int64_t n) { self->CountRead(n); }}};
}

// The counterpart for writes: its function adds to the upload side.
CountedConn TcpTracker::UnwrapWriter() {
  auto self = std::static_pointer_cast<TcpTracker>(shared_from_this());
  return {conn_, {[self](std::int64_t n) { self->CountWrite(n); }}};
}

// --- UdpTracker -------------------------------------------------------------

UdpTracker::UdpTracker(net::PacketConnPtr conn, Manager* manager, TrackerInfoPtr info, bool pushToManager,
                       constant::PacketConnection* outbound)
    : PacketConnWrapper(std::move(conn)),
      enhanced_(packet::NewEnhancePacketConn(conn_)),
      outbound_(outbound),
      manager_(manager),
      info_(std::move(info)),
      push_(pushToManager),
      proxied_(Proxied(info_->Chain)) {}

void UdpTracker::CountRead(std::int64_t n) {
  if (n <= 0) return;
  info_->DownloadTotal.fetch_add(n, std::memory_order_relaxed);
  if (push_) manager_->PushDownloadedTo(n, proxied_);
}

void UdpTracker::CountWrite(std::int64_t n) {
  if (n <= 0) return;
  info_->UploadTotal.fetch_add(n, std::memory_order_relaxed);
  if (push_) manager_->PushUploadedTo(n, proxied_);
}

Task<packet::WaitReadResult> UdpTracker::WaitReadFrom() {
  // Reads through the wrapper that the constructor made around conn_, so ReadFrom's count is not
  // involved and the packet is counted here. An empty packet adds nothing.
  packet::WaitReadResult r = co_await enhanced_->WaitReadFrom();
  CountRead(static_cast<std::int64_t>(r.data.size()));
  co_return r;
}

Task<net::PacketReadResult> UdpTracker::ReadFrom(std::span<std::byte> p) {
  net::PacketReadResult r = co_await conn_->ReadFrom(p);
  CountRead(static_cast<std::int64_t>(r.n));
  co_return r;
}

Task<IoResult> UdpTracker::WriteTo(std::span<const std::byte> p, const net::Addr& to) {
  IoResult r = co_await conn_->WriteTo(p, to);
  // Adds what the write reported, not the size of p.
  CountWrite(static_cast<std::int64_t>(r.value()));
  co_return r;
}

void UdpTracker::Close() {
  // As with TCP, only the first Close leaves the registry, while later ones still reach the
  // connection.
  if (!left_.exchange(true, std::memory_order_relaxed)) manager_->Leave(*this);
  conn_->Close();
}

Task<Error> UdpTracker::ResolveUDP(ContextPtr ctx, constant::MetadataPtr metadata) {
  // A connection without a chain holder has nothing to resolve with, so the caller gets an error
  // instead of a call through null.
  if (!outbound_) co_return NoResolveUDP();
  co_return co_await outbound_->ResolveUDP(std::move(ctx), std::move(metadata));
}

void UdpTracker::AppendToChains(const constant::ProxyAdapter& a) {
  if (outbound_) outbound_->AppendToChains(a);
}
constant::Chain UdpTracker::Chains() const { return outbound_ ? outbound_->Chains() : constant::Chain{}; }
constant::Chain UdpTracker::ProviderChains() const {
  return outbound_ ? outbound_->ProviderChains() : constant::Chain{};
}
std::string UdpTracker::RemoteDestination() const { return outbound_ ? outbound_->RemoteDestination() : ""; }

// --- construction -----------------------------------------------------------

std::shared_ptr<TcpTracker> NewTCPTracker(net::ConnPtr conn, Manager* manager, constant::MetadataPtr metadata,
                                          const constant::Rule* rule, std::int64_t uploadTotal,
                                          std::int64_t downloadTotal, bool pushToManager) {
  // Looked up before conn is moved away below. The raw pointer stays valid because the tracker
  // keeps the connection that contains it.
  auto* c = net::FindCapability<constant::Connection>(conn.get());
  TrackerInfoPtr info = NewInfo(c, metadata, rule, uploadTotal, downloadTotal);
  // Must come before info is moved into the tracker, as the chain is read from it.
  if (pushToManager) PushInitial(manager, uploadTotal, downloadTotal, Proxied(info->Chain));
  auto t = std::make_shared<TcpTracker>(std::move(conn), manager, std::move(info), pushToManager, c);
  // Joining comes last, so the hook and the registry's readers meet a finished tracker. It cannot
  // be done in the constructor, since Join needs the shared pointer that owns the object.
  manager->Join(t);
  return t;
}

std::shared_ptr<UdpTracker> NewUDPTracker(net::PacketConnPtr conn, Manager* manager,
                                          constant::MetadataPtr metadata, const constant::Rule* rule,
                                          std::int64_t uploadTotal, std::int64_t downloadTotal,
                                          bool pushToManager) {
  // The same sequence as for TCP, but searching for the packet kind of chain holder.
  auto* c = net::FindCapability<constant::PacketConnection>(conn.get());
  TrackerInfoPtr info = NewInfo(c, metadata, rule, uploadTotal, downloadTotal);
  if (pushToManager) PushInitial(manager, uploadTotal, downloadTotal, Proxied(info->Chain));
  auto t = std::make_shared<UdpTracker>(std::move(conn), manager, std::move(info), pushToManager, c);
  // The registry now shares ownership, so a tracker the caller drops without Close stays listed.
  manager->Join(t);
  return t;
}

}  // namespace ostrel::statistic
