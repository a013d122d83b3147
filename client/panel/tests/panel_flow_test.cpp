// Discovery, sign-in, session and data against the fake panel, in both
// dialects.
#include <gtest/gtest.h>

#include <QtCore/QtGlobal>

#include <fstream>
#include <mutex>
#include <sstream>

#include "client/l10n/app_localizations.hpp"
#include "client/panel/crypto.hpp"
#include "client/panel/tests/fake_panel.hpp"
#include "client/tests/test_helpers.hpp"
#include "testsupport/ports.hpp"

namespace talvane::panel {
namespace {

using testing::Document;
using testing::FakePanel;
using testing::HttpSource;
using testing::Await;
using testing::World;

// Nothing is started on the port, so connecting to it should fail at once. Each call asks for a
// port anew: keep the result in a variable when one dead address is needed twice.
std::string DeadOrigin() { return "http://127.0.0.1:" + std::to_string(testsupport::FreePort()); }

// Compares the whole path, so pass it with the dialect's prefix, as Route builds it.
size_t Count(const Json& log, const std::string& path) {
  size_t n = 0;
  for (const auto& e : log)
    if (e["path"] == path) ++n;
  return n;
}

// Every message the client logs while a test runs.
struct LogCapture {
  // Qt takes a plain function pointer as handler, so the lambda can capture nothing and the lines
  // must be static. All captures therefore share one list, and starting a second one empties what
  // the first has gathered.
  LogCapture() {
    Lines().clear();
    previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& msg) {
      Lines().push_back(msg.toStdString());
    });
  }
  // Without this, messages of later tests would still go into the list.
  ~LogCapture() { qInstallMessageHandler(previous); }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  QtMessageHandler previous;
};

// The parameter picks the dialect: true for PPanel, false for V2Board. The fake is a member and
// each World a local of the test body, so the client is gone before the panel it talks to.
class PanelFlow : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok()) << fake.error();
    fake.SetDocument(Document({fake.Origin()}, ppanel()).dump());
  }
  bool ppanel() const { return GetParam(); }
  // The client keeps a trailing slash in one dialect and none in the other, and the tests compare
  // the address exactly.
  std::string Base() const { return ppanel() ? fake.Origin() + "/v1/" : fake.Origin() + "/api/v1"; }
  std::string Route(const char* v2, const char* pp) const {
    return ppanel() ? std::string("/v1/") + pp : std::string("/api/v1/") + v2;
  }
  // Discovery comes first, as it gives the client the address that the login is sent to. The
  // blanks around the email let every sign-in check the trimming as well. A failed ASSERT leaves
  // only this helper; the calling test runs on.
  void SignIn(World& w) {
    ASSERT_TRUE(Await(w.config->CheckAvailability()));
    auto r = Await(w.api->Login(" user@example.com ", "secret123"));
    ASSERT_TRUE(r.ok()) << r.error();
  }

  FakePanel fake;
};

TEST_P(PanelFlow, DocumentFoundOverHttpInEachEncoding) {
  // The dead host stands first, so finding Base() also proves that discovery moves on to the next
  // host.
  const std::string json = Document({DeadOrigin(), fake.Origin()}, ppanel()).dump();
  for (const std::string& payload : {json, crypto::Base64Encode(json), EncodeOssAesPayload(json)}) {
    fake.SetDocument(payload);
    // A new World for each payload, so an address found with the previous encoding cannot make
    // this one pass.
    World w(HttpSource(fake));
    ASSERT_TRUE(Await(w.config->CheckAvailability())) << payload.substr(0, 20);
    EXPECT_EQ(w.api->apiBaseUrl(), Base());
    EXPECT_EQ(w.config->ApiUsesPpanelRoutes(), ppanel());
    EXPECT_FALSE(w.config->lastErrorCode());
    ASSERT_TRUE(w.config->commConfig());
    EXPECT_EQ(w.config->commConfigIsPpanel(), ppanel());
  }
}

TEST_P(PanelFlow, DocumentFoundOverDohTxtInEachEncoding) {
  const std::string json = Document({fake.Origin()}, ppanel()).dump();
  struct Case {
    std::string payload;
    bool domesticDead;
  } cases[] = {{crypto::Base64Encode(json), false}, {EncodeOssAesPayload(json), false},
               {crypto::Base64Encode(json), true}};
  for (const auto& c : cases) {
    fake.SetTxt("panel.example.test", c.payload);
    DiscoverySettings s = HttpSource(fake);
    // A bare domain name in place of a URL makes the client look for the document in a TXT record.
    s.sources = {"panel.example.test"};
    if (c.domesticDead) s.aliDns = s.dohPub = DeadOrigin();
    World w(s);
    // The log belongs to the fake and lasts over all cases; uncleared, an earlier "/resolve" would
    // spoil the count for the dead resolvers.
    fake.ClearLog();
    ASSERT_TRUE(Await(w.config->CheckAvailability()));
    EXPECT_EQ(w.api->apiBaseUrl(), Base());
    // Cloudflare's path serves only when both domestic resolvers gave nothing.
    EXPECT_EQ(Count(fake.Log(), "/resolve") == 0, c.domesticDead);
  }
}

// Two stages fail apart: first no source yields a document, then the document loads but none of
// its hosts answers. Each has its own text, and the second also keeps the last host's error.
TEST_P(PanelFlow, DiscoveryFailuresAreReported) {
  DiscoverySettings s = HttpSource(fake);
  s.sources = {DeadOrigin() + "/config.json"};
  World none(s);
  EXPECT_FALSE(Await(none.config->CheckAvailability()));
  EXPECT_EQ(none.config->lastErrorCode(), "CONFIG_ERROR");
  EXPECT_EQ(Await(none.config->FetchConfig()).error(), "所有配置源都失败");

  fake.SetDocument(Document({DeadOrigin()}, ppanel()).dump());
  World deadHosts(HttpSource(fake));
  EXPECT_EQ(Await(deadHosts.config->FetchConfig()).error(), "所有配置源的 API host 均不可用");
  EXPECT_EQ(deadHosts.config->lastHostError(), "无法连接");
}

TEST_P(PanelFlow, LoginStoresTheTokenSealedAndARestartKeepsTheSession) {
  World w(HttpSource(fake));
  LogCapture logs;
  SignIn(w);
  EXPECT_EQ(w.api->token(), "tok-abc123");
  w.secure->SetString("password", "secret123").waitForFinished();
  // Waits for a write made after the token's, so that the file read next is up to date. On a stale
  // file the two searches for secrets would pass without proving anything.
  w.prefs->SetString("flush", "1").waitForFinished();
  const std::string file = ReadFile(w.home.Join("shared_preferences.json"));
  EXPECT_EQ(file.find("tok-abc123"), std::string::npos);
  EXPECT_EQ(file.find("secret123"), std::string::npos);
  // Shows that the token was stored in sealed form, not just left out.
  EXPECT_NE(file.find("enc1:"), std::string::npos);
  const Json login = fake.Log()[fake.Log().size() - (ppanel() ? 2 : 1)];

  // The restarted client gets address, token and remote config from what was saved, with no
  // discovery and no new login.
  w.Restart();
  w.api->LoadSavedApiBaseUrl();
  w.api->LoadSavedToken();
  ASSERT_TRUE(w.config->LoadCachedRemoteConfig());
  EXPECT_EQ(w.api->apiBaseUrl(), Base());
  EXPECT_FALSE(Await(w.api->RefreshTokenOnAppStartup()));  // no saved password: nothing sent
  // From here on the log holds only requests of the restarted session.
  fake.ClearLog();
  auto sub = Await(w.api->FetchSubscribeInfo());
  ASSERT_TRUE(sub.ok()) << sub.error();
  EXPECT_EQ(sub.value().subscribeUrl, ppanel() ? "https://sub.example.net/sub?token=subtok&type=vorta"
                                               : "https://sub.example.com/s/tok-abc123");
  EXPECT_EQ(sub.value().plan.name, "Pro");
  EXPECT_EQ(sub.value().d, 2048);
  auto user = Await(w.api->FetchUserInfo());
  ASSERT_TRUE(user.ok()) << user.error();
  EXPECT_EQ(user.value().email, "user@example.com");
  auto withdraw = Await(w.api->FetchWithdrawConfig());
  ASSERT_TRUE(withdraw.ok()) << withdraw.error();
  EXPECT_EQ(withdraw.value()["currency_symbol"], ppanel() ? "$" : "¥") << withdraw.value().dump();
  EXPECT_TRUE(Await(w.api->StartNextSubscriptionPeriod()).ok());
  // Account routes carry the token; discovery (the document, host probes) never does.
  size_t account = 0;
  for (const auto& e : fake.Log()) {
    const std::string path = e["path"];
    if (path.find("/user/") != std::string::npos) {
      ++account;
      EXPECT_EQ(e["authorization"], "tok-abc123") << path;
    } else if (path == "/config.json" || path.find("guest/comm/config") != std::string::npos) {
      EXPECT_TRUE(e["authorization"].is_null()) << path;
    }
  }
  // Keeps the loop from passing on a log without account requests, where its token check would
  // never run.
  EXPECT_GE(account, 3u);
  for (const auto& line : LogCapture::Lines()) EXPECT_EQ(line.find("tok-abc123"), std::string::npos) << line;
}

TEST_P(PanelFlow, LoginRefusalsGiveTheirTexts) {
  World w(HttpSource(fake));
  ASSERT_TRUE(Await(w.config->CheckAvailability()));
  // Drops the discovery requests, so that the size of 0 below proves the first three refusals were
  // decided without asking the panel.
  fake.ClearLog();
  const l10n::AppLocalizations texts;
  EXPECT_EQ(Await(w.api->Login("", "secret123")).error(), texts.pleaseInputEmail().toStdString());
  EXPECT_EQ(Await(w.api->Login("a@b", "  ")).error(), texts.pleaseInputPassword().toStdString());
  // Seven characters, but five once trimmed: the length is checked after trimming, just as the two
  // blanks above count as no password.
  EXPECT_EQ(Await(w.api->Login("a@b", " 12345 ")).error(), texts.passwordTooShort().toStdString());
  EXPECT_EQ(fake.Log().size(), 0u);
  // This one does reach the panel, and the caller gets the panel's own wording, which differs by
  // dialect.
  EXPECT_EQ(Await(w.api->Login("user@example.com", "wrong-pass")).error(),
            ppanel() ? "wrong password" : "Incorrect email or password");
  EXPECT_FALSE(w.api->token());
}

TEST_P(PanelFlow, ExpiredSessionSignsOutAndClearsEverything) {
  World w(HttpSource(fake));
  SignIn(w);
  // Loads data while the login is good, so the sign-out has something to clear.
  ASSERT_TRUE(Await(w.api->FetchSubscribeInfo()).ok());
  int cleared = 0;
  std::string shown;
  w.api->onSessionCleared.push_back([&] { ++cleared; });
  w.api->navigate = [&](const std::string& route) { shown = route; };

  fake.Set("expired=1");
  // Passing true asks for a new request; the result fetched above must not hide the expiry.
  const auto sub = Await(w.api->FetchSubscribeInfo(true));
  ASSERT_FALSE(sub.ok());
  EXPECT_TRUE(IsSessionInvalidApiError(sub.error())) << sub.error();
  // Not while the window is in the background.
  w.api->isAppInForeground = [] { return false; };
  // The failed fetch by itself signs nobody out. That happens in this call, which leaves the token
  // alone while the app is in the background.
  Await(w.api->NavigateToLoginAfterSessionExpired());
  EXPECT_TRUE(w.api->token());
  w.api->isAppInForeground = [] { return true; };
  Await(w.api->NavigateToLoginAfterSessionExpired());
  EXPECT_FALSE(w.api->token());
  EXPECT_FALSE(w.secure->GetString("auth_token"));
  EXPECT_EQ(w.prefs->GetBool("autoLogin"), false);
  // Exactly one: the background attempt must not have run the hooks.
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(shown, "/login");
  EXPECT_FALSE(adapters::LastUserSubscribeId());
  EXPECT_EQ(Await(w.api->FetchUserInfo()).error(), "Not logged in, unable to get user info");
}

TEST_P(PanelFlow, DeadFirstHostFailsOverToTheSecond) {
  const std::string dead = DeadOrigin();
  fake.SetDocument(Document({dead, fake.Origin()}, ppanel()).dump());
  World w(HttpSource(fake));
  SignIn(w);
  // The saved address points at the dead host, as after a move of the panel.
  w.api->UpdateBaseUrl(ppanel() ? dead + "/v1/" : dead + "/api/v1");
  auto user = Await(w.api->FetchUserInfo());
  ASSERT_TRUE(user.ok()) << user.error();
  EXPECT_EQ(w.api->apiBaseUrl(), Base());
  // The new address is saved too, so a restart does not begin at the dead host again.
  EXPECT_EQ(w.secure->GetString("api_base_url"), Base());
}

TEST_P(PanelFlow, BadAnswersGiveTheFallbackText) {
  World w(HttpSource(fake));
  SignIn(w);
  // The first three faults leave no usable answer and give the client's own text; with fail=502
  // the panel's message is passed on instead.
  struct Case {
    const char* sw;
    bool subscription;
    const char* text;
  } cases[] = {
      {"oversize=1", true, "Failed to get subscription info: Network request failed"},
      {"malformed=1", true, "Failed to get subscription info, server returned abnormal data"},
      {"malformed=1", false, "Failed to get user info, server returned abnormal data"},
      {"fail=502", false, "panel failure 502"},
  };
  for (const auto& c : cases) {
    fake.Set(std::string(c.sw));
    const std::string got = c.subscription ? Await(w.api->FetchSubscribeInfo(true)).error() : Await(w.api->FetchUserInfo()).error();
    // Resets the switches before the check, so one case's fault cannot leak into the next.
    fake.Set("oversize=0&malformed=0&fail=0&wrongtype=0");
    EXPECT_EQ(got, c.text) << c.sw;
  }
  if (!ppanel()) {
    fake.Set("wrongtype=1");
    EXPECT_EQ(Await(w.api->FetchSubscribeInfo(true)).error(), "Failed to get subscription info");
    fake.Set("wrongtype=0");
  }
}

TEST_P(PanelFlow, UnreachablePanelRetriesReadsOnlyAndSharesFlights) {
  World w(HttpSource(fake));
  SignIn(w);
  // Shorter than the 700 ms delay set next, so every attempt runs into the timeout.
  w.api->receiveTimeout = std::chrono::milliseconds(300);
  fake.Set("delay_ms=700");
  fake.ClearLog();
  EXPECT_EQ(Await(w.api->FetchUserInfo()).error(), "Failed to get user info: Network request failed");
  // One call, four requests: a read can be repeated without harm. Starting a new period changes
  // the account, and a request that timed out may still have been carried out, so below it is sent
  // once.
  EXPECT_EQ(Count(fake.Log(), Route("user/info", "public/user/info")), 4u);
  fake.ClearLog();
  EXPECT_FALSE(Await(w.api->StartNextSubscriptionPeriod()).ok());
  EXPECT_EQ(Count(fake.Log(), Route("user/newPeriod", "public/user/newPeriod")), 1u);

  // Slow enough that the second call starts while the first is still running, yet far below the
  // new limit of 5000 ms.
  fake.Set("delay_ms=200");
  w.api->receiveTimeout = std::chrono::milliseconds(5000);
  ASSERT_TRUE(Await(w.config->CheckAvailability()));
  EXPECT_EQ(w.api->apiBaseUrl(), Base());
  fake.ClearLog();
  auto a = w.api->FetchUserInfo();
  auto b = w.api->FetchUserInfo();
  const auto ra = Await(std::move(a));
  const auto rb = Await(std::move(b));
  ASSERT_TRUE(ra.ok() && rb.ok()) << ra.error() << " / " << rb.error();
  EXPECT_EQ(ra.value(), rb.value());
  // Both callers got equal results from a single request.
  EXPECT_EQ(Count(fake.Log(), Route("user/info", "public/user/info")), 1u);
  fake.Set("delay_ms=0");
}

// A fail-over round that finds no host keeps the address it started from:
// the next request, once the panel answers again, goes to the panel, not
// to a bare path.
TEST_P(PanelFlow, AFailedFailoverKeepsTheBaseAddress) {
  World w(HttpSource(fake));
  SignIn(w);
  // The panel's routes drop every connection; its document still loads.
  fake.Set("require_from=10.9.9.9");
  EXPECT_EQ(Await(w.api->FetchUserInfo()).error(), "Failed to get user info: Network request failed");
  fake.Set("require_from=127.0.0.1");
  // Checked before the next request, which might find the address again by itself and hide the
  // loss.
  EXPECT_EQ(w.api->apiBaseUrl(), Base());
  auto info = Await(w.api->FetchSubscribeInfo(true));
  EXPECT_TRUE(info.ok()) << info.error();
}

// Runs each test once per dialect; the lambda puts the dialect's name into the test name in place
// of an index.
INSTANTIATE_TEST_SUITE_P(Dialects, PanelFlow, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PPanel" : "V2Board"; });

}  // namespace
}  // namespace talvane::panel
