// What the named listeners share: the addresses they serve.
#pragma once

#include <memory>
#include <string>

namespace ostrel::listener::inbound {

// The addresses a listener serves, comma-separated; empty before it listens.
template <class L>
std::string JoinAddrList(const std::shared_ptr<L>& l) {
  if (!l) return {};
  std::string out;
  for (const auto& a : l->AddrList()) {
    if (!out.empty()) out += ",";
    out += a.String();
  }
  return out;
}

}  // namespace ostrel::listener::inbound
