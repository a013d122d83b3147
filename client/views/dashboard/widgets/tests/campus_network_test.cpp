// Campus-network mode: the operator's host list, the line scan of a
// profile's servers, the resolver race and its groups against a scripted
// transport, what the mode changes in the patch, and the card's model.
#include <gtest/gtest.h>

#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>
#include <QtTest/QSignalSpy>

#include <qcoro/qcorotimer.h>

#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/http_client.hpp"
#include "client/providers/group_providers.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/views/dashboard/widgets/campus_network.hpp"
#include "client/views/tests/fakes.hpp"
#include "client/views/tests/screen.hpp"
#include "client/core/tests/await.hpp"

namespace talvane::views {
namespace {

using namespace testing;

// Copies the value out, so that a missing key (nullopt) and an empty value compare as different
// things.
std::optional<std::string> Of(const StringMap& m, const std::string& key) {
  const std::string* v = m.Find(key);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

TEST(CampusNetwork, HostEntriesOfTheOperatorList) {
  // An entry is an address, one space and a name, and the name becomes the key. The blank entry,
  // the double space, the leading space, the third word and the missing space each drop their
  // entry, which leaves one of six.
  const StringMap one = ParseCampusHosts({"1.2.3.4 a.example", "  ", "5.6.7.8  b.example", " 9.9.9.9 c.example",
                                          "7.7.7.7 d.example extra", "nospace"});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(Of(one, "a.example"), std::optional<std::string>("1.2.3.4"));
}

TEST(CampusNetwork, ServerDomainsOfAProfile) {
  // The names before the proxies and under the rules must not be found, while the one under
  // proxy-groups still is. In between come the block, quoted, flow, JSON and equals-sign forms.
  // Both IP addresses are left out, and block.example, which appears twice, is listed once at its
  // first place.
  const std::string yaml = R"(port: 7890
server: before.example
proxies:
  - name: a
    server: block.example # the Tokyo one
  - name: b
    server: "quoted.example"
  - {name: c, type: ss, server: flow.example, port: 443}
  - {"name": "d", "server": "json.example"}
  - name: e
    server = equals.example, port = 1
  - name: f
    server: 10.0.0.1
  - name: g
    server: 2001:db8::1
  - name: h
    server: block.example
proxy-groups:
  - name: all
    server: still-inside.example
rules:
  - MATCH,DIRECT
  - server: after.example
)";
  EXPECT_EQ(ParseDomainsFromYaml(yaml),
            (std::vector<std::string>{"block.example", "quoted.example", "flow.example", "json.example",
                                      "equals.example", "still-inside.example"}));
  // Plain addresses need no lookup and give an empty list, as does a server line outside a proxies
  // section.
  EXPECT_TRUE(ParseDomainsFromYaml("proxies:\n  - server: 1.1.1.1\n  - server: 8.8.8.8\n").empty());
  EXPECT_TRUE(ParseDomainsFromYaml("server: x.example\n").empty());

  // Quotes go only as a pair: the unclosed one in the third case stays part of the text. A comment
  // or a comma ends the value.
  EXPECT_EQ(CleanServerString("  'one.example' # x"), "one.example");
  EXPECT_EQ(CleanServerString("two.example,port"), "two.example");
  EXPECT_EQ(CleanServerString("\"open.example"), "\"open.example");
  // The brace and comma after the value are dropped. The first form keeps its double quotes in the
  // result, the second loses its single ones.
  EXPECT_EQ(ExtractJsonStyleServerValue(R"("server": "a.example"},)"), std::optional<std::string>("\"a.example\""));
  EXPECT_EQ(ExtractJsonStyleServerValue(R"('server': 'b.example')"), std::optional<std::string>("b.example"));
  // A key without a value and a line without a colon both give nullopt, not an empty text.
  EXPECT_EQ(ExtractJsonStyleServerValue("server:"), std::nullopt);
  EXPECT_EQ(ExtractJsonStyleServerValue("no colon"), std::nullopt);
}

// Answers each resolver from a script after a short pause, and counts the
// requests in flight.
class ScriptedDns : public panel::HttpClient {
 public:
  // For a resolver address prefix: the answer's status and body.
  std::map<std::string, std::pair<int, std::string>> script;
  // inFlight rises on entry and falls after the pause; peak keeps its highest value, which shows
  // how many requests ran side by side.
  int inFlight = 0, peak = 0, sent = 0;
  std::vector<std::string> cancelReasons;
  std::vector<std::string> names;

  QCoro::Task<panel::HttpOutcome> Send(panel::HttpRequest request) override {
    ++sent;
    peak = std::max(peak, ++inFlight);
    const QUrl url(QString::fromStdString(request.url));
    // Recorded before the pause, so the list keeps the order of sending and not that of the
    // answers.
    names.push_back(QUrlQuery(url).queryItemValue(QStringLiteral("name")).toStdString());
    EXPECT_EQ(request.Header("Accept"), std::optional<std::string>("application/dns-json"));
    auto cancel = request.cancel;
    // A resolver without an answer fails before any answer comes, so a race
    // has nothing left in flight once it is won, however late timers fire.
    bool answers = false;
    for (const auto& entry : script) answers = answers || request.url.rfind(entry.first, 0) == 0;
    co_await QCoro::sleepFor(std::chrono::milliseconds(answers ? 20 : 10));
    --inFlight;
    // Looked at only after the pause: a cancelled request still waits out its time, then reports
    // the cancel instead of its scripted answer.
    if (cancel && cancel->IsCancelled()) {
      cancelReasons.push_back(cancel->Reason());
      panel::HttpError e;
      e.kind = panel::HttpError::Kind::kCancel;
      co_return e;
    }
    for (const auto& [prefix, answer] : script)
      if (request.url.rfind(prefix, 0) == 0) {
        panel::HttpResponse r;
        r.status = answer.first;
        r.body = answer.second;
        co_return r;
      }
    // A resolver that is not in the script fails with a plain error, not with an empty answer.
    co_return panel::HttpError{};
  }
};

const std::vector<std::string> kResolvers{"http://r1/dns-query", "http://r2/resolve", "http://r3/dns-query",
                                          "http://r4/resolve"};

TEST(CampusNetwork, TheFirstResolverToAnswerWins) {
  ScriptedDns dns;
  // Only the third resolver can win. The first answers with an empty list, the second has an
  // address but status 500, and the fourth is not scripted. The third also has to skip its type 5
  // record and accept a type written as the text "1".
  dns.script["http://r1"] = {200, R"({"Answer": []})"};
  dns.script["http://r2"] = {500, R"({"Answer": [{"type": 1, "data": "6.6.6.6"}]})"};
  dns.script["http://r3"] = {200, R"({"Answer": [{"type": 5, "data": "cname.example"}, {"type": "1", "data": "3.3.3.3"}]})"};
  EXPECT_EQ(core::test::Await(QueryDomainIp(dns, kResolvers, "a.example", "202.96.128.0/24")),
            std::optional<std::string>("3.3.3.3"));
  EXPECT_EQ(dns.sent, 4);
  // With an empty script all four resolvers fail, so the result is nullopt; these four requests
  // bring the count from 4 to 8.
  dns.script.clear();
  EXPECT_EQ(core::test::Await(QueryDomainIp(dns, kResolvers, "a.example", std::nullopt)), std::nullopt);
  EXPECT_EQ(core::test::Await(QueryDomainIp(dns, kResolvers, "  ", std::nullopt)), std::nullopt);
  EXPECT_EQ(dns.sent, 8);  // a blank name asks nobody
}

TEST(CampusNetwork, DomainsAreResolvedInGroupsOfFive) {
  ScriptedDns dns;
  dns.script["http://r2"] = {200, R"({"Answer": [{"type": 1, "data": "9.9.9.9"}]})"};
  std::vector<std::string> domains;
  // Twelve names make groups of 5, 5 and 2. At four resolvers each that is 20, 20 and 8 requests,
  // 48 together.
  for (int i = 0; i < 12; ++i) domains.push_back("d" + std::to_string(i) + ".example");
  const StringMap hosts = core::test::Await(BuildHostsFromDomains(dns, kResolvers, domains, std::nullopt));
  EXPECT_EQ(hosts.size(), 12u);
  EXPECT_EQ(dns.peak, 20);  // five domains, four resolvers each
  ASSERT_EQ(dns.names.size(), 48u);
  // Four requests per name put d4 at places 16 to 19, the end of the first group. d5 then opens
  // the second group at 20 and d10 the third at 40.
  EXPECT_EQ(dns.names[19], "d4.example");
  EXPECT_EQ(dns.names[20], "d5.example");
  EXPECT_EQ(dns.names[40], "d10.example");
}

TEST(CampusNetwork, SwitchingChangesOnlyTheHostsAndTheOverride) {
  state::Container c;
  VortaConfig patch = c.Read(providers::patchVortaConfigProvider);
  // Starts from off, so that the switch has something to change. a.example is set by hand as well,
  // to show that the mode's entry replaces it, and the port is there to show that other settings
  // are left alone.
  patch.dns.useHosts = false;
  patch.hosts.Set("mine.example", "10.1.1.1");
  patch.hosts.Set("a.example", "10.2.2.2");
  patch.mixedPort = 7777;
  c.NotifierOf(providers::patchVortaConfigProvider).Set(patch);
  EXPECT_FALSE(CampusNetworkOn(c));

  StringMap entries;
  entries.Set("a.example", "1.2.3.4");
  SetCampusNetworkEnabled(c, true, entries);
  const VortaConfig on = c.Read(providers::patchVortaConfigProvider);
  EXPECT_TRUE(on.dns.useHosts);
  EXPECT_EQ(Of(on.hosts, "a.example"), std::optional<std::string>("1.2.3.4"));
  EXPECT_EQ(Of(on.hosts, "mine.example"), std::optional<std::string>("10.1.1.1"));
  EXPECT_EQ(on.mixedPort, 7777);
  EXPECT_TRUE(CampusNetworkOn(c));

  SetCampusNetworkEnabled(c, false);
  const VortaConfig off = c.Read(providers::patchVortaConfigProvider);
  EXPECT_FALSE(off.dns.useHosts);
  EXPECT_TRUE(off.hosts.empty());  // the hand-made entry goes too
  // The override is a setting of its own beside the patch, so it is checked separately.
  EXPECT_FALSE(c.Read(providers::overrideDnsProvider));
  EXPECT_EQ(off.mixedPort, 7777);
}

// A panel world whose document carries the given campus hosts. The document has to be set before
// CheckAvailability reads it, and the services are taken after that. The member order matters too:
// actions is built from c, so c must be declared first.
struct CampusWorld {
  explicit CampusWorld(Json campusHosts) {
    Json doc = panel::testing::Document({world.fake.Origin()}, false);
    doc["campusHosts"] = std::move(campusHosts);
    world.fake.SetDocument(doc.dump());
    // Tests assert this first: it is false when the fake panel did not come up or the check
    // failed.
    ok = world.fake.ok() && core::test::Await(world.config->CheckAvailability(false));
    s = world.Services(c, actions);
  }
  PanelWorld world;
  state::Container c;
  FakeActions actions{c};
  ViewServices s;
  bool ok = false;
};

TEST(CampusNetworkModel, TheOperatorListEnablesWithoutLookups) {
  CampusWorld w(Json::array({"1.2.3.4 node.example"}));
  ASSERT_TRUE(w.ok) << w.world.fake.error();
  CampusNetworkModel m(w.s);
  ScriptedDns dns;
  // Set before start, so that a lookup would go to the scripted transport, where it is counted.
  m.http = &dns;
  m.resolvers = kResolvers;
  m.start();
  QSignalSpy messages(&m, &CampusNetworkModel::message);
  m.pickOperator(2);  // off: only said
  ASSERT_EQ(messages.count(), 1);
  EXPECT_EQ(messages[0][0].toString(), QStringLiteral("已切换为「穿透2线路」，开启穿透模式后生效"));
  m.pickOperator(2);  // the same line again: nothing
  EXPECT_EQ(messages.count(), 1);
  EXPECT_EQ(m.operatorLabel(), QStringLiteral("穿透2线路"));

  m.enable();
  // enable returns before its work is done, so the test waits for busy to end before it looks at
  // the result.
  ASSERT_TRUE(SpinUntil([&] { return !m.busy(); }, 10s));
  EXPECT_TRUE(m.on());
  // The operator's list was enough: no resolver was asked, although four were set.
  EXPECT_EQ(dns.sent, 0);
  EXPECT_EQ(Of(w.c.Read(providers::patchVortaConfigProvider).hosts, "node.example"),
            std::optional<std::string>("1.2.3.4"));
  ASSERT_EQ(messages.count(), 2);
  EXPECT_EQ(messages[1][0].toString(), T().campusNetworkEnabled());

  m.disable();
  ASSERT_TRUE(SpinUntil([&] { return !m.busy(); }, 10s));
  EXPECT_FALSE(m.on());
  EXPECT_TRUE(w.c.Read(providers::patchVortaConfigProvider).hosts.empty());
  EXPECT_EQ(messages.last()[0].toString(), T().campusNetworkDisabled());
}

TEST(CampusNetworkModel, WithoutHostsOrAProfileTheRunFails) {
  // An empty operator list leaves the profile's servers as the source of hosts, and this world has
  // no profile either.
  CampusWorld w(Json::array());
  ASSERT_TRUE(w.ok);
  CampusNetworkModel m(w.s);
  m.start();
  QSignalSpy failures(&m, &CampusNetworkModel::failed);
  m.enable();
  ASSERT_TRUE(SpinUntil([&] { return !m.busy(); }, 10s));
  ASSERT_EQ(failures.count(), 1);
  // The text is passed on with its "Exception: " prefix, unlike the subscription card's errors,
  // which have it stripped.
  EXPECT_EQ(failures[0][0].toString(), QStringLiteral("Exception: ") + T().noFoundSubscription());
  // A failed run must leave the mode off.
  EXPECT_FALSE(m.on());
}

TEST_F(PageScreen, TheCampusCardShowsTheModeAndTheLine) {
  ASSERT_NO_FATAL_FAILURE(Load("CampusNetworkWidget"));
  QQuickItem* top = TopItem(window);
  QObject* toggle = FindNamed(top, QStringLiteral("campusSwitch"));
  ASSERT_NE(toggle, nullptr);
  EXPECT_FALSE(toggle->property("checked").toBool());
  EXPECT_FALSE(FindNamed(top, QStringLiteral("campusOperatorChip"))->property("visible").toBool());
  // Turned on elsewhere: the card follows the two settings.
  SetCampusNetworkEnabled(c, true);
  ASSERT_TRUE(SpinUntil([&] { return toggle->property("checked").toBool(); }, 2s));
  auto* model = OwnModel<CampusNetworkModel>(top, QStringLiteral("campusNetworkCard"));
  ASSERT_NE(model, nullptr);
  // Picked on the card's own model, not on a second one, so that the chip on the screen is what
  // changes.
  model->pickOperator(1);
  ASSERT_TRUE(SpinUntil([&] { return FindNamed(top, QStringLiteral("campusOperatorChip"))->property("visible").toBool(); }, 2s));
}

}  // namespace
}  // namespace talvane::views
