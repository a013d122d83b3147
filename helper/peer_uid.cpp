#include "helper/peer_uid.hpp"

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace talvane::helper {
namespace {

constexpr std::string_view kTimeWait = "06";
constexpr std::string_view kListen = "0A";

bool ParseHex32(std::string_view s, uint32_t& v) {
  if (s.size() != 8) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// "0100007F:1F90" (v4) or 32 hex digits and a port (v6). The kernel prints
// each 32-bit word of the address as a native integer, so storing the parsed
// word back in native order restores the address's network byte order.
bool ParseEndpoint(std::string_view s, bool v6, SocketEndpoint& out) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view addr = s.substr(0, colon), port = s.substr(colon + 1);
  unsigned p = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), p, 16);
  if (r.ec != std::errc() || r.ptr != port.data() + port.size() || port.size() != 4) return false;
  out.port = static_cast<uint16_t>(p);
  if (!v6) {
    uint32_t w;
    if (!ParseHex32(addr, w)) return false;
    std::array<uint8_t, 4> a{};
    std::memcpy(a.data(), &w, 4);
    out = SocketEndpoint::V4(a, out.port);
    return true;
  }
  if (addr.size() != 32) return false;
  for (int i = 0; i < 4; ++i) {
    uint32_t w;
    if (!ParseHex32(addr.substr(static_cast<size_t>(i) * 8, 8), w)) return false;
    std::memcpy(out.addr.data() + i * 4, &w, 4);
  }
  return true;
}

std::string ReadFile(const char* path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

SocketEndpoint SocketEndpoint::V4(std::array<uint8_t, 4> a, uint16_t port) {
  SocketEndpoint e;
  e.addr[10] = 0xFF;
  e.addr[11] = 0xFF;
  std::memcpy(e.addr.data() + 12, a.data(), 4);
  e.port = port;
  return e;
}

SocketEndpoint SocketEndpoint::V6(std::array<uint8_t, 16> a, uint16_t port) {
  SocketEndpoint e;
  e.addr = a;
  e.port = port;
  return e;
}

namespace {

// Calls row(local, remote, state, uid) for every well-formed row until it
// answers true; returns that row's uid.
template <class Row>
std::optional<uid_t> FindRow(std::string_view table, bool ipv6_table, Row row) {
  size_t pos = table.find('\n');  // skip the heading
  while (pos != std::string_view::npos && pos < table.size()) {
    size_t next = table.find('\n', pos + 1);
    std::string_view line = table.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos
                                                                                 : next - pos - 1);
    pos = next;
    // sl local rem st tx:rx tr:when retrnsmt uid ...
    std::string_view fields[8];
    size_t n = 0, i = 0;
    while (n < 8) {
      while (i < line.size() && line[i] == ' ') ++i;
      if (i >= line.size()) break;
      size_t b = i;
      while (i < line.size() && line[i] != ' ') ++i;
      fields[n++] = line.substr(b, i - b);
    }
    if (n < 8) continue;
    SocketEndpoint l, r;
    if (!ParseEndpoint(fields[1], ipv6_table, l) || !ParseEndpoint(fields[2], ipv6_table, r)) continue;
    unsigned long uid = 0;
    auto res = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid, 10);
    if (res.ec != std::errc() || res.ptr != fields[7].data() + fields[7].size()) continue;
    if (row(l, r, fields[3])) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> FindSocketOwner(std::string_view table, bool ipv6_table,
                                     const SocketEndpoint& local, const SocketEndpoint& remote) {
  return FindRow(table, ipv6_table, [&](const SocketEndpoint& l, const SocketEndpoint& r, std::string_view st) {
    return l == local && r == remote && st != kTimeWait;
  });
}

std::optional<uid_t> FindListenerOwner(std::string_view table, bool ipv6_table, uint16_t port) {
  const SocketEndpoint loop4 = SocketEndpoint::V4({127, 0, 0, 1}, port);
  const SocketEndpoint any4 = SocketEndpoint::V4({0, 0, 0, 0}, port);
  const SocketEndpoint any6 = SocketEndpoint::V6({}, port);
  return FindRow(table, ipv6_table, [&](const SocketEndpoint& l, const SocketEndpoint&, std::string_view st) {
    return st == kListen && (l == loop4 || l == any4 || l == any6);
  });
}

std::optional<uid_t> ListenerOwner(uint16_t port) {
  if (auto uid = FindListenerOwner(ReadFile("/proc/net/tcp"), false, port)) return uid;
  return FindListenerOwner(ReadFile("/proc/net/tcp6"), true, port);
}

std::optional<uid_t> PeerSocketOwner(const SocketEndpoint& peer, const SocketEndpoint& self) {
  // The peer's socket has the peer's endpoint as its own address. An IPv4
  // client shows up in tcp; a dual-stack client socket in tcp6, mapped.
  if (auto uid = FindSocketOwner(ReadFile("/proc/net/tcp"), false, peer, self)) return uid;
  return FindSocketOwner(ReadFile("/proc/net/tcp6"), true, peer, self);
}

bool CallerAllowed(std::optional<uid_t> peer_uid, uid_t allowed_uid) {
  return peer_uid.has_value() && *peer_uid == allowed_uid;
}

}  // namespace talvane::helper
