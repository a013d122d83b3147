// A SOCKS5 UDP association with the core's mixed port, as a client makes it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "core/host/tests/pipe_client.hpp"

namespace host_test {

class SocksUdp {
 public:
  ~SocksUdp() {
    if (udp_ >= 0) ::close(udp_);
    if (tcp_ >= 0) ::close(tcp_);
  }
  // The greeting and UDP ASSOCIATE on a control stream to proxyPort.
  bool Open(std::uint16_t proxyPort) {
    tcp_ = ConnectLoopback(proxyPort);
    if (tcp_ < 0) return false;
    const unsigned char hello[] = {5, 1, 0};
    const unsigned char associate[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    unsigned char reply[10];
    if (!WriteAll(tcp_, std::string(reinterpret_cast<const char*>(hello), sizeof hello)) || !ReadN(reply, 2) ||
        reply[1] != 0)
      return false;
    if (!WriteAll(tcp_, std::string(reinterpret_cast<const char*>(associate), sizeof associate)) ||
        !ReadN(reply, 10) || reply[1] != 0 || reply[3] != 1)
      return false;
    relay_.sin_family = AF_INET;
    relay_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(&relay_.sin_port, reply + 8, 2);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{0, 200'000};
    ::setsockopt(udp_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return udp_ >= 0;
  }
  // One datagram for 127.0.0.1:port.
  bool Send(std::uint16_t port, const std::string& payload) {
    std::string d = {0, 0, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
    d += payload;
    return ::sendto(udp_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&relay_), sizeof relay_) ==
           static_cast<ssize_t>(d.size());
  }
  // The payload of the next reply within about limit; empty for none.
  std::string Receive(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[2048];
    while (std::chrono::steady_clock::now() < end) {
      ssize_t n = ::recv(udp_, buf, sizeof buf, 0);
      if (n > 10) return std::string(buf + 10, static_cast<std::size_t>(n - 10));
    }
    return {};
  }

 private:
  bool ReadN(unsigned char* out, std::size_t n) {
    for (std::size_t got = 0; got < n;) {
      ssize_t r = ::read(tcp_, out + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  int tcp_ = -1, udp_ = -1;
  sockaddr_in relay_{};
};

// One datagram over a new association of proxyPort to 127.0.0.1:targetPort,
// and the payload of its answer; "" when none came within wait.
inline std::string Socks5UdpRoundTrip(std::uint16_t proxyPort, std::uint16_t targetPort, const std::string& payload,
                                      std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  SocksUdp s;
  if (!s.Open(proxyPort) || !s.Send(targetPort, payload)) return "";
  return s.Receive(wait);
}

}  // namespace host_test
