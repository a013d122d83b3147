/*
 * Pins down how the transport's settings text becomes usable values, and how those values shape
 * requests and responses. A Config is filled with raw strings, its normalising getters turn them
 * into ranges, keys and generators or an error, and the meta and padding helpers then write a
 * request that the matching extractors read back. Version and header checks pass fixed days and
 * draws, or look only at stable parts of the result, so the outcome doesn't hang on the clock.
 * Many checks compare exact error texts, so rewording a message in the library breaks them.
 */
#include "core/kernel/transport/xhttp/config.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/kernel/transport/xhttp/browser.hpp"
#include "core/kernel/transport/xhttp/padding.hpp"

namespace ostrel::transport::xhttp {
namespace {

// Blanks around the text and around each number are dropped, a single number stands for both ends,
// and the default is parsed only when the text is empty. "-5" is not a negative number: it splits
// at the dash into "" and "5", and the empty left half gives the syntax error.
TEST(XhttpRange, ParsesAndRefuses) {
  struct Case {
    std::string text, def;
    Range want;
    std::string err;  // empty: no error
  } cases[] = {
      {"", "16-32", {16, 32}, ""},
      {"  7 ", "", {7, 7}, ""},
      {"+5", "", {5, 5}, ""},
      {" 3 - 9 ", "", {3, 9}, ""},
      {"10-5", "", {}, "invalid range: 10-5"},
      {"1-2-3", "", {}, "invalid range: 1-2-3"},
      {"a-5", "", {}, "parsing \"a\": invalid syntax"},
      {"-5", "", {}, "parsing \"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto [r, err] = ParseRange(c.text, c.def);
    EXPECT_EQ(err.Text(), c.err) << c.text;
    if (c.err.empty()) {
      EXPECT_EQ(r, c.want) << c.text;
    }
  }
  // Both ends are included. With three possible values, 200 draws miss one of them so rarely,
  // about 3 x (2/3)^200 for even draws, that the check is stable.
  Range r{3, 5};
  std::set<std::int64_t> seen;
  for (int i = 0; i < 200; ++i) seen.insert(r.Rand());
  EXPECT_EQ(seen, (std::set<std::int64_t>{3, 4, 5}));
}

TEST(XhttpConfig, NormalisedValues) {
  Config c;
  EXPECT_EQ(c.NormalizedPath(), "/");
  // The path gets a slash on both ends, but never a doubled one: "/" stays as it is.
  // ApplyMetaToRequest relies on that trailing slash when it appends session and sequence.
  c.Path = "x";
  EXPECT_EQ(c.NormalizedPath(), "/x/");
  c.Path = "a/b";
  EXPECT_EQ(c.NormalizedPath(), "/a/b/");
  c.Path = "/";
  EXPECT_EQ(c.NormalizedPath(), "/");
  EXPECT_EQ(c.NormalizedMode(), "auto");
  EXPECT_EQ(c.GetNormalizedUplinkHTTPMethod(), "POST");
  EXPECT_EQ(c.GetNormalizedSessionKey(), "");
  // The default key follows the placement's own naming style: underscores for query and cookie, a
  // capitalised X- name for headers. A session in the path, as in the default config above, needs
  // no key and gets "".
  c.SessionPlacement = "query";
  c.SeqPlacement = "header";
  EXPECT_EQ(c.GetNormalizedSessionKey(), "x_session");
  EXPECT_EQ(c.GetNormalizedSeqKey(), "X-Seq");
  c.SessionPlacement = "cookie";
  c.SeqPlacement = "cookie";
  EXPECT_EQ(c.GetNormalizedSeqKey(), "x_seq");

  EXPECT_EQ(c.GetNormalizedXPaddingBytes().value(), (Range{100, 1000}));
  EXPECT_EQ(c.GetNormalizedScStreamUpServerSecs().value(), (Range{20, 80}));
  EXPECT_EQ(c.GetNormalizedScMaxBufferedPosts().value(), (Range{30, 30}));
  EXPECT_EQ(c.GetNormalizedScMinPostsIntervalMs().value(), (Range{30, 30}));
  // Only the upper end has to be above zero: "0" means 0-0 and is refused, while "0-10" passes
  // with its lower end untouched.
  c.ScMaxEachPostBytes = "0";
  EXPECT_EQ(c.GetNormalizedScMaxEachPostBytes().err().Text(), "invalid sc-max-each-post-bytes: must be greater than zero");
  c.ScMaxEachPostBytes = "0-10";
  EXPECT_EQ(c.GetNormalizedScMaxEachPostBytes().value(), (Range{0, 10}));
  // The getter puts the setting's name in front of ParseRange's own message, so a user sees which
  // option is wrong.
  c.XPaddingBytes = "5-1";
  EXPECT_EQ(c.GetNormalizedXPaddingBytes().err().Text(), "invalid x-padding-bytes: invalid range: 5-1");
  c.ScStreamUpServerSecs = "x";
  EXPECT_EQ(c.GetNormalizedScStreamUpServerSecs().err().Text(),
            "invalid sc-stream-up-server-secs: parsing \"x\": invalid syntax");
}

// An unset size gets a default that depends on where the data is carried. A set size is raised to
// at least 64 at each end separately: 10-20 becomes 64-64, but 10-100 becomes 64-100. For the
// body, "0" doesn't meet that floor and gives 1000000.
TEST(XhttpConfig, UplinkChunkSize) {
  struct Case {
    std::string size, placement;
    Range want;
  } cases[] = {
      {"", "cookie", {2048, 3072}},
      {"", "header", {3072, 4096}},
      {"10-20", "", {64, 64}},
      {"10-100", "", {64, 100}},
      {"0", "body", {1000000, 1000000}},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.UplinkChunkSize = c.size;
    cfg.UplinkDataPlacement = c.placement;
    EXPECT_EQ(cfg.GetNormalizedUplinkChunkSize().value(), c.want) << c.size << " " << c.placement;
  }
  Config bad;
  bad.UplinkChunkSize = "9-1";
  EXPECT_EQ(bad.GetNormalizedUplinkChunkSize().err().Text(), "invalid uplink-chunk-size: invalid range: 9-1");
}

// Table and length together must give enough different identifiers. Nine digits give 10^9 and are
// refused, ten give 10^10 and pass, and eight hex digits pass with 16^8 = 4294967296. Unlike the
// post size, a length range may not start at 0, since "0-32" could yield an empty identifier. The
// non-ASCII table ends in a two-byte UTF-8 character, which could be cut in half if picked
// bytewise.
TEST(XhttpConfig, SessionIdentifiers) {
  struct Case {
    std::string table, length, err;
  } cases[] = {
      {"hex", "8", ""},
      {"number", "9", "session-table or session-length is too small"},
      {"number", "10", ""},
      {"Base62", "0-32", "session-length must be greater than 0"},
      {"abc\xc3\xa9", "32", "session-table must contain only ASCII characters"},
      {"hex", "x", "invalid session-length: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.SessionTable = c.table;
    cfg.SessionLength = c.length;
    auto [gen, err] = cfg.GetGenerateSessionID();
    EXPECT_EQ(err.Text(), c.err) << c.table << " " << c.length;
    // The generator may be called only when there is no error.
    if (!err) {
      std::string id = gen();
      // The rows that get here use either the hex or the number table, so digits are the right set
      // for everything but hex. A new row with another table needs its own set.
      EXPECT_EQ(id.find_first_not_of(c.table == "hex" ? "0123456789abcdef" : "0123456789"), std::string::npos);
    }
  }
  Config plain;
  // The first call fetches the generator, the second runs it. Two separate generators must still
  // give different identifiers.
  std::string a = plain.GetGenerateSessionID().value()(), b = plain.GetGenerateSessionID().value()();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  plain.SessionTable = "uuid";
  std::string u = plain.GetGenerateSessionID().value()();
  EXPECT_EQ(u.size(), 36u);
  // In the 8-4-4-4-12 form, index 14 is the first digit of the third group (8 + 1 + 4 + 1), which
  // holds the UUID version, here 4 for random.
  EXPECT_EQ(u[14], '4');
  plain.SessionTable = "Alphabet";
  plain.SessionLength = "20";
  EXPECT_EQ(plain.GetGenerateSessionID().value()().size(), 20u);
}

// Builds an absolute URL, because the padding helpers take its text from URLText() and put it into
// the Referer.
Request NewRequest(std::string path) {
  Request r;
  r.url.Scheme = "https";
  r.url.Host = "example.org";
  r.url.HasAuthority = true;
  r.url.Path = std::move(path);
  return r;
}

// Writes session and sequence into a request, looks at where they landed, then reads them back
// with the same config. In the path the session comes before the sequence, and an empty value adds
// no segment. The query is encoded, so "a b" travels as a+b and must come back with its blank. An
// unknown placement such as "nowhere" drops the session without an error.
TEST(XhttpConfig, MetaRoundTrips) {
  struct Case {
    std::string sessionPlacement, seqPlacement, session, seq;
    std::string wantPath, wantQuery, wantCookie, wantHeader;
  } cases[] = {
      {"", "", "abc", "7", "/x/abc/7", "", "", ""},
      {"header", "path", "abc", "7", "/x/7", "", "", "abc"},
      {"query", "query", "a b", "7", "/x/", "x_seq=7&x_session=a+b", "", ""},
      {"cookie", "path", "abc", "", "/x/", "", "x_session=abc", ""},
      {"path", "cookie", "", "3", "/x/", "", "x_seq=3", ""},
      {"nowhere", "path", "abc", "", "/x/", "", "", ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Path = "/x/";
    cfg.SessionPlacement = c.sessionPlacement;
    cfg.SeqPlacement = c.seqPlacement;
    Request r = NewRequest(cfg.NormalizedPath());
    cfg.ApplyMetaToRequest(r, c.session, c.seq);
    EXPECT_EQ(r.url.Path, c.wantPath) << c.sessionPlacement;
    EXPECT_EQ(r.url.RawQuery, c.wantQuery) << c.sessionPlacement;
    EXPECT_EQ(r.header.Get("Cookie"), c.wantCookie) << c.sessionPlacement;
    EXPECT_EQ(r.header.Get("X-Session"), c.wantHeader) << c.sessionPlacement;
    // Extraction needs the same base path the request was built on, since path values are whatever
    // follows it.
    auto [session, seq] = cfg.ExtractMetaFromRequest(r, cfg.NormalizedPath());
    EXPECT_EQ(session, c.sessionPlacement == "nowhere" ? "" : c.session) << c.sessionPlacement;
    EXPECT_EQ(seq, c.seq) << c.sessionPlacement;
  }
}

TEST(XhttpPadding, TextsAndChecks) {
  EXPECT_EQ(GeneratePadding("", 5), "XXXXX");
  EXPECT_EQ(GeneratePadding("repeat-x", 0), "");
  // For tokenish padding the 100 is a size after HPACK's Huffman coding, not a count of
  // characters. The result may miss it by 2 bytes. Alphanumeric codes take 5 to 8 bits, so the
  // text itself can be longer than 100.
  std::string t = GeneratePadding("tokenish", 100);
  EXPECT_NE(t, std::string(100, 'X'));
  EXPECT_LE(std::llabs(static_cast<long long>(HpackSize(t)) - 100), 2);
  EXPECT_EQ(t.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"), std::string::npos);
  // The code lengths the tokens rely on.
  EXPECT_EQ(HpackSize("0"), 1u);
  EXPECT_EQ(HpackSize("00000000"), 5u);   // 8 x 5 bits
  EXPECT_EQ(HpackSize("XXXXXXXX"), 8u);   // 8 x 8 bits
  EXPECT_EQ(HpackSize("BBBBBBBB"), 7u);   // 8 x 7 bits
  EXPECT_EQ(HpackSize("33333333"), 6u);   // 8 x 6 bits
  EXPECT_EQ(randStringFromCharset(0, "ab"), "");
  EXPECT_EQ(randStringFromCharset(3, ""), "");
  EXPECT_EQ(randStringFromCharset(1000, "ab").find_first_not_of("ab"), std::string::npos);

  Config c;
  // With the tokenish method the range is widened by 2 on both sides: for 5-10, size 3 still
  // passes and 13 fails, as the limit is 12. Other methods compare the plain length exactly. Empty
  // padding fails even where the minimum is 0. A 0-0 range falls back to the config's 100-1000,
  // whose lower end counts as inside.
  struct Case {
    std::string padding;
    std::int64_t min, max;
    std::string method;
    bool valid;
  } cases[] = {
      {"XXXX", 4, 4, "", true},
      {"XXXX", 5, 10, "", false},
      {"", 0, 10, "", false},
      {"XXX", 5, 10, "tokenish", true},                  // HPACK size 3
      {std::string(13, 'X'), 5, 10, "tokenish", false},  // size 13
      {std::string(100, 'X'), 0, 0, "", true},           // the default range stands in
  };
  for (const auto& k : cases)
    EXPECT_EQ(IsPaddingValid(c, k.padding, k.min, k.max, k.method), k.valid) << k.padding << " " << k.method;
}

TEST(XhttpPadding, PlacementsAndExtraction) {
  Config c;
  c.Path = "/p/";
  Request r = NewRequest("/p/");
  // Without obfs mode the padding rides in the query of a Referer made from the request's own URL,
  // so the request URL itself stays unchanged.
  ApplyXPaddingToRequest(r, 3, RequestPadding(c, r.URLText()));
  EXPECT_EQ(r.header.Get("Referer"), "https://example.org/p/?x_padding=XXX");
  EXPECT_EQ(ExtractXPaddingFromRequest(c, r, false), "XXX");

  transport::http::Fields resp;
  ApplyXPaddingToResponse(resp, 4, ResponsePadding(c));
  EXPECT_EQ(resp.Get("X-Padding"), "XXXX");

  // Without obfs mode only the Referer counts.
  Request both = NewRequest("/p/");
  both.url.RawQuery = "x_padding=QQ";
  both.header.Set("Referer", "https://example.org/p/?x_padding=RR");
  EXPECT_EQ(ExtractXPaddingFromRequest(c, both, false), "RR");
  // Once the Referer is gone, the same request yields QQ: the URL's own query is the fallback, and
  // the Referer wins only while it is present.
  both.header.Del("Referer");
  EXPECT_EQ(ExtractXPaddingFromRequest(c, both, false), "QQ");

  struct Case {
    std::string placement, key, header, method, want;
  } cases[] = {
      {"header", "", "X-Pad", "", "XXXXXX"},
      {"query", "pad", "", "", "XXXXXX"},
      {"cookie", "pad", "", "", "XXXXXX"},
      {"cookie", "", "", "", ""},  // nothing written, nothing found
      {"queryInHeader", "pad", "X-Ref", "", "XXXXXX"},
  };
  // Writer and reader are driven by the same config, so each row proves that the two agree on the
  // place and the key. Only the cookie row without a key comes back empty.
  for (const auto& k : cases) {
    Config o;
    o.XPaddingObfsMode = true;
    o.XPaddingPlacement = k.placement;
    o.XPaddingKey = k.key;
    o.XPaddingHeader = k.header;
    Request q = NewRequest("/");
    ApplyXPaddingToRequest(q, 6, RequestPadding(o, q.URLText()));
    EXPECT_EQ(ExtractXPaddingFromRequest(o, q, true), k.want) << k.placement;
  }
  Config cookie;
  cookie.XPaddingObfsMode = true;
  cookie.XPaddingPlacement = "cookie";
  cookie.XPaddingKey = "pad";
  transport::http::Fields setCookie;
  ApplyXPaddingToResponse(setCookie, 2, ResponsePadding(cookie));
  EXPECT_EQ(setCookie.Get("Set-Cookie"), "pad=XX; Path=/");
}

using std::chrono::sys_days;
using namespace std::chrono_literals;
// sys_days counts in UTC, so each day starts at midnight UTC whatever the machine's time zone.
SysTime On(int y, unsigned m, unsigned d) {
  return sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}};
}

// The last argument is a draw that makes a client lag behind the newest release; 0 means no lag.
// Neighbouring days check both sides of a release boundary.
TEST(XhttpBrowser, VersionsFollowTheCalendar) {
  EXPECT_EQ(ChromeVersionAt(On(2026, 1, 13), 0), 143);
  EXPECT_EQ(ChromeVersionAt(On(2026, 1, 14), 0), 144);
  EXPECT_EQ(ChromeVersionAt(On(2026, 3, 24), 0), 145);
  // floor(105 r^2) = 104 days of lag.
  EXPECT_EQ(ChromeVersionAt(On(2026, 1, 13), std::sqrt(104.5 / 105)), 141);
  EXPECT_EQ(FirefoxVersionAt(On(2026, 1, 14), 0), 144);
  EXPECT_EQ(CurlVersionAt(On(2026, 1, 14), 0), "8.17.0");
  EXPECT_EQ(SafariVersionAt(On(2026, 3, 1), 0), "26.3");
  EXPECT_EQ(SafariVersionAt(On(2025, 9, 22), 0), "25.6");
  EXPECT_EQ(SafariVersionAt(On(2025, 9, 23) + 50 * 24h, 0), "26.1");

  // The placeholder brand's punctuation, its version and the order of the three entries all change
  // with the major version, so two neighbouring versions are compared as whole strings.
  EXPECT_EQ(getGreasedChUa(144, "Google Chrome"),
            "\"Not(A:Brand\";v=\"8\", \"Chromium\";v=\"144\", \"Google Chrome\";v=\"144\"");
  EXPECT_EQ(getGreasedChUa(145, "Google Chrome"),
            "\"Not:A-Brand\";v=\"99\", \"Google Chrome\";v=\"145\", \"Chromium\";v=\"145\"");
}

TEST(XhttpBrowser, HeaderSets) {
  transport::http::Fields none;
  TryDefaultHeadersWith(none, "fetch");
  EXPECT_EQ(none.Size(), 13u);
  EXPECT_EQ(none.Get("Priority"), "u=1, i");
  EXPECT_TRUE(none.Get("User-Agent").find("Chrome/") != std::string::npos);
  bool exactHint = false;
  // Goes through the stored names instead of using Get, because the exact spelling Sec-CH-UA is
  // what is being checked.
  for (const auto& [k, v] : none.All()) exactHint |= k == "Sec-CH-UA";
  EXPECT_TRUE(exactHint);

  // An agent that is no known keyword counts as the user's own choice, and nothing is added to it.
  // Keywords are case-sensitive: "Chrome" is left alone, while "chrome" below is expanded.
  for (std::string ua : {"Mozilla/5.0", "Chrome"}) {
    transport::http::Fields h;
    h.Set("User-Agent", ua);
    TryDefaultHeadersWith(h, "fetch");
    EXPECT_EQ(h.Size(), 1u) << ua;
  }
  // The curl keyword becomes a full agent string but brings no browser headers, so one field
  // remains.
  transport::http::Fields curl;
  curl.Set("User-Agent", "curl");
  TryDefaultHeadersWith(curl, "fetch");
  EXPECT_EQ(curl.Size(), 1u);
  EXPECT_TRUE(curl.Get("User-Agent").starts_with("curl/8."));
  transport::http::Fields own;
  // This value asks for no agent at all: the field is removed and no defaults replace it.
  own.Set("User-Agent", std::string(kHTTPLayerAgent));
  TryDefaultHeadersWith(own, "fetch");
  EXPECT_TRUE(own.Empty());

  struct Case {
    std::string browser, language, priority;
  } cases[] = {
      {"chrome", "en-US,en;q=0.9", "u=1, i"},
      {"edge", "en-US,en;q=0.9", "u=1, i"},
      {"firefox", "en-US,en;q=0.5", "u=4"},
      {"safari", "en-US,en;q=0.9", "u=3, i"},
  };
  // A browser keyword overwrites Accept-Language, as it belongs to the imitated browser, but keeps
  // an Accept the user has set.
  for (const auto& c : cases) {
    transport::http::Fields h;
    h.Set("User-Agent", c.browser);
    h.Set("Accept-Language", "de");
    h.Set("Accept", "text/x");
    TryDefaultHeadersWith(h, "fetch");
    EXPECT_EQ(h.Get("Accept-Language"), c.language) << c.browser;
    EXPECT_EQ(h.Get("Accept"), "text/x") << c.browser;
    EXPECT_EQ(h.Get("Priority"), c.priority) << c.browser;
    EXPECT_EQ(h.Get("Sec-Fetch-Mode"), "cors") << c.browser;
  }
  transport::http::Fields edge;
  edge.Set("User-Agent", "edge");
  TryDefaultHeadersWith(edge, "nav");
  EXPECT_TRUE(edge.Get("User-Agent").find(" Edg/") != std::string::npos);
  EXPECT_TRUE(edge.Get("Sec-CH-UA").find("Microsoft Edge") != std::string::npos);
  EXPECT_EQ(edge.Get("Sec-Fetch-Mode"), "navigate");
  EXPECT_EQ(edge.Get("Sec-Fetch-User"), "?1");
  transport::http::Fields safariWs;
  safariWs.Set("User-Agent", "safari");
  TryDefaultHeadersWith(safariWs, "ws");
  EXPECT_EQ(safariWs.Get("Sec-Fetch-Dest"), "websocket");
}

}  // namespace
}  // namespace ostrel::transport::xhttp
