/*
 * Tests how ECH keys are read on the server side and how a client gets its ECH configuration.
 * Entry and Pem build the input: length-prefixed key and configuration pairs, then a PEM block
 * around them. The server tests go from raw bytes through PEM text to a file that changes while in
 * use, reading the keys back through getEchKeys. The client test runs ClientHandle with a stub
 * lookup and looks at echConfigList.
 */
#include "core/kernel/component/ech/ech.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/constant/path.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::ech {
namespace {

using ostrel::testing::RunTask;
using transport::tls13::Bytes;

// Each part follows its length as two bytes, high byte first. A 32-byte key with a 10-byte
// configuration gives 2 + 32 + 2 + 10 = 46 bytes.
Bytes Entry(const Bytes& priv, const Bytes& config) {
  Bytes b = {static_cast<std::uint8_t>(priv.size() >> 8), static_cast<std::uint8_t>(priv.size())};
  b.insert(b.end(), priv.begin(), priv.end());
  b.push_back(static_cast<std::uint8_t>(config.size() >> 8));
  b.push_back(static_cast<std::uint8_t>(config.size()));
  b.insert(b.end(), config.begin(), config.end());
  return b;
}

// The pointer from BIO_get_mem_data leads into the BIO's own buffer, so the text is copied into
// the string before BIO_free.
std::string Pem(const std::string& type, const Bytes& data) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio(b, type.c_str(), "", data.data(), static_cast<long>(data.size()));
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

TEST(EchKeys, Unmarshal) {
  Bytes a = Entry(Bytes(32, 1), Bytes(10, 2));
  Bytes two = a;
  Bytes b = Entry(Bytes(32, 3), Bytes(5, 4));
  two.insert(two.end(), b.begin(), b.end());
  struct Case {
    const char* name;
    Bytes in;
    std::size_t keys;
    std::string err;
  };
  // The cuts follow the 46-byte entry: 20 bytes end inside the key, 34 end right after it with no
  // configuration length, and 45 leave the configuration one byte short. A failed parse returns no
  // keys.
  const Case cases[] = {
      {"one", a, 1, ""},
      {"two", two, 2, ""},
      {"nothing", {}, 0, "empty ECH keys"},
      {"short key", Bytes(a.begin(), a.begin() + 20), 0, "error parsing private key"},
      {"no config", Bytes(a.begin(), a.begin() + 34), 0, "error parsing config"},
      {"short config", Bytes(a.begin(), a.end() - 1), 0, "error parsing config"},
  };
  for (const auto& tc : cases) {
    auto [keys, err] = UnmarshalECHKeys(tc.in);
    EXPECT_EQ(err.Text(), tc.err) << tc.name;
    EXPECT_EQ(keys.size(), tc.keys) << tc.name;
  }
  // Reads the second entry, which comes out right only if the parser moved past exactly the first
  // 46 bytes.
  auto [keys, err] = UnmarshalECHKeys(two);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1].privateKey, Bytes(32, 3));
  EXPECT_EQ(keys[1].config, Bytes(5, 4));
  EXPECT_FALSE(keys[1].sendAsRetry);
}

TEST(EchKeys, LoadFromText) {
  std::string pem = Pem("ECH KEYS", Entry(Bytes(32, 1), Bytes(10, 2)));
  struct Case {
    const char* name;
    std::string text;
    std::string errPrefix;  // empty: loaded
  };
  const std::string prefix = "parse ECH keys failed, maybe format error:";
  const Case cases[] = {
      {"one block", pem, ""},
      {"empty text", "", ""},
      {"a second block after it", pem + pem, prefix + "invalid ECH keys pem, or path error: "},
      {"another type", Pem("CERTIFICATE", Bytes(4, 1)), prefix + "invalid ECH keys pem, or path error: "},
      {"empty content", Pem("ECH KEYS", {}), prefix + "parse ECH keys: empty ECH keys, or path error: "},
  };
  // Only the start of the message is compared, because the part after "or path error: " is not
  // fixed here. Empty text must load without an error, but nothing is required of getEchKeys then.
  for (const auto& tc : cases) {
    transport::tls13::ServerConfig cfg;
    Error err = LoadECHKey(tc.text, cfg);
    if (tc.errPrefix.empty()) {
      EXPECT_FALSE(err) << tc.name << ": " << err.Text();
      if (!tc.text.empty()) {
        ASSERT_TRUE(cfg.getEchKeys) << tc.name;
        EXPECT_EQ(cfg.getEchKeys().size(), 1u) << tc.name;
      }
    } else {
      EXPECT_TRUE(err.Text().starts_with(tc.errPrefix)) << tc.name << ": " << err.Text();
    }
  }
}

TEST(EchKeys, FileIsWatched) {
  testsupport::TempDir tmp("ech-keys");
  // The home directory is shared state reached by reference, so the old value is kept and put back
  // at the end for the tests that follow.
  auto& paths = constant::KernelPaths();
  std::string oldHome = paths.HomeDir();
  paths.SetHomeDir(tmp.Path());
  std::string file = tmp.Write("ech.pem", Pem("ECH KEYS", Entry(Bytes(32, 1), Bytes(10, 2))));
  transport::tls13::ServerConfig cfg;
  ASSERT_FALSE(LoadECHKey("ech.pem", cfg));
  ASSERT_EQ(cfg.getEchKeys().size(), 1u);
  EXPECT_EQ(cfg.getEchKeys()[0].privateKey, Bytes(32, 1));

  // The reload happens in the background, so the condition is polled for up to 100 waits of 20 ms,
  // about two seconds, and checked once more at the end.
  auto waitFor = [&](auto pred) {
    for (int i = 0; i < 100 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return pred();
  };
  // Two entries instead of one, so that the key count alone shows when the new file has been
  // taken.
  Bytes two = Entry(Bytes(32, 5), Bytes(3, 6));
  Bytes more = Entry(Bytes(32, 7), Bytes(3, 8));
  two.insert(two.end(), more.begin(), more.end());
  tmp.Write("ech.pem", Pem("ECH KEYS", two));
  // LoadECHKey is not called again: the same getEchKeys must start to return the new keys, so its
  // result should not be cached by a caller.
  EXPECT_TRUE(waitFor([&] { return cfg.getEchKeys().size() == 2; }));
  tmp.Write("ech.pem", "broken");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // proves that nothing is taken
  EXPECT_EQ(cfg.getEchKeys().size(), 2u);  // a broken file keeps the old keys

  transport::tls13::ServerConfig outside;
  // An absolute path outside the home directory must end in an error. The part checked is the same
  // as for a wrong block type in LoadFromText.
  Error err = LoadECHKey("/proc/self/status", outside);
  EXPECT_TRUE(err.Text().starts_with("parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: "))
      << err.Text();
  paths.SetHomeDir(oldHome);
}

TEST(EchClient, ClientHandle) {
  transport::tls13::ClientConfig c;
  c.serverName = "example.com";
  // Without a Config the call succeeds and leaves echConfigList empty.
  EXPECT_FALSE(RunTask(ClientHandle(nullptr, Context::Background(), c)));
  EXPECT_TRUE(c.echConfigList.empty());

  auto cfg = std::make_shared<Config>();
  // Stands in for the DNS lookup and answers for one name only. The lambda captures nothing, so
  // the coroutine does not depend on the closure staying alive.
  cfg->GetEncryptedClientHelloConfigList = [](ContextPtr, std::string name) -> Task<errors::Result<Bytes>> {
    if (name == "example.com") co_return errors::Result<Bytes>{Bytes{0, 0}, {}};
    co_return errors::Result<Bytes>{{}, Error::New("no ECH config found in DNS records")};
  };
  // The name looked up is the client's serverName, and the bytes found land unchanged in
  // echConfigList.
  EXPECT_FALSE(RunTask(ClientHandle(cfg, Context::Background(), c)));
  EXPECT_EQ(c.echConfigList, (Bytes{0, 0}));
  c.serverName = "other.example";
  // A failed lookup is returned as an error with its own text kept behind a prefix.
  EXPECT_EQ(RunTask(ClientHandle(cfg, Context::Background(), c)).Text(),
            "resolve ECH config error: no ECH config found in DNS records");
}

}  // namespace
}  // namespace ostrel::ech
