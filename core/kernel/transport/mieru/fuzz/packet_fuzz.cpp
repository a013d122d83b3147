// Fuzz entry point of the mieru UDP datagram decoder: arbitrary bytes never
// open under a key they were not sealed with, datagrams sealed from the
// input (any type, session, sequence and acknowledgement numbers, window and
// payload) open to what was sealed, and a server underlay takes them all in
// without fault.
#include <string>

#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/fuzz/bytes_conn.hpp"
#include "core/kernel/transport/mieru/udp_underlay.hpp"
#include "testsupport/fuzz_check.hpp"

namespace mieru_packet_fuzz {

using namespace ostrel;

constexpr testsupport::FuzzCheck Check{"mieru packet fuzz"};

// A socket that takes every datagram and never has one to read.
class SinkPacketConn final : public net::PacketConn {
 public:
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte>) override {
    co_return net::PacketReadResult{0, {}, errors::NetClosed()};
  }
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr&) override { co_return IoResult{p.size(), {}}; }
  void Close() override {}
  net::Addr LocalAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
};

std::uint32_t U32(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | (at + i < b.size() ? b[at + i] : 0);
  return v;
}

Task<int> Run(std::string input) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  transport::mieru::Key key = transport::mieru::DeriveKey(transport::mieru::HashPassword("fuzz", "fuzz pw"), transport::mieru::UnixMinute());
  Check(!transport::mieru::OpenPacket(bytes, std::span(&key, 1)), "forged bytes opened as a datagram");

  // Each datagram takes 12 header bytes (type, session, sequence, ack and
  // window, padding, length) and that many payload bytes from the input.
  std::vector<std::vector<std::uint8_t>> sealed;
  for (std::size_t at = 0; at + 12 <= bytes.size();) {
    transport::mieru::PacketMetadata md;
    md.type = static_cast<transport::mieru::SegmentType>(2 + bytes[at] % 8);
    md.minute = static_cast<std::uint32_t>(transport::mieru::UnixMinute());
    md.sessionId = bytes[at + 1] % 4;
    md.seq = U32(bytes, at + 2) % 600;
    md.unAckSeq = U32(bytes, at + 6) % 600;
    md.window = bytes[at + 10];
    std::size_t n = std::min<std::size_t>(bytes[at + 11], bytes.size() - at - 12);
    auto payload = bytes.subspan(at + 12, n);
    std::vector<std::uint8_t> d;
    transport::mieru::SealPacket(key, transport::mieru::NewRandomNonce(), md, payload, bytes[at] % 9, d);
    auto back = transport::mieru::OpenPacket(d, std::span(&key, 1));
    Check(back && back->md.seq == md.seq && back->md.unAckSeq == md.unAckSeq && back->md.window == md.window &&
              std::equal(payload.begin(), payload.end(), back->payload.begin(), back->payload.end()),
          "sealed datagram did not open as sealed");
    sealed.push_back(std::move(d));
    at += 12 + n;
  }

  transport::mieru::ServerParams p;
  p.replay = std::make_shared<transport::mieru::ReplayCache>();
  p.onSession = [](transport::mieru::SessionPtr s, const std::string&) { s->Close(); };
  auto u = transport::mieru::UdpUnderlay::NewServer(std::make_shared<SinkPacketConn>(), net::Addr{}, key, "fuzz", p);
  for (const auto& d : sealed) u->Input(d);
  u->Input(bytes);
  u->Close();
  co_return 0;
}

}  // namespace mieru_packet_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mieru_packet_fuzz;
  return rt::RunAndWait(Run(std::string(reinterpret_cast<const char*>(data), size)));
}
