// Fuzz entry point of the configuration parser: a profile comes from the
// subscription's server. The parser runs over the kernel's real outbound,
// group and rule constructors; providers that fetch, listeners and GEO data
// are stand-ins, and texts that name GEO or ASN data are left out, as those
// load database files, which may be downloaded. Nothing may crash, and the
// same text parses the same way twice: a parse leaves no state behind that
// changes the next.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/kernel/config/config.hpp"
#include "core/kernel/config/tests/fake_services.hpp"

namespace config_fuzz {

using namespace ostrel::config;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "config fuzz: %s\n", what);
    std::abort();
  }
}

bool NamesDatabases(std::string_view s) {
  std::string upper(s);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.find("GEO") != std::string::npos || upper.find("ASN") != std::string::npos ||
         upper.find("MMDB") != std::string::npos;
}

const Services& Wired() {
  static const Services s = fakes::WiredOverFakes();
  return s;
}

}  // namespace config_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size > 64 * 1024 || config_fuzz::NamesDatabases(text)) return 0;
  std::string first;
  {
    ostrel::config::Config out;
    first = ostrel::config::Parse(text, config_fuzz::Wired(), out).Text();
  }
  ostrel::config::Config again;
  config_fuzz::Check(ostrel::config::Parse(text, config_fuzz::Wired(), again).Text() == first,
                     "the same text parsed otherwise the second time");
  return 0;
}
