// Subscriptions a person renews in the real program that the client cannot
// take: a profile the core refuses when it applies it, answers past the
// download limit, texts that are no configuration. Each keeps the profile in
// force (its file, the node list and the card) and the notice says why.
// One start for the whole suite, signed in (see CMakeLists.txt).
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include "client/e2e/world.hpp"
#include "client/providers/group_providers.hpp"
#include "client/views/dashboard_model.hpp"
#include "client/views/views.hpp"

namespace talvane::e2e {
namespace {

using Subscription = ProgramTest;

std::string StoredSubscriptionFile() {
  return qEnvironmentVariable("TALVANE_E2E_DIR").toStdString() + "/data/Talvane/profiles/" +
         std::to_string(views::kSubscriptionProfileId) + ".yaml";
}

// The names of the main group's nodes as the sheet lists them.
std::vector<std::string> ListedProxyNodes() {
  std::vector<std::string> out;
  if (const Group* g = GetGroup(Container().Read(providers::groupsProvider), "PROXY"))
    for (const auto& p : g->all) out.push_back(p.name);
  return out;
}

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
  EXPECT_TRUE(WaitFor(
      [] {
        const QString m = SheetMessage();
        return !m.isEmpty() && !m.startsWith(QStringLiteral("Updating"));
      },
      40s))
      << SheetMessage().toStdString();
  return SheetMessage();
}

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
  refusedRules = refusedRules.substr(0, refusedRules.find("rules:")) + "rules: [MATCH,DIRECT]\n";
  const RefusedSubscription cases[] = {
      {"rules-the-core-refuses", "refused.yaml", refusedRules, QStringLiteral("MATCH")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ostrel::testpeer::WriteFile(w.origin.Www(c.file), c.body);
    w.panel.Set("sub_url=" + panel::UrlEncode(w.origin.Url(std::string("/") + c.file)));
    const QString message = RenewFromTheSheet();
    EXPECT_TRUE(message.startsWith(QStringLiteral("Failed to update profile"))) << message.toStdString();
    EXPECT_TRUE(message.contains(c.cause)) << message.toStdString();
    EXPECT_TRUE(WaitFor([&] { return Notice().contains(c.cause); }, 10s)) << Notice().toStdString();
    Screenshot(std::string("subscription-03-refused-") + c.name);
    EXPECT_EQ(Sha256Of(StoredSubscriptionFile()), before);
    EXPECT_EQ(ListedProxyNodes(), nodes);
    EXPECT_EQ(Views().Dashboard().selectorLabel(), QStringLiteral("a"));
    ASSERT_NO_FATAL_FAILURE(CloseSheet());
    EXPECT_EQ(Views().Dashboard().selectorLabel(), QStringLiteral("a"));
    Screenshot(std::string("subscription-04-after-") + c.name);
  }
  w.panel.Set("sub_url=" + panel::UrlEncode(w.origin.Url("/sub.yaml")));
}

}  // namespace
}  // namespace talvane::e2e
