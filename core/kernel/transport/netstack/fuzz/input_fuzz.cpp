// Fuzz entry point of the user-space stack's input: the data is a run of
// packets (each behind a 2-byte length). With the first byte odd, every
// packet's IP and transport checksums are made right first, so the fuzzer
// reaches the TCP, UDP and ICMP handling instead of stopping at the sums.
// Its other bits: 2 feeds the run in one call, as a device reader hands
// over what it read together; 4 gives the stack an offload output; 8
// marks the packets as read with their sums left to the receiver.
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "core/kernel/transport/netstack/stack.hpp"

namespace netstack_input_fuzz {

using namespace ostrel::transport::netstack;

class Sink final : public Handler {
 public:
  void NewTcp(std::shared_ptr<TcpConn> conn) override { conns.push_back(std::move(conn)); }
  void NewUdp(UdpDatagram d) override { (void)d; }
  std::vector<std::shared_ptr<TcpConn>> conns;
};

void FixSums(std::vector<std::uint8_t>& p) {
  std::size_t off = 0, end = p.size();
  std::uint8_t proto = 0;
  IpAddr src, dst;
  if (p.size() >= kIpv4Header && (p[0] >> 4) == 4) {
    std::size_t ihl = std::size_t(p[0] & 15) * 4;
    if (ihl < kIpv4Header || ihl > p.size()) return;
    Put16(p.data() + 2, static_cast<std::uint16_t>(p.size()));
    p[10] = p[11] = 0;
    Put16(p.data() + 10, static_cast<std::uint16_t>(~Fold(Sum(p.data(), ihl))));
    off = ihl, proto = p[9];
    src = IpAddr::V4(p.data() + 12), dst = IpAddr::V4(p.data() + 16);
  } else if (p.size() >= kIpv6Header && (p[0] >> 4) == 6) {
    Put16(p.data() + 4, static_cast<std::uint16_t>(p.size() - kIpv6Header));
    off = kIpv6Header, proto = p[6];
    src = IpAddr::V6(p.data() + 8), dst = IpAddr::V6(p.data() + 24);
  } else {
    return;
  }
  std::size_t n = end - off;
  std::uint8_t* t = p.data() + off;
  std::size_t at = proto == kProtoTcp ? 16 : proto == kProtoUdp ? 6 : 2;
  if (n < at + 2) return;
  if (proto == kProtoUdp && n >= 8) Put16(t + 4, static_cast<std::uint16_t>(n));
  t[at] = t[at + 1] = 0;
  std::uint32_t pseudo = (proto == kProtoIcmp) ? 0 : PseudoSum(src, dst, proto, n);
  Put16(t + at, static_cast<std::uint16_t>(~Fold(pseudo + Sum(t, n))));
}

}  // namespace netstack_input_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace netstack_input_fuzz;
  if (size < 1) return 0;
  const bool fix = data[0] & 1, together = data[0] & 2, offload = data[0] & 4, unchecked = data[0] & 8;
  auto sink = std::make_shared<Sink>();
  Options o;
  o.recvBuffer = 1 << 16;
  o.sendBuffer = 1 << 16;
  auto stack = offload ? Stack::NewOffload(o, sink, [](ostrel::buf::Buffer, std::uint16_t) {})
                       : Stack::New(o, sink, [](ostrel::buf::Buffer) {});
  std::vector<ostrel::buf::Buffer> run;
  auto feed = [&](ostrel::buf::Buffer b) {
    if (together) run.push_back(std::move(b));
    else stack->Input(std::move(b), unchecked);
  };
  std::size_t i = 1;
  while (i + 2 <= size) {
    std::size_t len = std::size_t(data[i]) << 8 | data[i + 1];
    i += 2;
    if (len > size - i) len = size - i;
    std::vector<std::uint8_t> pkt(data + i, data + i + len);
    i += len;
    if (fix) FixSums(pkt);
    // The answer to a packet too large reads the same untrusted bytes; it
    // goes back in, reaching the stack's own reading of such answers.
    std::vector<std::uint8_t> tooBig = PacketTooBig(pkt, 576 + len % 1000);
    if (!tooBig.empty()) {
      ostrel::buf::Buffer t = ostrel::buf::NewSize(tooBig.size());
      (void)t.Write(std::as_bytes(std::span(tooBig)));
      feed(std::move(t));
    }
    ostrel::buf::Buffer b = ostrel::buf::NewSize(pkt.size() + 64);
    b.Resize(64, 64);
    (void)b.Write(std::as_bytes(std::span(pkt)));
    feed(std::move(b));
  }
  if (!run.empty()) {
    auto marks = std::make_unique<bool[]>(run.size());
    for (std::size_t k = 0; k < run.size(); ++k) marks[k] = unchecked;
    stack->Input(run, std::span<const bool>(marks.get(), run.size()));
  }
  for (auto& c : sink->conns) c->Close();
  stack->Close();
  return 0;
}
