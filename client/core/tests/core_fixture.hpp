// A real TalvaneCore driven by the bridge, with local peers: nginx (which
// serves profiles and answers /whoami with the caller's address) and two
// SOCKS peers that leave from different loopback addresses, so the address
// nginx sees tells which peer carried a request.
#pragma once

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <string>

#include <QtCore/QEventLoop>
#include <QtCore/QTimer>

#include "client/core/core_controller.hpp"
#include "client/core/core_event.hpp"
#include "client/core/core_service.hpp"
#include "client/core/download.hpp"
#include "client/core/profile_action.hpp"
#include "client/core/setup_action.hpp"
#include "client/core/tests/await.hpp"
#include "client/core/tests/core_paths.hpp"
#include "core/kernel/component/tests/http_peers.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane::core::test {

using namespace std::chrono_literals;

inline void Spin(std::chrono::milliseconds d) {
  QEventLoop loop;
  QTimer::singleShot(d, &loop, &QEventLoop::quit);
  loop.exec();
}

// Spins the loop until done() or the limit.
template <class F>
bool SpinUntil(F done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    Spin(20ms);
  }
  return true;
}

struct EventLog : CoreEventListener {
  int crashes = 0;
  int requests = 0;
  std::vector<Delay> delays;
  std::vector<Log> logs;
  void onLog(const Log& l) override { logs.push_back(l); }
  void onDelay(const Delay& d) override { delays.push_back(d); }
  void onRequest(const TrackerInfo&) override { ++requests; }
  void onCrash(const std::string& m) override {
    if (m == kCoreDone) ++crashes;
  }
};

// Output of curl through the mixed port, run off the UI loop.
std::string CurlThrough(int mixedPort, const std::string& url);
// n of them at the same time; their answers may interleave.
std::string CurlThroughAtOnce(int mixedPort, const std::string& url, int n);

class CoreFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A profile with two SOCKS nodes in the select group "PROXY".
  std::string ProfileYaml(const std::string& selectedFirst = "a") const;
  ApplyInputs Inputs(int64_t profileId) const;
  std::string Whoami() const { return nginx.Url("/whoami"); }

  std::unique_ptr<testsupport::TempDir> home;
  ostrel::testpeer::Nginx nginx;
  testsupport::Daemon socksA, socksB;
  int portA = 0, portB = 0, mixedPort = 0;
  std::unique_ptr<CoreService> service;
  std::unique_ptr<CoreController> core;
  std::unique_ptr<SetupAction> setup;
  QtDownloader downloader;
  std::unique_ptr<ProfilesAction> profiles;
  EventLog events;
};

}  // namespace talvane::core::test
