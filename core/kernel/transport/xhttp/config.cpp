/*
 * Turns the textual settings into checked ranges, keys and generators, and moves session and
 * sequence numbers into and out of requests. Getters supply a default for an empty setting and
 * parse on each call, so the configuration itself stays unchanged. ApplyMetaToRequest and
 * ExtractMetaFromRequest are mirror images: both resolve placement and key through the same
 * getters, so the two ends agree when their settings do. The random helpers at the centre serve
 * the ranges, the session generator and the browser versions.
 */
#include "core/kernel/transport/xhttp/config.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <random>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/utils/uuid.hpp"

namespace ostrel::transport::xhttp {
namespace {

// The cast to unsigned char is needed because isspace is undefined for negative char values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

errors::Result<std::int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  // from_chars does not accept a leading plus sign, so one is removed here; a second one is a
  // syntax error.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Comparing p with the end rejects trailing text: "12ms" stops after the 2 and counts as invalid
  // syntax, not as 12.
  if (digits.empty() || (!digits.empty() && digits.front() == '+') || p != digits.data() + digits.size() ||
      ec == std::errc::invalid_argument)
    return Error::New(Sprintf("parsing %q: invalid syntax", std::string(s)));
  if (ec == std::errc::result_out_of_range)
    return Error::New(Sprintf("parsing %q: value out of range", std::string(s)));
  return {v, {}};
}

std::mt19937_64& Fast() {
  // One generator per thread needs no lock. It is fast but predictable, so SecureRandom is there
  // for identifiers.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

Error Wrapped(std::string_view what, const Error& cause) {
  return Error::Wrap(Sprintf("invalid %s: %s", std::string(what), cause.Text()), cause);
}

errors::Result<Range> Normalized(std::string_view text, std::string_view def, std::string_view key, bool positive) {
  auto [r, err] = ParseRange(text, def);
  if (err) return Wrapped(key, err);
  // Tests the upper bound, so "0" is refused while "0-5" passes and may still yield zero.
  if (positive && r.Max == 0) return Error::New(Sprintf("invalid %s: must be greater than zero", std::string(key)));
  return {r, {}};
}

// A configured key wins over the defaults. Path placement has no key and gives an empty string.
std::string KeyFor(std::string_view placement, std::string_view configured, std::string_view lower,
                   std::string_view header) {
  if (!configured.empty()) return std::string(configured);
  if (placement == "query" || placement == "cookie") return std::string(lower);
  if (placement == "header") return std::string(header);
  return {};
}

void WriteMeta(Request& req, std::string_view placement, std::string_view key, std::string_view value) {
  // Stream requests pass an empty sequence number, which must leave no trace in the request.
  if (value.empty()) return;
  if (placement == "path") {
    // Adds a separator where one is missing: "/x/" with session "abc" becomes "/x/abc", and
    // sequence number 7 then makes it "/x/abc/7".
    if (!req.url.Path.ends_with('/')) req.url.Path += '/';
    req.url.Path += value;
  } else if (placement == "query") {
    SetQuery(req.url, key, value);
  } else if (placement == "cookie") {
    req.AddCookie(key, value);
  } else if (placement == "header") {
    req.header.Set(transport::http::CanonicalKey(key), std::string(value));
  }
}

// A value that is missing comes back as an empty string, the same as an empty one. For repeated
// cookies the first one counts.
std::string ReadMeta(const Request& req, std::string_view placement, std::string_view key,
                     const std::vector<std::string>& segments, std::size_t segment) {
  if (placement == "path") return segment < segments.size() ? segments[segment] : std::string();
  if (placement == "query") return req.QueryValue(key).first;
  if (placement == "cookie") {
    if (key.empty()) return {};
    auto c = req.Cookies(key);
    return c.empty() ? std::string() : c.front();
  }
  if (placement == "header") return req.header.Get(key);
  return {};
}

struct Preset {
  std::string_view name, chars;
};
// The names are case-sensitive: "HEX" and "hex" select different alphabets.
constexpr Preset kPresets[] = {
    {"ALPHABET", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
    {"Alphabet", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
    {"BASE36", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
    {"Base62", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
    {"HEX", "0123456789ABCDEF"},
    {"alphabet", "abcdefghijklmnopqrstuvwxyz"},
    {"base36", "0123456789abcdefghijklmnopqrstuvwxyz"},
    {"hex", "0123456789abcdef"},
    {"number", "0123456789"},
};

// Whether sum(size^k, k = min..max) reaches need, without overflow.
bool EnoughIdentifiers(std::uint64_t size, std::int64_t min, std::int64_t max, std::uint64_t need) {
  if (size == 0 || max < min) return false;
  // One character gives a single string per length, so the number of lengths is the answer. It
  // would also never grow in the loop below.
  if (size == 1) return static_cast<std::uint64_t>(max - min + 1) >= need;
  std::uint64_t total = 0;
  for (std::int64_t k = min; k <= max; ++k) {
    std::uint64_t p = 1;
    for (std::int64_t i = 0; i < k; ++i) {
      p *= size;
      // Stopping here keeps p below need before the next multiplication. With 16 characters and
      // need 2^31, length 8 gives 2^32 and is enough, while length 7 alone gives 2^28 and is not.
      if (p >= need) return true;
    }
    total += p;
    if (total >= need) return true;
  }
  return false;
}

}  // namespace

// Gives 0 to n - 1, both included. n must be at least 1, since n - 1 would wrap around for zero.
std::uint64_t FastRandN(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(Fast()); }

bool SecureRandom(std::span<std::uint8_t> p) {
  // An empty span succeeds without a call. A false result means that the bytes must not be used.
  return p.empty() || RAND_bytes(p.data(), static_cast<int>(p.size())) == 1;
}

std::int64_t Range::Rand() const {
  if (Min >= Max) return Min;
  // Both bounds can be drawn, hence the + 1: for 20-80 the offset is drawn from 61 values, 0 to
  // 60.
  return Min + static_cast<std::int64_t>(FastRandN(static_cast<std::uint64_t>(Max - Min) + 1));
}

// Accepts "30" or "20-80" with spaces around the numbers; blank text takes the default. Every dash
// separates, so "-5" splits into an empty part and "5" and fails as invalid syntax, and "1-2-3"
// fails as a range.
errors::Result<Range> ParseRange(std::string_view text, std::string_view defaultText) {
  std::string_view t = Trim(text);
  if (t.empty()) t = Trim(defaultText);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto dash = t.find('-', start);
    parts.push_back(t.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() == 1) {
    auto [v, err] = ParseInt(Trim(parts[0]));
    if (err) return err;
    // A single number becomes a range whose bounds are equal, for which Rand returns that number.
    return {Range{v, v}, {}};
  }
  if (parts.size() != 2) return Error::New(Sprintf("invalid range: %s", std::string(t)));
  auto [lo, e1] = ParseInt(Trim(parts[0]));
  if (e1) return e1;
  auto [hi, e2] = ParseInt(Trim(parts[1]));
  if (e2) return e2;
  if (lo < 0 || hi < lo) return Error::New(Sprintf("invalid range: %s", std::string(t)));
  return {Range{lo, hi}, {}};
}

// Gathers the values of that name across all Cookie fields, in order and with duplicates. Names
// must match exactly, and parts without an equals sign are skipped.
std::vector<std::string> Request::Cookies(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& line : header.Values("Cookie")) {
    std::string_view rest(line);
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || Trim(part.substr(0, eq)) != name) continue;
      std::string_view v = Trim(part.substr(eq + 1));
      // One pair of enclosing quotes is not part of the value.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      out.emplace_back(v);
    }
  }
  return out;
}

void Request::AddCookie(std::string_view name, std::string_view value) {
  std::string pair = std::string(name) + "=" + std::string(value);
  std::string cur = header.Get("Cookie");
  // Appends to the one Cookie field, so cookies added earlier survive. Nothing is escaped, so the
  // value must not contain a semicolon.
  header.Set("Cookie", cur.empty() ? pair : cur + "; " + pair);
}

// The flag separates a missing key from one with an empty value.
std::pair<std::string, bool> Request::QueryValue(std::string_view key) const {
  auto q = convert::ParseQuery(url.RawQuery).value();
  if (!q.Has(key)) return {{}, false};
  return {q.Get(key), true};
}

void SetQuery(convert::URL& url, std::string_view key, std::string_view value) {
  auto q = convert::ParseQuery(url.RawQuery).value();
  // Removing the key first leaves a single value however often it occurred. The whole query is
  // then encoded anew, so its spelling may change.
  q.Del(key);
  q.Add(std::string(key), std::string(value));
  url.RawQuery = q.Encode();
}

errors::Result<Range> Config::GetNormalizedXPaddingBytes() const {
  return Normalized(XPaddingBytes, "100-1000", "x-padding-bytes", false);
}
errors::Result<Range> Config::GetNormalizedScMaxEachPostBytes() const {
  return Normalized(ScMaxEachPostBytes, "1000000", "sc-max-each-post-bytes", true);
}
errors::Result<Range> Config::GetNormalizedScMinPostsIntervalMs() const {
  return Normalized(ScMinPostsIntervalMs, "30", "sc-min-posts-interval-ms", true);
}
errors::Result<Range> Config::GetNormalizedScStreamUpServerSecs() const {
  return Normalized(ScStreamUpServerSecs, "20-80", "sc-stream-up-server-secs", false);
}
errors::Result<Range> Config::GetNormalizedScMaxBufferedPosts() const {
  return Normalized(ScMaxBufferedPosts, "30", "sc-max-buffered-posts", true);
}

errors::Result<Range> Config::GetNormalizedUplinkChunkSize() const {
  Range r;
  if (!Trim(UplinkChunkSize).empty()) {
    auto [p, err] = ParseRange(UplinkChunkSize, "");
    if (err) return Wrapped("uplink-chunk-size", err);
    r = p;
  }
  // A maximum of zero counts as not set, whether the text was blank or "0", and leads to the
  // defaults by placement below.
  if (r.Max != 0) {
    // Raises both bounds to at least 64, which keeps their order: "10-100" becomes 64-100 and
    // "10-20" becomes 64-64.
    r.Min = std::max<std::int64_t>(r.Min, 64);
    r.Max = std::max<std::int64_t>(r.Max, 64);
    return {r, {}};
  }
  const std::string placement = GetNormalizedUplinkDataPlacement();
  if (placement == "cookie") return {Range{2048, 3072}, {}};
  if (placement == "header") return {Range{3072, 4096}, {}};
  return GetNormalizedScMaxEachPostBytes();
}

std::string Config::NormalizedPath() const {
  // "api" becomes "/api/" and an empty path "/". ExtractMetaFromRequest relies on the final slash
  // when it cuts off a base path.
  std::string p = Path.empty() ? "/" : Path;
  if (!p.starts_with('/')) p.insert(p.begin(), '/');
  if (!p.ends_with('/')) p += '/';
  return p;
}
std::string Config::NormalizedMode() const { return Mode.empty() ? "auto" : Mode; }
std::string Config::GetNormalizedUplinkHTTPMethod() const { return UplinkHTTPMethod.empty() ? "POST" : UplinkHTTPMethod; }
std::string Config::GetNormalizedSessionPlacement() const { return SessionPlacement.empty() ? "path" : SessionPlacement; }
std::string Config::GetNormalizedSeqPlacement() const { return SeqPlacement.empty() ? "path" : SeqPlacement; }
std::string Config::GetNormalizedUplinkDataPlacement() const {
  return UplinkDataPlacement.empty() ? "body" : UplinkDataPlacement;
}
Error Config::CheckUplinkDataPlacement() const {
  const std::string p = GetNormalizedUplinkDataPlacement();
  if (p == "body" || p == "auto" || p == "header" || p == "cookie") return {};
  return Error::New(Sprintf("xhttp: unsupported uplink-data-placement %s", p));
}

std::string Config::GetNormalizedSessionKey() const {
  return KeyFor(GetNormalizedSessionPlacement(), SessionKey, "x_session", "X-Session");
}
std::string Config::GetNormalizedSeqKey() const { return KeyFor(GetNormalizedSeqPlacement(), SeqKey, "x_seq", "X-Seq"); }

// Returns a function that makes one identifier per call, after checking the settings so that the
// function itself cannot fail.
errors::Result<Config::SessionIDGenerator> Config::GetGenerateSessionID() const {
  if (SessionTable.empty()) {
    return {SessionIDGenerator([] {
              std::uint8_t b[16];
              // If the secure source fails, the bytes come from the fast generator, so an
              // identifier is still produced.
              if (!SecureRandom(b))
                for (auto& x : b) x = static_cast<std::uint8_t>(FastRandN(256));
              static constexpr char kHex[] = "0123456789abcdef";
              std::string s;
              for (auto x : b) {
                // The high half goes first, so the byte A7 becomes "a7" and 16 bytes become 32
                // characters.
                s += kHex[x >> 4];
                s += kHex[x & 15];
              }
              return s;
            }),
            {}};
  }
  if (SessionTable == "uuid") return {SessionIDGenerator([] { return utils::NewUUIDV4().String(); }), {}};
  // A table that matches no preset name is itself the set of characters to draw from.
  std::string chars = SessionTable;
  for (const auto& p : kPresets)
    if (p.name == SessionTable) chars = std::string(p.chars);
  auto [len, err] = ParseRange(SessionLength, "16-32");
  if (err) return Wrapped("session-length", err);
  // Demands at least 2^31 possible identifiers over the allowed lengths, which keeps accidental
  // collisions unlikely.
  if (!EnoughIdentifiers(chars.size(), len.Min, len.Max, std::uint64_t{1} << 31))
    return Error::New("session-table or session-length is too small");
  // A length of zero could give an empty session, which WriteMeta would leave out of the request.
  if (len.Min <= 0) return Error::New("session-length must be greater than 0");
  for (unsigned char c : chars)
    if (c >= 128) return Error::New("session-table must contain only ASCII characters");
  // Captures copies, so the generator stays usable after the configuration is gone.
  return {SessionIDGenerator([chars, len = len] {
            std::string s(static_cast<std::size_t>(len.Rand()), ' ');
            for (char& c : s) c = chars[FastRandN(chars.size())];
            return s;
          }),
          {}};
}

void Config::ApplyMetaToRequest(Request& req, std::string_view session, std::string_view seq) const {
  // The session goes first because with both in the path their order is their position, and the
  // reading side takes segment 0 as the session.
  WriteMeta(req, GetNormalizedSessionPlacement(), GetNormalizedSessionKey(), session);
  WriteMeta(req, GetNormalizedSeqPlacement(), GetNormalizedSeqKey(), seq);
}

std::pair<std::string, std::string> Config::ExtractMetaFromRequest(const Request& req, std::string_view basePath) const {
  const std::string sp = GetNormalizedSessionPlacement(), qp = GetNormalizedSeqPlacement();
  std::vector<std::string> segments;
  if (sp == "path" || qp == "path") {
    std::string_view rest(req.url.Path);
    // Skips the base path by its length without comparing it, so the caller must have matched it
    // already. A shorter path leaves an empty rest.
    rest = rest.substr(std::min(basePath.size(), rest.size()));
    for (std::size_t start = 0;;) {
      auto slash = rest.find('/', start);
      segments.emplace_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    // "a/b" gives two segments; an empty rest none.
    if (segments.size() == 1 && segments[0].empty()) segments.clear();
  }
  std::string session = ReadMeta(req, sp, GetNormalizedSessionKey(), segments, 0);
  // The sequence number is the second segment when the session is in the path too, and the first
  // otherwise. With base "/x/", the path "/x/abc/7" gives session "abc" and sequence number "7".
  std::string seq = ReadMeta(req, qp, GetNormalizedSeqKey(), segments, sp == "path" ? 1 : 0);
  return {std::move(session), std::move(seq)};
}

}  // namespace ostrel::transport::xhttp
