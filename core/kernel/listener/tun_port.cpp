// The classic TUN device's slot.
#include <memory>
#include <mutex>

#include "core/kernel/listener/listener.hpp"
#include "core/kernel/listener/tun/config.hpp"
#include "core/kernel/listener/tun/tun.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener {
namespace {

struct TunSlot {
  std::mutex mu;
  std::unique_ptr<tun::Listener> listener;
  ::ostrel::config::Tun last;
};
TunSlot& tunSlot() {
  static TunSlot s;
  return s;
}

}  // namespace

void ReCreateTun(::ostrel::config::Tun settings, constant::TunnelPtr tunnel) {
  tun::Sort(settings);
  auto& s = tunSlot();
  std::lock_guard lk(s.mu);
  if (s.listener && tun::Equal(settings, s.last)) {
    s.listener->OnReload();
    return;
  }
  if (s.listener) {
    (void)s.listener->Close();
    s.listener.reset();
  }
  if (settings.Enable) {
    auto [l, err] = tun::Listener::New(std::move(tunnel), {}, settings);
    if (err) {
      log::Errorln("Start TUN listening error: %s", err.Text());
      settings.Enable = false;
    } else {
      log::Infoln("[TUN] Tun adapter listening at: %s", l->Address());
      s.listener = std::move(l);
    }
  }
  s.last = std::move(settings);
}

::ostrel::config::Tun GetTunConf() {
  auto& s = tunSlot();
  std::lock_guard lk(s.mu);
  return s.listener ? s.listener->Config() : s.last;
}

void closeTunListener() {
  auto& s = tunSlot();
  std::lock_guard lk(s.mu);
  if (s.listener) {
    (void)s.listener->Close();
    s.listener.reset();
  }
}

}  // namespace ostrel::listener
