// The session token and the remembered password in the desktop's keyring, on
// a private session bus: first without a Secret Service, then gnome-keyring
// on an unlocked test keyring, then a service that never answers. One bus
// per process (the keyring library keeps its first connection), so one test.
#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>

#include <vector>

#include "client/panel/keychain_vault.hpp"
#include "client/panel/tests/fake_panel.hpp"
#include "client/panel/tests/keyring_bus.hpp"
#include "client/tests/test_helpers.hpp"

namespace talvane::panel {
namespace {

using talvane::Await;
using testing::Await;
using testing::Document;
using testing::FakePanel;
using testing::HttpSource;
using testing::KeyringBus;
using testing::World;
using namespace std::chrono_literals;

constexpr const char* kToken = "tok-abc123";
constexpr const char* kPassword = "secret123";

std::vector<std::string>& LoggedLines() {
  static std::vector<std::string> lines;
  return lines;
}

std::string PrefsFile(World& w) {
  w.prefs->SetString("flush", "1").waitForFinished();
  return ReadFile(w.home.Join("shared_preferences.json"));
}

void ExpectNoSecretIn(const std::string& text) {
  EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
}

bool KeyringHolds(World& w, const std::string& key) {
  return w.prefs->GetBool(SecurePreferences::VaultFlag(key)).value_or(false);
}

VaultAnswer ReadKeyring(const std::string& key) {
  KeychainVault vault(QStringLiteral("TalvaneTest"));
  return Await(vault.Read(key));
}

// Opens the world over the vault and signs in at the fake.
void SignIn(World& w, SecretVault& vault) {
  w.vault = &vault;
  w.Restart();
  ASSERT_TRUE(Await(w.config->CheckAvailability()));
  auto r = Await(w.api->Login("user@example.com", kPassword));
  ASSERT_TRUE(r.ok()) << r.error();
  w.secure->SetString("email", "user@example.com").waitForFinished();
}

// The start-up steps that bring a kept session back, the keyring first.
std::string Reopen(World& w) {
  w.Restart();
  const std::string failure = Await(w.secure->LoadVault());
  w.api->LoadSavedApiBaseUrl();
  w.api->LoadSavedToken();
  EXPECT_TRUE(w.config->LoadCachedRemoteConfig());
  return failure;
}

TEST(Keyring, KeepsSecretsThereAndFallsBackToTheSealedFileWhenItFailsOrNeverAnswers) {
  KeyringBus bus;
  if (!bus.skipReason().empty()) GTEST_SKIP() << bus.skipReason();
  LoggedLines().clear();
  const QtMessageHandler previous = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext&, const QString& msg) { LoggedLines().push_back(msg.toStdString()); });
  FakePanel fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  fake.SetDocument(Document({fake.Origin()}, false).dump());

  // No Secret Service: the token is sealed in the file, the password is not kept.
  KeychainVault none(QStringLiteral("TalvaneTest"));
  World before(HttpSource(fake));
  SignIn(before, none);
  EXPECT_FALSE(Await(before.secure->SetString("password", kPassword)));
  EXPECT_FALSE(none.available());
  EXPECT_FALSE(KeyringHolds(before, "auth_token"));
  EXPECT_EQ(before.prefs->GetString("auth_token").value_or("").rfind("enc1:", 0), 0u);
  ExpectNoSecretIn(PrefsFile(before));
  KeychainVault stillNone(QStringLiteral("TalvaneTest"));
  before.vault = &stillNone;
  EXPECT_EQ(Reopen(before), "");
  EXPECT_EQ(before.api->token(), kToken);
  EXPECT_FALSE(Await(before.api->RefreshTokenOnAppStartup()));
  // The move of the sealed token into the keyring was tried, and failed.
  EXPECT_TRUE(PumpUntil([&] { return !stillNone.available(); }));
  EXPECT_FALSE(KeyringHolds(before, "auth_token"));

  // gnome-keyring: both secrets live there and nowhere in the file.
  ASSERT_TRUE(bus.StartKeyring());
  KeychainVault keyring(QStringLiteral("TalvaneTest"));
  World w(HttpSource(fake));
  SignIn(w, keyring);
  EXPECT_TRUE(Await(w.secure->SetString("password", kPassword)));
  EXPECT_TRUE(PumpUntil([&] { return KeyringHolds(w, "auth_token"); }));
  EXPECT_TRUE(KeyringHolds(w, "password"));
  EXPECT_FALSE(w.prefs->GetString("auth_token"));
  EXPECT_FALSE(w.prefs->GetString("password"));
  ExpectNoSecretIn(PrefsFile(w));
  EXPECT_EQ(ReadKeyring("auth_token").value, kToken);
  EXPECT_EQ(ReadKeyring("password").value, kPassword);

  // A restart brings the session back and signs in again with the kept password.
  EXPECT_EQ(Reopen(w), "");
  EXPECT_EQ(w.api->token(), kToken);
  fake.ClearLog();
  EXPECT_TRUE(Await(w.api->RefreshTokenOnAppStartup()));
  EXPECT_EQ(testing::CountRequests(fake.Log(), "/api/v1/passport/auth/login"), 1u);
  EXPECT_TRUE(PumpUntil([&] { return KeyringHolds(w, "auth_token"); }));

  // Signing out empties the keyring.
  w.api->ClearSavedToken();
  EXPECT_EQ(ReadKeyring("auth_token").kind, VaultAnswer::kMissing);
  EXPECT_EQ(ReadKeyring("password").kind, VaultAnswer::kMissing);
  EXPECT_FALSE(KeyringHolds(w, "auth_token"));
  EXPECT_TRUE(keyring.available());

  // The answer to a write that a removal overtook does not claim the key.
  QFuture<bool> written = w.secure->SetString("auth_token", kToken);
  w.secure->Remove("auth_token");
  EXPECT_TRUE(Await(written));
  EXPECT_FALSE(KeyringHolds(w, "auth_token"));
  EXPECT_EQ(ReadKeyring("auth_token").kind, VaultAnswer::kMissing);
  EXPECT_EQ(Reopen(w), "");
  EXPECT_FALSE(w.api->token());

  // A token sealed in the file while no keyring answered keeps working and
  // moves into it.
  before.vault = &keyring;
  EXPECT_EQ(Reopen(before), "");
  EXPECT_EQ(before.api->token(), kToken);
  EXPECT_TRUE(PumpUntil([&] { return KeyringHolds(before, "auth_token"); }));
  EXPECT_FALSE(before.prefs->GetString("auth_token"));
  EXPECT_EQ(ReadKeyring("auth_token").value, kToken);
  bus.StopKeyring();

  // A keyring that takes the call and never answers: the caller gets its
  // future at once, the event loop runs on, the file takes over at the limit.
  ASSERT_TRUE(bus.StartSilentService());
  KeychainVault silent(QStringLiteral("TalvaneTest"), 1s);
  World s(HttpSource(fake));
  s.vault = &silent;
  s.Restart();
  QElapsedTimer call;
  call.start();
  QFuture<bool> sealing = s.secure->SetString("auth_token", kToken);
  EXPECT_LT(call.elapsed(), 500);
  EXPECT_FALSE(sealing.isFinished());
  EXPECT_GE(testing::TicksWhile([&] { return sealing.isFinished(); }, 8s), 10);
  ASSERT_TRUE(sealing.isFinished());
  EXPECT_TRUE(sealing.result());
  EXPECT_FALSE(silent.available());
  EXPECT_FALSE(KeyringHolds(s, "auth_token"));
  EXPECT_EQ(s.secure->GetString("auth_token"), kToken);
  ExpectNoSecretIn(PrefsFile(s));

  // The same for the read at start-up, where the keyring is said to hold the token.
  s.prefs->SetBool(SecurePreferences::VaultFlag("auth_token"), true);
  KeychainVault silentRead(QStringLiteral("TalvaneTest"), 1s);
  s.vault = &silentRead;
  s.Restart();
  call.restart();
  QFuture<std::string> loading = s.secure->LoadVault();
  EXPECT_LT(call.elapsed(), 500);
  EXPECT_FALSE(loading.isFinished());
  EXPECT_GE(testing::TicksWhile([&] { return loading.isFinished(); }, 8s), 10);
  ASSERT_TRUE(loading.isFinished());
  EXPECT_NE(loading.result().find("did not answer in time"), std::string::npos) << loading.result();
  // The keyring's answer, when it comes at last, is the load's last word.
  QFuture<std::string> settled = s.secure->VaultSettled();
  EXPECT_FALSE(settled.isFinished());
  bus.StopSilentService();
  EXPECT_TRUE(PumpUntil([&] { return settled.isFinished(); }));
  EXPECT_NE(settled.result(), "") << "a failed answer";
  EXPECT_EQ(settled.result().find("did not answer in time"), std::string::npos) << settled.result();

  qInstallMessageHandler(previous);
  EXPECT_FALSE(LoggedLines().empty());  // the fallback was told
  for (const auto& line : LoggedLines()) ExpectNoSecretIn(line);
}

}  // namespace
}  // namespace talvane::panel
