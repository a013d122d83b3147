// UDP servers on 127.0.0.1 that send every datagram back, and checks of the
// echoes through a packet connection.
#pragma once

#include <thread>

#include "core/kernel/listener/tests/listener_test_util.hpp"

namespace ostrel::listener::testutil {

// On the kernel's own sockets.
class UdpEcho {
 public:
  UdpEcho() {
    auto [u, err] = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    EXPECT_FALSE(err) << err.Text();
    pc_ = u;
    rt::Spawn(pc_->GetExecutor(), Loop(pc_), "echo");
  }
  ~UdpEcho() { pc_->Close(); }
  std::uint16_t Port() const { return pc_->LocalAddr().Port(); }

 private:
  static Task<void> Loop(std::shared_ptr<net::UdpConn> pc) {
    std::vector<std::byte> b(65536);
    for (;;) {
      net::PacketReadResult r = co_await pc->ReadFrom(b);
      if (r.err) co_return;
      co_await pc->WriteTo(std::span(b.data(), r.n), r.addr);
    }
  }
  std::shared_ptr<net::UdpConn> pc_;
};

// The same echo on a plain socket with a thread of its own, for tests whose
// peer stays out of the kernel's runtime.
class SocketUdpEcho {
 public:
  SocketUdpEcho() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      char buf[2048];
      for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) return;
        ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~SocketUdpEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t Port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
  std::thread thread_;
};

// Sends one datagram of each size through pc to `to` and checks that each
// comes back whole, from `to`.
inline void ExpectEchoes(const net::PacketConnPtr& pc, const net::Addr& to, std::initializer_list<std::size_t> sizes) {
  std::vector<std::byte> b(65536);
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string msg(size, static_cast<char>('a' + size % 26));
    ASSERT_FALSE(RunTask(pc->WriteTo(std::as_bytes(std::span(msg)), to)).err());
    (void)pc->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
    net::PacketReadResult r = RunTask(pc->ReadFrom(b));
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_EQ(r.n, size);
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(b.data()), r.n) == msg);
    EXPECT_EQ(r.addr.String(), to.String());
  }
}

inline Task<net::PacketReadResult> ReadDatagram(net::PacketConnPtr pc, std::span<std::byte> b) {
  co_return co_await pc->ReadFrom(b);
}

// A DNS query for example.com (type A) and a larger datagram through pc to
// the echo at to: each comes back whole, from the echo's port.
inline void ExpectDnsEchoes(const net::PacketConnPtr& pc, const net::Addr& to) {
  const std::string query("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x07" "example\x03" "com\x00\x00\x01\x00\x01", 29);
  std::vector<std::byte> b(65535);
  for (const std::string& msg : {query, std::string(1400, 'q')}) {
    ASSERT_FALSE(RunTask(pc->WriteTo(std::as_bytes(std::span(msg)), to)).err());
    auto r = RunTask(ReadDatagram(pc, b));
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.addr.Port(), to.Port());
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(b.data()), r.n) == msg) << r.n;
  }
}

}  // namespace ostrel::listener::testutil
