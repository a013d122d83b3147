// The connection bench's least SOCKS5 proxy relays as a proxy must, or its
// figures bound nothing: both ways with each end passed on, early bytes
// first, refusals and unreachable origins ending the client's connection.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include "bench/least_socks.hpp"
#include "bench/probe.hpp"
#include "testsupport/ports.hpp"

namespace {

using benchprobe::Connect;
using benchprobe::ReadN;
using benchprobe::SendAll;

// Reads until the peer's end: what came, or nothing when no end came
// within a few seconds.
std::optional<std::string> ReadToEnd(int fd) {
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string all;
  char b[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n == 0) return all;
    if (n < 0) return std::nullopt;
    all.append(b, static_cast<std::size_t>(n));
  }
}

std::string Request(int port, unsigned char atyp = 1) {
  return std::string{5, 1, 0, static_cast<char>(atyp), 127, 0, 0, 1, static_cast<char>(port >> 8),
                     static_cast<char>(port & 0xff)};
}

class LeastSocks : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::FreePort();
    proxy_ = std::make_unique<leastsocks::Proxy>(static_cast<std::uint16_t>(port_), 2);
    ASSERT_TRUE(proxy_->Ok());
  }
  int port_ = 0;
  std::unique_ptr<leastsocks::Proxy> proxy_;
};

TEST_F(LeastSocks, RelaysBothWaysAndPassesEachEndOn) {
  const std::string upload(3000, 'u'), download(100000, 'd');
  for (bool early : {false, true}) {
    SCOPED_TRACE(early ? "data sent with the request" : "each reply waited for");
    std::uint16_t originPort = 0;
    const int lfd = testsupport::ListenLoopback(4, originPort);
    ASSERT_GE(lfd, 0);
    std::optional<std::string> heard;
    // The origin answers only once the client's end has come through.
    std::thread origin([&] {
      const int c = ::accept(lfd, nullptr, nullptr);
      heard = ReadToEnd(c);
      if (heard) SendAll(c, download.data(), download.size());
      ::close(c);
    });
    const int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    const std::string hello{5, 1, 0}, req = Request(originPort);
    unsigned char reply[10];
    if (early) {
      const std::string all = hello + req + upload;
      ASSERT_TRUE(SendAll(fd, all.data(), all.size()));
      ASSERT_TRUE(ReadN(fd, reply, 2));
      ASSERT_TRUE(ReadN(fd, reply, 10));
    } else {
      ASSERT_TRUE(SendAll(fd, hello.data(), hello.size()));
      ASSERT_TRUE(ReadN(fd, reply, 2));
      ASSERT_TRUE(SendAll(fd, req.data(), req.size()));
      ASSERT_TRUE(ReadN(fd, reply, 10));
      ASSERT_TRUE(SendAll(fd, upload.data(), upload.size()));
    }
    EXPECT_EQ(reply[1], 0);
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(ReadToEnd(fd), std::optional(download));
    origin.join();
    EXPECT_EQ(heard, std::optional(upload));
    ::close(fd);
    ::close(lfd);
  }
}

TEST_F(LeastSocks, RefusalsAndUnreachableOriginsEndTheConnection) {
  // A port nobody listens on any more.
  std::uint16_t closedPort = 0;
  ::close(testsupport::ListenLoopback(1, closedPort));
  struct Case {
    const char* name;
    std::string request;
    int code;  // the reply's code, or -1 for none before the end
  } cases[] = {
      {"a name", Request(closedPort, 3), 8},
      {"IPv6", Request(closedPort, 4), 8},
      {"a bind request", std::string{5, 2, 0, 1, 127, 0, 0, 1, 0, 80}, 7},
      {"an origin that refuses", Request(closedPort), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    const std::string all = std::string{5, 1, 0} + c.request;
    ASSERT_TRUE(SendAll(fd, all.data(), all.size()));
    unsigned char reply[10];
    ASSERT_TRUE(ReadN(fd, reply, 2));
    if (c.code >= 0) {
      ASSERT_TRUE(ReadN(fd, reply, 10));
      EXPECT_EQ(reply[1], c.code);
    }
    EXPECT_EQ(ReadToEnd(fd), std::optional<std::string>(""));
    ::close(fd);
  }
}

}  // namespace
