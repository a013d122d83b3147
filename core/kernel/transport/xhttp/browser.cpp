/*
 * Works out believable browser versions from the clock and fills request fields so that they agree
 * with one another. The version functions turn elapsed days, less a random lag, into a version
 * number; the first call to Current() draws those versions, builds the User-Agent and brand
 * strings from them and keeps them for the life of the process. TryDefaultHeadersWith reads the
 * User-Agent field as a browser keyword and hands over to applyMasqueradedHeaders, which writes
 * the identity fields first and the fields of the request mode second.
 */
#include "core/kernel/transport/xhttp/browser.hpp"

#include <array>
#include <cmath>
#include <ctime>

#include "core/kernel/transport/xhttp/config.hpp"

namespace ostrel::transport::xhttp {
namespace {

namespace chrono = std::chrono;

constexpr std::array<std::string_view, 11> kGreaseChars = {" ", "(", ":", "-", ".", "/", ")", ";", "=", "?", "_"};
constexpr std::array<std::string_view, 3> kGreaseVersions = {"8", "99", "24"};
constexpr int kPermutations[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
// Minor release for each 15-day step after the yearly anchor in SafariVersionAt, which clamps its
// index to these 25 entries.
constexpr int kSafariMinor[25] = {0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 5, 5, 6, 6, 6, 6};

std::int64_t UnixSeconds(SysTime t) { return chrono::duration_cast<chrono::seconds>(t.time_since_epoch()).count(); }
std::int64_t Day(SysTime t) {
  std::int64_t s = UnixSeconds(t);
  return s / 86400;
}
SysTime Date(int y, unsigned m, unsigned d) {
  return chrono::sys_days{chrono::year{y} / chrono::month{m} / chrono::day{d}};
}

// The version is base plus the whole release periods since ref, once the offset and the lag have
// passed. Squaring r favours short lags. For Chrome 70 days after its reference, r = 0 gives (70 -
// 0 - 35) / 35 = 1 and so 145, while r = 0.5 gives a lag of 26 days, 9 / 35 = 0 and 144. The
// division truncates toward zero, so dates slightly before the first step still give base.
int Calendar(SysTime now, double r, SysTime ref, int k, int offset, int divisor, int base) {
  const std::int64_t lag = static_cast<std::int64_t>(std::floor(k * r * r));
  return base + static_cast<int>((Day(now) - Day(ref) - lag - offset) / divisor);
}

// A double holds 53 significant bits, so this quotient is exact and stays below 1.
double Lag() { return static_cast<double>(FastRandN(std::uint64_t{1} << 53)) / static_cast<double>(std::uint64_t{1} << 53); }

// Members are initialized in the order of declaration, so the version numbers must stay above the
// strings built from them, and chromeUA above edgeUA.
struct Browsers {
  int chrome = ChromeVersion();
  int firefox = FirefoxVersion();
  std::string safari = SafariVersion();
  std::string curl = CurlVersion();
  std::string chromeUA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
                         std::to_string(chrome) + ".0.0.0 Safari/537.36";
  std::string edgeUA = chromeUA + " Edg/" + std::to_string(chrome) + ".0.0.0";
  std::string firefoxUA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:" + std::to_string(firefox) +
                          ".0) Gecko/20100101 Firefox/" + std::to_string(firefox) + ".0";
  std::string safariUA = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/" +
                         safari + " Safari/605.1.15";
  std::string curlUA = "curl/" + curl;
  std::string chromeBrands = getGreasedChUa(chrome, "Google Chrome");
  std::string edgeBrands = getGreasedChUa(chrome, "Microsoft Edge");
};

const Browsers& Current() {
  // Initialized once, even with concurrent callers. Drawing the lag again per request would make
  // the versions differ between requests of one process.
  static const Browsers b;
  return b;
}

void SetIfAbsent(transport::http::Fields& h, std::string name, std::string value) {
  // A field that is present but empty counts as absent and is overwritten.
  if (h.Get(name).empty()) h.Set(std::move(name), std::move(value));
}

}  // namespace

int ChromeVersionAt(SysTime now, double r) { return Calendar(now, r, Date(2026, 1, 13), 105, 35, 35, 144); }
int FirefoxVersionAt(SysTime now, double r) { return Calendar(now, r, Date(2024, 7, 29), 50, 25, 30, 128); }
std::string CurlVersionAt(SysTime now, double r) {
  return "8." + std::to_string(Calendar(now, r, Date(2023, 3, 20), 165, 60, 57, 0)) + ".0";
}

std::string SafariVersionAt(SysTime now, double r) {
  const auto lag = chrono::hours(24) * static_cast<std::int64_t>(std::floor(75 * r * r * r));
  std::time_t t = chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  int y = tm.tm_year + 1900;
  SysTime anchor = Date(y, 9, 23) + lag;
  // Before this year's anchor, the release of the previous year is still current. On 1 January
  // 2026 with r = 0 the anchor becomes 23 September 2025, 100 days back; 100 / 15 = 6 selects
  // minor 2, and 2025 - 1999 = 26 gives "26.2".
  if (now < anchor) {
    --y;
    anchor = Date(y, 9, 23) + lag;
  }
  std::int64_t index = (UnixSeconds(now) - UnixSeconds(anchor)) / 1296000;
  index = std::clamp<std::int64_t>(index, 0, 24);
  return std::to_string(y - 1999) + "." + std::to_string(kSafariMinor[index]);
}

int ChromeVersion() { return ChromeVersionAt(chrono::system_clock::now(), Lag()); }
int FirefoxVersion() { return FirefoxVersionAt(chrono::system_clock::now(), Lag()); }
std::string SafariVersion() { return SafariVersionAt(chrono::system_clock::now(), Lag()); }
std::string CurlVersion() { return CurlVersionAt(chrono::system_clock::now(), Lag()); }

// The version alone decides the punctuation, the filler version and the order, so equal versions
// give equal lists. For 144 the remainders are 1 (mod 11), 0 (mod 3) and 0 (mod 6), which puts
// "Not(A:Brand" with version 8 first, then Chromium, then the brand.
std::string getGreasedChUa(int v, std::string_view brand) {
  const std::string ver = std::to_string(v);
  const std::string grease = "Not" + std::string(kGreaseChars[v % 11]) + "A" +
                             std::string(kGreaseChars[(v + 1) % 11]) + "Brand";
  const std::string entries[3] = {
      "\"" + grease + "\";v=\"" + std::string(kGreaseVersions[v % 3]) + "\"",
      "\"Chromium\";v=\"" + ver + "\"",
      "\"" + std::string(brand) + "\";v=\"" + ver + "\"",
  };
  std::string placed[3];
  const auto& p = kPermutations[v % 6];
  // A permutation lists destinations, not sources: for 147 the row is {1, 2, 0}, so the filler
  // goes second, Chromium third and the brand first.
  for (int i = 0; i < 3; ++i) placed[p[i]] = entries[i];
  return placed[0] + ", " + placed[1] + ", " + placed[2];
}

void applyMasqueradedHeaders(transport::http::Fields& h, std::string_view browser, std::string_view mode) {
  const Browsers& b = Current();
  const bool chromium = browser == "chrome" || browser == "edge";
  if (chromium) {
    // Client-hint names keep this spelling on HTTP/1.1.
    h.Set("Sec-CH-UA", browser == "edge" ? b.edgeBrands : b.chromeBrands);
    h.Set("Sec-CH-UA-Mobile", "?0");
    h.Set("Sec-CH-UA-Platform", "\"Windows\"");
    h.Set("DNT", "1");
    h.Set("User-Agent", browser == "edge" ? b.edgeUA : b.chromeUA);
    h.Set("Accept-Language", "en-US,en;q=0.9");
  } else if (browser == "firefox") {
    h.Set("User-Agent", b.firefoxUA);
    h.Set("DNT", "1");
    h.Set("Accept-Language", "en-US,en;q=0.5");
  } else if (browser == "safari") {
    h.Set("User-Agent", b.safariUA);
    h.Set("Accept-Language", "en-US,en;q=0.9");
  } else if (browser == "curl") {
    h.Set("User-Agent", b.curlUA);
    // Returns before the mode block, so curl gets no fetch metadata or cache fields.
    return;
  } else if (browser == kHTTPLayerAgent) {
    // The keyword must not go out as a literal User-Agent, so it is removed here.
    h.Del("User-Agent");
    return;
  }
  const bool safari = browser == "safari";
  if (mode == "fetch") {
    h.Set("Sec-Fetch-Mode", "cors");
    h.Set("Sec-Fetch-Dest", "empty");
    h.Set("Sec-Fetch-Site", "same-origin");
    // SetIfAbsent lets configured values for these fields win, whereas the Sec-Fetch fields are
    // overwritten because they have to match the mode.
    SetIfAbsent(h, "Priority", browser == "firefox" ? "u=4" : safari ? "u=3, i" : "u=1, i");
    SetIfAbsent(h, "Cache-Control", "no-cache");
    SetIfAbsent(h, "Pragma", "no-cache");
    SetIfAbsent(h, "Accept", "*/*");
  } else if (mode == "nav") {
    if (chromium) SetIfAbsent(h, "Cache-Control", "max-age=0");
    h.Set("Upgrade-Insecure-Requests", "1");
    SetIfAbsent(h, "Accept",
                chromium ? "text/html,application/xhtml+xml,application/xml;q=0.9,image/jxl,image/avif,image/webp,"
                           "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7"
                         : "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    h.Set("Sec-Fetch-Site", "none");
    h.Set("Sec-Fetch-Mode", "navigate");
    if (!safari) h.Set("Sec-Fetch-User", "?1");
    h.Set("Sec-Fetch-Dest", "document");
    h.Set("Priority", "u=0, i");
  } else if (mode == "ws") {
    h.Set("Sec-Fetch-Mode", "websocket");
    h.Set("Sec-Fetch-Dest", safari ? "websocket" : "empty");
    h.Set("Sec-Fetch-Site", "same-origin");
    SetIfAbsent(h, "Cache-Control", "no-cache");
    SetIfAbsent(h, "Pragma", "no-cache");
    SetIfAbsent(h, "Accept", "*/*");
  }
}

void TryDefaultHeadersWith(transport::http::Fields& h, std::string_view mode) {
  std::string browser = "chrome";
  // Presence decides, not content: an empty User-Agent that is present matches no keyword and
  // leaves h as it is. The keyword is copied into a local string, so the view passed on stays
  // valid while the field itself is replaced.
  if (h.Has("User-Agent")) {
    browser = h.Get("User-Agent");
    if (browser != "chrome" && browser != "edge" && browser != "firefox" && browser != "safari" &&
        browser != "curl" && browser != kHTTPLayerAgent)
      return;
  }
  applyMasqueradedHeaders(h, browser, mode);
}

}  // namespace ostrel::transport::xhttp
