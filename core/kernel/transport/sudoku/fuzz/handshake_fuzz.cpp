// Fuzz entry point of the Sudoku server handshake: arbitrary client bytes
// never crash it, and a refused peer's recorded bytes are exactly a prefix of
// what it sent, so a fallback sees the stream unchanged.
#include <string>

#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/fuzz/bytes_conn.hpp"
#include "core/kernel/transport/sudoku/handshake.hpp"
#include "testsupport/fuzz_check.hpp"

namespace sudoku_handshake_fuzz {

using namespace ostrel;

constexpr testsupport::FuzzCheck Check{"sudoku handshake fuzz"};

transport::sudoku::ProtocolConfig Config(bool several) {
  transport::sudoku::ProtocolConfig c;
  c.Key = "fuzz key";
  c.AEADMethod = "chacha20-poly1305";
  std::vector<std::string> patterns;
  if (several) patterns = {"xpxvvpvv", "vvpxxpvv"};
  auto [tables, err] = transport::sudoku::NewServerTablesWithCustomPatterns(transport::sudoku::ServerAEADSeed(c.Key), "prefer_entropy", "",
                                                                 patterns);
  Check(!err, "tables");
  if (tables.size() == 1) c.Table = tables[0];
  else c.Tables = tables;
  return c;
}

Task<int> Run(std::string input) {
  bool several = !input.empty() && (input[0] & 1);
  auto hs = co_await transport::sudoku::ServerHandshake(std::make_shared<fuzz::BytesConn>(input), Config(several));
  if (hs.suspicious) {
    Check(hs.recorded.size() <= input.size(), "recorded more than was sent");
    Check(std::string(hs.recorded.begin(), hs.recorded.end()) == input.substr(0, hs.recorded.size()),
          "recorded bytes differ");
  }
  co_return 0;
}

}  // namespace sudoku_handshake_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sudoku_handshake_fuzz;
  return rt::RunAndWait(Run(std::string(reinterpret_cast<const char*>(data), size)));
}
