// The least SOCKS5 relay there is: a thread per connection, the handshake
// read as one client sends it (greeting, then an IPv4 request), then both
// ways pumped by blocking calls. It moves bytes the way the core's relay
// does, without anything else: splice() through a 256 KiB pipe, or read()
// and write() through a 32 KiB buffer. One download through a relay can
// outrun the same download over bare sockets (two connections keep more
// bytes in flight and spread the TCP work over more cores), so the best of
// bare sockets and these relays is the ceiling of a relayed download.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "bench/probe.hpp"
#include "testsupport/ports.hpp"

namespace benchrelay {

enum class Pump { Splice, Copy };

class LeastRelay {
 public:
  // onStart runs on the accepting thread first (to pin it); the relay
  // threads it starts inherit what it set.
  explicit LeastRelay(Pump pump, std::function<void()> onStart = nullptr) {
    std::uint16_t p = 0;
    fd_ = testsupport::ListenLoopback(256, p);
    port_ = p;
    acceptor_ = std::thread([this, pump, onStart = std::move(onStart)] {
      if (onStart) onStart();
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread(Serve, c, pump).detach();
      }
    });
  }
  ~LeastRelay() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
  }
  LeastRelay(const LeastRelay&) = delete;
  LeastRelay& operator=(const LeastRelay&) = delete;
  int Port() const { return port_; }

 private:
  static constexpr std::size_t kPipeBytes = 256 * 1024, kCopyBytes = 32 * 1024;

  static void SpliceOneWay(int from, int to) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      ::fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(kPipeBytes));
      for (;;) {
        ssize_t n = ::splice(from, nullptr, p[1], nullptr, kPipeBytes, SPLICE_F_MOVE);
        if (n <= 0) break;
        while (n > 0) {
          ssize_t m = ::splice(p[0], nullptr, to, nullptr, static_cast<std::size_t>(n), SPLICE_F_MOVE);
          if (m <= 0) break;
          n -= m;
        }
        if (n > 0) break;
      }
      ::close(p[0]);
      ::close(p[1]);
    }
    ::shutdown(to, SHUT_WR);
  }

  static void CopyOneWay(int from, int to) {
    std::vector<char> buf(kCopyBytes);
    for (;;) {
      ssize_t n = ::read(from, buf.data(), buf.size());
      if (n <= 0 || !benchprobe::SendAll(to, buf.data(), static_cast<std::size_t>(n))) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  static void Serve(int c, Pump pump) {
    unsigned char hello[3], req[10];
    const unsigned char choice[] = {5, 0}, ok[] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    int o = -1;
    if (benchprobe::ReadN(c, hello, 3) && benchprobe::SendAll(c, choice, 2) && benchprobe::ReadN(c, req, 10) &&
        req[3] == 1)
      o = benchprobe::Connect((req[8] << 8) | req[9]);
    if (o >= 0 && benchprobe::SendAll(c, ok, sizeof ok)) {
      auto oneWay = pump == Pump::Splice ? SpliceOneWay : CopyOneWay;
      std::thread up(oneWay, c, o);
      oneWay(o, c);
      up.join();
    }
    if (o >= 0) ::close(o);
    ::close(c);
  }

  int fd_ = -1, port_ = 0;
  std::thread acceptor_;
};

}  // namespace benchrelay
