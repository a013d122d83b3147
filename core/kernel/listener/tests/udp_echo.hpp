// A UDP server on the kernel's own sockets that sends every datagram back.
#pragma once

#include "core/kernel/listener/tests/listener_test_util.hpp"

namespace ostrel::listener::testutil {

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

}  // namespace ostrel::listener::testutil
