// Where the session token and the password end up for each answer of the
// keyring, and what a restart reads back; the keyring is a scripted stand-in
// that answers on a later turn of the event loop, or later still.
#include <gtest/gtest.h>

#include <qcoro/qcorotimer.h>

#include <map>
#include <memory>
#include <vector>

#include "client/panel/secure_preferences.hpp"
#include "client/panel/tests/fake_panel.hpp"
#include "client/panel/tests/scripted_vault.hpp"
#include "client/tests/test_helpers.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane::panel {
namespace {

using namespace std::chrono_literals;

using testing::ScriptedVault;

bool IsRefusedKeyOf(const char* key) { return SecurePreferences::IsRefusedKey(key); }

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

// Sets done once the store has no write left waiting on the keyring, as the
// quit waits for it.
QCoro::Task<void> MarkWhenWritesDone(SecurePreferences& p, bool& done) {
  co_await p.WritesDone();
  done = true;
}

TEST(SecretsAtRest, AQuitWaitsForAWriteStillWaitingOnTheKeyringAndTheNextStartAsksWhatBecameOfIt) {
  struct Case {
    const char* name;
    const char* key;
    bool takenAfterTheQuit;  // the keyring takes the write once the client is gone
    bool afterRestart;       // the next start has the value
    bool unkept;             // the next start knows the value was lost
  };
  const Case cases[] = {
      {"password taken after the quit: read back", "password", true, true, false},
      {"password never taken: known to be lost", "password", false, false, true},
      {"token never taken: the sealed file serves", "auth_token", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedVault vault;
    vault.lateWrites = true;
    Store s(vault);
    Await(s.secure->SetString(c.key, "s3cret-value"));
    ASSERT_EQ(vault.late.size(), 1u);
    // The quit waits on the write while its answer has not come.
    bool idle = false;
    auto quit = MarkWhenWritesDone(*s.secure, idle);
    EXPECT_FALSE(PumpUntil([&] { return idle; }, 30));
    // Cut short: the client is gone before the answer.
    s.vault = &vault;
    s.Open();
    EXPECT_TRUE(PumpUntil([&] { return idle; }, 1000));
    EXPECT_EQ(s.File().find("s3cret-value"), std::string::npos);
    vault.lateWrites = false;
    if (c.takenAfterTheQuit) vault.AnswerLate(0, true);

    // A start whose keyring fails does not know the value lost.
    ScriptedVault failing;
    failing.refuseReads = true;
    s.vault = &failing;
    s.Open();
    EXPECT_EQ(Await(s.secure->LoadVault()), IsRefusedKeyOf(c.key) ? "read: refused" : "");
    EXPECT_FALSE(s.secure->Unkept(c.key));

    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start == 0 ? "next start" : "the start after");
      ScriptedVault later;
      s.Restart(later, vault);
      EXPECT_EQ(s.secure->GetString(c.key).has_value(), c.afterRestart);
      if (c.afterRestart) {
        EXPECT_EQ(s.secure->GetString(c.key), "s3cret-value");
      }
      EXPECT_EQ(s.secure->Unkept(c.key), c.unkept);
      EXPECT_EQ(s.Flag(c.key), c.takenAfterTheQuit);
    }
    // Set again, and taken: nothing is lost any more.
    ScriptedVault later;
    s.Restart(later, vault);
    EXPECT_TRUE(Await(s.secure->SetString(c.key, "s3cret-2")));
    EXPECT_FALSE(s.secure->Unkept(c.key));
    s.Restart(later, later);
    EXPECT_EQ(s.secure->GetString(c.key), "s3cret-2");
    EXPECT_FALSE(s.secure->Unkept(c.key));
  }

  // A write that answers while the quit waits ends the wait, and counts.
  ScriptedVault vault;
  vault.lateWrites = true;
  Store s(vault);
  Await(s.secure->SetString("password", "pw-1"));
  bool idle = false;
  auto quit = MarkWhenWritesDone(*s.secure, idle);
  vault.lateWrites = false;
  vault.AnswerLate(0, true);
  EXPECT_TRUE(PumpUntil([&] { return idle; }, 1000));
  EXPECT_TRUE(s.Flag("password"));
  // Nothing waiting: the quit goes on at once.
  bool none = false;
  auto again = MarkWhenWritesDone(*s.secure, none);
  EXPECT_TRUE(PumpUntil([&] { return none; }, 1000));
}

TEST(SecretsAtRest, AStartUpReadTheKeyringAnswersAfterTheLimitStillDeliversTheSecrets) {
  struct Case {
    const char* name;
    bool tokenInKeyring;  // else sealed in the file, and only the password is read
    bool answerTakes;     // the late answer gives what is held, else it fails
    bool tokenSetMeanwhile;
    const char* settled;  // the load's last word
  };
  const Case cases[] = {
      {"token and password: the late token, then the password", true, true, false, ""},
      {"password alone", false, true, false, ""},
      {"the late answer fails: that failure", true, false, false, "read: refused late"},
      {"a token set meanwhile wins over the late one", true, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedVault before, none;
    none.refuseWrites = true;
    Store s(c.tokenInKeyring ? before : none);
    Await(s.secure->SetString("auth_token", "tok-1"));
    s.vault = &before;
    s.Open();
    ASSERT_TRUE(Await(s.secure->SetString("password", "pw-1")));
    ASSERT_EQ(s.Flag("auth_token"), c.tokenInKeyring);

    ScriptedVault later;
    later.held = before.held;
    later.lateReads = true;
    s.vault = &later;
    s.Open();
    const std::string failure = Await(s.secure->LoadVault());
    EXPECT_NE(failure.find("did not answer in time"), std::string::npos) << failure;
    QFuture<std::string> settled = s.secure->VaultSettled();
    EXPECT_FALSE(settled.isFinished());
    EXPECT_FALSE(s.secure->GetString("password"));
    EXPECT_FALSE(s.secure->Unkept("password"));
    if (c.tokenSetMeanwhile) {
      Await(s.secure->SetString("auth_token", "tok-new"));
    }
    ASSERT_EQ(later.late.size(), 1u);
    later.lateReads = false;
    later.AnswerLate(0, c.answerTakes);
    EXPECT_EQ(Await(settled), c.settled);
    // Asked again (the login page shown anew), the load gives its last word.
    EXPECT_EQ(Await(s.secure->LoadVault()), c.settled);
    EXPECT_EQ(s.secure->GetString("password").has_value(), c.answerTakes);
    if (c.answerTakes) {
      EXPECT_EQ(s.secure->GetString("password"), "pw-1");
    }
    const char* token = c.tokenSetMeanwhile ? "tok-new" : "tok-1";
    if (c.answerTakes) {
      EXPECT_EQ(s.secure->GetString("auth_token"), token);
      EXPECT_TRUE(PumpUntil([&] { return s.Flag("auth_token") && later.held["auth_token"] == token; }, 1000));
    }
    EXPECT_TRUE(s.Flag("password"));
    EXPECT_FALSE(s.secure->Unkept("password"));
    EXPECT_EQ(s.File().find("pw-1"), std::string::npos);
  }

  // A password set while the read waits, and a quit before the keyring
  // answers: the next start asks the keyring, which never got it.
  ScriptedVault slow;
  slow.held["password"] = "pw-old";
  slow.lateReads = true;
  Store s(slow);
  s.prefs->SetBool(SecurePreferences::VaultFlag("password"), true);
  s.Open();
  EXPECT_NE(Await(s.secure->LoadVault()), "");
  EXPECT_FALSE(Await(s.secure->SetString("password", "pw-new")));
  s.Open();
  slow.lateReads = false;
  slow.held.erase("password");
  ScriptedVault later;
  s.Restart(later, slow);
  EXPECT_TRUE(s.secure->Unkept("password"));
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
