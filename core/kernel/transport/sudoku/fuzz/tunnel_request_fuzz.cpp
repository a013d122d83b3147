// Fuzz entry point of the HTTP tunnel request reader: a head that parses
// stays inside its limits and parses the same from its own bytes, and the
// target, token and authorize-answer readers never fail on their own.
#include <string>

#include "core/kernel/transport/sudoku/httpmask/server.hpp"
#include "testsupport/fuzz_check.hpp"

namespace sudoku_tunnel_request_fuzz {

using namespace ostrel::transport::sudoku::httpmask;

constexpr testsupport::FuzzCheck Check{"tunnel request fuzz"};

}  // namespace sudoku_tunnel_request_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sudoku_tunnel_request_fuzz;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  RequestHeader h;
  HeadParse p = ParseTunnelRequestHead(in, h);
  if (p.state == HeadState::Done) {
    Check(p.consumed <= size && p.consumed <= kMaxHeadBytes, "head beyond its limits");
    RequestHeader again;
    HeadParse q = ParseTunnelRequestHead(in.substr(0, p.consumed), again);
    Check(q.state == HeadState::Done && q.consumed == p.consumed, "head reparsed differently");
    Check(again.method == h.method && again.target == h.target && again.headers == h.headers, "fields differ");
    for (const auto& [k, v] : h.headers) {
      Check(!k.empty(), "empty header name");
      for (char c : k) Check(!(c >= 'A' && c <= 'Z'), "header name not lower-case");
    }
    if (auto t = ParseRequestTarget(h.target)) {
      (void)StripPathRoot("edge", t->path);
      (void)IsMaskPath(t->path);
    }
    (void)NormalizeTunnelMode(h.Get("x-sudoku-tunnel"));
  } else if (p.state == HeadState::Bad) {
    Check(!p.err.Text().empty(), "bad head without a reason");
  }
  static auto auth = TunnelAuth::New("fuzz secret");
  (void)auth->Verify(in, "stream", "GET", "/session", std::chrono::system_clock::now());
  (void)ParseAuthorizeResponse(in);
  std::string raw;
  if (DecodeBase64URL(in, raw)) {
    std::string back;
    Check(DecodeBase64URL(Base64URL(std::string_view(raw)), back) && back == raw, "base64url round trip");
  }
  return 0;
}
