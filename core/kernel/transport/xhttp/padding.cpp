/*
 * Makes padding of a chosen size, writes it into a request or response, and on the receiving side
 * finds it and checks its size. A PaddingSpec built from the configuration selects text and place;
 * GeneratePadding makes the text and the Apply functions put it in a header, a URL inside a
 * header, the query or a cookie. Extraction must look in the same places the request writers use,
 * and validation must measure as the generator does, or honest peers would be refused.
 */
#include "core/kernel/transport/xhttp/padding.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace ostrel::transport::xhttp {
namespace {

// Code lengths in bits of the HPACK static Huffman code (RFC 7541,
// Appendix B), by byte value.
constexpr std::array<std::uint8_t, 256> kHuffmanBits = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,  // 0
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,  // 16
    6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,   // 32 ' '
    5,  5,  5,  6,  6,  6,  6,  6,  6,  6,  7,  8,  15, 6,  12, 10,  // 48 '0'
    13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,   // 64 '@'
    7,  7,  7,  7,  7,  7,  8,  8,  8,  8,  8,  13, 19, 13, 14, 6,   // 80 'P'
    15, 5,  6,  5,  6,  5,  6,  6,  6,  5,  7,  7,  6,  6,  6,  5,   // 96 '`'
    6,  7,  6,  5,  5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28,  // 112 'p'
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,  // 128
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,  // 144
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,  // 160
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,  // 176
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,  // 192
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,  // 208
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,  // 224
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,  // 240
};

constexpr std::string_view kBase62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

}  // namespace

// Bits are summed over the whole string and rounded up once, as the coded characters are packed
// without gaps: three 5-bit digits "000" make 15 bits, hence 2 bytes.
std::size_t HpackSize(std::string_view s) {
  std::size_t bits = 0;
  for (unsigned char c : s) bits += kHuffmanBits[c];
  return (bits + 7) / 8;
}

// One random byte picks each character, so chars may hold at most 256. With 62 characters the
// limit is 248: bytes 0 to 247 hit each character four times, and 248 to 255 are skipped.
std::string randStringFromCharset(std::int64_t n, std::string_view chars) {
  if (n <= 0 || chars.empty()) return {};
  // Bytes at or above the largest multiple of the set size are dropped, so
  // every character is equally likely.
  const unsigned limit = 256 - 256 % static_cast<unsigned>(chars.size());
  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  std::uint8_t buf[256];
  while (out.size() < static_cast<std::size_t>(n)) {
    // Gives up the partial text too, so callers see either the full length or nothing.
    if (!SecureRandom(buf)) return {};
    for (std::uint8_t b : buf) {
      if (b >= limit) continue;
      out += chars[b % chars.size()];
      if (out.size() == static_cast<std::size_t>(n)) break;
    }
  }
  return out;
}

std::string GenerateTokenishPaddingBase62(std::int64_t n) {
  // First guess of 0.8 coded bytes per character, rounded up: n = 100 starts with 125 characters.
  // The loop below then corrects the real size.
  const std::int64_t m = std::max<std::int64_t>(1, (n * 10 + 7) / 8);
  std::string s = randStringFromCharset(m, kBase62);
  if (s.empty()) return {};
  bool appendX = true;
  for (int round = 0; round < 150; ++round) {
    const std::int64_t d = static_cast<std::int64_t>(HpackSize(s)) - n;
    // Within 2 bytes is close enough, and IsPaddingValid grants the same slack; change both
    // together.
    if (std::llabs(d) < 3) break;
    if (d < 0) {
      // Both letters have 8-bit codes, so each append adds exactly one byte; alternating them
      // avoids a long run of one letter.
      s += appendX ? 'X' : 'Z';
      appendX = !appendX;
    } else {
      // Keeps at least one character, since an empty token would read as a failure.
      if (s.size() < 2) break;
      s.pop_back();
    }
  }
  return s;
}

// A token that could not be made falls back to letters X. As X codes to 8 bits, n of them measure
// n bytes under either method, so the fallback still passes the tokenish check.
std::string GeneratePadding(std::string_view method, std::int64_t n) {
  if (n <= 0) return {};
  if (method == "tokenish") {
    std::string t = GenerateTokenishPaddingBase62(n);
    if (!t.empty()) return t;
  }
  return std::string(static_cast<std::size_t>(n), 'X');
}

void ApplyXPaddingToHeader(transport::http::Fields& h, std::int64_t n, const PaddingSpec& s) {
  const std::string padding = GeneratePadding(s.method, n);
  if (s.placement == "header") {
    h.Set(transport::http::CanonicalKey(s.header), padding);
  } else if (s.placement == "queryInHeader") {
    convert::URL u;
    if (!s.urlText.empty()) {
      auto [parsed, err] = convert::ParseURL(s.urlText);
      // The header is left unset when the URL does not parse.
      if (err) return;
      u = std::move(parsed);
    }
    u.RawQuery = s.key + "=" + padding;
    std::string text = s.urlText.empty() ? "?" + u.RawQuery : u.String();
    h.Set(transport::http::CanonicalKey(s.header), std::move(text));
  }
}

void ApplyXPaddingToRequest(Request& req, std::int64_t n, const PaddingSpec& s) {
  if (s.placement == "header" || s.placement == "queryInHeader") {
    ApplyXPaddingToHeader(req.header, n, s);
    return;
  }
  const std::string padding = GeneratePadding(s.method, n);
  if (s.placement == "query") {
    ApplyPaddingToQuery(req.url, s.key, padding);
  } else if (s.placement == "cookie") {
    if (!s.key.empty() && !padding.empty()) req.AddCookie(s.key, padding);
  }
}

// The "query" placement writes nothing here, as a response has no request URL to extend.
void ApplyXPaddingToResponse(transport::http::Fields& h, std::int64_t n, const PaddingSpec& s) {
  if (s.placement == "header" || s.placement == "queryInHeader") {
    ApplyXPaddingToHeader(h, n, s);
    return;
  }
  if (s.placement == "cookie") {
    const std::string padding = GeneratePadding(s.method, n);
    if (!s.key.empty() && !padding.empty()) h.Add("Set-Cookie", s.key + "=" + padding + "; Path=/");
  }
}

void ApplyPaddingToQuery(convert::URL& url, std::string_view key, std::string_view padding) {
  if (key.empty() || padding.empty()) return;
  SetQuery(url, key, padding);
}

PaddingSpec RequestPadding(const Config& c, std::string urlText) {
  if (c.XPaddingObfsMode)
    return {c.XPaddingPlacement, c.XPaddingKey, c.XPaddingHeader, std::move(urlText), c.XPaddingMethod};
  // ExtractXPaddingFromRequest spells out the same key and header for this mode, so they must
  // change together. The empty method selects plain letters X.
  return {"queryInHeader", "x_padding", "Referer", std::move(urlText), ""};
}

PaddingSpec ResponsePadding(const Config& c) {
  if (c.XPaddingObfsMode) return {c.XPaddingPlacement, c.XPaddingKey, c.XPaddingHeader, "", c.XPaddingMethod};
  return {"header", "", "X-Padding", "", ""};
}

namespace {
// The first value of key in the query of a URL text; nullopt when the text
// does not parse.
std::optional<std::string> QueryOf(std::string_view text, std::string_view key) {
  auto [u, err] = convert::ParseURL(text);
  if (err) return std::nullopt;
  return convert::ParseQuery(u.RawQuery).value().Get(key);
}
}  // namespace

// Without obfs, the Referer's query is read, or the request's own query if there is no Referer; an
// unparsable Referer falls through to the configured places. These are tried as cookie, header,
// then query, whatever the placement says, except that it decides how the header is read.
std::string ExtractXPaddingFromRequest(const Config& c, const Request& req, bool obfs) {
  if (!obfs) {
    if (req.header.Has("Referer")) {
      if (auto v = QueryOf(req.header.Get("Referer"), "x_padding")) return *v;
    } else {
      return req.QueryValue("x_padding").first;
    }
  }
  if (!c.XPaddingKey.empty()) {
    auto cookies = req.Cookies(c.XPaddingKey);
    if (!cookies.empty() && !cookies.front().empty()) return cookies.front();
  }
  if (!c.XPaddingHeader.empty()) {
    std::string v = req.header.Get(c.XPaddingHeader);
    if (!v.empty()) {
      if (c.XPaddingPlacement == "header") return v;
      if (auto q = QueryOf(v, c.XPaddingKey)) return *q;
    }
  }
  if (!c.XPaddingKey.empty()) return req.QueryValue(c.XPaddingKey).first;
  return {};
}

bool IsPaddingValid(const Config& c, std::string_view padding, std::int64_t min, std::int64_t max,
                    std::string_view method) {
  if (padding.empty()) return false;
  // A max below 1 means the caller gave no range, so the configured one applies.
  if (max < 1) {
    auto [r, err] = c.GetNormalizedXPaddingBytes();
    if (!err) {
      min = r.Min;
      max = r.Max;
    }
  }
  if (method == "tokenish") {
    const auto size = static_cast<std::int64_t>(HpackSize(padding));
    // A range of 100 to 1000 accepts 98 to 1002 coded bytes, matching where the generator may
    // stop.
    return size >= std::max<std::int64_t>(0, min - 2) && size <= max + 2;
  }
  const auto len = static_cast<std::int64_t>(padding.size());
  return len >= min && len <= max;
}

}  // namespace ostrel::transport::xhttp
