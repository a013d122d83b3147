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
  (void)DecodeInitParams(text);
  (void)DecodeSetupParams(text);
  if (auto [update, e] = DecodeUpdateParams(text); !e && update.mixedPort) {
    Check(*update.mixedPort >= 0 && *update.mixedPort <= 65535, "a mixed port outside 0..65535 decoded");
  }
  (void)DecodeChangeProxyParams(text);
  (void)DecodeTestDelayParams(text);
  (void)DecodeStringMap(text);
  std::string masked = MaskSecrets(text, "fuzz-secret");
  Check(masked.find("fuzz-secret") == std::string::npos, "the secret survived the mask");
  return 0;
}
