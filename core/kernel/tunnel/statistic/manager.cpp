/*
 * Counts traffic, keeps the registry of live trackers and renders both as JSON. Pushed bytes land
 * at once in a counter's temp and total; Tick then moves temp into blip, which Now reads, so rates
 * lag by up to a second while totals are current. Join and Leave maintain a map from UUID to a
 * locked slot, and Get, Range and Snapshot read through it. Only DefaultManager starts the ticker,
 * which also triggers heap trims; the rates of a Manager built directly change only when its owner
 * calls Tick.
 */
#include "core/kernel/tunnel/statistic/manager.hpp"

#include <unistd.h>

#include <atomic>
#include <memory>

#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "core/kernel/common/atomic/atomic.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/common/utils/json_text.hpp"
#include "core/kernel/common/utils/timefmt.hpp"
#include "core/kernel/tunnel/statistic/memory.hpp"

namespace ostrel::statistic {

namespace {

// 8 << 20 is 8 * 1,048,576 = 8,388,608 bytes; with less than that free, ReturnFreeMemory leaves
// the heap alone.
constexpr std::size_t kTrimSlack = 8 << 20;

// The slot is built on first use, so a hook can be set during static initialization. Holding the
// function by shared pointer lets Join keep running a hook that SetRequestHook replaces meanwhile.
atomic::TypedValue<std::shared_ptr<const RequestHookFunc>>& HookSlot() {
  static atomic::TypedValue<std::shared_ptr<const RequestHookFunc>> slot;
  return slot;
}

// After a burst the freed memory goes back to the system; the trim runs
// off the io threads, since it walks the whole heap.
Task<void> TrimFreeMemory(std::shared_ptr<std::atomic<bool>> running) {
  auto trim = [] { return ReturnFreeMemory(kTrimSlack); };
  co_await rt::Offload(std::move(trim));
  // Reopens the gate that RunTicker closed with its exchange. Until this store runs, later ticks
  // start no second trim.
  running->store(false, std::memory_order_release);
}

Task<void> RunTicker(Manager* m) {
  auto executor = co_await asio::this_coro::executor;
  Timer timer(executor);
  // Shared with the detached trim task, which holds its own reference to the flag.
  auto trimming = std::make_shared<std::atomic<bool>>(false);
  auto next = Clock::now();
  for (;;) {
    // Counted from the previous deadline, not from the wake-up, so small delays do not add up:
    // after waking at 10.003 for deadline 10, the next one is still 11.
    next += std::chrono::seconds(1);
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    m->Tick();
    // The ticks keep their second whatever the trim waits for (a busy
    // blocking pool): a tick held up and then caught up with at once would
    // read as a silent second followed by a burst.
    if (!trimming->exchange(true, std::memory_order_acq_rel)) {
      rt::Spawn(executor, TrimFreeMemory(trimming), "memory trim");
    }
    // Woken late all the same: the next second counts from now.
    if (Clock::now() > next + std::chrono::seconds(1)) next = Clock::now();
  }
}

}  // namespace

void SetRequestHook(RequestHookFunc fn) {
  // An empty function is stored as null, which Join skips; calling an empty std::function would
  // throw.
  HookSlot().Store(fn ? std::make_shared<const RequestHookFunc>(std::move(fn)) : nullptr);
}

// The ordered type keeps keys in insertion order, so the assignments below fix the output order.
// AppendJSON writes the same record by hand: a field added or moved here must change there too.
nlohmann::ordered_json TrackerInfo::AsJSON() const {
  using J = nlohmann::ordered_json;
  J j = J::object();
  j["id"] = UUID.String();
  j["metadata"] = Metadata ? Metadata->AsJSON() : J(nullptr);
  j["upload"] = UploadTotal.load(std::memory_order_relaxed);
  j["download"] = DownloadTotal.load(std::memory_order_relaxed);
  j["start"] = utils::FormatRFC3339Nano(Start, true);
  j["chains"] = Chain.Names;
  j["providerChains"] = ProviderChain.Names;
  j["rule"] = Rule;
  j["rulePayload"] = RulePayload;
  return j;
}

namespace {

// The record's end, from the chains on.
void AppendNames(std::string& out, const TrackerInfo& info) {
  namespace jt = utils::jsontext;
  using namespace std::string_view_literals;
  // kChains begins with a quote because AppendJSON leaves the start time's string open; this piece
  // closes it.
  constexpr auto kChains = "\",\"chains\":"sv, kProviderChains = ",\"providerChains\":"sv, kRule = ",\"rule\":"sv,
                 kRulePayload = ",\"rulePayload\":"sv;
  // Names need no escape nearly always: then they go in one pass into space
  // made for all of them.
  auto plainText = [](std::string_view t) { return t.empty() || jt::IsPlain(t); };
  bool plain = plainText(info.Rule) && plainText(info.RulePayload);
  // An upper bound on the tail's length: 2 * 2 for two pairs of brackets, 4 for the quotes around
  // rule and payload, 1 for the closing brace. Each name adds 3, for its quotes and a comma, which
  // is one comma too many per non-empty list: ["A","B"] takes 9 bytes but is counted as 2 + 4 + 4
  // = 10.
  std::size_t room = kChains.size() + kProviderChains.size() + kRule.size() + kRulePayload.size() + 2 * 2 +
                     info.Rule.size() + info.RulePayload.size() + 4 + 1;
  for (const auto* names : {&info.Chain.Names, &info.ProviderChain.Names}) {
    for (const std::string& n : *names) {
      plain = plain && plainText(n);
      room += n.size() + 3;
    }
  }
  // One name that needs escaping sends the whole tail this way, since escaped text can outgrow the
  // room counted from plain sizes.
  if (!plain) {
    out.append(kChains);
    jt::AppendStrings(out, info.Chain.Names);
    out.append(kProviderChains);
    jt::AppendStrings(out, info.ProviderChain.Names);
    out.append(kRule);
    jt::AppendString(out, info.Rule);
    out.append(kRulePayload);
    jt::AppendString(out, info.RulePayload);
    out += '}';
    return;
  }
  const std::size_t at = out.size();
  // Resizing may move the string's storage, so the cursor takes its pointer only afterwards, and
  // out must not grow again until the cursor is done.
  out.resize(at + room);
  jt::Cursor w{out.data() + at};
  auto list = [&w](const std::vector<std::string>& names) {
    // The opening bracket serves as the first separator. An empty list therefore has not written
    // one, and gets both brackets at the end.
    std::string_view sep = "["sv;
    for (const std::string& n : names) {
      w.Raw(sep);
      w.String(n);
      sep = ","sv;
    }
    w.Raw(names.empty() ? "[]"sv : "]"sv);
  };
  w.Raw(kChains);
  list(info.Chain.Names);
  w.Raw(kProviderChains);
  list(info.ProviderChain.Names);
  w.Raw(kRule);
  w.String(info.Rule);
  w.Raw(kRulePayload);
  w.String(info.RulePayload);
  w.Raw("}"sv);
  // Cuts off the unused bytes of the estimate.
  out.resize(static_cast<std::size_t>(w.p - out.data()));
}

}  // namespace

void TrackerInfo::AppendJSON(std::string& out) const {
  namespace jt = utils::jsontext;
  using namespace std::string_view_literals;
  // The punctuation goes in with the key after it, each piece of known length.
  out.append("{\"id\":\""sv);
  UUID.AppendTo(out);
  out.append("\",\"metadata\":"sv);
  if (Metadata) Metadata->AppendJSON(out);
  else out.append("null"sv);
  out.append(",\"upload\":"sv);
  jt::AppendInt(out, UploadTotal.load(std::memory_order_relaxed));
  out.append(",\"download\":"sv);
  jt::AppendInt(out, DownloadTotal.load(std::memory_order_relaxed));
  // Digits and signs only: no escaping.
  out.append(",\"start\":\""sv);
  utils::AppendRFC3339Nano(out, Start, true);
  // Must follow the start time directly, as it supplies that string's closing quote and the
  // object's closing brace.
  AppendNames(out, *this);
}

nlohmann::ordered_json Snapshot::AsJSON() const {
  using J = nlohmann::ordered_json;
  J j = J::object();
  j["downloadTotal"] = DownloadTotal;
  j["uploadTotal"] = UploadTotal;
  if (Connections.empty()) {
    j["connections"] = nullptr;
  } else {
    J list = J::array();
    // The records are shared with the live trackers, so bytes counted since the snapshot was taken
    // show up here but not in the totals above.
    for (const auto& c : Connections) list.push_back(c->AsJSON());
    j["connections"] = std::move(list);
  }
  j["memory"] = Memory;
  return j;
}

Manager::Manager() : pid_(static_cast<std::int32_t>(::getpid())) {}

void Manager::Join(const TrackerPtr& t) {
  // Runs before the tracker is stored, so a hook that looks up its id with Get does not find it
  // yet. The loaded pointer keeps the function alive during the call.
  if (auto hook = HookSlot().Load()) (*hook)(t);
  // From here the registry owns a reference, and the tracker stays alive at least until Leave.
  connections_.Store(t->Info()->UUID, std::make_shared<Slot>(t));
}

// Harmless for a tracker that is not listed: nothing is found and nothing changes. The caller
// needs its own reference if it uses the tracker afterwards, since the registry's may be the last.
void Manager::Leave(const Tracker& t) {
  auto [slot, ok] = connections_.LoadAndDelete(t.Info()->UUID);
  if (!ok || !slot) return;
  // Declared outside the locked block so that the reference is dropped after the mutex is
  // released; a tracker's destructor then does not run under the slot's lock.
  TrackerPtr gone;
  {
    std::lock_guard lk(slot->mu);
    gone.swap(slot->tracker);
  }
}

TrackerPtr Manager::Get(const std::string& id) const {
  auto key = utils::ParseUUID(id);
  if (!key) return nullptr;
  auto [slot, ok] = connections_.Load(*key);
  // Leave may empty the slot between the map lookup and this read, which then gives null.
  TrackerPtr t = ok && slot ? slot->Get() : nullptr;
  // Only the id's own text names the connection, not another spelling of it.
  return t && t->ID() == id ? t : nullptr;
}

void Manager::Range(const std::function<bool(const TrackerPtr&)>& fn) const {
  connections_.Range([&](const utils::UUID&, const std::shared_ptr<Slot>& slot) {
    TrackerPtr t = slot ? slot->Get() : nullptr;
    // A slot emptied during the walk is skipped and the walk goes on; only fn's false ends it.
    return !t || fn(t);
  });
}

Snapshot Manager::Snapshot() const {
  statistic::Snapshot s;
  Range([&](const TrackerPtr& t) {
    s.Connections.push_back(t->Info());
    return true;
  });
  s.UploadTotal = upload_.total.load(std::memory_order_relaxed);
  s.DownloadTotal = download_.total.load(std::memory_order_relaxed);
  // The last value stored by Memory(), or 0 if it has not succeeded yet; no reading is taken here.
  s.Memory = memory_.load(std::memory_order_relaxed);
  return s;
}

Traffic Manager::Now() const { return NowTraffic(false); }
Traffic Manager::Total() const { return TotalTraffic(false); }

Traffic Manager::NowTraffic(bool onlyProxy) const {
  const Counter& up = onlyProxy ? proxyUpload_ : upload_;
  const Counter& down = onlyProxy ? proxyDownload_ : download_;
  return {up.blip.load(std::memory_order_relaxed), down.blip.load(std::memory_order_relaxed)};
}

Traffic Manager::TotalTraffic(bool onlyProxy) const {
  const Counter& up = onlyProxy ? proxyUpload_ : upload_;
  const Counter& down = onlyProxy ? proxyDownload_ : download_;
  return {up.total.load(std::memory_order_relaxed), down.total.load(std::memory_order_relaxed)};
}

// An empty hop name counts as proxied, as an empty chain does in the trackers.
void Manager::PushUploaded(std::int64_t n, std::string_view lastHop) { PushUploadedTo(n, lastHop != "DIRECT"); }
void Manager::PushDownloaded(std::int64_t n, std::string_view lastHop) { PushDownloadedTo(n, lastHop != "DIRECT"); }

// Proxied bytes go into both counters, so direct traffic is the difference: 1000 proxied and 500
// direct bytes give 1500 in upload_ and 1000 in proxyUpload_.
void Manager::PushUploadedTo(std::int64_t n, bool proxied) {
  upload_.Add(n);
  if (proxied) proxyUpload_.Add(n);
}

void Manager::PushDownloadedTo(std::int64_t n, bool proxied) {
  download_.Add(n);
  if (proxied) proxyDownload_.Add(n);
}

// The running second is dropped too: temp is zeroed, so the next Tick publishes only bytes pushed
// after the reset.
void Manager::ResetStatistic() {
  upload_.Reset();
  download_.Reset();
  proxyUpload_.Reset();
  proxyDownload_.Reset();
}

std::uint64_t Manager::Memory() {
  if (auto [st, err] = GetMemoryInfo(pid_); !err) memory_.store(st.RSS, std::memory_order_relaxed);
  return memory_.load(std::memory_order_relaxed);
}

// Swap takes temp and zeroes it in one atomic step, so a concurrent push falls into this second or
// the next and is not lost. Pushes of 300 and 200 between two ticks give a blip of 500; a silent
// second after that gives 0.
void Manager::Tick() {
  upload_.Swap();
  download_.Swap();
  proxyUpload_.Swap();
  proxyDownload_.Swap();
}

Manager& DefaultManager() {
  // Static initialization runs the lambda once even with concurrent first callers, so there is one
  // ticker. The manager is not deleted, because the endless ticker keeps a raw pointer to it.
  static Manager* m = [] {
    auto* created = new Manager();
    rt::Spawn(rt::IoContext().get_executor(), RunTicker(created), "statistic ticker");
    return created;
  }();
  return *m;
}

}  // namespace ostrel::statistic
