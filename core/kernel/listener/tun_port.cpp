// The classic TUN device's slot.
#include <memory>
#include <mutex>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/listener/listener.hpp"
#include "core/kernel/listener/port_slots.hpp"
#include "core/kernel/listener/tun/config.hpp"
#include "core/kernel/listener/tun/tun.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener {
Error PortManager::ReCreateTun(config::Tun settings, constant::TunnelPtr tunnel) {
  tun::Sort(settings);
  auto& s = slots_->tun;
  std::lock_guard lk(s.mu);
  if (s.listener && tun::Equal(settings, s.last)) {
    s.listener->OnReload();
    return {};
  }
  // A second device beside the running one could take its name and routes,
  // so this one is closed first and put back when the new one fails.
  const bool wasRunning = s.listener != nullptr;
  config::Tun before = s.last;
  if (s.listener) {
    s.listener->Close();
    s.listener.reset();
  }
  Error failure;
  if (settings.Enable) {
    auto [l, err] = tun::Listener::New(tunnel, {}, settings);
    if (err) {
      log::Errorln("Start TUN listening error: %s", err.Text());
      failure = Errorf("tun: %w", err);
      settings.Enable = false;
    } else {
      log::Infoln("[TUN] Tun adapter listening at: %s", l->Address());
      s.listener = std::move(l);
    }
  }
  if (failure && wasRunning) {
    auto [back, err] = tun::Listener::New(std::move(tunnel), {}, before);
    if (!err) {
      s.listener = std::move(back);
      s.last = std::move(before);
      return failure;
    }
  }
  s.last = std::move(settings);
  return failure;
}

config::Tun PortManager::GetTunConf() const {
  auto& s = slots_->tun;
  std::lock_guard lk(s.mu);
  return s.listener ? s.listener->Config() : s.last;
}

void PortManager::CloseTun() {
  auto& s = slots_->tun;
  std::lock_guard lk(s.mu);
  if (s.listener) {
    s.listener->Close();
    s.listener.reset();
  }
}

}  // namespace ostrel::listener
