/*
 * Supplies random browser User-Agent texts and host names under CDN domains for outgoing requests.
 * Both lists are built on first use and then only read, while each random choice goes through a
 * generator owned by the calling thread, so callers need no lock. RandHost draws its letters and
 * digits from a fresh UUID and uses the generator just for the suffix.
 */
#include "core/kernel/common/convert/util.hpp"

#include <algorithm>
#include <random>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/utils/uuid.hpp"

namespace ostrel::convert {

namespace {

std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// Gives an index from 0 to n - 1. n must not be 0, since n - 1 would wrap to the largest
// std::size_t.
std::size_t Pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(Rng()); }

// Chrome releases 5 to 70 with a plausible build number each, on the usual
// desktop and mobile platforms: 250 texts, the most common one first.
std::vector<std::string> BuildUserAgents() {
  std::vector<std::string> out;
  out.reserve(250);
  out.push_back(
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/65.0.3325.162 "
      "Safari/537.36");
  static const char* const kPlatforms[] = {
      "Windows NT 10.0; Win64; x64",
      "Windows NT 6.1; Win64; x64",
      "Windows NT 6.1; WOW64",
      "Windows NT 6.3; Win64; x64",
      "X11; Linux x86_64",
      "Macintosh; Intel Mac OS X 10_13_6",
      "Macintosh; Intel Mac OS X 10_12_6",
      "Linux; Android 8.0.0; SM-G960F Build/R16NW",
      "Linux; Android 7.0; SM-G930V Build/NRD90M",
      "Linux; Android 9; Pixel 3",
  };
  constexpr int kPlatformCount = sizeof(kPlatforms) / sizeof(kPlatforms[0]);
  // Build numbers grow roughly with the major version.
  auto build = [](int major) { return major < 30 ? 300 + major * 40 : 1500 + (major - 30) * 75; };
  int i = 0;
  while (out.size() < 250) {
    int major = 5 + (i % 66);
    // The i / 66 term moves the platform on by one more step after each full run of versions. At i
    // = 66 the version is 5 again, but the index is (66 / 66 + 66) % 10 = 7, an Android entry,
    // where i = 0 took index 0.
    const char* platform = kPlatforms[(i / 66 + i) % kPlatformCount];
    bool mobile = std::string_view(platform).find("Android") != std::string_view::npos;
    std::string ua = "Mozilla/5.0 (";
    ua += platform;
    ua += ") AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" + std::to_string(major) + ".0." +
          std::to_string(build(major)) + "." + std::to_string(40 + (i * 7) % 160);
    ua += mobile ? " Mobile Safari/537.36" : " Safari/537.36";
    // A repeated text is skipped while i still advances, so the loop moves on to a new combination
    // and the list holds 250 distinct texts.
    if (std::find(out.begin(), out.end(), ua) == out.end()) out.push_back(std::move(ua));
    ++i;
  }
  return out;
}

}  // namespace

namespace detail {

const std::vector<std::string>& UserAgents() {
  static const std::vector<std::string> list = BuildUserAgents();
  return list;
}

const std::vector<std::string>& HostSuffixes() {
  static const std::vector<std::string> list = {
      ".cloudfront.net",     ".akamaized.net",      ".akamaiedge.net",  ".edgekey.net",
      ".azureedge.net",      ".azurewebsites.net",  ".fastly.net",      ".cdn.cloudflare.net",
      ".workers.dev",        ".pages.dev",          ".b-cdn.net",       ".appspot.com",
      ".herokuapp.com",      ".vercel.app",         ".netlify.app",     ".github.io",
      ".s3.amazonaws.com",   ".blob.core.windows.net", ".myqcloud.com",     ".alikunlun.com",
  };
  return list;
}

}  // namespace detail

std::string RandUserAgent() {
  const auto& list = detail::UserAgents();
  return list[Pick(list.size())];
}

void SetUserAgent(HeaderSet& headers) {
  auto it = headers.find("User-Agent");
  // Only the first value counts: a missing header, an empty value list or an empty first value is
  // replaced.
  if (it != headers.end() && !it->second.empty() && !it->second.front().empty()) return;
  headers["User-Agent"] = {RandUserAgent()};
}

std::string RandHost() {
  std::string s;
  // Dropping characters shortens the text, and the slices below need at least 8 of them: with
  // fewer, s.size() - 8 would wrap and substr would throw.
  do {
    utils::UUID id = utils::NewUUIDV4();
    std::string raw(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
    s.clear();
    for (char c : Base64Encode(raw, false)) {
      if (c == '+' || c == '/') continue;  // "-" and "_" in the URL alphabet
      s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  } while (s.size() < 8);
  const auto& suffixes = detail::HostSuffixes();
  // With s = "abcdefghijklmnopqrstuv" this gives "abc---gh-opqrstuv" plus a suffix.
  return s.substr(0, 3) + "---" + s.substr(6, 2) + "-" + s.substr(s.size() - 8) + suffixes[Pick(suffixes.size())];
}

}  // namespace ostrel::convert
