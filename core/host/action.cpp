#include "core/host/action.hpp"

#include <execinfo.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "core/host/config_methods.hpp"
#include "core/kernel/adapter/adapter.hpp"
#include "core/kernel/adapter/provider/provider.hpp"
#include "core/kernel/common/batch/batch.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/common/runtime/started_pool.hpp"
#include "core/kernel/common/utils/ranges.hpp"
#include "core/kernel/common/utils/timefmt.hpp"
#include "core/kernel/component/mmdb/mmdb.hpp"
#include "core/kernel/component/updater/geo.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/config/config.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/hub/executor.hpp"
#include "core/kernel/hub/hub.hpp"
#include "core/kernel/hub/selector.hpp"
#include "core/kernel/listener/listener.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/rules/provider/provider.hpp"
#include "core/kernel/tunnel/statistic/manager.hpp"
#include "core/kernel/tunnel/tunnel.hpp"
#include "core/host/server.hpp"

// jemalloc's control entry, present only when the core runs on it.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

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

// The request threads allocate from one arena of their own. jemalloc gives
// each thread an arena; a profile read on one worker and applied on another
// would leave the first one's pages held by the few objects that outlive the
// read, beside the second's.
void UseRequestArena() {
  thread_local bool bound = false;
  if (bound || !::mallctl) return;
  bound = true;
  static const unsigned arena = [] {
    unsigned index = 0;
    size_t len = sizeof index;
    if (::mallctl("arenas.create", &index, &len, nullptr, 0) != 0) return ~0u;
    return index;
  }();
  if (arena == ~0u) return;
  unsigned index = arena;
  ::mallctl("thread.arena", nullptr, nullptr, &index, sizeof index);
}

// Requests run here rather than on the kernel's pools, so a request that
// waits for the core lock never holds up connections or name lookups.
boost::asio::thread_pool& RequestPool() {
  static ostrel::rt::StartedPool pool(16);
  return pool.Pool();
}

// The actions that take the core lock run here: a long apply holds it, and
// those queued behind it would otherwise take every request thread.
boost::asio::thread_pool& LockedPool() {
  static ostrel::rt::StartedPool pool(4);
  return pool.Pool();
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

// The reply of method M, in the form the pipe's table gives it.
template <class M>
void Answer(const ActionResult& reply, typename M::Reply r) {
  const int code = pipe::ReplyCode(r);
  Reply(reply, pipe::ReplyData(std::move(r)), code);
}

pipe::Outcome OutcomeOf(const Error& e) { return e ? pipe::Outcome::Failed(e.Text()) : pipe::Outcome::Done(); }

// Work that replies later, in a task of its own, under the same guard; on
// the locked pool when it takes the core lock.
template <class F>
void RunOwn(const ActionResult& reply, F fn, boost::asio::thread_pool& pool = RequestPool()) {
  boost::asio::post(pool, [reply, fn = std::move(fn)]() mutable {
    UseRequestArena();
    Guarded(reply.method, reply, fn);
  });
}

// --- methods -------------------------------------------------------------

// A profile read in full frees its pages in the arena of the worker that
// read it, where they stay until the allocator's decay; the next read, on
// another worker, would add its own size on top. They go back at once.
void ReturnFreedPages() {
  if (::mallctl) ::mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);  // 4096: all arenas
}

void forceGc() {
  log::Infoln("[APP] request force GC");
  executor::FreeOSMemory();
}

void initVorta(const Action& a, const ActionResult& reply) {
  std::lock_guard lk(CoreMutex());
  auto [p, err] = ReadParams<InitParams>(DataText(a));
  if (err) {
    Answer<pipe::InitVorta>(reply, false);
    return;
  }
  ostrel::constant::KernelPaths().SetHomeDir(p.homeDir);
  if (!p.ipcAuth.empty()) StoreSecret(Secret{true, p.ipcAuth});
  SetInitialized(true);
  Answer<pipe::InitVorta>(reply, true);
}

void getIsInit(const Action&, const ActionResult& reply) { Answer<pipe::GetIsInit>(reply, IsInitialized()); }

void forceGcAction(const Action&, const ActionResult& reply) {
  forceGc();
  Answer<pipe::ForceGc>(reply, true);
}

void shutdown(const Action&, const ActionResult& reply) {
  ostrel::hub::Listeners().StopListener();
  ostrel::hub::Listeners().Cleanup();
  executor::Shutdown();
  forceGc();
  SetInitialized(false);
  StoreSecret(Secret{});
  Answer<pipe::Shutdown>(reply, true);
}

void validateConfig(const Action& a, const ActionResult& reply) {
  Answer<pipe::ValidateConfig>(reply, pipe::Outcome::FromText(handleValidateConfig(DataText(a))));
  ReturnFreedPages();
}

void updateConfig(const Action& a, const ActionResult& reply) {
  Answer<pipe::UpdateConfig>(reply, pipe::Outcome::FromText(handleUpdateConfig(DataText(a))));
}

void getConfig(const Action& a, const ActionResult& reply) {
  {
    auto [out, e] = handleGetConfig(DataText(a));
    pipe::OrError<Json> r;
    if (e) {
      r.error = e.Text();
    } else {
      r.value = std::move(out);
    }
    Answer<pipe::GetConfig>(reply, std::move(r));
  }
  ReturnFreedPages();
}

// jemalloc's thread that gives idle pages back, started with the first
// set-up: before it the core has freed next to nothing, while a large
// profile's parsed document is freed during the set-up itself.
void StartPurgeThread() {
  static std::once_flag once;
  std::call_once(once, [] {
    bool on = true;
    if (::mallctl) ::mallctl("background_thread", nullptr, nullptr, &on, sizeof on);
  });
}

void setupConfig(const Action& a, const ActionResult& reply) {
  StartPurgeThread();
  Answer<pipe::SetupConfig>(reply, pipe::Outcome::FromText(handleSetupConfig(DataText(a))));
  ReturnFreedPages();
}

// A reply whose data is JSON text already: the envelope the table's reply
// would have, with the text where its data stands.
void ReplyWithText(const ActionResult& reply, const std::function<void(std::string&)>& writeData) {
  ActionResult r = reply;
  r.data = nullptr;
  r.code = 0;
  const std::string envelope = EncodeActionResult(r);
  constexpr std::string_view kData = "\"data\":null,\"code\":";
  const std::size_t at = envelope.rfind(kData);
  // Room for the frame's length in front: the reply becomes its frame.
  std::string payload(kFrameHead, '\0');
  payload.append(envelope, 0, at + 7);
  writeData(payload);
  payload.append(envelope, at + 11);
  sendFrame(reply, std::move(payload));
}

// Written as a tree would write it, one proxy's tree at a time: the tree
// of them all is the reply's size many times over, and an ordered object
// looks every new member up among those before it.
void WriteProxies(std::string& out, const ostrel::tunnel::ProxyMap& all) {
  out += '{';
  bool first = true;
  for (const auto& [name, p] : all) {
    auto [text, e] = p->AsJSON();
    if (e) continue;
    if (!first) out += ',';
    first = false;
    out += Json(name).dump(-1, ' ', false, Json::error_handler_t::replace);
    out += ':';
    out += Json::parse(text, nullptr, false).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  out += '}';
}

void getProxies(const Action&, const ActionResult& reply) {
  std::lock_guard lk(CoreMutex());
  auto names = ostrel::config::GetProxyNameList();
  auto all = ostrel::tunnel::Default()->AllProxies();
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
  ReplyWithText(reply, [&](std::string& out) {
    out += "{\"proxies\":";
    WriteProxies(out, all);
    out += ",\"all\":";
    out += groups.dump(-1, ' ', false, Json::error_handler_t::replace);
    out += '}';
  });
}

void changeProxy(const Action& a, const ActionResult& reply) {
  std::lock_guard lk(CoreMutex());
  auto [p, perr] = ReadParams<pipe::ChangeProxyRequest>(DataText(a));
  if (perr) {
    Answer<pipe::ChangeProxy>(reply, OutcomeOf(perr));
    return;
  }
  auto all = ostrel::tunnel::Default()->AllProxies();
  auto it = all.find(p.groupName);
  if (it == all.end()) {
    Answer<pipe::ChangeProxy>(reply, pipe::Outcome::Failed("Not found group"));
    return;
  }
  auto s = ostrel::hub::AsSelector(it->second);
  if (!s) {
    Answer<pipe::ChangeProxy>(reply, pipe::Outcome::Failed("Group is not selectable"));
    return;
  }
  if (p.proxyName.empty()) {
    s->ForceSet("");
    Answer<pipe::ChangeProxy>(reply, pipe::Outcome::Done());
    return;
  }
  Answer<pipe::ChangeProxy>(reply, OutcomeOf(s->Set(p.proxyName)));
}

// One delay test, a job of the batch; runs under the same guard.
Task<ostrel::errors::Result<bool>> RunDelayJob(ActionResult reply, std::string text) {
  try {
    auto [p, perr] = ReadParams<pipe::TestDelayRequest>(text);
    if (perr) {
      Answer<pipe::AsyncTestDelay>(reply, std::nullopt);
      co_return ostrel::errors::Result<bool>{true, {}};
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
      if (!r.err() && r.value() > 0) d.value = r.value();
    }
    Answer<pipe::AsyncTestDelay>(reply, std::move(d));
  } catch (const std::exception& e) {
    Panic(reply.method, reply, e.what());
  }
  co_return ostrel::errors::Result<bool>{true, {}};
}

struct DelayJob {
  ActionResult reply;
  std::string text;
  Task<ostrel::errors::Result<bool>> operator()() { return RunDelayJob(std::move(reply), std::move(text)); }
};

void asyncTestDelay(const Action& a, const ActionResult& reply) {
  std::string text = DataText(a);
  Delays().batch->Go(text, DelayJob{reply, text});
}

template <class M>
void getTraffic(const Action& a, const ActionResult& reply) {
  bool onlyProxy = DataBool(a);
  statistic::Manager& m = ostrel::tunnel::Default()->StatisticManager();
  statistic::Traffic t =
      std::is_same_v<M, pipe::GetTotalTraffic> ? m.TotalTraffic(onlyProxy) : m.NowTraffic(onlyProxy);
  Answer<M>(reply, pipe::Traffic{t.Down, t.Up});
}

void resetTraffic(const Action&, const ActionResult& reply) {
  ostrel::tunnel::Default()->StatisticManager().ResetStatistic();
  Answer<pipe::ResetTraffic>(reply, true);
}

void getConnections(const Action&, const ActionResult& reply) {
  std::lock_guard lk(CoreMutex());
  std::string text;
  try {
    text = ostrel::tunnel::Default()->StatisticManager().Snapshot().AsJSON().dump(
        -1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    log::Errorln("Error: %s", e.what());
    text.clear();
  }
  Answer<pipe::GetConnections>(reply, pipe::JsonText{std::move(text)});
}

void closeConnections(const Action&, const ActionResult& reply) {
  std::lock_guard lk(CoreMutex());
  std::vector<statistic::TrackerPtr> trackers;
  ostrel::tunnel::Default()->StatisticManager().Range([&](const statistic::TrackerPtr& t) {
    trackers.push_back(t);
    return true;
  });
  for (const auto& t : trackers) t->Close();
  Answer<pipe::CloseConnections>(reply, true);
}

void resetConnections(const Action&, const ActionResult& reply) {
  std::lock_guard lk(CoreMutex());
  ostrel::resolver::ResetConnection();
  Answer<pipe::ResetConnections>(reply, true);
}

void closeConnection(const Action& a, const ActionResult& reply) {
  std::lock_guard lk(CoreMutex());
  const std::string& id = DataText(a);
  statistic::TrackerPtr t = ostrel::tunnel::Default()->StatisticManager().Get(id);
  if (!t) {
    Answer<pipe::CloseConnection>(reply, false);
    return;
  }
  t->Close();
  Answer<pipe::CloseConnection>(reply, true);
}

void logForwarder(log::Subscription sub) {
  while (auto ev = sub.Receive()) {
    if (ev->LogLevel == log::LogLevel::SILENT || ev->LogLevel < log::Level()) continue;
    // A broken pipe would only turn each failed write into one more line.
    if (PipeBroken()) continue;
    sendEvent(EventResult("log", ev->AsJSON()));
  }
}

void dropLogSubscription() {
  if (logSub) {
    log::UnSubscribe(*logSub);
    logSub.reset();
    log::SetConsoleEcho(true);
  }
}

void startLog(const Action&, const ActionResult& reply) {
  {
    std::lock_guard lk(logSubMu);
    dropLogSubscription();
    logSub = log::Subscribe();
    log::SetConsoleEcho(false);
    std::thread(logForwarder, *logSub).detach();
  }
  Answer<pipe::StartLog>(reply, true);
}

void stopLog(const Action&, const ActionResult& reply) {
  {
    std::lock_guard lk(logSubMu);
    dropLogSubscription();
  }
  Answer<pipe::StopLog>(reply, true);
}

void deleteFile(const Action& a, const ActionResult& reply) {
  // Only below the home directory or a safe path, following no link.
  Answer<pipe::DeleteFile>(reply, OutcomeOf(ostrel::constant::KernelPaths().RemoveBeneath(DataText(a))));
}

// --- providers -------------------------------------------------------------

using ProviderPtr = std::shared_ptr<ostrel::constant::provider::Provider>;
using ProxySetProvider = ostrel::provider::ProxySetProvider;
using RuleSetProvider = ostrel::rules::provider::RuleSetProvider;

// The providers of the last getExternalProviders; updates read it without
// the core lock, so it has a lock of its own.
std::mutex listedMu;
std::map<std::string, ProviderPtr> listedProviders;

ProviderPtr FindListed(const std::string& name) {
  std::lock_guard lk(listedMu);
  auto it = listedProviders.find(name);
  return it == listedProviders.end() ? nullptr : it->second;
}

std::string VehicleName(ostrel::constant::provider::VehicleType t) {
  using V = ostrel::constant::provider::VehicleType;
  switch (t.Int()) {
    case V::File:
      return "File";
    case V::HTTP:
      return "HTTP";
    case V::Inline:
      return "Inline";
    default:
      return "Unknown";
  }
}

// The client's record of a provider; an error for any kind but the set
// providers.
Error ExternalProviderJson(const ProviderPtr& p, Json& out) {
  out = Json::object();
  out["name"] = p->Name();
  if (auto ps = std::dynamic_pointer_cast<ProxySetProvider>(p)) {
    out["type"] = "Proxy";
    out["vehicle-type"] = VehicleName(ps->VehicleType());
    out["count"] = ps->Count();
    out["path"] = ps->Fetcher()->Path();
    out["update-at"] = ostrel::utils::FormatRFC3339Nano(ps->Fetcher()->UpdatedAt(), true);
    if (auto info = ps->GetSubscriptionInfo()) {
      out["subscription-info"] = {
          {"Upload", info->Upload}, {"Download", info->Download}, {"Total", info->Total}, {"Expire", info->Expire}};
    } else {
      out["subscription-info"] = nullptr;
    }
    return {};
  }
  if (auto rs = std::dynamic_pointer_cast<RuleSetProvider>(p)) {
    out["type"] = "Rule";
    out["vehicle-type"] = VehicleName(rs->VehicleType());
    out["count"] = rs->Count();
    out["path"] = rs->Path();
    out["update-at"] = ostrel::utils::FormatRFC3339Nano(rs->UpdatedAt(), true);
    out["subscription-info"] = nullptr;
    return {};
  }
  return Error::New("not external provider");
}

std::string DumpOrEmpty(const Json& j) {
  try {
    return j.dump();
  } catch (const std::exception&) {
    return {};
  }
}

void getExternalProviders(const Action&, const ActionResult& reply) {
  std::lock_guard lk(CoreMutex());
  using V = ostrel::constant::provider::VehicleType;
  std::map<std::string, ProviderPtr> found;
  auto tunnel = ostrel::tunnel::Default();
  for (const auto& [name, p] : tunnel->Providers()) {
    if (p->VehicleType() != V::Compatible) found[name] = p;
  }
  for (const auto& [name, p] : tunnel->RuleProviders()) {
    if (p->VehicleType() != V::Compatible) found[name] = p;
  }
  {
    std::lock_guard l(listedMu);
    listedProviders = found;
  }
  // The map is in byte order of the names already.
  Json list = Json::array();
  for (const auto& [name, p] : found) {
    Json j;
    if (!ExternalProviderJson(p, j)) list.push_back(std::move(j));
  }
  Answer<pipe::GetExternalProviders>(reply, pipe::JsonText{DumpOrEmpty(list)});
}

void getExternalProvider(const Action& a, const ActionResult& reply) {
  std::lock_guard lk(CoreMutex());
  ProviderPtr p = FindListed(DataText(a));
  Json j;
  if (!p || ExternalProviderJson(p, j)) {
    Answer<pipe::GetExternalProvider>(reply, pipe::JsonText{});
    return;
  }
  Answer<pipe::GetExternalProvider>(reply, pipe::JsonText{DumpOrEmpty(j)});
}

void updateExternalProvider(const Action& a, const ActionResult& reply) {
  std::string name = DataText(a);
  RunOwn(reply, [reply, name] {
    ProviderPtr p = FindListed(name);
    if (!p) {
      Answer<pipe::UpdateExternalProvider>(reply, pipe::Outcome::Failed("external provider is not exist"));
      return;
    }
    Answer<pipe::UpdateExternalProvider>(reply, OutcomeOf(p->Update()));
  });
}

void sideLoadExternalProvider(const Action& a, const ActionResult& reply) {
  auto [m, e] = ReadParams<pipe::SideLoadRequest>(DataText(a));
  if (e) {
    Answer<pipe::SideLoadExternalProvider>(reply, OutcomeOf(e));
    return;
  }
  RunOwn(reply, [reply, m = std::move(m)]() mutable {
    std::lock_guard lk(CoreMutex());
    ProviderPtr p = FindListed(m.providerName);
    if (!p) {
      Answer<pipe::SideLoadExternalProvider>(reply, pipe::Outcome::Failed("external provider is not exist"));
      return;
    }
    Error e;
    if (auto ps = std::dynamic_pointer_cast<ProxySetProvider>(p)) {
      e = ps->SideUpdate(std::move(m.data));
    } else if (auto rs = std::dynamic_pointer_cast<RuleSetProvider>(p)) {
      e = rs->SideUpdate(std::move(m.data));
    } else {
      e = Error::New("not external provider");
    }
    Answer<pipe::SideLoadExternalProvider>(reply, OutcomeOf(e));
  }, LockedPool());
}

// --- GEO -----------------------------------------------------------------

void updateGeoData(const Action& a, const ActionResult& reply) {
  auto [m, e] = ReadParams<pipe::GeoRequest>(DataText(a));
  if (e) {
    Answer<pipe::UpdateGeoData>(reply, OutcomeOf(e));
    return;
  }
  RunOwn(reply, [reply, type = m.geoType, path = m.geoName] {
    namespace up = ostrel::updater;
    const auto& paths = ostrel::constant::KernelPaths();
    Error e;
    // The file is written where the client says, but never outside the
    // home directory and the safe paths.
    if (!path.empty() && !paths.IsSafePath(paths.Resolve(path))) {
      Answer<pipe::UpdateGeoData>(reply, OutcomeOf(paths.NotSafe(paths.Resolve(path))));
      return;
    }
    if (type == "MMDB") {
      e = up::UpdateMMDBWithPath(path.empty() ? paths.MMDB() : paths.Resolve(path));
    } else if (type == "ASN") {
      e = up::UpdateASNWithPath(path.empty() ? paths.ASN() : paths.Resolve(path));
    } else if (type == "GEOIP") {
      e = up::UpdateGeoIpWithPath(path.empty() ? paths.GeoIP() : paths.Resolve(path));
    } else if (type == "GEOSITE") {
      e = up::UpdateGeoSiteWithPath(path.empty() ? paths.GeoSite() : paths.Resolve(path));
    }
    // Any other type (names are exact) updates nothing.
    Answer<pipe::UpdateGeoData>(reply, OutcomeOf(e));
  });
}

void getCountryCode(const Action& a, const ActionResult& reply) {
  std::string text = DataText(a);
  RunOwn(reply, [reply, text] {
    std::lock_guard lk(CoreMutex());
    boost::system::error_code ec;
    boost::asio::ip::address ip = boost::asio::ip::make_address(text, ec);
    // The first open of a missing database would end the process: a core
    // without one simply knows no country.
    if (ec || !ostrel::mmdb::Verify(ostrel::constant::KernelPaths().MMDB())) {
      Answer<pipe::GetCountryCode>(reply, std::string());
      return;
    }
    ostrel::mmdb::IPReaderPtr r = ostrel::mmdb::IPInstance();
    std::vector<std::string> codes;
    if (r) codes = r->LookupCode(ip);
    Answer<pipe::GetCountryCode>(reply, codes.empty() ? std::string() : codes.front());
  }, LockedPool());
}

// --- listeners and the rest ------------------------------------------------

void startListener(const Action&, const ActionResult& reply) {
  // A port that cannot open is a failure: the client must not show a
  // running proxy without one.
  std::string failures = handleStartListener();
  pipe::OrError<pipe::Started> r;
  if (failures.empty()) {
    r.value = pipe::Started{};
  } else {
    r.error = std::move(failures);
  }
  Answer<pipe::StartListener>(reply, std::move(r));
}

void stopListener(const Action&, const ActionResult& reply) {
  handleStopListener();
  Answer<pipe::StopListener>(reply, true);
}

void getMemory(const Action&, const ActionResult& reply) {
  Answer<pipe::GetMemory>(reply, std::to_string(ostrel::tunnel::Default()->StatisticManager().Memory()));
}

void crash(const Action&, const ActionResult& reply) {
  Answer<pipe::Crash>(reply, true);
  throw std::runtime_error("handle invoke crash");
}

// --- the table -------------------------------------------------------------

using Handler = void (*)(const Action&, const ActionResult&);

struct Row {
  std::string_view name;
  Handler run;
  // Runs on the locked pool: a long apply holds the core lock, and the
  // actions queued behind it would otherwise take every request thread.
  // getIsInit, the log, traffic, memory and delay tests stay answered.
  bool coreLock;
};

constexpr bool kLocked = true;

template <class M>
constexpr Row Of(Handler run, bool coreLock = false) {
  return Row{M::kName, run, coreLock};
}

// One row per method of the pipe's table, in its order.
constexpr Row kRows[] = {
    Of<pipe::InitVorta>(initVorta, kLocked),
    Of<pipe::GetIsInit>(getIsInit),
    Of<pipe::ForceGc>(forceGcAction),
    Of<pipe::Shutdown>(shutdown),
    Of<pipe::ValidateConfig>(validateConfig),
    Of<pipe::UpdateConfig>(updateConfig, kLocked),
    Of<pipe::GetConfig>(getConfig),
    Of<pipe::SetupConfig>(setupConfig, kLocked),
    Of<pipe::GetProxies>(getProxies, kLocked),
    Of<pipe::ChangeProxy>(changeProxy, kLocked),
    Of<pipe::GetTraffic>(getTraffic<pipe::GetTraffic>),
    Of<pipe::GetTotalTraffic>(getTraffic<pipe::GetTotalTraffic>),
    Of<pipe::ResetTraffic>(resetTraffic),
    Of<pipe::AsyncTestDelay>(asyncTestDelay),
    Of<pipe::GetConnections>(getConnections, kLocked),
    Of<pipe::CloseConnections>(closeConnections, kLocked),
    Of<pipe::ResetConnections>(resetConnections, kLocked),
    Of<pipe::CloseConnection>(closeConnection, kLocked),
    Of<pipe::GetExternalProviders>(getExternalProviders, kLocked),
    Of<pipe::GetExternalProvider>(getExternalProvider, kLocked),
    Of<pipe::UpdateGeoData>(updateGeoData),
    Of<pipe::UpdateExternalProvider>(updateExternalProvider),
    Of<pipe::SideLoadExternalProvider>(sideLoadExternalProvider, kLocked),
    Of<pipe::StartLog>(startLog),
    Of<pipe::StopLog>(stopLog),
    Of<pipe::StartListener>(startListener, kLocked),
    Of<pipe::StopListener>(stopListener, kLocked),
    Of<pipe::GetCountryCode>(getCountryCode, kLocked),
    Of<pipe::GetMemory>(getMemory),
    Of<pipe::DeleteFile>(deleteFile),
    Of<pipe::Crash>(crash),
};

constexpr bool RowsFollowTheTable() {
  if (std::size(kRows) != pipe::kMethodCount) return false;
  for (std::size_t i = 0; i < pipe::kMethodCount; ++i) {
    if (kRows[i].name != pipe::kMethodNames[i]) return false;
  }
  return true;
}
static_assert(RowsFollowTheTable(), "every method of the pipe has exactly one row, in the table's order");

// The row of a method by its exact name; none for any other name.
const Row* FindRow(std::string_view method) {
  static const std::unordered_map<std::string_view, const Row*> byName = [] {
    std::unordered_map<std::string_view, const Row*> m;
    for (const Row& r : kRows) m.emplace(r.name, &r);
    return m;
  }();
  auto it = byName.find(method);
  return it == byName.end() ? nullptr : it->second;
}

// The gate, then the method's handler, under the guard.
void Handle(const Row* row, const Action& a, const ActionResult& reply) {
  Guarded(a.method, reply, [&] {
    if (!GatePasses(CurrentSecret(), a.auth)) {
      Reply(reply, std::string(pipe::kUnauthorized), pipe::kCodeError);
      return;
    }
    // Any other name gets no reply.
    if (row != nullptr) row->run(a, reply);
  });
}

}  // namespace

void SetStartSecret(const std::string& s) { StoreSecret(Secret{!s.empty(), s}); }

Secret CurrentSecret() {
  std::lock_guard lk(secretMu);
  return secret;
}

namespace {

void AppendRequestEvent(std::string& out, const statistic::TrackerInfo& info) {
  // The text around the record comes from the encoder itself, so the event
  // keeps its exact form; only the record in the middle is written directly.
  static const std::pair<std::string, std::string> around = [] {
    std::string whole = EncodeActionResult(EventResult("request", nullptr));
    const std::size_t at = whole.rfind("null");
    return std::make_pair(whole.substr(0, at), whole.substr(at + 4));
  }();
  out += around.first;
  info.AppendJSON(out);
  out += around.second;
}

}  // namespace

std::string RequestEventPayload(const statistic::TrackerInfo& info) {
  std::string out;
  out.reserve(1024);
  AppendRequestEvent(out, info);
  return out;
}

std::string RequestEventFrame(const statistic::TrackerInfo& info) {
  std::string out;
  out.reserve(1024);
  out.assign(kFrameHead, '\0');
  AppendRequestEvent(out, info);
  return out;
}

void InstallEventHooks() {
  ostrel::adapter::SetDelayHook([](const std::string& url, const std::string& name, std::uint16_t delay) {
    Delay d{url, name, delay == 0 ? -1 : static_cast<std::int32_t>(delay)};
    sendEvent(EventResult("delay", ToJson(d)));
  });
  statistic::SetRequestHook([](const statistic::TrackerPtr& t) {
    if (!PipeOpen()) return;
    // Each io thread builds its events in one buffer of its own, which the
    // queue copies from.
    thread_local std::string frame;
    frame.assign(kFrameHead, '\0');
    AppendRequestEvent(frame, *t->Info());
    sendEventFrame(frame);
  });
  executor::SetProviderLoadedHook([](const std::string& name) { sendEvent(EventResult("loaded", name)); });
}

void handleAction(const Action& a, ActionResult reply) { Handle(FindRow(a.method), a, reply); }

bool TakesCoreLock(std::string_view method) {
  const Row* row = FindRow(method);
  return row != nullptr && row->coreLock;
}

void Dispatch(Action action, ActionResult reply) {
  const Row* row = FindRow(action.method);
  auto run = [row, action = std::move(action), reply = std::move(reply)] {
    UseRequestArena();
    Handle(row, action, reply);
  };
  if (row != nullptr && row->coreLock) {
    boost::asio::post(LockedPool(), std::move(run));
  } else {
    boost::asio::post(RequestPool(), std::move(run));
  }
}

}  // namespace talvane::core
