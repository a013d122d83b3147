// Fuzz entry point of the Trojan server's request reader: a request never
// reads past its header, its address is a whole SOCKS address, and the
// header read back encodes to the bytes it came from (the separators, which
// are not checked, as CR LF); inside a multiplexed stream likewise with only
// the command and the address.
#include <string>

#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/fuzz/bytes_conn.hpp"
#include "core/kernel/transport/trojan/trojan.hpp"
#include "testsupport/fuzz_check.hpp"

namespace trojan_request_fuzz {

using namespace ostrel;
constexpr testsupport::FuzzCheck Check{"trojan request fuzz"};

Task<int> Run(std::string input) {
  {
    fuzz::BytesConn c(input);
    transport::trojan::Key key{};
    if (!co_await transport::trojan::ReadKey(c, key)) {
      Check(c.Offset() == transport::trojan::KeyLength, "the key read more than its bytes");
      auto [req, err] = co_await transport::trojan::ReadRequest(c, false);
      if (!err) {
        const std::size_t used = transport::trojan::KeyLength + 2 + 1 + req.target.size() + 2;
        Check(c.Offset() == used, "read past the header");
        Check(transport::socks5::AddrString(req.target) != ":", "the address is not a whole one");
        std::string want = input.substr(0, used);
        want[transport::trojan::KeyLength] = '\r', want[transport::trojan::KeyLength + 1] = '\n';
        want[used - 2] = '\r', want[used - 1] = '\n';
        auto again = transport::trojan::EncodeHeader(key, req.command, req.target);
        Check(std::string(again.begin(), again.end()) == want, "re-encoded header differs");
      }
    }
  }
  fuzz::BytesConn m(input);
  auto [req, err] = co_await transport::trojan::ReadRequest(m, true);
  if (!err) {
    Check(m.Offset() == 1 + req.target.size(), "a multiplexed request read past its address");
    Check(input.compare(1, req.target.size(), std::string(req.target.Bytes().begin(), req.target.Bytes().end())) == 0,
          "the multiplexed address differs from its bytes");
  }
  co_return 0;
}

}  // namespace trojan_request_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trojan_request_fuzz;
  return rt::RunAndWait(Run(std::string(reinterpret_cast<const char*>(data), size)));
}
