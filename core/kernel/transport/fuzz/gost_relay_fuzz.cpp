// Fuzz entry point of the GOST relay client's reads: the connect reply and
// then UDP datagrams. A datagram never yields more than the caller's buffer.
#include <span>
#include <string>

#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/fuzz/bytes_conn.hpp"
#include "core/kernel/transport/gost/relay.hpp"
#include "testsupport/fuzz_check.hpp"

namespace gost_relay_fuzz {

using namespace ostrel;

constexpr testsupport::FuzzCheck Check{"gost relay fuzz"};

Task<int> Run(std::string input) {
  auto c = std::make_shared<fuzz::BytesConn>(std::move(input));
  if (co_await transport::gost::ReadRelayConnectResponse(*c)) co_return 0;
  transport::gost::RelayPacketConn pc(c, net::Addr::Udp(boost::asio::ip::make_address("127.0.0.1"), 53));
  std::byte small[100];
  for (int i = 0; i < 64; ++i) {
    net::PacketReadResult r = co_await pc.ReadFrom(small);
    if (r.err) break;
    Check(r.n <= sizeof small, "datagram longer than the buffer");
  }
  co_return 0;
}

}  // namespace gost_relay_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace gost_relay_fuzz;
  return rt::RunAndWait(Run(std::string(reinterpret_cast<const char*>(data), size)));
}
