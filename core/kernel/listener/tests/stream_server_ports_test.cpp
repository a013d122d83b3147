// The ports of a stream server that also answers HTTP/3: on port 0 the TCP
// port the system picks must be free for UDP as well.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/kernel/listener/inbound/stream_server.hpp"
#include "testsupport/cert.hpp"
#include "testsupport/netns.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::listener::inbound {
namespace {

// Whether a socket of that type can take 127.0.0.1:port now.
bool PortFree(int type, int port) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return free;
}

// In a namespace whose system-picked ports are 40000 and 40001, with 40001
// held for UDP. The system offers 40001 first, and again as soon as it is
// free: the server must hold it while it picks again, and end on 40000.
TEST(StreamServerPorts, HttpThreeOnPortZeroPassesOverAPortTakenForUdp) {
  std::string why;
  if (!testsupport::CanMakeNetns(&why)) GTEST_SKIP() << "needs network namespaces: " << why;
  const auto& cert = testsupport::LocalhostCert();
  ASSERT_TRUE(cert.ok);
  testsupport::Netns ns("talvane-ssp");
  ASSERT_TRUE(ns.Ok());
  int status = -1;
  ns.Exec("echo 40000 40001 > /proc/sys/net/ipv4/ip_local_port_range", &status);
  ASSERT_EQ(status, 0);
  ns.Run([&] {
    const int held = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(held, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(40001);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);

    transport::quic::TlsServerConfig tls;
    tls.certFile = cert.cert;
    tls.keyFile = cert.key;
    // The system's first pick is either port: each server is opened anew.
    for (int round = 0; round < 20; ++round) {
      auto server = std::make_shared<StreamServer>(Security{}, "", "", [](net::ConnPtr) -> Task<void> { co_return; });
      server->EnableXHTTP3(tls);
      Error err = server->Open("127.0.0.1:0");
      ASSERT_FALSE(err) << "round " << round << ": " << err.Text();
      const std::vector<net::Addr> addrs = server->AddrList();
      ASSERT_EQ(addrs.size(), 1u);
      EXPECT_EQ(addrs[0].Port(), 40000) << "round " << round;
      server->Close();
      // The sockets close on their own threads.
      ASSERT_TRUE(testsupport::WaitUntil(
          [] { return PortFree(SOCK_STREAM, 40000) && PortFree(SOCK_STREAM, 40001) && PortFree(SOCK_DGRAM, 40000); },
          std::chrono::seconds(5)))
          << "round " << round;
    }
    ::close(held);
  });
}

}  // namespace
}  // namespace ostrel::listener::inbound
