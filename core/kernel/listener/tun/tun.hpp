// The TUN listener: brings up the device with a stack on it and hands what
// the stack receives to its traffic handler.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "core/kernel/component/dialer/dialer.hpp"
#include "core/kernel/component/tun/batch.hpp"
#include "core/kernel/component/tun/device.hpp"
#include "core/kernel/config/general.hpp"
#include "core/kernel/listener/inbound/addition.hpp"
#include "core/kernel/listener/tun/config.hpp"
#include "core/kernel/listener/tun/handler.hpp"

namespace ostrel::listener::tun {

class SystemStack;

// Names the physical interface outgoing connections leave through, never
// the device itself.
class CDialerInterfaceFinder final : public dialer::InterfaceFinder {
 public:
  CDialerInterfaceFinder(std::string tunName, std::shared_ptr<ostrel::tun::DefaultInterfaceMonitor> monitor)
      : tunName_(std::move(tunName)), monitor_(std::move(monitor)) {}
  std::string FindInterfaceName(const dialer::IPAddr& ip) override;
  std::string DefaultInterfaceName(const dialer::IPAddr& ip);

 private:
  std::string tunName_;
  std::shared_ptr<ostrel::tun::DefaultInterfaceMonitor> monitor_;
};

class Listener {
 public:
  static errors::Result<std::unique_ptr<Listener>> New(constant::TunnelPtr tunnel, inbound::Additions additions,
                                                       config::Tun options);
  ~Listener();
  void Close();
  const std::string& Address() const noexcept { return addrStr_; }
  const config::Tun& Config() const noexcept { return options_; }
  void OnReload();
  const std::shared_ptr<ListenerHandler>& Handler() const noexcept { return handler_; }
  // The system stack, with the "system" and "mixed" kinds.
  const SystemStack* System() const noexcept { return system_.get(); }

 private:
  Listener() = default;
  Error StartStack(const std::string& kind);

  bool closed_ = false;
  config::Tun options_;
  std::shared_ptr<ListenerHandler> handler_;
  std::string tunName_;
  std::string addrStr_;
  std::unique_ptr<ostrel::tun::Device> tunIf_;
  std::shared_ptr<transport::netstack::Stack> tunStack_;
  std::unique_ptr<SystemStack> system_;
  std::vector<std::thread> readers_;
  std::shared_ptr<ostrel::tun::BatchWriter> writer_;
  std::shared_ptr<ostrel::tun::DefaultInterfaceMonitor> defaultInterfaceMonitor_;
  std::shared_ptr<CDialerInterfaceFinder> finder_;
  std::vector<std::string> dnsServerIp_;
};

}  // namespace ostrel::listener::tun
