#include "core/kernel/common/net/context_conn.hpp"

#include <atomic>
#include <memory>

namespace ostrel::net {

namespace {
struct Binding {
  std::atomic<bool> stopped{false};  // the close callback has finished
  std::atomic<bool> used{false};     // done has run
};
}  // namespace

DoneFunc SetupContextForConn(const ContextPtr& ctx, ConnPtr conn) {
  auto b = std::make_shared<Binding>();
  Context::CallbackId id = ctx->AfterFunc([conn = std::move(conn), b] {
    conn->Close();
    b->stopped.store(true, std::memory_order_release);
    b->stopped.notify_all();
  });
  return [ctx, id, b](Error* err) {
    if (b->used.exchange(true)) return;
    if (id != 0 && ctx->Stop(id)) return;
    // The callback has started: it only closes the connection, so this wait
    // is short.
    while (!b->stopped.load(std::memory_order_acquire)) b->stopped.wait(false, std::memory_order_acquire);
    if (Error e = ctx->Err(); e && err) *err = e;
  };
}

}  // namespace ostrel::net
