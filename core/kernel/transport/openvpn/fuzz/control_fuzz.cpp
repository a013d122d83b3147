// Fuzz entry point of the OpenVPN control packet decoder, plain and wrapped
// with tls-crypt: a packet that decodes encodes back to the same bytes. The
// server's key method 2 record and push reply parsers get the same input.
#include <cstdint>
#include <string_view>

#include "core/kernel/transport/openvpn/keymethod.hpp"
#include "testsupport/fuzz_check.hpp"

namespace openvpn_control_fuzz {

using namespace ostrel::transport::openvpn;

constexpr testsupport::FuzzCheck Check{"openvpn control fuzz"};

const Bytes& StaticKey() {
  static const Bytes key = [] {
    Bytes k(256);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return k;
  }();
  return key;
}

}  // namespace openvpn_control_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace openvpn_control_fuzz;
  const ByteView in(data, size);
  if (auto d = DecodeControlPacket(nullptr, in); d.ok()) {
    auto back = Encode(d.value().packet, nullptr, 0, 0);
    Check(back.ok() && back.value() == Bytes(in.begin(), in.end()), "plain packet does not encode back");
  }
  static const TLSCrypt client = TLSCrypt::New(StaticKey(), true).value();
  static const TLSCrypt server = TLSCrypt::New(StaticKey(), false).value();
  if (auto d = DecodeControlPacket(&client, in); d.ok()) {
    Check(d.value().packetID.has_value(), "wrapped packet without a packet id");
    auto back = Encode(d.value().packet, &server, *d.value().packetID, d.value().time);
    Check(back.ok() && back.value() == Bytes(in.begin(), in.end()), "wrapped packet does not encode back");
  }
  // Any input also wrapped by the server must come back out unchanged.
  if (size >= 9) {
    auto w = server.Wrap(in.first(9), 1, 2, in.subspan(9));
    Check(w.ok(), "wrap failed");
    auto u = client.Unwrap(w.value());
    Check(u.ok() && u.value().body == Bytes(in.begin() + 9, in.end()), "unwrap lost the body");
  }
  (void)ParseServerKeyMethod2Record(in);
  (void)ParsePushReply(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
