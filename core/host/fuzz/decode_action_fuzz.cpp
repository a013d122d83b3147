// Fuzz entry point of the pipe's request decoding: any payload either
// decodes or is an error, never a crash or a hang, whatever its nesting;
// what decodes survives the reply encoder, and the parameter records and the
// log mask take the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "core/host/common.hpp"
#include "core/host/config_methods.hpp"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "decode action fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Here, not at file scope: batches include files after this one.
  using namespace talvane::core;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Action a;
  if (!DecodeAction(text, a)) {
    Check(JsonDepthWithin(text), "a payload past the nesting limit decoded");
    ActionResult r{a.id, a.method, a.data, 0};
    std::string out = EncodeActionResult(r);
    Check(!out.empty() && out.front() == '{', "a reply that is no object");
    Action back;
    Check(!DecodeAction(out, back), "an encoded reply does not decode");
    Check(back.id == a.id && back.method == a.method, "id or method changed on the way back");
  }
  (void)ReadParams<InitParams>(text);
  (void)ReadParams<SetupParams>(text);
  if (auto [update, e] = ReadParams<talvane::pipe::UpdateRequest>(text); !e) {
    ostrel::config::General g;
    if (!UpdateToGeneral(update, g) && update.mixedPort) {
      Check(g.MixedPort >= 0 && g.MixedPort <= 65535, "a mixed port outside 0..65535 decoded");
    }
    // What reads is written back in a form that reads the same.
    auto [again, e2] = ReadParams<talvane::pipe::UpdateRequest>(talvane::pipe::RequestData(update).get<std::string>());
    Check(!e2 && talvane::pipe::RequestData(again) == talvane::pipe::RequestData(update),
          "an update does not read back as written");
  }
  (void)ReadParams<talvane::pipe::ChangeProxyRequest>(text);
  (void)ReadParams<talvane::pipe::TestDelayRequest>(text);
  (void)ReadParams<talvane::pipe::GeoRequest>(text);
  (void)ReadParams<talvane::pipe::SideLoadRequest>(text);
  std::string masked = MaskSecrets(text, "fuzz-secret");
  Check(masked.find("fuzz-secret") == std::string::npos, "the secret survived the mask");
  return 0;
}
