/*
 * Turns the different kinds of packet connection into one zero-copy read that yields a view, the
 * handle owning its storage, and the sender. The factory picks an adapter by the connection's
 * dynamic type; the reference and thread-safe wrappers are then layered on that result. They keep
 * the original connection as well when it works on managed buffers, so that this interface stays
 * reachable through the wrapper.
 */
#include "core/kernel/common/net/packet/packet.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/kernel/common/net/socket.hpp"

namespace ostrel::packet {

// Ending in the monostate is what makes a second call, or the destructor after a call, harmless.
void PutFunc::operator()() noexcept {
  if (auto* b = std::get_if<pool::Block>(&v_)) (void)pool::Put(std::move(*b));
  // A managed buffer gives its block back when it dies.
  v_.emplace<std::monostate>();
}

namespace detail {

// The length is tested before the family is read, and the bytes are copied into a local struct
// because sa carries no alignment promise. Another family or too short a length gives a default
// Addr.
net::Addr SenderAddr(const void* sa, std::size_t len) {
  namespace ip = asio::ip;
  auto* base = static_cast<const sockaddr*>(sa);
  if (len >= sizeof(sockaddr_in) && base->sa_family == AF_INET) {
    sockaddr_in in4;
    std::memcpy(&in4, sa, sizeof in4);
    return net::Addr::Udp(ip::address_v4(ntohl(in4.sin_addr.s_addr)), ntohs(in4.sin_port));
  }
  if (len >= sizeof(sockaddr_in6) && base->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    ip::address_v6 v6(bytes, in6.sin6_scope_id);
    if (v6.is_v4_mapped()) return net::Addr::Udp(ip::make_address_v4(ip::v4_mapped, v6), ntohs(in6.sin6_port));
    return net::Addr::Udp(v6, ntohs(in6.sin6_port));
  }
  return {};
}

net::Addr SenderOf(const net::Addr& dest) {
  if (dest.IsFqdn() && !dest.Host().empty()) return dest;
  if (dest.IsIp()) return net::Addr::Udp(dest.IpAddr(), dest.Port());
  return dest;
}

}  // namespace detail

// The order matters. EnhanceBufferPacketConnAdapter is both an EnhancePacketConn and a
// BufferPacketConn, so testing for the first keeps it from being wrapped a second time.
EnhancePacketConnPtr NewEnhancePacketConn(net::PacketConnPtr conn) {
  if (auto udp = std::dynamic_pointer_cast<net::UdpConn>(conn)) return std::make_shared<EnhanceUDPConnAdapter>(std::move(udp));
  if (auto e = std::dynamic_pointer_cast<EnhancePacketConn>(conn)) return e;
  if (dynamic_cast<net::BufferPacketConn*>(conn.get())) return std::make_shared<EnhanceBufferPacketConnAdapter>(std::move(conn));
  return std::make_shared<EnhancePacketConnAdapter>(std::move(conn));
}

EnhancePacketConnPtr NewRefPacketConn(net::PacketConnPtr conn, std::shared_ptr<void> ref) {
  EnhancePacketConnPtr pc = NewEnhancePacketConn(conn);
  // The passed connection is tested, not pc, because the wrapper sends its buffer operations
  // straight to it and holds it as their owner.
  if (dynamic_cast<net::BufferPacketConn*>(conn.get()))
    return std::make_shared<RefBufferPacketConn>(std::move(pc), std::move(ref), std::move(conn));
  return std::make_shared<RefPacketConn>(std::move(pc), std::move(ref));
}

EnhancePacketConnPtr NewThreadSafePacketConn(net::PacketConnPtr conn) {
  EnhancePacketConnPtr pc = NewEnhancePacketConn(conn);
  if (dynamic_cast<net::BufferPacketConn*>(conn.get()))
    return std::make_shared<ThreadSafeBufferPacketConn>(std::move(pc), std::move(conn));
  return std::make_shared<ThreadSafePacketConnImpl>(std::move(pc));
}

// --- EnhancePacketConnAdapter ----------------------------------------------------

Task<WaitReadResult> EnhancePacketConnAdapter::WaitReadFrom() {
  // The block is taken before the read, so it stays in use for as long as the read waits.
  pool::Block block = pool::Get(static_cast<std::ptrdiff_t>(kReadSize));
  net::PacketReadResult r = co_await conn_->ReadFrom(block.span());
  WaitReadResult out;
  out.addr = std::move(r.addr);
  out.err = std::move(r.err);
  if (r.n > 0) {
    // The count is clamped to the block, so a connection that reports more bytes than it was given
    // room for cannot stretch the view past the storage.
    out.data = block.span().first(r.n < block.size() ? r.n : block.size());
    out.put = PutFunc(std::move(block));
  } else {
    (void)pool::Put(std::move(block));
  }
  co_return out;
}

// --- EnhanceUDPConnAdapter -------------------------------------------------------

EnhanceUDPConnAdapter::EnhanceUDPConnAdapter(std::shared_ptr<net::UdpConn> conn) : PacketConnWrapper(std::move(conn)) {}

Task<WaitReadResult> EnhanceUDPConnAdapter::WaitReadFrom() {
  // Becomes kWouldBlock only after a receive has found the socket empty, which tells the next wait
  // that the earlier readiness is used up.
  net::Seen seen = net::Seen::kMaybeReady;
  for (;;) {
    // Readiness first: the block is taken only once a datagram is there.
    if (Error e = co_await conn_->WaitReadable(seen)) co_return WaitReadResult{{}, {}, {}, std::move(e)};
    pool::Block block = pool::Get(static_cast<std::ptrdiff_t>(kReadSize));
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    ssize_t n;
    do {
      // MSG_DONTWAIT keeps the thread from blocking when another reader took the datagram after
      // the readiness wait.
      n = ::recvfrom(conn_->NativeHandle(), block.data(), block.size(), MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&from), &fromLen);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // Saved first, because giving the block back may change errno.
      int code = errno;
      (void)pool::Put(std::move(block));
      // Someone else took the datagram: wait again.
      if (code == EAGAIN || code == EWOULDBLOCK) {
        seen = net::Seen::kWouldBlock;
        continue;
      }
      co_return WaitReadResult{
          {}, {}, {}, Error::FromCode(boost::system::error_code(code, boost::system::system_category()))};
    }
    WaitReadResult out;
    out.addr = detail::SenderAddr(&from, fromLen);
    // Zero bytes is a valid empty datagram, not an end of stream: the result carries the sender
    // and no error, and the block goes back at once.
    if (n > 0) {
      out.data = block.span().first(static_cast<std::size_t>(n));
      out.put = PutFunc(std::move(block));
    } else {
      (void)pool::Put(std::move(block));
    }
    co_return out;
  }
}

// --- EnhanceBufferPacketConnAdapter ----------------------------------------------

EnhanceBufferPacketConnAdapter::EnhanceBufferPacketConnAdapter(net::PacketConnPtr conn)
    : PacketConnWrapper(std::move(conn)),
      ops_(dynamic_cast<net::BufferPacketConn*>(conn_.get())),
      waiter_(net::CreatePacketReadWaiter(conn_.get())) {}

// Reads through the connection's own waiter when it has one, else into a fresh packet buffer, and
// brings both outcomes into the same result.
Task<WaitReadResult> EnhanceBufferPacketConnAdapter::WaitReadFrom() {
  buf::Buffer b;
  net::Addr dest;
  Error err;
  if (waiter_) {
    waiter_->InitializeReadWaiter(net::ReadWaitOptions{});
    net::PacketWaitResult r = co_await waiter_->WaitReadPacket();
    b = std::move(r.buffer);
    dest = std::move(r.dest);
    err = std::move(r.err);
  } else {
    b = buf::NewPacket();
    net::PacketBufferResult r = co_await ops_->ReadPacket(b);
    dest = std::move(r.value());
    err = std::move(r.err());
  }
  WaitReadResult out;
  out.addr = detail::SenderOf(dest);
  // An error discards whatever the buffer holds, but the address set above still reaches the
  // caller.
  if (err) {
    b.Release();
    out.err = std::move(err);
    co_return out;
  }
  if (b.IsNull() || b.IsEmpty()) {
    b.Release();
    co_return out;
  }
  // The view is taken before the buffer moves into put, which leaves b without it. The storage
  // itself stays where it is.
  out.data = b.Bytes();
  out.put = PutFunc(std::move(b));
  co_return out;
}

// --- reference and thread-safe wrappers -----------------------------------

RefBufferPacketConn::RefBufferPacketConn(EnhancePacketConnPtr pc, std::shared_ptr<void> ref, net::PacketConnPtr conn)
    : RefPacketConn(std::move(pc), std::move(ref)),
      owner_(std::move(conn)),
      ops_(dynamic_cast<net::BufferPacketConn*>(owner_.get())) {}

// The guard is made only once the lock is held, so a task destroyed while still waiting does not
// unlock for someone else. The bytes and the address are not copied here, so the caller must keep
// them valid through the wait for the lock too.
Task<IoResult> ThreadSafePacketConnImpl::WriteTo(std::span<const std::byte> p, const net::Addr& to) {
  co_await access_.Lock();
  AsyncUnlock unlock(access_);
  co_return co_await conn_->WriteTo(p, to);
}

ThreadSafeBufferPacketConn::ThreadSafeBufferPacketConn(EnhancePacketConnPtr pc, net::PacketConnPtr conn)
    : ThreadSafePacketConnImpl(std::move(pc)),
      owner_(std::move(conn)),
      ops_(dynamic_cast<net::BufferPacketConn*>(owner_.get())) {}

// Takes the same lock as WriteTo, so the two kinds of write exclude each other as well. The buffer
// is owned by this coroutine while it waits, but dest is only referenced.
Task<Error> ThreadSafeBufferPacketConn::WritePacket(buf::Buffer b, const net::Addr& dest) {
  co_await access_.Lock();
  AsyncUnlock unlock(access_);
  co_return co_await ops_->WritePacket(std::move(b), dest);
}

}  // namespace ostrel::packet

namespace ostrel::net {

// A null connection gives null, as does one without this capability.
std::shared_ptr<PacketReadWaiter> CreatePacketReadWaiter(NetObject* conn) {
  if (auto* c = dynamic_cast<PacketReadWaitCreator*>(conn)) return c->CreateReadWaiter();
  return nullptr;
}

}  // namespace ostrel::net
