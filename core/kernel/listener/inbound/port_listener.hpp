// A TCP port whose accepted connections each go to one handler, run on the
// connection's own executor. The redirect, transparent and fixed-target
// ports differ only in how they read the destination.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/listener/inbound/addition.hpp"

namespace ostrel::listener::inbound {

class PortListener {
 public:
  virtual ~PortListener();
  std::string Address() const;
  const std::string& RawAddress() const { return addr_; }
  void Close();

 protected:
  PortListener() = default;
  // Takes the listening socket and starts accepting; `what` names the tasks
  // in logs.
  static void Start(std::shared_ptr<PortListener> self, net::ListenerPtr ln, std::string_view address,
                    constant::TunnelPtr tunnel, Additions additions, const char* what);
  // Serves one accepted connection.
  virtual Task<void> Handle(net::ConnPtr conn) = 0;

  constant::TunnelPtr tunnel_;
  std::shared_ptr<const Additions> additions_;

 private:
  static Task<void> AcceptLoop(std::shared_ptr<PortListener> self);
  static Task<void> Serve(std::shared_ptr<PortListener> self, net::ConnPtr conn);

  net::ListenerPtr listener_;
  std::string addr_;
  std::string what_;
  std::atomic<bool> closed_{false};
};

}  // namespace ostrel::listener::inbound
