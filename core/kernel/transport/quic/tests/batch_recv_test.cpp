/*
 * Checks over loopback UDP sockets that a BatchReceiver gives back the datagrams that were sent,
 * and that a closed socket ends in an error. The first test sends runs through a GsoSender,
 * gathers the results with the Collect coroutine and compares bytes, order and sender port, once
 * batched and once not.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>

#include <cerrno>
#include <cstring>

#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/transport/quic/batch_recv.hpp"
#include "testsupport/gso.hpp"

namespace ostrel::transport::quic {
namespace {

namespace ip = boost::asio::ip;

// Datagram i of a run: its bytes tell its number and position.
std::vector<std::uint8_t> Datagram(int i, std::size_t size) {
  // Byte k is i * 31 + k modulo 256, so datagram 2 starts 62, 63, 64. Neighbours differ at each
  // position, which exposes a wrong split or a swap.
  std::vector<std::uint8_t> d(size);
  for (std::size_t k = 0; k < size; ++k) d[k] = static_cast<std::uint8_t>(i * 31 + k);
  return d;
}

struct Got {
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::vector<std::uint16_t> fromPorts;
  Error err;
};

// One Receive can yield several datagrams, so the loop counts datagrams and not calls, and may end
// with more than want. On an error it returns what it has so far, with err set.
Task<Got> Collect(BatchReceiver& rx, std::size_t want) {
  Got g;
  while (g.datagrams.size() < want) {
    if (Error e = co_await rx.Receive()) {
      g.err = e;
      break;
    }
    for (const auto& d : rx.Datagrams()) {
      g.datagrams.emplace_back(d.data.begin(), d.data.end());
      g.fromPorts.push_back(d.from.Port());
    }
  }
  co_return g;
}

// Runs of equal datagrams sent with GSO (and single ones between them) come
// out as the datagrams they were, in order, with their sender, whether the
// kernel hands them over coalesced (GRO) or one by one.
TEST(BatchReceiver, SplitsCoalescedRunsBackIntoTheirDatagrams) {
  struct Run {
    int count;
    std::size_t size, last;  // size of each datagram, of the last one
  };
  // 92 datagrams in all, with full and short last ones: {40, 1252, 77} is 39 of 1252 bytes and one
  // of 77.
  const std::vector<Run> runs = {{30, 1200, 1200}, {1, 300, 300}, {40, 1252, 77}, {1, 1452, 1452}, {20, 1000, 999}};
  for (bool batched : {true, false}) {
    auto [u, err] = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    ASSERT_FALSE(err) << err.Text();
    // Everything is sent before the first read, so the socket has to buffer all the runs; a
    // dropped datagram would leave Collect waiting for the deadline.
    int big = 4 << 20;
    ::setsockopt(std::static_pointer_cast<net::UdpConn>(u)->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    BatchReceiver rx(u, batched);
    EXPECT_EQ(rx.Batched(), batched);
    testsupport::GsoSender s;
    std::vector<std::vector<std::uint8_t>> want;
    int n = 0;
    for (const auto& r : runs) {
      std::vector<std::uint8_t> buf;
      for (int i = 0; i < r.count; ++i, ++n) {
        auto d = Datagram(n, i + 1 == r.count ? r.last : r.size);
        buf.insert(buf.end(), d.begin(), d.end());
        want.push_back(std::move(d));
      }
      ASSERT_TRUE(s.Send(u->LocalAddr().Port(), buf, r.count > 1 ? static_cast<int>(r.size) : 0)) << strerror(errno);
    }
    (void)u->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
    Got g = rt::RunAndWait(Collect(rx, want.size()));
    ASSERT_FALSE(g.err) << "batched " << batched << ": " << g.err.Text();
    // Must hold before the loop below, which indexes both result vectors by the expected count.
    ASSERT_EQ(g.datagrams.size(), want.size()) << "batched " << batched;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_TRUE(g.datagrams[i] == want[i]) << "datagram " << i << " batched " << batched << " size "
                                             << g.datagrams[i].size();
      EXPECT_EQ(g.fromPorts[i], s.Port());
    }
    u->Close();
  }
}

// The socket is closed before Receive starts, so this covers a call on a closed socket, not a
// close during a wait.
TEST(BatchReceiver, ClosedSocketEndsTheReceive) {
  auto [u, err] = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  ASSERT_FALSE(err) << err.Text();
  BatchReceiver rx(u);
  u->Close();
  Error e = rt::RunAndWait(rx.Receive());
  EXPECT_TRUE(e.Is(errors::NetClosed())) << e.Text();
}

}  // namespace
}  // namespace ostrel::transport::quic
