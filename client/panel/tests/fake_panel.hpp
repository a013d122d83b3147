// The fake panel (tests/fake_panel.py) as a peer process, tinyproxy as the
// local proxy, and one set of panel services over a temporary home.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include "client/common/preferences.hpp"
#include "client/core/tests/await.hpp"
#include "client/panel/api_service.hpp"
#include "client/panel/config_service.hpp"
#include "client/panel/secure_preferences.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane::panel::testing {

// Runs a task on the test's event loop to its end; a failure or a hang fails
// the test with its text.
using core::test::Await;

class FakePanel {
 public:
  // port 0: a free one.
  explicit FakePanel(int port = 0);
  bool ok() const { return ok_; }
  const std::string& error() const { return daemon_.Error(); }
  int port() const { return port_; }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Set(const std::string& query);
  void SetDocument(const std::string& payload);
  void SetTxt(const std::string& name, const std::string& payload);
  // A kept answer of the store routes ("plans", "notices", "checkin", "more").
  void SetJson(const std::string& name, const Json& value);
  // An order's status in the first dialect's numbering.
  void SetOrderStatus(const std::string& orderNo, int status);
  // The support side: answers a ticket ("reply=T") or sets its status.
  void TicketControl(int64_t id, const std::string& query);
  Json Log();
  void ClearLog();

 private:
  std::string Post(const std::string& path, const std::string& body = {});
  testsupport::Daemon daemon_;
  int port_ = 0;
  bool ok_ = false;
};

class Tinyproxy {
 public:
  explicit Tinyproxy(testsupport::TempDir& dir);
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  testsupport::Daemon daemon_;
  int port_ = 0;
  bool ok_ = false;
};

// A document in either dialect whose hosts are the given addresses.
Json Document(const std::vector<std::string>& hosts, bool ppanel);

// Preferences, cipher and services over one home folder; Restart() drops the
// services and opens them again over the same files.
struct World {
  explicit World(DiscoverySettings settings, EmbeddedProxy* proxy = nullptr);
  ~World();
  void Restart();
  void Close();

  testsupport::TempDir home{"talvane-panel"};
  DiscoverySettings settings;
  EmbeddedProxy* proxy;
  SecretVault* vault = nullptr;  // taken at the next Restart()
  std::unique_ptr<Preferences> prefs;
  std::unique_ptr<PrefsCipher> cipher;
  std::unique_ptr<SecurePreferences> secure;
  std::unique_ptr<QtHttpClient> plainHttp;
  std::unique_ptr<QtHttpClient> panelHttp;
  std::unique_ptr<ConfigService> config;
  std::unique_ptr<ApiService> api;
};

// Discovery over one HTTP document source, with DoH origins on the fake.
DiscoverySettings HttpSource(const FakePanel& fake);

// The requests of the fake's log to path, and the last of them (null).
size_t CountRequests(const Json& log, const std::string& path);
Json LastRequest(const Json& log, const std::string& path);

// Signed in at the fake in the dialect ppanel() names (true: PPanel).
class SignedInFlow : public ::testing::Test {
 protected:
  void SetUp() override;
  virtual bool ppanel() const = 0;
  // The route of the dialect as the fake logs it.
  std::string Route(const char* v2, const char* pp) const {
    return ppanel() ? std::string("/v1/") + pp : std::string("/api/v1/") + v2;
  }
  FakePanel fake;
  World w{HttpSource(fake)};
};

// In the dialect of the parameter.
class DialectFlow : public SignedInFlow, public ::testing::WithParamInterface<bool> {
 protected:
  bool ppanel() const override { return GetParam(); }
};

// In the PPanel dialect only.
class PpanelFlow : public SignedInFlow {
 protected:
  bool ppanel() const override { return true; }
};

}  // namespace talvane::panel::testing
