/*
 * Accepts connections in one loop and runs the subclass's Handle for each as a separate task, so a
 * slow one does not delay the next. Start must come before Address and Close, which use the
 * listener it stores. The loop and the tasks share ownership of the object and keep it alive.
 */
#include "core/kernel/listener/inbound/port_listener.hpp"

#include <chrono>

namespace ostrel::listener::inbound {

PortListener::~PortListener() {
  if (listener_) listener_->Close();
}

std::string PortListener::Address() const { return listener_->LocalAddr().String(); }

void PortListener::Close() {
  // Set before the socket closes, so the loop takes the resulting accept error as its end.
  closed_.store(true);
  listener_->Close();
}

void PortListener::Start(std::shared_ptr<PortListener> self, net::ListenerPtr ln, std::string_view address,
                         constant::TunnelPtr tunnel, Additions additions, const char* what) {
  self->listener_ = std::move(ln);
  self->addr_ = address;
  self->what_ = what;
  self->tunnel_ = std::move(tunnel);
  self->additions_ = std::make_shared<const Additions>(std::move(additions));
  rt::Spawn(rt::NewStrand(), AcceptLoop(self), self->what_ + " accept");
}

Task<void> PortListener::Serve(std::shared_ptr<PortListener> self, net::ConnPtr conn) {
  co_await self->Handle(std::move(conn));
}

Task<void> PortListener::AcceptLoop(std::shared_ptr<PortListener> self) {
  for (;;) {
    net::AcceptResult r = co_await self->listener_->Accept();
    if (r.err()) {
      if (self->closed_.load()) co_return;
      // Out of descriptors and the like: back off instead of spinning.
      co_await rt::Sleep(std::chrono::milliseconds(5));
      continue;
    }
    // Fetched first, because the next line moves the connection away.
    auto ex = r.value()->GetExecutor();
    rt::Spawn(ex, Serve(self, std::move(r.value())), self->what_ + " connection");
  }
}

}  // namespace ostrel::listener::inbound
