// A packet transport for the OpenVPN tests: packets to read are queued by
// the test, written packets are kept.
#pragma once

#include <mutex>
#include <vector>

#include "core/kernel/transport/openvpn/channel.hpp"

namespace ostrel::transport::openvpn {

// Packets to read queued by the test; written packets kept.
class FakeIO final : public PacketIO {
 public:
  void Close() override {
    inbox.Close();
  }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Task<PacketResult> ReadPacket(ContextPtr ctx) override { return inbox.Pop(std::move(ctx)); }
  Task<Error> WritePacket(ContextPtr, ByteView p) override {
    std::lock_guard lk(mu);
    written.emplace_back(p.begin(), p.end());
    co_return Error{};
  }
  std::vector<Bytes> Written() {
    std::lock_guard lk(mu);
    return written;
  }
  PacketQueue inbox{1024};
  std::mutex mu;
  std::vector<Bytes> written;
};

}  // namespace ostrel::transport::openvpn
