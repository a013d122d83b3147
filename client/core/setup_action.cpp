#include "client/core/setup_action.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "client/common/file_ext.hpp"
#include "client/common/utils.hpp"
#include "client/common/yaml.hpp"
#include "client/core/config_builder.hpp"
#include "client/core/config_splice.hpp"
#include "client/core/override_script.hpp"
#include "client/core/worker.hpp"
#include "client/models/common_print.hpp"

namespace talvane::core {

namespace {

// A GEO copy that failed (a full disk) says why on screen.
std::string InitFailure(const CoreController& core) {
  const std::string why = core.InitError();
  return "the core could not be initialised" + (why.empty() ? std::string() : ": " + why);
}

std::string TextOf(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

int64_t PortOf(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number()) return static_cast<int64_t>(std::trunc(v.get<double>()));
  if (v.is_null()) return 1080;
  try {
    size_t used = 0;
    std::string t = TextOf(v);
    int64_t n = std::stoll(t, &used, 10);
    return used == t.size() ? n : 1080;
  } catch (...) {
    return 1080;
  }
}

// Not a coroutine, as RunOnWorker: the callable reaches the worker before
// any coroutine frame holds it.
QCoro::Task<bool> WriteOnWorker(std::string path, std::function<std::string(const std::string&)> wrap,
                                std::string text) {
  return RunOnWorker([path = std::move(path), wrap = std::move(wrap), text = std::move(text)] {
    SafeWriteAtomically(path, wrap ? wrap(text) : text);
    return true;
  });
}

// The profile's entries the builder leaves as the core read them back.
std::vector<std::string> UntouchedKeys(const ApplyInputs& in) {
  const SetupState& s = in.state;
  // A script may change anything.
  if (s.overwriteType == OverwriteType::kScript) return {};
  std::vector<std::string> keys;
  const bool custom = s.overwriteType == OverwriteType::kCustom;
  // The landing proxy chains every proxy and rewrites the groups.
  if (!in.landingProxy) {
    keys.push_back("proxies");
    if (!custom || s.proxyGroups.empty()) keys.push_back("proxy-groups");
  }
  if (custom ? s.rules.empty() : s.addedRules.empty()) keys.push_back("rules");
  return keys;
}

// The stored profile's text with the entries the apply copies from it; the
// views point into text, so it is made in place and never moved.
struct ProfileText {
  std::string text;
  std::map<std::string, std::string_view, std::less<>> entries;
  std::vector<std::string> keys;  // the copied entries, which the core need not send
  ~ProfileText() { std::fill(text.begin(), text.end(), '\0'); }  // the user's passwords are in it
};

// The profile's text when the file is still the one stamped, with those of
// keys it has as entries that can be copied; none without any.
QCoro::Task<std::shared_ptr<ProfileText>> ReadProfileOnWorker(std::string path, SetupAction::FileStamp stamp,
                                                              std::vector<std::string> keys) {
  return RunOnWorker([path = std::move(path), stamp, keys = std::move(keys)]() -> std::shared_ptr<ProfileText> {
    auto out = std::make_shared<ProfileText>();
    {
      std::ifstream f(path, std::ios::binary);
      out->text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      if (f.bad()) return nullptr;
    }
    if (out->text.empty() || SetupAction::Stamp(path) != stamp) return nullptr;
    out->entries = StandaloneEntries(out->text);
    for (const std::string& k : keys)
      if (out->entries.contains(k)) out->keys.push_back(k);
    if (out->keys.empty()) return nullptr;
    return out;
  });
}

// The YAML of config, on a worker, with the entries of profile copied.
QCoro::Task<std::string> EncodeOnWorker(Json config, std::shared_ptr<ProfileText> profile) {
  return RunOnWorker([config = std::move(config), profile = std::move(profile)]() mutable {
    // The core tells a wrapped empty map from a wrapped text only in this form.
    if (config.empty()) return std::string("{}");
    if (!profile) return Yaml::Encode(config);
    return EncodeSpliced(std::move(config), profile->entries, profile->keys);
  });
}

// An apply whose action was destroyed while it waited unwinds without it.
void ThrowIfGone(const std::weak_ptr<bool>& alive) {
  if (alive.expired()) throw ApplyError("the setup was closed");
}

}  // namespace

bool SetupAction::IsSilentConfigError(const std::string& reply) {
  const std::string r = utils::AsciiLower(reply);
  auto has = [&](const char* s) { return r.find(s) != std::string::npos; };
  return (has("configuration file") && has("is empty")) || (has("yaml:") && has("unmarshal")) ||
         (has("cannot unmarshal") && has("into config.rawconfig")) || has("unmarshalrawconfig error") ||
         has("createfile") || (has("cannot find the file") && has("system cannot find")) ||
         (has("the system cannot find") && has("file specified")) ||
         (has("stat ") && has("no such file") && (has("config.yaml") || has(".config/ostrel")));
}

Json SetupAction::InjectLandingProxy(Json config, const std::string& preference) {
  Json pref = Json::parse(preference);
  if (!pref.is_object()) return config;
  std::string active = pref.contains("activeId") ? TextOf(pref["activeId"]) : "";
  if (active.empty()) return config;
  const Json* item = nullptr;
  if (pref.contains("items") && pref["items"].is_array()) {
    for (const auto& it : pref["items"]) {
      if (it.is_object() && it.contains("id") && it["id"] == pref["activeId"]) {
        item = &it;
        break;
      }
    }
  }
  if (item == nullptr) return config;
  const std::string server = item->contains("ip") ? TextOf((*item)["ip"]) : "";
  if (server.empty()) return config;
  std::string label = item->value("label", std::string());
  if (label.empty()) label = "落地代理";
  const std::string user = item->value("username", std::string());
  const std::string pass = item->value("password", std::string());
  std::string kind = item->value("protocol", std::string());
  if (kind.empty()) kind = "socks5";
  const int64_t port = item->contains("port") ? PortOf((*item)["port"]) : 1080;

  Json proxies = config.contains("proxies") && config["proxies"].is_array() ? config["proxies"] : Json::array();
  Json groups = config.contains("proxy-groups") && config["proxy-groups"].is_array() ? config["proxy-groups"]
                                                                                   : Json::array();
  std::vector<std::string> names;
  for (const auto& p : proxies)
    if (p.is_object() && p.contains("name") && !p["name"].is_null()) names.push_back(TextOf(p["name"]));
  std::map<std::string, std::string> chained;
  Json collected = Json::array();
  for (const auto& x : names) {
    Json np = Json::object();
    np["name"] = x + " → " + label;
    np["type"] = kind;
    np["server"] = server;
    np["port"] = port;
    np["dialer-proxy"] = x;
    if (!user.empty()) np["username"] = user;
    if (!pass.empty()) np["password"] = pass;
    chained[x] = np["name"].get<std::string>();
    collected.push_back(np["name"]);
    proxies.push_back(std::move(np));
  }
  collected.push_back("DIRECT");
  bool hasGlobal = false;
  for (auto& g : groups) {
    if (!g.is_object()) continue;
    const bool global = g.contains("name") && utils::AsciiUpper(TextOf(g["name"])) == "GLOBAL";
    hasGlobal = hasGlobal || global;
    if (!g.contains("proxies") || !g["proxies"].is_array()) continue;
    if (global) {
      Json list = collected;
      for (const auto& e : g["proxies"])
        if (e.is_string() && utils::AsciiUpper(e.get<std::string>()) == "REJECT") list.push_back(e);
      g["proxies"] = list;
    } else {
      for (auto& e : g["proxies"]) {
        if (!e.is_string()) continue;
        if (auto it = chained.find(e.get<std::string>()); it != chained.end()) e = it->second;
      }
    }
  }
  if (!hasGlobal) groups.push_back(Json{{"name", "GLOBAL"}, {"type", "select"}, {"proxies", collected}});
  config["proxies"] = proxies;
  config["proxy-groups"] = groups;
  return config;
}

QCoro::Task<void> SetupAction::EnsureInitialized() {
  std::weak_ptr<bool> alive = alive_;
  bool init = co_await core_.IsInit();
  ThrowIfGone(alive);
  if (init) co_return;
  Print("core not init, initializing before setupConfig");
  bool ok = co_await core_.Init(homeDir_, osVersion_);
  ThrowIfGone(alive);
  if (!ok) throw ApplyError(InitFailure(core_));
}

QCoro::Task<Json> SetupAction::GetProfile(const ApplyInputs& in) {
  std::vector<std::string> none;
  co_return co_await GetProfile(in, std::move(none));
}

QCoro::Task<Json> SetupAction::GetProfile(const ApplyInputs& in, std::vector<std::string> omit) {
  if (!in.state.profileId) co_return Json::object();
  const int64_t id = *in.state.profileId;
  std::weak_ptr<bool> alive = alive_;
  auto raw = co_await core_.GetConfig(homeDir_ + "/profiles/" + std::to_string(id) + ".yaml", std::move(omit));
  ThrowIfGone(alive);
  // Applying an empty map in place of an unreadable profile would replace a
  // working configuration by nothing.
  if (!raw) throw ApplyError("the core could not read the profile");
  Json config = std::move(*raw);
  MakeRealProfileState s;
  s.profilesPath = homeDir_ + "/profiles";
  s.profileId = id;
  s.realPatchConfig = in.patch;
  s.realPatchConfig.tun = in.patch.tun.GetRealTun(in.routeMode);
  s.overrideDns = in.state.overrideDns;
  s.appendSystemDns = in.appendSystemDns;
  switch (in.state.overwriteType) {
    case OverwriteType::kScript:
      if (in.scriptText && !in.scriptText->empty()) {
        try {
          config = co_await EvaluateOverrideTask(*in.scriptText, std::move(config));
        } catch (const std::exception& e) {
          throw ApplyError(e.what());
        }
      }
      break;
    case OverwriteType::kStandard:
      s.addedRules = in.state.addedRules;
      break;
    case OverwriteType::kCustom:
      s.proxyGroups = in.state.proxyGroups;
      s.rules = in.state.rules;
      break;
  }
  if (in.landingProxy) {
    try {
      config = InjectLandingProxy(std::move(config), *in.landingProxy);
    } catch (const std::exception& e) {
      Print(std::string("landing proxy inject error: ") + e.what(), LogLevel::kWarning);
    }
  }
  s.rawConfig = std::move(config);
  s.defaultUA = in.defaultUA;
  Json out = co_await MakeRealProfileTask(std::move(s));
  co_return out;
}

QCoro::Task<void> SetupAction::Apply(ApplyInputs in, bool ifChanged) {
  const uint64_t ticket = ++latest_;
  const bool waited = busy_;
  std::weak_ptr<bool> alive = alive_;
  while (busy_) {
    co_await idle_.Wait();
    if (alive.expired()) co_return;
  }
  // A later apply came while this one waited: it carries newer inputs.
  if (ticket != latest_) co_return;
  // Start-up asks several times within one apply (the restored run, the
  // profile coming in, its setup state); the one that ran serves them all.
  if (waited && applied_ && appliedAt_ == Now() && *applied_ == in) co_return;
  busy_ = true;
  idle_ = Completer<Unit>();
  std::exception_ptr failure;
  applied_.reset();
  try {
    co_await ApplyNow(in, waited, ifChanged);
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return;
  if (!failure) {
    applied_ = std::move(in);
    appliedAt_ = Now();
  }
  busy_ = false;
  idle_.Complete(Unit{});
  if (failure) std::rethrow_exception(failure);
}

SetupAction::FileStamp SetupAction::Stamp(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return {true, static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

namespace {

Json StampJson(const SetupAction::FileStamp& f) { return Json::array({f.exists, f.inode, f.size, f.mtimeNs}); }

SetupAction::FileStamp StampOf(const Json& j) {
  if (!j.is_array() || j.size() != 4) return {};
  return {j[0].get<bool>(), j[1].get<uint64_t>(), j[2].get<int64_t>(), j[3].get<int64_t>()};
}

}  // namespace

std::string SetupAction::BuildKey(const ApplyInputs& in) {
  // Another build of the program may build another text.
  static const Json program = StampJson(Stamp("/proc/self/exe"));
  Json state = ToJson(in.state);
  state.erase("profileLastUpdateDate");
  const Json key = {{"program", program},
                    {"state", std::move(state)},
                    {"patch", ToJson(in.patch)},
                    {"routeMode", static_cast<int>(in.routeMode)},
                    {"appendSystemDns", in.appendSystemDns},
                    {"defaultUA", in.defaultUA},
                    {"script", in.scriptText ? Json(*in.scriptText) : Json()},
                    {"landingProxy", in.landingProxy ? Json(*in.landingProxy) : Json()}};
  return utils::ToMd5(key.dump());
}

std::optional<SetupAction::Built> SetupAction::ReadBuilt() const {
  std::ifstream f(BuiltPath(), std::ios::binary);
  if (!f) return std::nullopt;
  try {
    const Json j = Json::parse(f);
    return Built{j.at("key").get<std::string>(), StampOf(j.at("profile")), StampOf(j.at("config")),
                 j.at("hash").get<uint64_t>(), j.at("size").get<uint64_t>()};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void SetupAction::KeepBuilt(Built built) {
  const Json j = {{"key", built.key},   {"profile", StampJson(built.profile)}, {"config", StampJson(built.config)},
                  {"hash", built.hash}, {"size", built.size}};
  try {
    SafeWriteAtomically(BuiltPath(), j.dump());
  } catch (const std::exception& e) {
    Print(std::string("setup stamp not kept: ") + e.what(), LogLevel::kWarning);
  }
  built_ = std::move(built);
}

std::string SetupAction::ProfilePath(const ApplyInputs& in) const {
  return in.state.profileId ? homeDir_ + "/profiles/" + std::to_string(*in.state.profileId) + ".yaml" : "";
}

QCoro::Task<void> SetupAction::ApplyNow(const ApplyInputs& in, bool waited, bool ifChanged) {
  Print("setup ===>");
  std::weak_ptr<bool> alive = alive_;
  // Held to the end: no other configuration reaches the core or its file
  // between this one's checks, its write and its setup.
  const SetupTurn turn = co_await core_.TakeSetupTurn();
  ThrowIfGone(alive);
  co_await EnsureInitialized();
  ThrowIfGone(alive);
  // Stamped before it is read, so that a change during the read shows next time.
  const FileStamp profile = Stamp(ProfilePath(in));
  std::string yaml;
  uint64_t hash = 0, size = 0;
  if (!std::exchange(builtRead_, true)) built_ = ReadBuilt();
  const std::string key = BuildKey(in);
  // A script may build something else each time it runs.
  const bool reuse = built_ && in.state.overwriteType != OverwriteType::kScript && built_->key == key &&
                     profile.exists && built_->profile == profile && Stamp(ConfigPath()) == built_->config;
  if (reuse) {
    // The same inputs over the same profile file build the same text, and
    // config.yaml still holds it.
    Print("setup reuses config.yaml");
    hash = built_->hash;
    size = built_->size;
  } else {
    if (built_) {
      built_.reset();
      std::error_code ec;
      std::filesystem::remove(BuiltPath(), ec);
    }
    // The entries the builder leaves as they are come from the file as it
    // stands; the core need not send them.
    std::shared_ptr<ProfileText> text;
    if (std::vector<std::string> keys = UntouchedKeys(in); !keys.empty() && profile.exists)
      text = co_await ReadProfileOnWorker(ProfilePath(in), profile, std::move(keys));
    ThrowIfGone(alive);
    // A named list: g++ 12 destroys a temporary made in a co_await twice.
    std::vector<std::string> omit;
    if (text) omit = text->keys;
    Json config = co_await GetProfile(in, std::move(omit));
    // The builder's worker may end after the action went.
    ThrowIfGone(alive);
    if (text && Stamp(ProfilePath(in)) != profile) {
      // Rewritten while the core read it: the core's whole answer, then.
      text.reset();
      config = co_await GetProfile(in);
    }
    yaml = co_await EncodeOnWorker(std::move(config), std::move(text));
    ThrowIfGone(alive);
    hash = std::hash<std::string>{}(yaml);
    size = yaml.size();
  }
  SetupParams params{in.selectedMap, in.testUrl};
  // Other inputs that make the very configuration the core took while this
  // apply waited: it has it already.
  Sent sent{hash, size, params.selectedMap, params.testURL, Now()};
  // Or, when asked only for a change, the core took this text from the
  // config.yaml that is still there.
  if ((waited || (ifChanged && reuse)) && sent_ == sent) {
    Print("setup unchanged");
    last_ = in.state;
    co_return;
  }
  sent_.reset();
  if (!reuse) {
    // The core may read the file at any moment; it sees whole files only.
    // Sealed and written on a worker; the text goes there and ends there.
    co_await WriteOnWorker(ConfigPath(), wrap_, std::move(yaml));
    ThrowIfGone(alive);
    KeepBuilt(Built{key, profile, Stamp(ConfigPath()), hash, size});
  }
  // A refused setup leaves the core on what it ran.
  const bool held = InForce();
  given_.reset();
  Outcome reply = co_await core_.SetupConfig(params);
  ThrowIfGone(alive);
  if (held) given_ = Now();
  if (reply.error() == pipe::kNotInitialized) {
    bool ok = co_await core_.Init(homeDir_, osVersion_);
    ThrowIfGone(alive);
    if (!ok) throw ApplyError(InitFailure(core_));
    reply = co_await core_.SetupConfig(params);
    ThrowIfGone(alive);
  }
  if (!reply) {
    if (!IsSilentConfigError(reply.error())) throw ApplyError(reply.error());
    Print("配置文件相关错误（已静默处理）: " + reply.error(), LogLevel::kWarning);
  } else {
    given_ = Now();
    sent.at = Now();
    sent_ = std::move(sent);
  }
  // Only an apply that went through counts, so a failed one is retried.
  last_ = in.state;
}

}  // namespace talvane::core
