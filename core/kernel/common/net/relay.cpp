#include "core/kernel/common/net/relay.hpp"

#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <exception>
#include <memory>

#include "core/kernel/common/net/async_event.hpp"
#include "core/kernel/common/net/copy.hpp"
#include "core/kernel/common/net/socket.hpp"

namespace ostrel::net {

void HalfClose(Conn& c) {
  if (auto* h = FindCapability<HalfCloser>(&c)) (void)h->CloseWrite();
  else c.Close();
}

namespace {

// Whether c reads and writes one plain socket, through wrappers that only
// count or pass both directions on.
bool OnPlainSocket(Conn* c) {
  while (c) {
    if (utils::CachedCast<TcpConn>(c)) return true;
    if (!utils::CachedCast<ByteCounter>(c) && !(c->ReaderReplaceable() && c->WriterReplaceable())) return false;
    c = utils::CachedCast<Conn>(c->Upstream());
  }
  return false;
}

// Which directions have read their source to its end.
struct Ends {
  std::atomic<bool> reached[2]{false, false};
};

// Errors only choose between closing and half-closing the destination. The
// direction that ends last leaves a plain socket whose own end was read
// as it is: the relay closes it at once, and a socket with nothing left to
// read sends the same FIN on close as on shutdown.
Task<void> CopyOneWay(ConnPtr dst, ConnPtr src, std::shared_ptr<Ends> ends, int self) {
  bool failed = false;
  try {
    IoResult r = co_await Copy(dst, src);
    failed = static_cast<bool>(r.err());
  } catch (...) {
    rt::ReportFault("relay", std::current_exception());
    failed = true;
  }
  if (failed) {
    dst->Close();
    co_return;
  }
  ends->reached[self].store(true);
  if (ends->reached[1 - self].load() && OnPlainSocket(dst.get())) co_return;
  HalfClose(*dst);
}

}  // namespace

Task<void> Relay(ConnPtr left, ConnPtr right) {
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<detail::AsyncEvent>();
  auto ends = std::make_shared<Ends>();
  asio::co_spawn(ex, CopyOneWay(left, right, ends, 0), [done](std::exception_ptr) { done->Set(); });
  co_await CopyOneWay(right, left, ends, 1);
  co_await done->Wait();
  left->Close();
  right->Close();
}

}  // namespace ostrel::net
