// Fuzz entry point of a proxy provider's content, which is downloaded: the
// first byte picks the provider's settings (none; a name filter, an excluded
// name and an excluded type; name prefix, suffix and renaming), the rest is
// the content (a YAML proxy list or share links). Nothing may crash, and a
// filtered provider hands on only names that pass its filters. (A share link
// without a name gives a proxy with an empty one.)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/kernel/adapter/provider/parser.hpp"
#include "core/kernel/adapter/provider/provider.hpp"

namespace provider_content_fuzz {

using ostrel::provider::ProxiesParser;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "provider content fuzz: %s\n", what);
    std::abort();
  }
}

ProxiesParser Make(int which) {
  std::optional<ostrel::provider::overrideSchema> o;
  std::string filter, exclude, excludeType;
  if (which == 1) {
    filter = "HK|JP";
    exclude = "expired";
    excludeType = "vmess|http";
  } else if (which == 2) {
    o.emplace();
    o->AdditionalPrefix = "[p] ";
    o->AdditionalSuffix = " (s)";
    ostrel::provider::overrideProxyNameSchema rename;
    rename.Pattern = "(HK)-(\\d+)";
    rename.Target = "$2-$1";
    o->ProxyName.emplace({rename});
    Check(!o->Compile(), "the renaming pattern does not compile");
  }
  auto [p, err] = ostrel::provider::NewProxiesParser("fuzz", nullptr, filter, exclude, excludeType, "", o, "");
  Check(!err && p, "no parser");
  return p;
}

}  // namespace provider_content_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<provider_content_fuzz::ProxiesParser> parsers = {
      provider_content_fuzz::Make(0), provider_content_fuzz::Make(1), provider_content_fuzz::Make(2)};
  if (size < 1) return 0;
  const int which = data[0] % 3;
  const std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto [proxies, err] = parsers[static_cast<std::size_t>(which)](content);
  if (err) return 0;
  for (const auto& p : proxies) {
    provider_content_fuzz::Check(p != nullptr, "a null proxy");
    if (which == 1) {
      const std::string& n = p->Name();
      provider_content_fuzz::Check(n.find("HK") != std::string::npos || n.find("JP") != std::string::npos,
                                   "a name the filter does not pass");
      provider_content_fuzz::Check(n.find("expired") == std::string::npos, "an excluded name");
    }
  }
  return 0;
}
