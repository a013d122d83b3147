// Fuzz entry point of the Trojan server's request reader: a request never
// reads past its header, its address is a whole SOCKS address, and the
// header read back encodes to the bytes it came from (the separators, which
// are not checked, as CR LF); inside a multiplexed stream likewise with only
// the command and the address.
#include <string>

#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/fuzz/bytes_conn.hpp"
#include "core/kernel/transport/trojan/trojan.hpp"

namespace {

using namespace ostrel;
constexpr const char* kName = "trojan request fuzz";

Task<int> Run(std::string input) {
  {
    fuzz::BytesConn c(input);
    trojan::Key key{};
    if (!co_await trojan::ReadKey(c, key)) {
      fuzz::Check(c.Offset() == trojan::KeyLength, kName, "the key read more than its bytes");
      auto [req, err] = co_await trojan::ReadRequest(c, false);
      if (!err) {
        const std::size_t used = trojan::KeyLength + 2 + 1 + req.target.size() + 2;
        fuzz::Check(c.Offset() == used, kName, "read past the header");
        fuzz::Check(socks5::AddrString(req.target) != ":", kName, "the address is not a whole one");
        std::string want = input.substr(0, used);
        want[trojan::KeyLength] = '\r', want[trojan::KeyLength + 1] = '\n';
        want[used - 2] = '\r', want[used - 1] = '\n';
        auto again = trojan::EncodeHeader(key, req.command, req.target);
        fuzz::Check(std::string(again.begin(), again.end()) == want, kName, "re-encoded header differs");
      }
    }
  }
  fuzz::BytesConn m(input);
  auto [req, err] = co_await trojan::ReadRequest(m, true);
  if (!err) {
    fuzz::Check(m.Offset() == 1 + req.target.size(), kName, "a multiplexed request read past its address");
    fuzz::Check(input.compare(1, req.target.size(), std::string(req.target.Bytes().begin(), req.target.Bytes().end())) == 0,
                kName, "the multiplexed address differs from its bytes");
  }
  co_return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return rt::RunAndWait(Run(std::string(reinterpret_cast<const char*>(data), size)));
}
