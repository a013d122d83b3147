// Fuzz entry point of the mieru session parser: arbitrary bytes never open
// as a segment under a key they were not sealed with, and segments sealed
// from the input (any type, session id and payload) are parsed and served
// by a server underlay without fault.
#include <string>

#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/fuzz/bytes_conn.hpp"
#include "core/kernel/transport/mieru/underlay.hpp"
#include "testsupport/fuzz_check.hpp"

namespace mieru_session_fuzz {

using namespace ostrel;

constexpr testsupport::FuzzCheck Check{"mieru session fuzz"};

Task<int> Run(std::string input) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  auto hashed = transport::mieru::HashPassword("fuzz", "fuzz pw");
  transport::mieru::Key key = transport::mieru::DeriveKey(hashed, transport::mieru::UnixMinute());

  // Raw input, fed in pieces whose sizes come from the input itself.
  transport::mieru::SegmentReader raw({key});
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + bytes[at] % 97);
    raw.Feed(bytes.subspan(at, n));
    at += n;
    auto r = raw.Next();
    Check(r.err() || !r.value(), "forged bytes opened as a segment");
    if (r.err()) break;
  }

  // Sealed segments: each takes a type byte, a session byte, a length byte
  // and that many payload bytes from the input.
  std::vector<std::uint8_t> wire;
  transport::mieru::SegmentWriter w(key, transport::mieru::NewClientNonce("fuzz"));
  bool first = true;
  for (std::size_t at = 0; at + 3 <= bytes.size();) {
    transport::mieru::Metadata md;
    md.type = first ? transport::mieru::SegmentType::OpenSessionRequest : static_cast<transport::mieru::SegmentType>(2 + bytes[at] % 6);
    md.minute = static_cast<std::uint32_t>(transport::mieru::UnixMinute());
    md.sessionId = bytes[at + 1] % 4;
    std::size_t n = std::min<std::size_t>(bytes[at + 2], bytes.size() - at - 3);
    w.Append(md, bytes.subspan(at + 3, n), bytes[at] % 7, wire);
    first = false;
    at += 3 + n;
  }
  transport::mieru::SegmentReader back({key});
  back.Feed(wire);
  for (;;) {
    auto r = back.Next();
    Check(!r.err(), "sealed segment did not open");
    if (!r.value()) break;
  }
  Check(back.Buffered() == 0, "sealed bytes left over");

  auto users = std::make_shared<transport::mieru::ServerUsers>();
  users->users.push_back({"fuzz", hashed});
  transport::mieru::Underlay::ServerParams p;
  p.users = users;
  p.replay = std::make_shared<transport::mieru::ReplayCache>();
  p.onSession = [](transport::mieru::SessionPtr s, const std::string&) { s->Close(); };
  auto conn = std::make_shared<fuzz::BytesConn>(std::string(wire.begin(), wire.end()));
  co_await transport::mieru::Underlay::NewServer(conn, p)->Serve();
  co_return 0;
}

}  // namespace mieru_session_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mieru_session_fuzz;
  return rt::RunAndWait(Run(std::string(reinterpret_cast<const char*>(data), size)));
}
