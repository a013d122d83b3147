// Fuzz entry point of a KCP peer's first packets: the packet check of each
// framing, the FEC shard reader and the segment parser; and of the Snappy
// frame reader on the same bytes. A packet that fails its check is never
// parsed, the engine hands out no more bytes than the segments carried, and
// no chunk decodes to more than a block.
#include <cstring>
#include <span>
#include <string>

#include "core/kernel/transport/fuzz/bytes_conn.hpp"
#include "core/kernel/transport/kcp/crypt.hpp"
#include "core/kernel/transport/kcp/fec.hpp"
#include "core/kernel/transport/kcp/kcp.hpp"
#include "core/kernel/transport/kcp/snappy.hpp"
#include "testsupport/fuzz_check.hpp"

namespace kcp_packet_fuzz {

using namespace ostrel;

constexpr testsupport::FuzzCheck Check{"kcp packet fuzz"};

}  // namespace kcp_packet_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kcp_packet_fuzz;
  if (size < 2) return 0;
  {
    transport::kcp::SnappyFrameReader r;
    std::string out;
    for (std::size_t i = 1; i < size; i += 4096) {
      auto part = std::as_bytes(std::span(data + i, std::min<std::size_t>(4096, size - i)));
      if (r.Feed(part, out)) break;
    }
    // A data chunk takes at least 5 bytes and yields at most 64 KiB.
    Check(out.size() <= 65536 * (size / 5 + 1), "a chunk decoded to more than a block");
  }
  // The first byte picks the framing, the rest is a run of packets, each
  // behind a one-byte length.
  static const char* kCrypts[] = {"null", "none", "aes", "xor", "salsa20", "aes-128-gcm"};
  std::string crypt = kCrypts[data[0] % 6];
  static const auto key = transport::kcp::DeriveKey("fuzz");
  transport::kcp::PacketCryptPtr c = transport::kcp::NewPacketCrypt(crypt, key);
  std::size_t delivered = 0, carried = 0;
  transport::kcp::Kcp engine(0x01020304, [](std::span<std::byte>) {});
  engine.SetStream(true);
  transport::kcp::FecDecoder fec(3, 2);
  std::size_t pos = 1;
  while (pos < size) {
    std::size_t want = data[pos++];
    std::size_t n = std::min(want, size - pos);
    std::string pkt(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
    std::span<std::byte> p(reinterpret_cast<std::byte*>(pkt.data()), pkt.size());
    if (c) {
      if (!c->Open(p)) continue;
      p = p.subspan(c->Header(), p.size() - c->Header() - c->Trailer());
    }
    std::vector<std::span<const std::byte>> inputs;
    std::vector<std::vector<std::byte>> recovered;
    if (p.size() >= transport::kcp::kFecHeaderPlus2 && std::to_integer<int>(p[4]) >= 0xf1 && std::to_integer<int>(p[5]) == 0) {
      recovered = fec.Decode(p);
      for (auto& r : recovered) Check(r.size() >= 2, "recovered shard without its length");
      inputs.push_back(p.subspan(transport::kcp::kFecHeaderPlus2));
    } else {
      inputs.push_back(p);
    }
    for (auto in : inputs) {
      std::span<const std::byte> rest = in;
      transport::kcp::SegmentHeader h;
      int m;
      while ((m = transport::kcp::ParseSegment(rest, h)) > 0) {
        Check(static_cast<std::size_t>(m) <= rest.size(), "segment past the packet");
        if (h.cmd == transport::kcp::kCmdPush) carried += h.len;
        rest = rest.subspan(static_cast<std::size_t>(m));
      }
      engine.Input(in, true, false);
    }
    std::byte out[4096];
    while (std::size_t got = engine.Recv(out)) delivered += got;
    Check(delivered <= carried, "delivered more than the segments carried");
  }
  return 0;
}
