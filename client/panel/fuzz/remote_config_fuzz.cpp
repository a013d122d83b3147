// Fuzz entry point of the operator's remote configuration document, which
// the client fetches before anything else (JSON, Base64 of JSON, or the AES
// form): whatever is fetched, reading it throws nothing; a document that
// reads keeps its meaning through the client's own forms of it (the
// record's JSON and the cache's), and through the operator's AES form.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "client/panel/remote_config.hpp"

namespace remote_config_fuzz {

using talvane::panel::RemoteConfig;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "remote config fuzz: %s\n", what);
    std::abort();
  }
}

void ReadsBack(const RemoteConfig& config) {
  for (const auto& form : {config.ToJson(), config.ToOssCacheJson()}) {
    std::string error;
    const auto again = RemoteConfig::FromJson(form, &error);
    Check(again.has_value(), "the client's own form of a document does not read");
    Check(again->ToJson() == config.ToJson(), "the client's own form of a document reads otherwise");
  }
}

void Read(const std::string& text) {
  const auto json = talvane::panel::ParseOssRemoteJson(text);
  if (!json) return;
  Check(json->is_object(), "a document that is not an object");
  const auto sealed = talvane::panel::ParseOssRemoteJson(talvane::panel::EncodeOssAesPayload(json->dump()));
  Check(sealed && *sealed == *json, "the AES form reads otherwise");
  std::string error;
  const auto config = RemoteConfig::FromJson(*json, &error);
  if (!config) {
    Check(!error.empty(), "a refused document without a reason");
    return;
  }
  (void)talvane::panel::OffersMore(*config);
  (void)talvane::panel::OffersStore(*config);
  (void)talvane::panel::DeclaresPpanel(&*config);
  ReadsBack(*config);
}

}  // namespace remote_config_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    remote_config_fuzz::Read(text);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "remote config fuzz: reading threw %s\n", e.what());
    std::abort();
  }
  return 0;
}
