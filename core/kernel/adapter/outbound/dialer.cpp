#include "core/kernel/adapter/outbound/dialer.hpp"

namespace ostrel::outbound {

constant::DialerPtr NewSocketDialer(DialOptions options) {
  return std::make_shared<dialer::Dialer>(dialer::NewDialer(std::move(options)));
}

}  // namespace ostrel::outbound
