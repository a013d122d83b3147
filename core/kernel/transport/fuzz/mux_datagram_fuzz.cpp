// Fuzz entry point of the multiplexer's UDP streams as the server half reads
// them: the first byte picks the form (addresses or one destination); a
// datagram never yields more than the caller's buffer, and each names a
// valid address.
#include <span>
#include <string>

#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/fuzz/bytes_conn.hpp"
#include "core/kernel/transport/mux/client.hpp"
#include "testsupport/fuzz_check.hpp"

namespace mux_datagram_fuzz {

using namespace ostrel;

constexpr testsupport::FuzzCheck Check{"mux datagram fuzz"};

Task<int> Run(std::string input) {
  if (input.empty()) co_return 0;
  std::optional<net::Addr> dest;
  if (input[0] & 1) dest = net::Addr::Udp(boost::asio::ip::make_address("127.0.0.1"), 53);
  net::PacketConnPtr pc = transport::mux::NewDatagramStream(std::make_shared<fuzz::BytesConn>(input.substr(1)), dest);
  std::byte small[100];
  for (int i = 0; i < 64; ++i) {
    net::PacketReadResult r = co_await pc->ReadFrom(small);
    if (r.err) break;
    Check(r.n <= sizeof small, "datagram longer than the buffer");
    Check(r.addr.IsValid(), "datagram without an address");
  }
  co_return 0;
}

}  // namespace mux_datagram_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mux_datagram_fuzz;
  return rt::RunAndWait(Run(std::string(reinterpret_cast<const char*>(data), size)));
}
