// Where the session token and the password end up for each answer of the
// keyring, and what a restart reads back; the keyring is a scripted stand-in
// that answers on a later turn of the event loop.
#include <gtest/gtest.h>

#include <qcoro/qcorotimer.h>

#include <map>
#include <memory>
#include <vector>

#include "client/panel/secure_preferences.hpp"
#include "client/panel/tests/fake_panel.hpp"
#include "client/tests/test_helpers.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane::panel {
namespace {

using namespace std::chrono_literals;

class ScriptedVault : public SecretVault {
 public:
  ~ScriptedVault() override { *alive_ = false; }
  QCoro::Task<VaultAnswer> Read(std::string key) override {
    auto alive = alive_;
    co_await QCoro::sleepFor(1ms);
    if (!*alive) co_return VaultAnswer{};  // a call a test left behind
    if (refuseReads) co_return Fail("read: refused");
    auto it = held.find(key);
    if (it == held.end()) co_return VaultAnswer{VaultAnswer::kMissing, {}, {}};
    co_return VaultAnswer{VaultAnswer::kDone, it->second, {}};
  }
  QCoro::Task<VaultAnswer> Write(std::string key, std::string value) override {
    auto alive = alive_;
    co_await QCoro::sleepFor(1ms);
    if (!*alive) co_return VaultAnswer{};  // a call a test left behind
    if (refuseWrites) co_return Fail("write: refused");
    if (lateWrites) {
      auto answer = std::make_shared<QPromise<bool>>();
      answer->start();
      late.push_back({key, value, answer});
      VaultAnswer a = Fail("write: did not answer in time");
      a.late = answer->future();
      co_return a;
    }
    held[key] = value;
    co_return VaultAnswer{VaultAnswer::kDone, {}, {}};
  }
  QCoro::Task<VaultAnswer> Remove(std::string key) override {
    auto alive = alive_;
    co_await QCoro::sleepFor(1ms);
    if (!*alive) co_return VaultAnswer{};  // a call a test left behind
    held.erase(key);
    co_return VaultAnswer{VaultAnswer::kDone, {}, {}};
  }
  bool available() const override { return !failed_; }

  // A write answers only after the vault stopped waiting: when the test
  // calls AnswerLate, and a write that took makes the vault usable again.
  void AnswerLate(size_t i, bool took) {
    if (took) {
      held[late.at(i).key] = late.at(i).value;
      failed_ = false;
    }
    late.at(i).answer->addResult(took);
    late.at(i).answer->finish();
  }

  bool refuseWrites = false, refuseReads = false, lateWrites = false;
  std::map<std::string, std::string> held;
  struct Late {
    std::string key, value;
    std::shared_ptr<QPromise<bool>> answer;
  };
  std::vector<Late> late;

 private:
  VaultAnswer Fail(std::string why) {
    failed_ = true;
    return VaultAnswer{VaultAnswer::kFailed, {}, std::move(why)};
  }
  bool failed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Preferences, cipher and secure store over one folder, opened again at will.
struct Store {
  explicit Store(SecretVault& v) : vault(&v) { Open(); }
  void Open() {
    secure.reset();
    cipher.reset();
    prefs.reset();
    prefs = std::make_unique<Preferences>(dir.Join("prefs.json"));
    cipher = std::make_unique<PrefsCipher>(dir.Join("prefs.key"));
    secure = std::make_unique<SecurePreferences>(*prefs, *cipher, vault);
  }
  std::string File() {
    prefs->SetString("flush", "1").waitForFinished();
    return ReadFile(dir.Join("prefs.json"));
  }
  bool Flag(const std::string& key) { return prefs->GetBool(SecurePreferences::VaultFlag(key)).value_or(false); }
  // A later start over the same file, with a keyring holding what `before` held.
  void Restart(ScriptedVault& later, const ScriptedVault& before) {
    later.held = before.held;
    vault = &later;
    Open();
    EXPECT_EQ(Await(secure->LoadVault()), "");
  }

  testsupport::TempDir dir{"talvane-vault"};
  SecretVault* vault;  // taken at the next Open()
  std::unique_ptr<Preferences> prefs;
  std::unique_ptr<PrefsCipher> cipher;
  std::unique_ptr<SecurePreferences> secure;
};

TEST(SecretsAtRest, EachKeyringAnswerLeavesTheSecretWhereARestartFindsIt) {
  struct Case {
    const char* name;
    const char* key;
    bool keyringTakes;
    bool stored;          // SetString's answer
    bool sealedInFile;    // the file holds the value sealed
    bool afterRestart;    // a restart reads it back
  };
  const Case cases[] = {
      {"token, keyring takes it", "auth_token", true, true, false, true},
      {"token, keyring refuses: the sealed file", "auth_token", false, true, true, true},
      {"password, keyring takes it", "password", true, true, false, true},
      {"password, keyring refuses: kept nowhere", "password", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedVault vault;
    vault.refuseWrites = !c.keyringTakes;
    Store s(vault);
    EXPECT_EQ(Await(s.secure->SetString(c.key, "s3cret-value")), c.stored);
    EXPECT_EQ(s.Flag(c.key), c.keyringTakes);
    EXPECT_EQ(s.prefs->GetString(c.key).has_value(), c.sealedInFile);
    EXPECT_EQ(s.File().find("s3cret-value"), std::string::npos);

    ScriptedVault later;
    s.Restart(later, vault);
    EXPECT_EQ(s.secure->GetString(c.key).has_value(), c.afterRestart);
    if (c.afterRestart) {
      EXPECT_EQ(s.secure->GetString(c.key), "s3cret-value");
    }
  }
}

TEST(SecretsAtRest, AWriteTheKeyringTakesAfterTheLimitCountsOnceItsAnswerComes) {
  struct Case {
    const char* name;
    const char* key;
    bool storedAtLimit;  // SetString's answer at the limit
  };
  const Case cases[] = {
      {"token: sealed in the file until then", "auth_token", true},
      {"password: in memory only until then", "password", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedVault vault;
    vault.lateWrites = true;
    Store s(vault);
    EXPECT_EQ(Await(s.secure->SetString(c.key, "s3cret-value")), c.storedAtLimit);
    EXPECT_FALSE(s.Flag(c.key));
    EXPECT_FALSE(vault.available());
    ASSERT_EQ(vault.late.size(), 1u);
    vault.lateWrites = false;
    vault.AnswerLate(0, true);
    EXPECT_TRUE(PumpUntil([&] { return s.Flag(c.key); }, 10000));
    EXPECT_FALSE(s.prefs->GetString(c.key));
    EXPECT_EQ(s.File().find("s3cret-value"), std::string::npos);

    ScriptedVault later;
    s.Restart(later, vault);
    EXPECT_EQ(s.secure->GetString(c.key), "s3cret-value");
  }
}

TEST(SecretsAtRest, AfterALateAnswerTheKeyringTakesWhatChangedWhileItWasSilent) {
  ScriptedVault vault;
  vault.lateWrites = true;
  Store s(vault);
  // The token's write outlasts the limit; the password set meanwhile is
  // kept in memory only, and goes to the keyring once the keyring answers.
  EXPECT_TRUE(Await(s.secure->SetString("auth_token", "tok-1")));
  EXPECT_FALSE(Await(s.secure->SetString("password", "pw-1")));
  ASSERT_EQ(vault.late.size(), 1u);
  vault.lateWrites = false;
  vault.AnswerLate(0, true);
  EXPECT_TRUE(PumpUntil([&] { return s.Flag("auth_token") && s.Flag("password"); }, 10000));
  EXPECT_EQ(vault.held["password"], "pw-1");

  // A late answer for a value that was replaced or removed meanwhile does not
  // claim the key: the keyring gets the newer state.
  vault.held.clear();
  vault.lateWrites = true;
  s.Open();
  QFuture<bool> token = s.secure->SetString("auth_token", "tok-old");
  QFuture<bool> password = s.secure->SetString("password", "pw-old");
  EXPECT_TRUE(Await(token));
  EXPECT_FALSE(Await(password));
  ASSERT_EQ(vault.late.size(), 3u);
  EXPECT_TRUE(Await(s.secure->SetString("auth_token", "tok-new")));
  s.secure->Remove("password");
  vault.lateWrites = false;
  vault.AnswerLate(1, true);
  vault.AnswerLate(2, true);
  EXPECT_TRUE(PumpUntil([&] { return s.Flag("auth_token") && vault.held["auth_token"] == "tok-new"; }, 10000));
  EXPECT_TRUE(PumpUntil([&] { return !vault.held.count("password"); }, 10000));
  EXPECT_FALSE(s.Flag("password"));
  EXPECT_FALSE(s.prefs->GetString("auth_token"));

  ScriptedVault later;
  s.Restart(later, vault);
  EXPECT_EQ(s.secure->GetString("auth_token"), "tok-new");
  EXPECT_FALSE(s.secure->GetString("password"));
}

TEST(SecretsAtRest, TheStartUpReadOfTheKeyring) {
  struct Case {
    const char* name;
    bool held;
    bool refuse;
    const char* failure;  // LoadVault's answer
    bool flagAfter;
  };
  const Case cases[] = {
      {"held: read back", true, false, "", true},
      {"gone from the keyring: the flag is dropped", false, false, "", false},
      {"the keyring fails: its reason", true, true, "read: refused", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedVault vault;
    vault.refuseReads = c.refuse;
    if (c.held) vault.held["auth_token"] = "tok-1";
    Store s(vault);
    s.prefs->SetBool(SecurePreferences::VaultFlag("auth_token"), true).waitForFinished();
    // Two callers share the one read.
    QFuture<std::string> first = s.secure->LoadVault();
    QFuture<std::string> second = s.secure->LoadVault();
    EXPECT_FALSE(first.isFinished());
    EXPECT_EQ(Await(first), c.failure);
    EXPECT_EQ(Await(second), c.failure);
    EXPECT_EQ(s.secure->GetString("auth_token").has_value(), c.held && !c.refuse);
    EXPECT_EQ(s.Flag("auth_token"), c.flagAfter);
  }
}

TEST(SecretsAtRest, ARemovalOvertakingAWriteAndTheMoveOfAFileToken) {
  ScriptedVault vault;
  Store s(vault);
  // The write's late answer must not claim the key for the keyring again.
  QFuture<bool> written = s.secure->SetString("auth_token", "tok-1");
  s.secure->Remove("auth_token");
  EXPECT_TRUE(Await(written));
  PumpUntil([&] { return vault.held.empty(); }, 1000);
  EXPECT_FALSE(s.Flag("auth_token"));
  EXPECT_TRUE(vault.held.empty());
  EXPECT_FALSE(s.secure->GetString("auth_token"));

  // A token an older build sealed in the file moves into the keyring.
  ScriptedVault none;
  none.refuseWrites = true;
  s.vault = &none;
  s.Open();
  EXPECT_TRUE(Await(s.secure->SetString("auth_token", "tok-2")));
  EXPECT_TRUE(s.prefs->GetString("auth_token"));
  s.vault = &vault;
  s.Open();
  EXPECT_EQ(Await(s.secure->LoadVault()), "");
  EXPECT_EQ(s.secure->GetString("auth_token"), "tok-2");
  EXPECT_TRUE(PumpUntil([&] { return s.Flag("auth_token"); }, 1000));
  EXPECT_EQ(vault.held["auth_token"], "tok-2");
  EXPECT_FALSE(s.prefs->GetString("auth_token"));
}

}  // namespace
}  // namespace talvane::panel
