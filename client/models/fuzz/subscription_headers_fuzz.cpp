// Fuzz entry point of the two headers the subscription's server sends with a
// profile: the file name of Content-Disposition (the profile's label) and
// the usage of subscription-userinfo. Any value reads without a fault, and
// the usage that reads is read the same from its own header form.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/common/utils.hpp"
#include "client/models/profile.hpp"

namespace subscription_headers_fuzz {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "subscription headers fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace subscription_headers_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string header(reinterpret_cast<const char*>(data), size);
  (void)talvane::utils::GetFileNameForDisposition(header);
  const talvane::SubscriptionInfo info = talvane::SubscriptionInfo::FromHeader(header);
  const std::string again = "upload=" + std::to_string(info.upload) + "; download=" + std::to_string(info.download) +
                            "; total=" + std::to_string(info.total) + "; expire=" + std::to_string(info.expire);
  const talvane::SubscriptionInfo back = talvane::SubscriptionInfo::FromHeader(again);
  subscription_headers_fuzz::Check(back.upload == info.upload && back.download == info.download &&
                                       back.total == info.total && back.expire == info.expire,
                                   "the usage reads otherwise from its own header form");
  return 0;
}
