// The "system" stack: the host's own TCP carries the streams. Each TCP flow
// read from the device is rewritten to a listener on the device's address
// and written back, so the host accepts it; the host's answers are
// rewritten back to the flow. UDP and ICMP stay with the user-space stack.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/kernel/common/buf/buffer.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/component/tun/device.hpp"
#include "core/kernel/config/general.hpp"
#include "core/kernel/listener/tun/handler.hpp"
#include "core/kernel/listener/tun/system_fastpath.hpp"

namespace ostrel::listener::tun {

class SystemStack {
 public:
  static errors::Result<std::unique_ptr<SystemStack>> New(ostrel::tun::Device& dev, const config::Tun& options,
                                                          std::shared_ptr<ListenerHandler> handler);
  ~SystemStack();
  // Takes a TCP packet read from the device (true), or leaves it (false).
  bool Divert(buf::Buffer& packet, const ostrel::tun::Offload& info);
  void Close();
  // Whether the host rewrites the flows' packets itself, and how many it has.
  bool InKernel() const noexcept { return st_->kernel != nullptr; }
  std::uint64_t RewrittenInKernel() const { return st_->kernel ? st_->kernel->Rewritten() : 0; }

 private:
  struct Family {
    transport::netstack::IpAddr addr, peer;  // the listener's address; the source flows get
    std::uint16_t port = 0;
    net::ListenerPtr listener;
  };
  struct Flow {
    transport::netstack::Endpoint src, dst;
    TimePoint used;
  };
  // What the accept loops share with the packet path; they keep it alive
  // after Close until they end.
  struct State {
    std::shared_ptr<ListenerHandler> handler;
    Family v4, v6;
    std::mutex mu;
    std::unordered_map<transport::netstack::FlowKey, std::uint16_t, transport::netstack::FlowKeyHash> ports;
    std::unordered_map<std::uint32_t, Flow> flows;  // by family bit and port
    std::uint16_t next = 0;
    std::atomic<bool> closed{false};
    std::unique_ptr<KernelRewrite> kernel;  // none: every packet is rewritten here
    std::uint16_t PortFor(const Family& f, const transport::netstack::FlowKey& k);
    bool Idle(const Flow& flow, TimePoint now) const;
    bool Lookup(bool v6, std::uint16_t port, Flow& out);
  };
  SystemStack(ostrel::tun::Device& dev, std::shared_ptr<State> st) : dev_(dev), st_(std::move(st)) {}
  static Task<void> Accept(std::shared_ptr<State> st, bool v6);

  ostrel::tun::Device& dev_;
  std::shared_ptr<State> st_;
};

}  // namespace ostrel::listener::tun
