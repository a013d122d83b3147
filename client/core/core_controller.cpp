/*
 * Turns the client's requests into typed calls over the pipe, and the replies into the client's
 * models. Most methods go through Ask, which encodes the request, awaits the service and decodes
 * the reply. The proxy listing has its own path, on which callers share one request as long as the
 * counters inits_, setups_ and changes_ stand still. A coroutine that touches members after a
 * co_await first tests a weak pointer to alive_, since the controller may be gone by then.
 */
#include "client/core/core_controller.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include <QtCore/QDir>
#include <QtCore/QFile>

#include "client/core/proxy_listing.hpp"
#include "client/core/worker.hpp"
#include "client/models/common_print.hpp"
#include "pipe/frame.hpp"

namespace talvane::core {

namespace {

// The client's member for a method of the pipe's table.
template <class M>
constexpr ActionMethod MethodOf() {
  // Ask evaluates this at compile time, where reaching the throw is an error, so a pipe method
  // missing from the enum's entries stops the build there.
  for (const auto& e : EnumInfo<ActionMethod>::kEntries) {
    if (e.text == M::kName) return e.value;
  }
  throw std::logic_error("a method of the pipe the client does not name");
}

}  // namespace

// None means that no reply came; a reply with ok unset still goes to ReadReply. What silence means
// is left to the callers: OutcomeCall takes it as done, StartListener as a failure.
template <class M>
QCoro::Task<std::optional<typename M::Reply>> CoreController::Ask(typename M::Request request,
                                                                  std::optional<milliseconds> timeout) {
  constexpr ActionMethod method = MethodOf<M>();
  // Named values here and in the callers: g++ 12 destroys a temporary made
  // in a co_await twice.
  Json data = pipe::RequestData(request);
  std::optional<CoreReply> reply = co_await service_.Call(method, std::move(data), timeout);
  if (!reply) co_return std::nullopt;
  co_return pipe::ReadReply<typename M::Reply>(reply->ok, std::move(reply->data));
}

// No answer counts as done here. A caller that has to tell the two apart uses Ask directly, as
// CheckConfig does.
template <class M>
QCoro::Task<Outcome> CoreController::OutcomeCall(typename M::Request request) {
  auto reply = co_await Ask<M>(std::move(request));
  co_return reply.value_or(Outcome::Done());
}

// QCoro tasks start at once and go on after their Task object is gone, so dropping t does not
// cancel the call. Its result is not looked at.
template <class M>
void CoreController::Fire() {
  [[maybe_unused]] auto t = service_.Invoke(MethodOf<M>(), pipe::RequestData(typename M::Request{}));
}

const std::vector<std::string>& CoreController::GeoFileNames() {
  static const std::vector<std::string> names{"GEOIP.ostreldb", "GEOIP.dat", "GEOSITE.dat", "ASN.mmdb"};
  return names;
}

namespace {

// Writes bytes to path whole, or gives the system's reason why not: a full
// disk is "No space left on device", not an unknown error.
std::string WriteWhole(const QString& path, const QByteArray& bytes) {
  const QByteArray name = QFile::encodeName(path);
  // O_TRUNC drops what an earlier attempt left in the file, and O_CLOEXEC keeps the descriptor out
  // of programs started meanwhile.
  const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::strerror(errno);
  const char* p = bytes.constData();
  size_t left = static_cast<size_t>(bytes.size());
  int error = 0;
  while (left > 0 && error == 0) {
    const ssize_t n = ::write(fd, p, left);
    // A signal came before a byte was written; the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    // A write may take fewer bytes than asked, and the loop goes on with the rest. A result of 0
    // sets no errno, so it is reported as EIO instead of being retried without end.
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // A file system that reserves space late reports it here.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // The descriptor is closed in every case, but an earlier error is the one reported.
  if (::close(fd) != 0 && error == 0) error = errno;
  return error == 0 ? std::string() : std::strerror(error);
}

}  // namespace

// An empty text means success. Files already present are left alone, and the first failure ends
// the run; files placed before it stay, so a later call goes on from there.
std::string CoreController::InitGeo(const std::string& homeDir, const std::string& assetsDir) {
  const QString home = QString::fromStdString(homeDir);
  if (!QDir().mkpath(home)) return "cannot create " + homeDir;
  for (const auto& name : GeoFileNames()) {
    const QString target = home + QLatin1Char('/') + QString::fromStdString(name);
    if (QFile::exists(target)) continue;
    const std::string source = assetsDir + "/" + name;
    QFile in(QString::fromStdString(source));
    if (!in.open(QIODevice::ReadOnly)) return "cannot read " + source + ": " + in.errorString().toStdString();
    // A partly written file would count as present at the next start.
    const QString part = target + QStringLiteral(".part");
    std::string error = WriteWhole(part, in.readAll());
    // The rename stays within one directory and puts the file in place in one step, so the target
    // name shows up only once its bytes are written and synced.
    if (error.empty() && ::rename(QFile::encodeName(part).constData(), QFile::encodeName(target).constData()) != 0) {
      error = std::strerror(errno);
    }
    if (!error.empty()) {
      ::unlink(QFile::encodeName(part).constData());
      return "cannot write " + target.toStdString() + ": " + error;
    }
  }
  return "";
}

// With an assets directory set, the geo files must be in place first: a failure there is kept in
// initError_ and nothing is sent to the core.
QCoro::Task<bool> CoreController::Init(const std::string& homeDir, int64_t version) {
  initError_.clear();
  if (!assetsDir_.empty()) {
    const std::string error = InitGeo(homeDir, assetsDir_);
    if (!error.empty()) {
      Print("Failed to initialize geo data: " + error, LogLevel::kError);
      initError_ = error;
      co_return false;
    }
  }
  pipe::InitRequest request{homeDir, version,
                            service_.Auth().Present() ? service_.Auth().SessionAuth() : std::string()};
  std::weak_ptr<bool> alive = alive_;
  const bool ok = (co_await Ask<pipe::InitVorta>(std::move(request))).value_or(false);
  if (alive.expired()) co_return false;
  // A new count makes a remembered oversized listing, and a listing still under way, stale for
  // later callers.
  if (ok) ++inits_;
  co_return ok;
}

QCoro::Task<bool> CoreController::IsInit() { co_return (co_await Ask<pipe::GetIsInit>({})).value_or(false); }

QCoro::Task<Outcome> CoreController::ValidateConfig(const std::string& path) {
  co_return co_await OutcomeCall<pipe::ValidateConfig>(path);
}

// Sends the same request as ValidateConfig, but silence from the core comes back as none instead
// of done.
QCoro::Task<std::optional<Outcome>> CoreController::CheckConfig(const std::string& path) {
  co_return co_await Ask<pipe::ValidateConfig>(path);
}

// changes_ rises before the send and again after the answer, because a listing read in between may
// show either state. If it goes from 4 to 5 and then 6, a listing asked for at 5 is not shared
// with a caller that comes at 6.
QCoro::Task<Outcome> CoreController::UpdateConfig(const Json& params) {
  ++changes_;
  // The settings go as the pipe's record; what it would not read is the
  // core's refusal, before anything is sent.
  pipe::RequestRead<pipe::UpdateRequest> request = pipe::ReadRequest<pipe::UpdateRequest>(params.dump());
  if (!request.ok()) {
    ++changes_;
    co_return Outcome::Failed(std::move(request.error));
  }
  const std::weak_ptr<bool> alive = alive_;
  Outcome out = co_await OutcomeCall<pipe::UpdateConfig>(std::move(request.value));
  if (!alive.expired()) ++changes_;
  co_return out;
}

QCoro::Task<std::optional<Json>> CoreController::GetConfig(const std::string& profilePath,
                                                           std::vector<std::string> omit) {
  pipe::ConfigRequest request{profilePath, std::move(omit)};
  auto reply = co_await Ask<pipe::GetConfig>(std::move(request));
  // No answer, an error and a value that is not an object all give none.
  if (!reply || !reply->ok() || !reply->value->is_object()) co_return std::nullopt;
  Json* v = &*reply->value;
  Json out = Json::object();
  bool hadRule = false;
  // Moved, not copied: the map holds the whole profile.
  for (auto it = v->begin(); it != v->end(); ++it) {
    // The core's "rule" becomes "rules", the key MakeRealProfile works with. If both are there,
    // "rule" wins in either order: it overwrites a "rules" seen before it, and a later "rules" is
    // skipped.
    if (it.key() == "rule") {
      out["rules"] = std::move(it.value());
      hadRule = true;
    } else if (it.key() != "rules" || !hadRule) {
      out[it.key()] = std::move(it.value());
    }
  }
  // The key is present even without rules; BuildRules reads null as none.
  if (!out.contains("rules")) out["rules"] = nullptr;
  co_return out;
}

// A second call does nothing, as state_ is gone. held is cleared before Complete, so that a waiter
// finds the turn free even when it resumes inside that call.
void SetupTurn::Release() {
  if (!state_) return;
  state_->held = false;
  state_->free.Complete(Unit{});
  state_.reset();
}

// Waiting is a loop because several callers may wait for one release: whoever resumes after
// another has taken the turn finds held set and waits again. No co_await stands between the last
// test and setting held, so no other coroutine of this thread slips in.
QCoro::Task<SetupTurn> CoreController::TakeSetupTurn() {
  // Held by the turns, so a turn outliving the controller stays valid.
  const std::shared_ptr<SetupTurn::State> state = turn_;
  while (state->held) co_await state->free.Wait();
  state->held = true;
  // The old Completer may be completed already; later callers need a new one that ends with this
  // turn's Release.
  state->free = Completer<Unit>();
  co_return SetupTurn(state);
}

QCoro::Task<Outcome> CoreController::SetupConfig(const SetupParams& params) {
  // Raised before the send: from here on a listing asked for under the old configuration is not
  // shared with new callers, and an oversized mark no longer applies.
  ++setups_;
  const std::weak_ptr<bool> alive = alive_;
  Outcome out = co_await OutcomeCall<pipe::SetupConfig>(params);
  // The core's answer comes once it runs the configuration.
  if (!alive.expired()) ++changes_;
  co_return out;
}

QCoro::Task<ProxiesData> CoreController::GetProxies() {
  const std::shared_ptr<const ProxiesData> listing = co_await GetSharedProxies();
  // Copies the whole listing; GetSharedProxies avoids that. A null listing becomes an empty one.
  co_return listing ? *listing : ProxiesData{};
}

// The mark counts only for the init and setup it was asked under, and 0 means there is none.
// changes_ is left out, so choosing another proxy does not clear it.
uint64_t CoreController::ListingTooLarge() const {
  return tooLargeAt_ == std::make_pair(inits_, setups_) ? tooLargeBytes_ : 0;
}

// A caller joins the request under way if all three counters are as they were when it began;
// otherwise it starts its own and becomes the one others join. While the listing is known to be
// too large, it gets an empty one without asking the core.
QCoro::Task<std::shared_ptr<const ProxiesData>> CoreController::GetSharedProxies() {
  if (ListingTooLarge() > 0) co_return std::make_shared<const ProxiesData>();
  const auto state = std::make_tuple(inits_, setups_, changes_);
  if (listing_ && listing_->state == state) {
    const std::shared_ptr<Listing> shared = listing_;
    const std::optional<std::shared_ptr<const ProxiesData>> got = co_await shared->done.Wait();
    co_return got ? *got : nullptr;
  }
  auto own = std::make_shared<Listing>();
  own->state = state;
  // Set before the await, so that callers arriving meanwhile find it.
  listing_ = own;
  const std::weak_ptr<bool> alive = alive_;
  std::shared_ptr<const ProxiesData> out;
  std::exception_ptr failed;
  try {
    out = co_await FetchProxies();
  } catch (...) {
    // Kept until the waiters have been completed; thrown on at once, it would leave them waiting.
    failed = std::current_exception();
  }
  // A caller with newer counters may have put its own request here, and that one must stay.
  if (!alive.expired() && listing_ == own) listing_.reset();
  // Those who waited get no listing when it could not be read, and the
  // next call asks anew.
  own->done.Complete(out);
  if (failed) std::rethrow_exception(failed);
  co_return out;
}

namespace {

QCoro::Task<Json> ReadListingOnWorker(std::string text) {
  // Replacing bad bytes converts the whole text twice, so it is done only after a first read
  // failed. A text that is broken JSON as well throws from the second read.
  return RunOnWorker([t = std::move(text)] {
    try {
      return ReadProxyListing(t);
    } catch (const Json::parse_error&) {
      // Bytes that are not UTF-8 read as replacement characters.
      return ReadProxyListing(QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size())).toStdString());
    }
  });
}

}  // namespace

// Calls the service directly instead of through Ask, because it needs the raw reply: the error
// text to find an oversized reply, and the listing still as text. The result is never null;
// failures it handles give an empty listing.
QCoro::Task<std::shared_ptr<const ProxiesData>> CoreController::FetchProxies() {
  // Taken before the call, so that the mark belongs to the configuration that was asked about.
  // Asked at {1, 3} and answered when the counters are {1, 4}, it is stored under {1, 3} and
  // ListingTooLarge goes on returning 0.
  const std::pair<uint64_t, uint64_t> askedAt{inits_, setups_};
  const std::weak_ptr<bool> alive = alive_;
  Json data = pipe::RequestData(pipe::GetProxies::Request{});
  std::optional<CoreReply> reply = co_await service_.Call(ActionMethod::kGetProxies, std::move(data));
  auto out = std::make_shared<ProxiesData>();
  if (!reply || alive.expired()) co_return out;
  if (!reply->ok) {
    // Only a reply too long for the pipe is remembered: the core answers
    // the same configuration with the same listing.
    if (reply->data.is_string()) {
      if (std::optional<uint64_t> n = pipe::OversizedReplyBytes(reply->data.get_ref<const std::string&>())) {
        tooLargeBytes_ = *n;
        tooLargeAt_ = askedAt;
      }
    }
    co_return out;
  }
  Json j = std::move(reply->data);
  // The listing comes as its text (see CoreService), read here off the
  // window's thread.
  if (j.is_string()) j = co_await ReadListingOnWorker(std::move(j.get_ref<std::string&>()));
  // The keys "proxies" and "all" are checked one by one below, so a reply with only one of them
  // still fills that part.
  if (!j.is_object()) co_return out;
  if (j.contains("proxies") && j["proxies"].is_object()) out->proxies = std::move(j["proxies"]);
  if (j.contains("all") && j["all"].is_array()) {
    for (const auto& n : j["all"])
      if (n.is_string()) out->all.push_back(n.get<std::string>());
  }
  co_return out;
}

QCoro::Task<Outcome> CoreController::ChangeProxy(const std::string& group, const std::string& proxy) {
  // Counted on both sides of the call for the same reason as in UpdateConfig.
  ++changes_;
  pipe::ChangeProxyRequest request{group, proxy};
  const std::weak_ptr<bool> alive = alive_;
  Outcome out = co_await OutcomeCall<pipe::ChangeProxy>(std::move(request));
  if (!alive.expired()) ++changes_;
  co_return out;
}

template <class M>
QCoro::Task<TrafficValue> CoreController::TrafficCall(bool onlyProxy) {
  // A text that is not JSON is a fault of the core that the caller sees.
  auto reply = co_await Ask<M>(onlyProxy);
  // Without an answer the value is returned as constructed.
  TrafficValue out;
  if (reply) {
    out.up = reply->up;
    out.down = reply->down;
  }
  co_return out;
}

QCoro::Task<TrafficValue> CoreController::GetTraffic(bool onlyProxy) {
  co_return co_await TrafficCall<pipe::GetTraffic>(onlyProxy);
}

QCoro::Task<TrafficValue> CoreController::GetTotalTraffic(bool onlyProxy) {
  co_return co_await TrafficCall<pipe::GetTotalTraffic>(onlyProxy);
}

QCoro::Task<Delay> CoreController::GetDelay(const std::string& testUrl, const std::string& proxyName) {
  pipe::TestDelayRequest request{proxyName, testUrl, kDelayTestTimeoutMs};
  const std::weak_ptr<bool> alive = alive_;
  // Two limits apply: the one in the request is for the core's test, while kDelayReplyWait bounds
  // the wait for its reply.
  auto reply = co_await Ask<pipe::AsyncTestDelay>(std::move(request), kDelayReplyWait);
  // A test changes the groups' histories and what a tested group uses.
  if (!alive.expired()) ++changes_;
  if (!reply || !*reply) co_return Delay{proxyName, testUrl, kDelayTimedOut};
  const pipe::Delay& d = **reply;
  // Only a positive value is a measured delay; 0 or less becomes kDelayFailed, apart from the
  // kDelayTimedOut given above when no result came.
  co_return Delay{d.name, d.url, d.value > 0 ? int64_t{d.value} : kDelayFailed};
}

QCoro::Task<Json> CoreController::GetExternalProviders() {
  auto reply = co_await Ask<pipe::GetExternalProviders>({});
  // Silence and an empty text both read as no providers, while a text that is not JSON throws from
  // parse.
  if (!reply || reply->text.empty()) co_return Json::array();
  co_return Json::parse(reply->text);
}

QCoro::Task<std::optional<Json>> CoreController::GetExternalProvider(const std::string& name) {
  auto reply = co_await Ask<pipe::GetExternalProvider>(name);
  if (!reply || reply->text.empty()) co_return std::nullopt;
  co_return Json::parse(reply->text);
}

// Takes silence as done; CheckedUpdateGeoData passes it on as none for callers that need to know.
QCoro::Task<Outcome> CoreController::UpdateGeoData(const std::string& geoType, const std::string& geoName) {
  auto reply = co_await CheckedUpdateGeoData(geoType, geoName);
  co_return reply.value_or(Outcome::Done());
}

QCoro::Task<std::optional<Outcome>> CoreController::CheckedUpdateGeoData(const std::string& geoType,
                                                                         const std::string& geoName) {
  pipe::GeoRequest request{geoType, geoName};
  co_return co_await Ask<pipe::UpdateGeoData>(std::move(request));
}

QCoro::Task<Outcome> CoreController::StartListener() {
  auto reply = co_await Ask<pipe::StartListener>({});
  // Unlike in OutcomeCall, silence is a failure here, so the caller does not take the listeners as
  // running.
  if (!reply) co_return Outcome::Failed("the core did not answer startListener");
  if (reply->ok()) co_return Outcome::Done();
  // A failure carries the error text; anything else is a failure too.
  co_return Outcome::Failed(reply->error.empty() ? "the core could not start its listeners" : reply->error);
}
// Without an answer the listener counts as not stopped.
QCoro::Task<bool> CoreController::StopListener() { co_return (co_await Ask<pipe::StopListener>({})).value_or(false); }

QCoro::Task<Outcome> CoreController::DeleteFile(const std::string& path) {
  co_return co_await OutcomeCall<pipe::DeleteFile>(path);
}

QCoro::Task<void> CoreController::Crash() { co_await Ask<pipe::Crash>({}); }

// These five return at once, and the caller does not learn whether the core carried the request
// out.
void CoreController::ResetTraffic() { Fire<pipe::ResetTraffic>(); }
void CoreController::CloseConnections() { Fire<pipe::CloseConnections>(); }
void CoreController::ResetConnections() { Fire<pipe::ResetConnections>(); }
void CoreController::StartLog() { Fire<pipe::StartLog>(); }
void CoreController::StopLog() { Fire<pipe::StopLog>(); }

}  // namespace talvane::core
