#include "core/host/action.hpp"

#include <execinfo.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "core/host/config_methods.hpp"
#include "core/kernel/adapter/adapter.hpp"
#include "core/kernel/common/batch/batch.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/common/utils/ranges.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/config/config.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/hub/executor.hpp"
#include "core/kernel/hub/hub.hpp"
#include "core/kernel/hub/selector.hpp"
#include "core/kernel/listener/listener.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/tunnel/statistic/manager.hpp"
#include "core/kernel/tunnel/tunnel.hpp"
#include "core/host/server.hpp"

namespace talvane::core {

namespace log = ostrel::log;
namespace statistic = ostrel::statistic;
namespace executor = ostrel::hub::executor;
using ostrel::Task;

namespace {

// --- the secret ----------------------------------------------------------

std::mutex secretMu;
Secret secret;  // replaced whole under secretMu

void StoreSecret(Secret s) {
  std::lock_guard lk(secretMu);
  secret = std::move(s);
}

// --- state of the dispatcher ---------------------------------------------

// Requests run here rather than on the kernel's pools, so a request that
// waits for the core lock never holds up connections or name lookups.
boost::asio::thread_pool& RequestPool() {
  static boost::asio::thread_pool pool(16);
  return pool;
}

struct DelayBatch {
  std::shared_ptr<ostrel::batch::Batch<bool>> batch;
  ostrel::ContextPtr ctx;
};
DelayBatch& Delays() {
  static DelayBatch b = [] {
    auto [batch, ctx] =
        ostrel::batch::New<bool>(ostrel::Context::Background(), ostrel::batch::WithConcurrencyNum(50));
    return DelayBatch{batch, ctx};
  }();
  return b;
}

std::mutex logSubMu;
std::optional<log::Subscription> logSub;

// --- the guard -----------------------------------------------------------

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  char** symbols = ::backtrace_symbols(frames, n);
  for (int i = 0; symbols != nullptr && i < n; ++i) {
    out += symbols[i];
    out += '\n';
  }
  ::free(symbols);
  if (out.size() > 4096) out.resize(4096);
  return out;
}

void Panic(const std::string& method, ActionResult reply, const std::string& what) {
  log::Errorln("panic in handleAction(%s): %s\n%s", method, what, StackTrace());
  reply.data = "internal panic: " + what;
  reply.code = -1;
  send(reply);
}

template <class F>
void Guarded(const std::string& method, const ActionResult& reply, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    Panic(method, reply, e.what());
  } catch (...) {
    Panic(method, reply, "unknown failure");
  }
}

void Reply(ActionResult reply, Json data, int code = 0) {
  reply.data = std::move(data);
  reply.code = code;
  send(reply);
}

void NotAvailable(const ActionResult& reply, const std::string& method) {
  Reply(reply, method + " is not available yet");
}

// --- methods -------------------------------------------------------------

void forceGc() {
  log::Infoln("[APP] request force GC");
  executor::FreeOSMemory();
}

void initVorta(const Action& a, const ActionResult& reply) {
  std::lock_guard lk(CoreMutex());
  InitParams p;
  if (DecodeInitParams(DataText(a), p)) {
    Reply(reply, false);
    return;
  }
  ostrel::constant::KernelPaths().SetHomeDir(p.homeDir);
  if (!p.ipcAuth.empty()) StoreSecret(Secret{true, p.ipcAuth});
  SetInitialized(true);
  Reply(reply, true);
}

void shutdown(const ActionResult& reply) {
  ostrel::listener::StopListener();
  executor::Shutdown();
  forceGc();
  SetInitialized(false);
  StoreSecret(Secret{});
  Reply(reply, true);
}

void getProxies(const ActionResult& reply) {
  std::lock_guard lk(CoreMutex());
  auto names = ostrel::config::GetProxyNameList();
  auto all = ostrel::tunnel::Default()->AllProxies();
  Json proxies = Json::object();
  for (const auto& [name, p] : all) {
    std::string text;
    if (ostrel::Error e = p->MarshalJSON(text)) continue;
    proxies[name] = Json::parse(text, nullptr, false);
  }
  Json groups = Json::array();
  bool listsGlobal = false;
  if (names) {
    for (const auto& n : *names) listsGlobal = listsGlobal || n == "GLOBAL";
  }
  if (!listsGlobal && all.contains("GLOBAL")) groups.push_back("GLOBAL");
  if (names) {
    for (const auto& n : *names) {
      auto it = all.find(n);
      if (it != all.end() && ostrel::hub::IsGroup(it->second->Type())) groups.push_back(n);
    }
  }
  Json data = Json::object();
  data["proxies"] = std::move(proxies);
  data["all"] = std::move(groups);
  Reply(reply, std::move(data));
}

void changeProxy(const Action& a, const ActionResult& reply) {
  std::lock_guard lk(CoreMutex());
  ChangeProxyParams p;
  if (Error e = DecodeChangeProxyParams(DataText(a), p)) {
    Reply(reply, e.Text());
    return;
  }
  auto all = ostrel::tunnel::Default()->AllProxies();
  auto it = all.find(p.groupName);
  if (it == all.end()) {
    Reply(reply, "Not found group");
    return;
  }
  auto s = ostrel::hub::AsSelector(it->second);
  if (!s) {
    Reply(reply, "Group is not selectable");
    return;
  }
  if (p.proxyName.empty()) {
    s->ForceSet("");
    Reply(reply, "");
    return;
  }
  Error e = s->Set(p.proxyName);
  Reply(reply, e ? e.Text() : std::string());
}

// One delay test, a job of the batch; runs under the same guard.
Task<std::pair<bool, ostrel::Error>> RunDelayJob(ActionResult reply, std::string text) {
  try {
    TestDelayParams p;
    if (DecodeTestDelayParams(text, p)) {
      Reply(reply, "");
      co_return std::pair<bool, ostrel::Error>{true, {}};
    }
    Delay d;
    d.name = p.proxyName;
    auto all = ostrel::tunnel::Default()->AllProxies();
    auto it = all.find(p.proxyName);
    if (it != all.end()) {
      d.url = p.testURL.empty() ? ostrel::hub::DefaultTestURL() : p.testURL;
      auto [ctx, cancel] = ostrel::Context::WithTimeout(ostrel::Context::Background(),
                                                        std::chrono::milliseconds(p.timeout < 0 ? 0 : p.timeout));
      ostrel::utils::IntRanges<std::uint16_t> anyStatus;
      ostrel::constant::ProxyPtr proxy = it->second;
      std::string url = d.url;
      ostrel::constant::URLTestResult r = co_await proxy->URLTest(ctx, url, anyStatus);
      cancel();
      if (!r.Err && r.Delay > 0) d.value = r.Delay;
    }
    Reply(reply, ToJson(d).dump());
  } catch (const std::exception& e) {
    Panic(reply.method, reply, e.what());
  }
  co_return std::pair<bool, ostrel::Error>{true, {}};
}

struct DelayJob {
  ActionResult reply;
  std::string text;
  Task<std::pair<bool, ostrel::Error>> operator()() { return RunDelayJob(std::move(reply), std::move(text)); }
};

void asyncTestDelay(const Action& a, const ActionResult& reply) {
  std::string text = DataText(a);
  Delays().batch->Go(text, DelayJob{reply, text});
}

void getTraffic(const Action& a, const ActionResult& reply, bool total) {
  bool onlyProxy = DataBool(a);
  statistic::Manager& m = ostrel::tunnel::Default()->StatisticManager();
  statistic::Traffic t = total ? m.TotalTraffic(onlyProxy) : m.NowTraffic(onlyProxy);
  Reply(reply, TrafficText(t.Down, t.Up));
}

void getConnections(const ActionResult& reply) {
  std::lock_guard lk(CoreMutex());
  std::string text;
  try {
    text = ostrel::tunnel::Default()->StatisticManager().Snapshot().MarshalJSON().dump(
        -1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    log::Errorln("Error: %s", e.what());
    text.clear();
  }
  Reply(reply, text);
}

void closeConnections(const ActionResult& reply) {
  std::lock_guard lk(CoreMutex());
  std::vector<statistic::TrackerPtr> trackers;
  ostrel::tunnel::Default()->StatisticManager().Range([&](const statistic::TrackerPtr& t) {
    trackers.push_back(t);
    return true;
  });
  for (const auto& t : trackers) {
    if (t->Close()) break;
  }
  Reply(reply, true);
}

void closeConnection(const Action& a, const ActionResult& reply) {
  std::lock_guard lk(CoreMutex());
  const std::string& id = DataText(a);
  statistic::TrackerPtr t = ostrel::tunnel::Default()->StatisticManager().Get(id);
  if (!t) {
    Reply(reply, false);
    return;
  }
  (void)t->Close();
  Reply(reply, true);
}

void logForwarder(log::Subscription sub) {
  while (auto ev = sub.Receive()) {
    if (ev->LogLevel == log::LogLevel::SILENT || ev->LogLevel < log::Level()) continue;
    // A broken pipe would only turn each failed write into one more line.
    if (PipeBroken()) continue;
    sendEvent(EventResult("log", ev->MarshalJSON()));
  }
}

void dropLogSubscription() {
  if (logSub) {
    log::UnSubscribe(*logSub);
    logSub.reset();
  }
}

void startLog(const ActionResult& reply) {
  {
    std::lock_guard lk(logSubMu);
    dropLogSubscription();
    logSub = log::Subscribe();
    std::thread(logForwarder, *logSub).detach();
  }
  Reply(reply, true);
}

void stopLog(const ActionResult& reply) {
  {
    std::lock_guard lk(logSubMu);
    dropLogSubscription();
  }
  Reply(reply, true);
}

void deleteFile(const Action& a, const ActionResult& reply) {
  namespace fs = std::filesystem;
  const std::string& path = DataText(a);
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  if (ec) {
    Reply(reply, ec == std::errc::no_such_file_or_directory ? std::string() : ec.message());
    return;
  }
  if (!fs::exists(st)) {
    Reply(reply, "");
    return;
  }
  if (fs::is_directory(st)) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
  Reply(reply, ec ? ec.message() : std::string());
}

void withDecodedMap(const Action& a, const ActionResult& reply) {
  std::map<std::string, std::string> m;
  if (Error e = DecodeStringMap(DataText(a), m)) {
    Reply(reply, e.Text());
    return;
  }
  NotAvailable(reply, a.method);
}

}  // namespace

void SetStartSecret(const std::string& s) { StoreSecret(Secret{!s.empty(), s}); }

Secret CurrentSecret() {
  std::lock_guard lk(secretMu);
  return secret;
}

void InstallEventHooks() {
  ostrel::adapter::SetDelayHook([](const std::string& url, const std::string& name, std::uint16_t delay) {
    Delay d{url, name, delay == 0 ? -1 : static_cast<std::int32_t>(delay)};
    sendEvent(EventResult("delay", ToJson(d)));
  });
  statistic::SetRequestHook(
      [](const statistic::TrackerPtr& t) { sendEvent(EventResult("request", t->Info()->MarshalJSON())); });
  executor::SetProviderLoadedHook([](const std::string& name) { sendEvent(EventResult("loaded", name)); });
}

void handleAction(const Action& a, ActionResult reply) {
  Guarded(a.method, reply, [&] {
    if (!GatePasses(CurrentSecret(), a.auth)) {
      Reply(reply, "unauthorized", -1);
      return;
    }
    const std::string& m = a.method;
    if (m == "initVorta") {
      initVorta(a, reply);
    } else if (m == "getIsInit") {
      Reply(reply, IsInitialized());
    } else if (m == "forceGc") {
      forceGc();
      Reply(reply, true);
    } else if (m == "shutdown") {
      shutdown(reply);
    } else if (m == "validateConfig") {
      Reply(reply, handleValidateConfig(DataText(a)));
    } else if (m == "updateConfig") {
      Reply(reply, handleUpdateConfig(DataText(a)));
    } else if (m == "getConfig") {
      Json out;
      if (Error e = handleGetConfig(DataText(a), out)) {
        Reply(reply, e.Text(), -1);
      } else {
        Reply(reply, std::move(out));
      }
    } else if (m == "setupConfig") {
      Reply(reply, handleSetupConfig(DataText(a)));
    } else if (m == "getProxies") {
      getProxies(reply);
    } else if (m == "changeProxy") {
      changeProxy(a, reply);
    } else if (m == "getTraffic") {
      getTraffic(a, reply, false);
    } else if (m == "getTotalTraffic") {
      getTraffic(a, reply, true);
    } else if (m == "resetTraffic") {
      ostrel::tunnel::Default()->StatisticManager().ResetStatistic();
      Reply(reply, true);
    } else if (m == "asyncTestDelay") {
      asyncTestDelay(a, reply);
    } else if (m == "getConnections") {
      getConnections(reply);
    } else if (m == "closeConnections") {
      closeConnections(reply);
    } else if (m == "resetConnections") {
      std::lock_guard lk(CoreMutex());
      ostrel::resolver::ResetConnection();
      Reply(reply, true);
    } else if (m == "closeConnection") {
      closeConnection(a, reply);
    } else if (m == "getExternalProviders" || m == "getExternalProvider" || m == "updateExternalProvider") {
      // Proxy and rule providers (adapter/provider, rules/provider) are not
      // built yet.
      NotAvailable(reply, m);
    } else if (m == "updateGeoData" || m == "sideLoadExternalProvider") {
      // The GEO updater and providers are not built yet.
      withDecodedMap(a, reply);
    } else if (m == "startLog") {
      startLog(reply);
    } else if (m == "stopLog") {
      stopLog(reply);
    } else if (m == "startListener") {
      handleStartListener();
      Reply(reply, true);
    } else if (m == "stopListener") {
      handleStopListener();
      Reply(reply, true);
    } else if (m == "getCountryCode") {
      // The IP database (component/geodata) is not built yet.
      (void)DataText(a);
      NotAvailable(reply, m);
    } else if (m == "getMemory") {
      Reply(reply, std::to_string(ostrel::tunnel::Default()->StatisticManager().Memory()));
    } else if (m == "deleteFile") {
      deleteFile(a, reply);
    } else if (m == "crash") {
      Reply(reply, true);
      throw std::runtime_error("handle invoke crash");
    }
    // Any other name gets no reply.
  });
}

void Dispatch(Action action, ActionResult reply) {
  boost::asio::post(RequestPool(), [action = std::move(action), reply = std::move(reply)] {
    handleAction(action, reply);
  });
}

}  // namespace talvane::core
