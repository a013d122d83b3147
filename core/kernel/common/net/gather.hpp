// Gathered writes: several buffers in one system call where the writer
// chain ends at a plain socket.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <span>

#include "core/kernel/common/net/socket.hpp"

namespace ostrel::net {

// Enough for a large read's worth of 16 KiB records or chunks.
inline constexpr std::size_t kMaxGathered = 24;

// Writes every part to c, in order, unless an error comes first. Where c's
// writer chain ends at a plain socket, two or more parts leave in as few
// sendmsg calls as the socket takes (a write deadline is then seen when the
// socket would block); otherwise one Write each.
inline Task<Error> WriteGathered(Conn& c, std::span<const std::span<const std::byte>> parts) {
  auto* s = parts.size() > 1 ? utils::CachedCast<TcpConn>(UnwrapWriter(&c)) : nullptr;
  if (!s || parts.size() > kMaxGathered) {
    for (std::span<const std::byte> p : parts) {
      if (p.empty()) continue;
      IoResult w = co_await c.Write(p);
      if (w.err()) co_return w.err();
    }
    co_return Error{};
  }
  std::array<iovec, kMaxGathered> iov;
  std::size_t count = 0;
  for (std::span<const std::byte> p : parts)
    if (!p.empty()) iov[count++] = {const_cast<std::byte*>(p.data()), p.size()};
  std::size_t first = 0;
  while (first < count) {
    if (s->Closed()) co_return errors::NetClosed();
    msghdr m{};
    m.msg_iov = iov.data() + first;
    m.msg_iovlen = count - first;
    ssize_t n = ::sendmsg(s->NativeHandle(), &m, MSG_NOSIGNAL);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK)
        co_return s->Closed() ? errors::NetClosed()
                              : Error::FromCode(boost::system::error_code(err, boost::system::system_category()));
      if (Error e = co_await s->WaitWritable(Seen::kWouldBlock)) co_return e;
      continue;
    }
    // Past the parts that went whole, into the one that went in part.
    auto left = static_cast<std::size_t>(n);
    while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < count) {
      iov[first].iov_base = static_cast<std::byte*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  co_return Error{};
}

}  // namespace ostrel::net
