// The update check's sources and the reading of update information: the
// remote configuration's "UpdateUrl" first (an address or a DNS name), then
// its inline copy, then the build's own source. The More page's link
// document comes through the same TXT race.
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <QtCore/QTimer>

#include <map>

#include "client/panel/app_update.hpp"
#include "client/panel/commerce.hpp"
#include "client/panel/crypto.hpp"
#include "client/panel/tests/fake_panel.hpp"

namespace talvane::panel {
namespace {

using testing::Await;
using namespace std::chrono_literals;

// Feeds scripted HTTP answers to the update check and the link fetch, and compares the results
// and, for the update check, the requests made. ScriptedHttp replaces the network: a test fills
// its answer table, awaits the call, then can read the recorded requests. TxtReply builds resolver
// answers, and delays decide which resolver finishes first. The update sources carry different
// body texts, so the body in the result shows which source was used.
constexpr const char* kDefaultBody = "New version released";

// Answers by address prefix; a missing address is a connection failure.
struct ScriptedHttp : HttpClient {
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  std::map<std::string, Answer> answers;
  std::vector<HttpRequest> sent;

  QCoro::Task<HttpOutcome> Send(HttpRequest request) override {
    // Recorded before anything can fail or wait, so refused requests count too, in the order they
    // were started.
    sent.push_back(request);
    const Answer* a = nullptr;
    // No break on a match: if several prefixes fit, the last in map order wins, which is the
    // longest one, since a text sorts before its own extensions.
    for (const auto& [prefix, answer] : answers) {
      if (request.url.rfind(prefix, 0) == 0) a = &answer;
    }
    if (a == nullptr) co_return HttpOutcome(HttpError{.kind = HttpError::Kind::kConnection, .message = "refused",
                                                      .errorValue = {}, .tooLarge = false, .response = {}});
    // Copied because the coroutine may suspend below and then does not depend on a pointer into
    // the table.
    const Answer answer = *a;
    if (answer.delay.count() > 0) co_await QCoro::sleepFor(answer.delay);
    HttpResponse r{.status = answer.status, .headers = {}, .body = answer.body, .url = request.url};
    // A caller that accepts any status gets a 404 as a normal response; for others it becomes an
    // error with the response attached.
    if (!request.acceptAnyStatus && (answer.status < 200 || answer.status > 299)) {
      co_return HttpOutcome(HttpError{.kind = HttpError::Kind::kBadResponse, .message = "bad status",
                                      .errorValue = {}, .tooLarge = false, .response = r});
    }
    co_return HttpOutcome(r);
  }
};

// Each resolver has its own host, so the recorded addresses tell them apart. The update cases
// below expect requests to the first two alone.
DiscoverySettings Resolvers() {
  DiscoverySettings s;
  s.aliDns = "http://ali.test";
  s.cloudflare = "http://cf.test";
  s.dohPub = "http://pub.test";
  return s;
}

// Builds a DNS-over-HTTPS JSON reply with one TXT record (type 16) per entry. The CNAME (type 5)
// at the end is added even for empty data, so readers must pick records by type, and {} gives an
// answer without any TXT record. Status is the DNS code: 0 is success, 2 a server failure, 3 an
// unknown name.
std::string TxtReply(int status, const std::vector<std::string>& data) {
  Json answer = Json::array();
  for (const auto& d : data) answer.push_back({{"name", "u.test"}, {"type", 16}, {"TTL", 60}, {"data", d}});
  answer.push_back({{"name", "u.test"}, {"type", 5}, {"TTL", 60}, {"data", "ignored.test"}});
  return Json{{"Status", status}, {"Answer", answer}}.dump();
}

TEST(UpdateInfo, ThePlatformEntryAndTheDefaults) {
  // The info text is the update document and want the whole result: the same four keys each time,
  // with defaults for a missing version or body. The body is trimmed, and a missing or blank
  // address becomes null.
  struct Case {
    const char* name;
    const char* info;
    const char* want;
  } cases[] = {
      {"a real number does not force", R"({"version":"2.0.0","forceUpdate":1.0})",
       R"({"version":"2.0.0","forceUpdate":0,"body":"New version released","download_url":null})"},
      {"the text of the digit 1 forces", R"({"version":"2.0.0","forceUpdate":"1","body":" notes "})",
       R"({"version":"2.0.0","forceUpdate":1,"body":"notes","download_url":null})"},
      {"the platform sets only the address",
       R"({"version":"2.0.0","body":"top","download_url":"http://top/","platforms":{"windows":{"download_url":"http://w/"}}})",
       R"({"version":"2.0.0","forceUpdate":0,"body":"top","download_url":"http://w/"})"},
      {"the platform's texts win, its force flag does not count",
       R"({"version":"2.0.0","platforms":{"windows":{"version":"3.0.0","body":"w","forceUpdate":1}}})",
       R"({"version":"3.0.0","forceUpdate":0,"body":"w","download_url":null})"},
      {"another platform is not read", R"({"version":"2.0.0","platforms":{"linux":{"version":"9.0.0"}}})",
       R"({"version":"2.0.0","forceUpdate":0,"body":"New version released","download_url":null})"},
      {"no version", R"({"body":"x","download_url":"  "})",
       R"({"version":"1.0.0","forceUpdate":0,"body":"x","download_url":null})"},
      {"a number as the version", R"({"version":4})",
       R"({"version":"4","forceUpdate":0,"body":"New version released","download_url":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtractPlatformSpecificUpdateInfo(Json::parse(c.info), kDefaultBody), Json::parse(c.want));
  }
}

TEST(UpdateInfo, TxtRepliesAreJoinedInOrderWithoutQuotesAndBlanks) {
  const std::string doc = R"({"version":"2.0.0"})";
  const std::string b64 = crypto::Base64Encode(doc);
  // The 19 bytes of doc give 28 Base64 characters, cut here into 7 and 21. Quotes and the blank in
  // b must go before joining, and the record order must be kept, or the text does not decode to
  // doc.
  const std::string a = "\"" + b64.substr(0, 7) + "\"", b = "\" " + b64.substr(7) + "\"";
  EXPECT_EQ(ProcessUpdateDnsTxtResponse(Json::parse(TxtReply(0, {a, b}))), Json::parse(doc));
  EXPECT_FALSE(ProcessUpdateDnsTxtResponse(Json::parse(TxtReply(2, {a, b}))));
  EXPECT_FALSE(ProcessUpdateDnsTxtResponse(Json::parse(TxtReply(0, {}))));
  EXPECT_FALSE(ProcessUpdateDnsTxtResponse(Json::parse(TxtReply(0, {"\"not a payload\""}))));
  EXPECT_FALSE(ProcessUpdateDnsTxtResponse(Json::parse(R"({"Status":0,"Answer":[{"type":16,"data":7}]})")));
  EXPECT_FALSE(ProcessUpdateDnsTxtResponse(Json::parse(R"({"Status":"0","Answer":[]})")));
}

// Shows where the search goes on and where it stops. An address whose payload does not decode
// leads on to the inline copy, or without one to the built-in source; resolvers without a usable
// TXT record lead to the inline copy too. A failed connection or a status outside 2xx from an
// address ends the check with nothing, even with an inline copy present.
TEST(CheckAppUpdate, SourcesInTheirOrder) {
  const std::string fromUrl = R"({"version":"5.0.0","body":"from the address"})";
  const std::string fromDns = R"({"version":"6.0.0","body":"from TXT"})";
  const std::string fromBuiltIn = R"({"version":"7.0.0","body":"built in"})";
  const Json inlineInfo = Json::parse(R"({"version":"4.0.0","body":"inline"})");
  const std::string b64 = crypto::Base64Encode(fromDns);
  const std::string ali = "http://ali.test/resolve?name=", cf = "http://cf.test/dns-query?name=";
  using Answer = ScriptedHttp::Answer;
  struct Case {
    const char* name;
    std::string updateUrl;
    bool withInline;
    std::string builtIn;
    // In the cases with a 30ms delay the failing resolver finishes first, so taking the first
    // completion instead of the first usable document would give nothing.
    std::map<std::string, Answer> answers;
    const char* wantBody;  // nullptr: no information
    std::vector<std::string> wantAsked;  // address prefixes, in order
  } cases[] = {
      {"no address: the inline copy without any request", "", true, "", {}, "inline", {}},
      {"an address is fetched", " http://u.test/update.json ", true, "", {{"http://u.test/", {200, fromUrl}}},
       "from the address", {"http://u.test/update.json"}},
      {"an address whose payload does not decode: the inline copy", "http://u.test/x", true, "",
       {{"http://u.test/", {200, "{not json"}}}, "inline", {"http://u.test/x"}},
      {"then the built-in source", "http://u.test/x", false, "http://b.test/u.json",
       {{"http://u.test/", {200, "{not json"}}, {"http://b.test/", {200, fromBuiltIn}}}, "built in",
       {"http://u.test/x", "http://b.test/u.json"}},
      {"an address that fails ends the check", "http://u.test/x", true, "http://b.test/u.json",
       {{"http://b.test/", {200, fromBuiltIn}}}, nullptr, {"http://u.test/x"}},
      {"a status outside 2xx is a failure too", "http://u.test/x", true, "", {{"http://u.test/", {404, fromUrl}}},
       nullptr, {"http://u.test/x"}},
      {"a DNS name is read from TXT records", "u.test", true, "",
       {{ali, {200, TxtReply(0, {"\"" + b64.substr(0, 5) + "\"", "\"" + b64.substr(5) + "\""})}}}, "from TXT",
       {ali + "u.test&type=TXT", cf + "u.test&type=TXT"}},
      {"a resolver failing while the other answers", "u.test", false, "",
       {{ali, {200, TxtReply(2, {})}}, {cf, {200, TxtReply(0, {b64}), 30ms}}}, "from TXT", {ali, cf}},
      {"the slower resolver's answer still wins over a failure", "u.test", false, "",
       {{ali, {200, TxtReply(0, {b64}), 30ms}}, {cf, {200, TxtReply(3, {})}}}, "from TXT", {ali, cf}},
      {"a scheme in capitals counts as a DNS name", "HTTPS://u.test", false, "",
       {{ali, {200, TxtReply(0, {b64})}}}, "from TXT", {ali + "HTTPS%3A%2F%2Fu.test&type=TXT", cf}},
      {"both resolvers without TXT: the inline copy", "u.test", true, "",
       {{ali, {200, TxtReply(0, {})}}, {cf, {500, ""}}}, "inline", {ali, cf}},
      {"nothing anywhere", "", false, "", {}, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttp http;
    http.answers = c.answers;
    auto config = std::make_shared<RemoteConfig>();
    config->updateUrl = c.updateUrl;
    if (c.withInline) config->appUpdate = inlineInfo;
    const auto got = Await(CheckAppUpdateFrom(config, http, Resolvers(), c.builtIn, kDefaultBody));
    if (c.wantBody) {
      ASSERT_TRUE(got);
      EXPECT_EQ((*got)["body"], c.wantBody);
      EXPECT_FALSE(got->contains("platforms"));
    } else {
      EXPECT_FALSE(got) << got->dump();
    }
    // An ASSERT, since the loop indexes sent by the expected list. The equal count also shows that
    // no further source was asked, such as the built-in one after a failed address.
    ASSERT_EQ(http.sent.size(), c.wantAsked.size());
    for (size_t i = 0; i < c.wantAsked.size(); ++i) {
      EXPECT_EQ(http.sent[i].url.rfind(c.wantAsked[i], 0), 0u) << http.sent[i].url;
      const bool resolver = http.sent[i].url.find("type=TXT") != std::string::npos;
      EXPECT_EQ(http.sent[i].Header("accept"), resolver ? "application/dns-json" : "application/json");
      EXPECT_FALSE(http.sent[i].Header("Authorization"));
    }
  }
}

TEST(CheckAppUpdate, WithoutAConfigurationOnlyTheBuiltInSourceIsAsked) {
  ScriptedHttp http;
  http.answers = {{"http://b.test/", {200, R"({"version":"7.0.0"})"}}};
  const auto got = Await(CheckAppUpdateFrom(nullptr, http, Resolvers(), "http://b.test/u.json", kDefaultBody));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["version"], "7.0.0");
  // With neither a configuration nor a built-in source nothing is asked, so the count below stays
  // at 1.
  EXPECT_FALSE(Await(CheckAppUpdateFrom(nullptr, http, Resolvers(), "", kDefaultBody)));
  EXPECT_EQ(http.sent.size(), 1u);
}

TEST(MoreLinks, TheLinkDocumentFromTxtRecordsOrAnAddress) {
  const std::string doc = R"({"groups":[{"name":"g","list":[{"text":"t","icon":"i","link":"https://x.test"}]}]})";
  const std::string b64 = crypto::Base64Encode(doc);
  // Decodes well but has no groups, so it counts as no answer and the slower resolver's document
  // must still win.
  const std::string otherShape = crypto::Base64Encode(R"({"version":"2.0.0"})");
  const std::string ali = "http://ali.test/resolve?name=", cf = "http://cf.test/dns-query?name=";
  using Answer = ScriptedHttp::Answer;
  struct Case {
    const char* name;
    std::string source;
    std::map<std::string, Answer> answers;
    bool wantLinks;
    const char* wantLog;  // nullptr: nothing logged
  } cases[] = {
      {"a server failure from one resolver, the document from the other", "links.test",
       {{ali, {200, TxtReply(2, {b64})}}, {cf, {200, TxtReply(0, {b64}), 30ms}}}, true, nullptr},
      {"a document of another shape does not win the race", "links.test",
       {{ali, {200, TxtReply(0, {otherShape})}}, {cf, {200, TxtReply(0, {b64}), 30ms}}}, true, nullptr},
      {"both resolvers without TXT records", "links.test",
       {{ali, {200, TxtReply(3, {})}}, {cf, {200, TxtReply(0, {})}}}, false, nullptr},
      {"an address", "https://links.test/more.json", {{"https://links.test/", {200, doc}}}, true, nullptr},
      {"an address answering 404", "https://links.test/more.json", {{"https://links.test/", {404, doc}}}, false,
       "Server returned error: 404"},
      {"an address whose body does not decode", "https://links.test/more.json",
       {{"https://links.test/", {200, "{not json"}}}, false, "Config parse failed: unable to decode data"},
  };
  // Static because the message handler is a plain function pointer, which allows its lambda no
  // captures.
  static std::vector<std::string> logged;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttp http;
    http.answers = c.answers;
    logged.clear();
    // The handler is process-wide. The previous one is put back before the first check, so an
    // ASSERT that leaves the test cannot leave this one installed.
    const QtMessageHandler before = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& m) { logged.push_back(m.toStdString()); });
    const auto got = Await(FetchMoreLinkConfig(http, Resolvers(), c.source));
    qInstallMessageHandler(before);
    EXPECT_EQ(got.has_value(), c.wantLinks);
    if (got) {
      ASSERT_EQ(got->groups.size(), 1u);
      EXPECT_EQ(got->groups[0].list.at(0).link, "https://x.test");
    }
    // Missing TXT records stay silent, while a failing address logs one line with the reason.
    if (c.wantLog) {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_NE(logged[0].find(c.wantLog), std::string::npos) << logged[0];
    } else {
      // The call to front() is reached only when the check fails, and then there is an element.
      EXPECT_TRUE(logged.empty()) << logged.front();
    }
  }
}

}  // namespace
}  // namespace talvane::panel
