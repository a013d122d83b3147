// Subscriptions a person renews in the real program that the client cannot
// take: a profile the core refuses when it applies it, answers past the
// download limit, texts that are no configuration. Each keeps the profile in
// force (its file, the node list and the card) and the notice says why.
// One start for the whole suite, signed in (see CMakeLists.txt).
#include <QtTest/QTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "client/core/download.hpp"
#include "client/l10n/app_localizations.hpp"

#include "client/e2e/world.hpp"
#include "client/providers/group_providers.hpp"
#include "client/viewkit/session_model.hpp"
#include "client/views/appearance_model.hpp"
#include "client/views/dashboard_model.hpp"
#include "client/views/views.hpp"

namespace talvane::e2e {
namespace {

using Subscription = ProgramTest;

// The path is built from the environment, not asked of the client, so the tests hash the profile
// as it lies on disk.
std::string StoredSubscriptionFile() {
  return qEnvironmentVariable("TALVANE_E2E_DIR").toStdString() + "/data/Talvane/profiles/" +
         std::to_string(views::kSubscriptionProfileId) + ".yaml";
}

// The names of the main group's nodes as the sheet lists them.
std::vector<std::string> ListedProxyNodes() {
  std::vector<std::string> out;
  // Without a group named PROXY the list stays empty, so a comparison with {"a", "b"} fails
  // instead of reading through a null pointer.
  if (const Group* g = GetGroup(Container().Read(providers::groupsProvider), "PROXY"))
    for (const auto& p : g->all) out.push_back(p.name);
  return out;
}

// Each test opens with this. The tests share one start, so it signs in only when the home page is
// not already shown, then waits for node a as the common starting point. A failed ASSERT leaves
// just this function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
void SignedInWithNodeA() {
  if (Route() != QStringLiteral("home")) SignIn("subscription-01-login", "subscription-02-login-filled");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("a"); }, 30s))
      << Views().Dashboard().selectorLabel().toStdString();
}

// Renews from the node sheet; the sheet's message once it has settled.
QString RenewFromTheSheet() {
  Click("proxySelector");
  EXPECT_TRUE(WaitFor([] { return PopupOpened("proxiesSheet"); }));
  Click("renewButton");
  // Settled means a text that is neither empty nor the one starting with "Updating", so the
  // language in force must be English here. On a timeout the failure is recorded and the last text
  // still returned. The sheet stays open: the caller closes it.
  EXPECT_TRUE(WaitFor(
      [] {
        const QString m = SheetMessage();
        return !m.isEmpty() && !m.startsWith(QStringLiteral("Updating"));
      },
      40s))
      << SheetMessage().toStdString();
  return SheetMessage();
}

// One refused answer: the name labels the trace and the screenshots, the file is the name under
// which the origin serves the body.
struct RefusedSubscription {
  const char* name;
  const char* file;
  std::string body;
  // What the sheet and the notice say of it.
  QString cause;
};

TEST_F(Subscription, ARefusedRenewalKeepsTheProfileTheNodesAndTheCardAndSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(SignedInWithNodeA());
  const std::string before = Sha256Of(StoredSubscriptionFile());
  ASSERT_FALSE(before.empty()) << StoredSubscriptionFile();
  const std::vector<std::string> nodes = ListedProxyNodes();
  ASSERT_EQ(nodes, (std::vector<std::string>{"a", "b"}));
  std::string refusedRules = w.SubscriptionYaml();
  // Everything from "rules:" on is replaced. Inside a YAML flow list the comma separates items, so
  // [MATCH,DIRECT] reads as two entries, "MATCH" and "DIRECT", not as the single rule
  // "MATCH,DIRECT". The text is still valid YAML; the rule is what gets refused, and the message
  // has to name MATCH.
  refusedRules = refusedRules.substr(0, refusedRules.find("rules:")) + "rules: [MATCH,DIRECT]\n";
  const RefusedSubscription cases[] = {
      {"rules-the-core-refuses", "refused.yaml", refusedRules, QStringLiteral("MATCH")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ostrel::testpeer::WriteFile(w.origin.Www(c.file), c.body);
    // This changes only the address the panel gives out; the client meets the new body when the
    // sheet renews.
    w.panel.Set("sub_url=" + panel::UrlEncode(w.origin.Url(std::string("/") + c.file)));
    const QString message = RenewFromTheSheet();
    EXPECT_TRUE(message.startsWith(QStringLiteral("Failed to update profile"))) << message.toStdString();
    EXPECT_TRUE(message.contains(c.cause)) << message.toStdString();
    EXPECT_TRUE(WaitFor([&] { return Notice().contains(c.cause); }, 10s)) << Notice().toStdString();
    Screenshot(std::string("subscription-03-refused-") + c.name);
    EXPECT_EQ(Sha256Of(StoredSubscriptionFile()), before);
    EXPECT_EQ(ListedProxyNodes(), nodes);
    // Checked with the sheet still open and again once it is closed, so that closing it does not
    // change the card either.
    EXPECT_EQ(Views().Dashboard().selectorLabel(), QStringLiteral("a"));
    ASSERT_NO_FATAL_FAILURE(CloseSheet());
    EXPECT_EQ(Views().Dashboard().selectorLabel(), QStringLiteral("a"));
    Screenshot(std::string("subscription-04-after-") + c.name);
  }
  // The panel outlives the test, so the good address is put back for whichever test comes next.
  w.panel.Set("sub_url=" + panel::UrlEncode(w.origin.Url("/sub.yaml")));
}

// The process's peak resident memory, in bytes.
int64_t PeakMemory() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

TEST_F(Subscription, AnAnswerPastTheLimitIsRefusedBeforeItFillsTheMemory) {
  ASSERT_NO_FATAL_FAILURE(SignedInWithNodeA());
  const std::string before = Sha256Of(StoredSubscriptionFile());
  // 5 GiB that take no room on disk.
  const std::string huge = w.origin.Www("huge.bin");
  std::ofstream(huge).close();
  std::filesystem::resize_file(huge, int64_t{5} << 30);
  // The shift turns bytes into whole MiB, the unit the message is given.
  const QString cause = l10n::AppLocalizations().subscriptionTooLarge(core::kDownloadLimitBytes >> 20);
  const char* cases[] = {"/huge.yaml", "/endless.yaml"};
  for (const char* path : cases) {
    SCOPED_TRACE(path);
    // A high-water mark does not drop when memory is freed, so each case takes its own starting
    // value and only the growth is judged.
    const int64_t peak = PeakMemory();
    w.panel.Set("sub_url=" + panel::UrlEncode(w.origin.Url(path)));
    const QString message = RenewFromTheSheet();
    EXPECT_TRUE(message.startsWith(QStringLiteral("Failed to update profile"))) << message.toStdString();
    EXPECT_TRUE(message.contains(cause)) << message.toStdString();
    // Said once, in the sheet's bar: no notice over the sheet repeats it.
    EXPECT_FALSE(Notice().contains(cause)) << Notice().toStdString();
    EXPECT_EQ(ShownTextsContaining(cause), 1);
    // path[1] is the first letter after the slash: 'h' of /huge.yaml gives "-declared", 'e' of
    // /endless.yaml gives "-endless".
    Screenshot(std::string("subscription-05-too-large") + (path[1] == 'h' ? "-declared" : "-endless"));
    // The limit and what Qt holds beside it, not the answer.
    EXPECT_LT(PeakMemory() - peak, int64_t{320} << 20);
    EXPECT_EQ(Sha256Of(StoredSubscriptionFile()), before);
    EXPECT_EQ(Views().Dashboard().selectorLabel(), QStringLiteral("a"));
    ASSERT_NO_FATAL_FAILURE(CloseSheet());
  }
  std::filesystem::remove(huge);
  w.panel.Set("sub_url=" + panel::UrlEncode(w.origin.Url("/sub.yaml")));
}

TEST_F(Subscription, ARenewalThatDropsTheChosenNodeNamesTheNodeNowInForce) {
  ASSERT_NO_FATAL_FAILURE(SignedInWithNodeA());
  Click("proxySelector");
  ASSERT_TRUE(WaitFor([] { return PopupOpened("proxiesSheet"); }));
  Click("proxyCard_b");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("b"); }, 5s));
  ASSERT_NO_FATAL_FAILURE(CloseSheet());
  // The same subscription without node b.
  std::string withoutB = w.SubscriptionYaml();
  const size_t line = withoutB.find("  - {name: b,");
  // Erases from the start of node b's line up to and including its newline, hence the + 1. If the
  // line were not found, erase would throw and the test fail.
  withoutB.erase(line, withoutB.find('\n', line) + 1 - line);
  // "[a, b]" is six characters long. The group's list must lose b as well, or it would name a node
  // that the profile no longer defines.
  withoutB.replace(withoutB.find("[a, b]"), 6, "[a]");
  ostrel::testpeer::WriteFile(w.origin.Www("without-b.yaml"), withoutB);
  w.panel.Set("sub_url=" + panel::UrlEncode(w.origin.Url("/without-b.yaml")));
  const QString message = RenewFromTheSheet();
  EXPECT_EQ(message.toStdString(), "Node subscription updated successfully");
  const QString said = l10n::AppLocalizations().nodeGoneNowUsing(QStringLiteral("b"), QStringLiteral("PROXY"),
                                                                 QStringLiteral("a"));
  EXPECT_TRUE(WaitFor([&] { return Notice().contains(said); }, 10s)) << Notice().toStdString();
  Screenshot("subscription-06-chosen-node-gone");
  ASSERT_NO_FATAL_FAILURE(CloseSheet());
  // What the card names is what the core runs.
  EXPECT_TRUE(WaitFor([] { return Views().Dashboard().selectorLabel() == QStringLiteral("a"); }, 5s))
      << Views().Dashboard().selectorLabel().toStdString();
  const Group* proxy = GetGroup(Container().Read(providers::groupsProvider), "PROXY");
  ASSERT_NE(proxy, nullptr);
  // The group's current node is optional; none at all counts as an empty name and fails the
  // comparison.
  EXPECT_EQ(proxy->now.value_or(""), "a");
  w.panel.Set("sub_url=" + panel::UrlEncode(w.origin.Url("/sub.yaml")));
  // Setting the address alone would leave the profile without b in force, so a second renewal
  // brings the full one back.
  const QString back = RenewFromTheSheet();
  EXPECT_EQ(back.toStdString(), "Node subscription updated successfully");
  ASSERT_NO_FATAL_FAILURE(CloseSheet());
}

// The login page after a sign-out keeps what was typed: each field is
// cleared and typed again.
void SignInAgain(const std::string& shot) {
  ASSERT_TRUE(WaitFor([] { return Views().Login().configReady(); }, 15s));
  const std::pair<const char*, QString> fields[] = {{"emailField", QStringLiteral("user@example.com")},
                                                     {"passwordField", QStringLiteral("secret123")}};
  for (const auto& [field, text] : fields) {
    Click(field);
    // Select all, then delete; otherwise the new text would be added to what the field still
    // holds.
    QTest::keyClick(Window(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(Window(), Qt::Key_Backspace);
    for (const QChar ch : text) QTest::keyClick(Window(), ch.toLatin1());
  }
  Screenshot(shot);
  Click("loginButton");
  ASSERT_TRUE(WaitFor([] { return Route() == QStringLiteral("home"); }, 20s))
      << Views().Login().errorText().toStdString();
}

// Signed out, the next sign-in loads the subscription anew: a text the
// client cannot take is named in the notice, in the language in force.
TEST_F(Subscription, ASignInWhoseSubscriptionIsNoConfigurationSaysWhyInTheUsersLanguage) {
  ASSERT_NO_FATAL_FAILURE(SignedInWithNodeA());
  const std::string yaml = w.SubscriptionYaml();
  ostrel::testpeer::WriteFile(w.origin.Www("plain.yaml"), yaml);
  // The shell is needed for the redirection; -n leaves the file name and time out of the gzip
  // header.
  ASSERT_EQ(std::system(("gzip -n -c " + w.origin.Www("plain.yaml") + " > " + w.origin.Www("packed.yaml")).c_str()),
            0);
  ostrel::testpeer::WriteFile(w.origin.Www("links.txt"),
                              "c3M6Ly9ZV1Z6TFRJMU5pMW5ZMjA2YzJWamNtVjBAMTI3LjAuMC4xOjgzODgjYQp0cm9qYW46Ly9zZWNyZXRAMTI3"
                              "LjAuMC4xOjQ0MyNiCg==");
  // The bracket after "proxies:" is never closed, so the text cannot be parsed as YAML.
  ostrel::testpeer::WriteFile(w.origin.Www("broken.yaml"), "proxies: [a\nrules:\n  - MATCH,DIRECT\n");
  struct Case {
    const char* name;
    const char* file;
    const char* locale;
    // A function, not a finished text: the table is built before any case sets its locale, so a
    // string made here would be in the wrong language.
    std::function<QString()> said;  // in the case's language
  } cases[] = {
      {"share-links", "links.txt", "en", [] { return l10n::AppLocalizations().subscriptionShareLinks(2); }},
      {"gzip", "packed.yaml", "zh_CN", [] { return l10n::AppLocalizations().subscriptionCompressed(); }},
      {"broken-yaml", "broken.yaml", "ru",
       [] { return l10n::AppLocalizations().subscriptionNotYaml(QString()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClickText(QStringLiteral("My Profile"));
    Click("logoutCard");
    Click("confirmLogout");
    ASSERT_TRUE(WaitFor([] { return Route() == QStringLiteral("login"); }, 10s)) << Route().toStdString();
    // Set on the login page, before the sign-in that loads the subscription, so the notice is
    // already raised in this language.
    Views().Appearance().setLocale(QString::fromLatin1(c.locale));
    w.panel.Set("sub_url=" + panel::UrlEncode(w.origin.Url(std::string("/") + c.file)));
    ASSERT_NO_FATAL_FAILURE(SignInAgain(std::string("subscription-07-") + c.name + "-login"));
    const QString said = c.said();
    // Every text starts with an empty one, so an empty expectation would let the next check pass
    // on no evidence.
    EXPECT_FALSE(said.isEmpty());
    // Only the beginning is compared, which leaves room for details after the wording.
    EXPECT_TRUE(WaitFor([&] { return Notice().startsWith(said); }, 30s))
        << Notice().toStdString() << " / wanted " << said.toStdString();
    Screenshot(std::string("subscription-09-") + c.name + "-home");
    // Back to English, because the next round finds "My Profile" by its English text.
    Views().Appearance().setLocale(QStringLiteral("en"));
  }
  w.panel.Set("sub_url=" + panel::UrlEncode(w.origin.Url("/sub.yaml")));
  ClickText(QStringLiteral("My Profile"));
  Click("logoutCard");
  Click("confirmLogout");
  ASSERT_TRUE(WaitFor([] { return Route() == QStringLiteral("login"); }, 10s)) << Route().toStdString();
  ASSERT_NO_FATAL_FAILURE(SignInAgain("subscription-10-login-again"));
  // Shows that a good subscription loads again after the refused ones, and leaves the shared
  // program signed in on node a.
  ASSERT_NO_FATAL_FAILURE(SignedInWithNodeA());
}

}  // namespace
}  // namespace talvane::e2e
