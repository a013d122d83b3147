// Fuzz entry point of the XHTTP request metadata and padding readers: any
// path, query, Cookie and header text under any placement reads without a
// fault, and what was read can be written into a fresh request and read back.
#include <string>
#include <string_view>

#include "core/kernel/transport/xhttp/padding.hpp"
#include "testsupport/fuzz_check.hpp"

namespace xhttp_meta_fuzz {

constexpr testsupport::FuzzCheck Check{"xhttp meta fuzz"};

constexpr std::string_view kPlacements[] = {"path", "query", "cookie", "header", "other"};

// The next piece of the input, up to a NUL byte.
std::string_view Next(std::string_view& in) {
  auto z = in.find('\0');
  std::string_view piece = in.substr(0, z);
  in = z == std::string_view::npos ? std::string_view{} : in.substr(z + 1);
  return piece;
}

}  // namespace xhttp_meta_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace xhttp_meta_fuzz;
  if (size < 2) return 0;
  using namespace ostrel::transport::xhttp;
  Config c;
  c.Path = "/base/";
  c.SessionPlacement = std::string(kPlacements[data[0] % 5]);
  c.SeqPlacement = std::string(kPlacements[(data[0] / 5) % 5]);
  c.XPaddingObfsMode = data[1] & 1;
  c.XPaddingPlacement = (data[1] & 2) ? "header" : "queryInHeader";
  c.XPaddingKey = "pad";
  c.XPaddingHeader = "X-Pad";
  c.XPaddingMethod = (data[1] & 4) ? "tokenish" : "";
  std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);
  Request r;
  r.url.Path = "/base/" + std::string(Next(in));
  r.url.RawQuery = std::string(Next(in));
  r.header.Add("Cookie", std::string(Next(in)));
  r.header.Add("Referer", std::string(Next(in)));
  r.header.Add("X-Pad", std::string(Next(in)));
  r.header.Add(c.GetNormalizedSessionKey().empty() ? "X-Session" : c.GetNormalizedSessionKey(), std::string(Next(in)));

  auto [session, seq] = c.ExtractMetaFromRequest(r, c.NormalizedPath());
  std::string padding = ExtractXPaddingFromRequest(c, r, c.XPaddingObfsMode);
  (void)IsPaddingValid(c, padding, 0, static_cast<std::int64_t>(in.size()), c.XPaddingMethod);
  (void)HpackSize(padding);

  // Plain values survive a round trip through a fresh request.
  auto plain = [](const std::string& s) { return s.find_first_of("/;=\"\r\n \t,%+&?#") == std::string::npos; };
  if (plain(session) && plain(seq) && (c.SessionPlacement != "path" || !session.empty())) {
    Request w;
    w.url.Path = c.NormalizedPath();
    c.ApplyMetaToRequest(w, session, seq);
    auto [s2, q2] = c.ExtractMetaFromRequest(w, c.NormalizedPath());
    if (c.SessionPlacement != "other") Check(s2 == session, "the session does not read back");
    if (c.SeqPlacement != "other") Check(q2 == seq, "the sequence does not read back");
  }
  return 0;
}
