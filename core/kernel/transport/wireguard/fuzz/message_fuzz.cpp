// Datagrams of any shape into a device with one peer, plain and AmneziaWG
// (single header values, and ranges with every padding): the message parser
// and every consume path must refuse them cleanly. The same bytes as an
// AmneziaWG signature template, in both dialects.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/kernel/transport/wireguard/device.hpp"

namespace wireguard_message_fuzz {

using namespace ostrel;
using namespace transport::wireguard;

std::shared_ptr<Device> Make(bool amnezia, const std::string& awg) {
  auto d = std::make_shared<Device>(nullptr, [](buf::Buffer) {}, [](bool, const std::string&) {}, amnezia);
  std::string conf =
      "private_key=a8dc5ac1f7b1ab08c26e3b30a2b9b1b6b0e3b1a0c8c1d8e9f0a1b2c3d4e5f607\n"
      "public_key=5b6fa3a2a6f3a1d4e8c9b0a7f6e5d4c3b2a19080706050403020100f0e0d0c0b\n"
      "endpoint=127.0.0.1:51820\n"
      "allowed_ip=0.0.0.0/0\n";
  (void)d->IpcSet(awg + conf);
  return d;
}

}  // namespace wireguard_message_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wireguard_message_fuzz;
  static auto plain = Make(false, ""), awg = Make(true, "s1=8\ns2=4\nh1=11\nh2=22\nh3=33\nh4=44\n"),
              ranges = Make(true, "s1=8\ns2=4\ns3=2\ns4=6\nh1=11-20\nh2=22-30\nh3=33-40\nh4=44-100\n");
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto dialect : {awg::Dialect::V2, awg::Dialect::V15}) {
    auto t = awg::ParseTemplate(text, dialect);
    if (!t.err()) (void)t.value().Build(0, 0);
  }
  const auto from = net::Addr::Udp(boost::asio::ip::make_address("127.0.0.1"), 51820);
  for (auto* d : {&plain, &awg, &ranges}) {
    buf::Buffer b = buf::NewSize(size);
    b.Extend(size);
    std::memcpy(b.Bytes().data(), data, size);
    (*d)->Receive(std::move(b), from);
  }
  return 0;
}
