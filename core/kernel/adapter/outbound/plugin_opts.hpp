// What the obfuscation options of Shadowsocks (plugin-opts) and Snell
// (obfs-opts) share.
#pragma once

#include <string>

#include "core/kernel/common/structure/structure.hpp"

namespace ostrel::outbound {

// The obfuscation host when the plug-in names none.
inline constexpr const char* kDefaultObfsHost = "bing.com";

// Weakly typed, keys as written.
inline const structure::Decoder& PluginOptsDecoder() {
  static const structure::Decoder d(structure::DecoderOptions{"obfs", true, nullptr});
  return d;
}

// The port part of "host:port", for simple-obfs's HTTP Host header.
inline std::string PortOf(const std::string& addr) {
  std::size_t colon = addr.rfind(':');
  return colon == std::string::npos ? std::string() : addr.substr(colon + 1);
}

}  // namespace ostrel::outbound
