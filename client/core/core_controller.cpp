#include "client/core/core_controller.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <QtCore/QDir>
#include <QtCore/QFile>

#include "client/core/worker.hpp"
#include "client/models/common_print.hpp"

namespace talvane::core {

namespace {

// The value only when it has the type the caller expects.
std::string AsText(const std::optional<Json>& v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }
bool AsBool(const std::optional<Json>& v) { return v && v->is_boolean() && v->get<bool>(); }

}  // namespace

QCoro::Task<std::string> CoreController::TextCall(ActionMethod m, Json data) {
  auto v = co_await service_.Invoke(m, std::move(data));
  co_return AsText(v);
}

QCoro::Task<bool> CoreController::BoolCall(ActionMethod m, Json data) {
  auto v = co_await service_.Invoke(m, std::move(data));
  co_return AsBool(v);
}

void CoreController::Fire(ActionMethod m) { [[maybe_unused]] auto t = service_.Invoke(m, nullptr); }

const std::vector<std::string>& CoreController::GeoFileNames() {
  static const std::vector<std::string> names{"GEOIP.ostreldb", "GEOIP.dat", "GEOSITE.dat", "ASN.mmdb"};
  return names;
}

namespace {

// Writes bytes to path whole, or gives the system's reason why not: a full
// disk is "No space left on device", not an unknown error.
std::string WriteWhole(const QString& path, const QByteArray& bytes) {
  const QByteArray name = QFile::encodeName(path);
  const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::strerror(errno);
  const char* p = bytes.constData();
  size_t left = static_cast<size_t>(bytes.size());
  int error = 0;
  while (left > 0 && error == 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // A file system that reserves space late reports it here.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  return error == 0 ? std::string() : std::strerror(error);
}

}  // namespace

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
  Json p = Json::object();
  p["home-dir"] = homeDir;
  p["version"] = version;
  p["ipc-auth"] = service_.Auth().Present() ? service_.Auth().SessionAuth() : std::string();
  std::weak_ptr<bool> alive = alive_;
  const bool ok = co_await BoolCall(ActionMethod::kInitVorta, p.dump());
  if (alive.expired()) co_return false;
  if (ok) ++inits_;
  co_return ok;
}

QCoro::Task<bool> CoreController::IsInit() { co_return co_await BoolCall(ActionMethod::kGetIsInit, nullptr); }

QCoro::Task<std::string> CoreController::ValidateConfig(const std::string& path) {
  co_return co_await TextCall(ActionMethod::kValidateConfig, path);
}

QCoro::Task<std::optional<std::string>> CoreController::CheckConfig(const std::string& path) {
  auto v = co_await service_.Invoke(ActionMethod::kValidateConfig, path);
  if (!v || !v->is_string()) co_return std::nullopt;
  co_return v->get<std::string>();
}

QCoro::Task<std::string> CoreController::UpdateConfig(const Json& params) {
  co_return co_await TextCall(ActionMethod::kUpdateConfig, params.dump());
}

QCoro::Task<std::optional<Json>> CoreController::GetConfig(const std::string& profilePath,
                                                           std::vector<std::string> omit) {
  Json data = profilePath;
  if (!omit.empty()) data = Json{{"path", profilePath}, {"omit", std::move(omit)}}.dump();
  auto v = co_await service_.Invoke(ActionMethod::kGetConfig, std::move(data));
  if (!v || !v->is_object()) co_return std::nullopt;
  Json out = Json::object();
  bool hadRule = false;
  // Moved, not copied: the map holds the whole profile.
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.key() == "rule") {
      out["rules"] = std::move(it.value());
      hadRule = true;
    } else if (it.key() != "rules" || !hadRule) {
      out[it.key()] = std::move(it.value());
    }
  }
  if (!out.contains("rules")) out["rules"] = nullptr;
  co_return out;
}

QCoro::Task<std::string> CoreController::SetupConfig(const SetupParams& params) {
  Json p = Json::object();
  Json sel = Json::object();
  for (const auto& [g, n] : params.selectedMap) sel[g] = n;
  p["selected-map"] = sel;
  p["test-url"] = params.testUrl;
  co_return co_await TextCall(ActionMethod::kSetupConfig, p.dump());
}

QCoro::Task<ProxiesData> CoreController::GetProxies() {
  auto v = co_await service_.Invoke(ActionMethod::kGetProxies, nullptr);
  ProxiesData out;
  if (!v) co_return out;
  Json j = *v;
  // The group list of a large profile is a large text.
  if (j.is_string()) j = co_await CommonToJson(j.get<std::string>());
  if (!j.is_object()) co_return out;
  if (j.contains("proxies") && j["proxies"].is_object()) out.proxies = j["proxies"];
  if (j.contains("all") && j["all"].is_array()) {
    for (const auto& n : j["all"])
      if (n.is_string()) out.all.push_back(n.get<std::string>());
  }
  co_return out;
}

QCoro::Task<std::string> CoreController::ChangeProxy(const std::string& group, const std::string& proxy) {
  Json p = Json::object();
  p["group-name"] = group;
  p["proxy-name"] = proxy;
  co_return co_await TextCall(ActionMethod::kChangeProxy, p.dump());
}

QCoro::Task<TrafficValue> CoreController::TrafficCall(ActionMethod m, bool onlyProxy) {
  auto v = co_await service_.Invoke(m, onlyProxy);
  TrafficValue out;
  std::string text = AsText(v);
  if (text.empty()) co_return out;
  // Not JSON is a fault of the core that the caller sees.
  Json j = Json::parse(text);
  out.up = j.value("up", int64_t{0});
  out.down = j.value("down", int64_t{0});
  co_return out;
}

QCoro::Task<TrafficValue> CoreController::GetTraffic(bool onlyProxy) {
  co_return co_await TrafficCall(ActionMethod::kGetTraffic, onlyProxy);
}

QCoro::Task<TrafficValue> CoreController::GetTotalTraffic(bool onlyProxy) {
  co_return co_await TrafficCall(ActionMethod::kGetTotalTraffic, onlyProxy);
}

QCoro::Task<Delay> CoreController::GetDelay(const std::string& testUrl, const std::string& proxyName) {
  Json p = Json::object();
  p["proxy-name"] = proxyName;
  p["timeout"] = kDelayTestTimeoutMs;
  p["test-url"] = testUrl;
  auto v = co_await service_.Invoke(ActionMethod::kAsyncTestDelay, p.dump(), kDelayReplyWait);
  std::string text = AsText(v);
  if (text.empty()) co_return Delay{proxyName, testUrl, -1};
  co_return FromJson<Delay>(Json::parse(text));
}

QCoro::Task<Json> CoreController::GetExternalProviders() {
  auto v = co_await service_.Invoke(ActionMethod::kGetExternalProviders, nullptr);
  std::string text = AsText(v);
  if (text.empty()) co_return Json::array();
  co_return Json::parse(text);
}

QCoro::Task<std::optional<Json>> CoreController::GetExternalProvider(const std::string& name) {
  auto v = co_await service_.Invoke(ActionMethod::kGetExternalProvider, name);
  std::string text = AsText(v);
  if (text.empty()) co_return std::nullopt;
  co_return Json::parse(text);
}

QCoro::Task<std::string> CoreController::UpdateGeoData(const std::string& geoType, const std::string& geoName) {
  auto reply = co_await CheckedUpdateGeoData(geoType, geoName);
  co_return reply.value_or("");
}

QCoro::Task<std::optional<std::string>> CoreController::CheckedUpdateGeoData(const std::string& geoType,
                                                                             const std::string& geoName) {
  Json p = Json::object();
  p["geo-type"] = geoType;
  p["geo-name"] = geoName;
  auto v = co_await service_.Invoke(ActionMethod::kUpdateGeoData, p.dump());
  if (!v || !v->is_string()) co_return std::nullopt;
  co_return v->get<std::string>();
}

QCoro::Task<std::string> CoreController::StartListener() {
  std::optional<CoreReply> reply = co_await service_.Call(ActionMethod::kStartListener, nullptr);
  if (!reply) co_return "the core did not answer startListener";
  const Json& d = reply->data;
  if (reply->ok && d.is_boolean() && d.get<bool>()) co_return "";
  // A failure carries the error text; anything else is a failure too.
  std::string text = d.is_string() ? d.get<std::string>() : std::string();
  co_return text.empty() ? "the core could not start its listeners" : text;
}
QCoro::Task<bool> CoreController::StopListener() { co_return co_await BoolCall(ActionMethod::kStopListener, nullptr); }

QCoro::Task<std::string> CoreController::DeleteFile(const std::string& path) {
  co_return co_await TextCall(ActionMethod::kDeleteFile, path);
}

QCoro::Task<void> CoreController::Crash() { co_await service_.Invoke(ActionMethod::kCrash, nullptr); }

void CoreController::ResetTraffic() { Fire(ActionMethod::kResetTraffic); }
void CoreController::CloseConnections() { Fire(ActionMethod::kCloseConnections); }
void CoreController::ResetConnections() { Fire(ActionMethod::kResetConnections); }
void CoreController::StartLog() { Fire(ActionMethod::kStartLog); }
void CoreController::StopLog() { Fire(ActionMethod::kStopLog); }

}  // namespace talvane::core
