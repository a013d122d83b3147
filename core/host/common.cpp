#include "core/host/common.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/config/raw_config.hpp"

namespace talvane::core {

using ostrel::Errorf;

namespace {

// A parameter text must be one JSON object.
Error ParseObject(std::string_view text, Json& out) {
  if (!JsonDepthWithin(text)) return Errorf("JSON text nested deeper than %d levels", kMaxJsonDepth);
  out = Json::parse(text.begin(), text.end(), nullptr, false);
  if (out.is_discarded()) return Error::New("invalid character in JSON text");
  if (!out.is_object()) return Errorf("cannot decode %s into an object", std::string(out.type_name()));
  return {};
}

Error TypeError(std::string_view key, const Json& v, std::string_view want) {
  return Errorf("cannot decode %s into field %s of type %s", std::string(v.type_name()), key, want);
}

// Each helper leaves the target as it is when the key is absent or null.
Error GetString(const Json& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return TypeError(key, *it, "string");
  out = it->get<std::string>();
  return {};
}

Error GetOptString(const Json& obj, std::string_view key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return TypeError(key, *it, "string");
  out = it->get<std::string>();
  return {};
}

Error GetOptBool(const Json& obj, std::string_view key, std::optional<bool>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return TypeError(key, *it, "bool");
  out = it->get<bool>();
  return {};
}

Error GetInt(const Json& obj, std::string_view key, std::optional<std::int64_t>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_integer()) {
    out = it->get<std::int64_t>();
    return {};
  }
  if (it->is_number_unsigned()) return Errorf("number %s overflows field %s", it->dump(), key);
  return TypeError(key, *it, "int");
}

Error GetStrings(const Json& obj, std::string_view key, std::optional<std::vector<std::string>>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return TypeError(key, *it, "[]string");
  std::vector<std::string> v;
  for (const auto& e : *it) {
    if (!e.is_string()) return TypeError(key, e, "string");
    v.push_back(e.get<std::string>());
  }
  out = std::move(v);
  return {};
}

template <class Enum>
Error GetEnum(const Json& obj, std::string_view key, std::optional<Enum>& out) {
  std::optional<std::string> text;
  if (Error e = GetOptString(obj, key, text)) return e;
  if (!text) return {};
  Enum v;
  if (Error e = v.SetFromText(*text)) return e;
  out = v;
  return {};
}

}  // namespace

std::string MaskSecrets(std::string_view payload, std::string_view secret) {
  std::string out(payload);
  constexpr std::string_view kMask = "***";
  for (std::string_view key : {"auth", "ipc-auth", "ipcAuth", "ipc_auth"}) {
    for (size_t pos = out.find(key); pos != std::string::npos; pos = out.find(key, pos + 1)) {
      // The key in quotes, the quotes maybe escaped (JSON inside a string).
      size_t i = pos + key.size();
      if (pos == 0 || out[pos - 1] != '"') continue;
      bool escaped_form = pos >= 2 && out[pos - 2] == '\\';
      if (escaped_form && i < out.size() && out[i] == '\\') ++i;
      if (i >= out.size() || out[i] != '"') continue;
      ++i;
      while (i < out.size() && (out[i] == ' ' || out[i] == '\t' || out[i] == '\n' || out[i] == '\r' || out[i] == ':')) ++i;
      if (escaped_form && i + 1 < out.size() && out[i] == '\\' && out[i + 1] == '"') {
        i += 2;
      } else if (!escaped_form && i < out.size() && out[i] == '"') {
        ++i;
      } else {
        continue;
      }
      size_t start = i;
      while (i < out.size()) {
        if (escaped_form && out[i] == '\\' && i + 1 < out.size() && out[i + 1] == '"') break;
        if (!escaped_form && out[i] == '"') break;
        i += out[i] == '\\' ? 2 : 1;
      }
      i = std::min(i, out.size());
      out.replace(start, i - start, kMask);
      pos = start;
    }
  }
  if (secret.size() >= 4) {
    for (size_t pos = out.find(secret); pos != std::string::npos; pos = out.find(secret, pos + kMask.size())) {
      out.replace(pos, secret.size(), kMask);
    }
  }
  return out;
}

bool JsonDepthWithin(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

Error DecodeAction(std::string_view payload, Action& out) {
  Json j;
  if (Error e = ParseObject(payload, j)) return e;
  Action a;
  if (Error e = GetString(j, "id", a.id)) return e;
  if (Error e = GetString(j, "method", a.method)) return e;
  if (Error e = GetString(j, "auth", a.auth)) return e;
  if (auto it = j.find("data"); it != j.end()) a.data = *it;
  out = std::move(a);
  return {};
}

std::string EncodeActionResult(const ActionResult& r) {
  return pipe::EncodeReply(r.id, r.method, r.data, r.code);
}

ActionResult EventResult(std::string_view type, Json data) {
  ActionResult r;
  r.method = "message";
  r.data = Json::object();
  r.data["type"] = std::string(type);
  r.data["data"] = std::move(data);
  return r;
}

std::string EncodeFrame(std::string_view payload) {
  std::string frame;
  frame.resize(4 + payload.size());
  auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  std::memcpy(frame.data() + 4, payload.data(), payload.size());
  return frame;
}

bool ReadFull(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) errno = 0;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

FrameRead ReadFrame(int fd, std::uint32_t limit) {
  FrameRead r;
  unsigned char head[4];
  std::size_t have = 0;
  while (have < 4) {
    ssize_t got = ::read(fd, head + have, 4 - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      r.err = Error::New(std::strerror(errno));
      return r;
    }
    if (got == 0) {
      if (have == 0) {
        r.eof = true;
      } else {
        r.err = Error::New("unexpected EOF");
      }
      return r;
    }
    have += static_cast<std::size_t>(got);
  }
  std::uint32_t n = std::uint32_t(head[0]) | std::uint32_t(head[1]) << 8 | std::uint32_t(head[2]) << 16 |
                    std::uint32_t(head[3]) << 24;
  if (n > limit) {
    r.err = Errorf("frame of %d bytes exceeds the limit of %d bytes", n, limit);
    return r;
  }
  r.payload.resize(n);
  if (n > 0 && !ReadFull(fd, r.payload.data(), n)) {
    r.err = Error::New(errno == 0 ? "unexpected EOF" : std::strerror(errno));
    r.payload.clear();
  }
  return r;
}

Error WriteFrame(int fd, std::string_view payload) {
  if (payload.size() > 0xFFFFFFFFu) return Error::New("frame too large");
  std::string frame = EncodeFrame(payload);
  const char* p = frame.data();
  std::size_t left = frame.size();
  while (left > 0) {
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New(std::strerror(errno));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

bool SecretEquals(std::string_view got, std::string_view want) {
  if (got.size() != want.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    diff |= static_cast<unsigned char>(got[i]) ^ static_cast<unsigned char>(want[i]);
  }
  return diff == 0;
}

std::string FrameForLog(std::string_view payload, std::string_view secret) {
  // Masked whole first, so that no cut leaves part of a secret behind.
  const std::string masked = MaskSecrets(payload, secret);
  if (masked.size() <= kFrameLogBytes) return ostrel::Sprintf("data: %q", masked);
  return ostrel::Sprintf("%d bytes, first %d: %q", static_cast<std::uint64_t>(payload.size()),
                 static_cast<std::uint64_t>(kFrameLogBytes), std::string_view(masked).substr(0, kFrameLogBytes));
}

bool GatePasses(const Secret& s, std::string_view auth) {
  if (!s.inForce) return true;
  if (s.value.empty()) return false;
  return SecretEquals(auth, s.value);
}

namespace {
[[noreturn]] void WrongType(const Json& v, std::string_view want) {
  throw std::runtime_error("interface conversion: interface {} is " + std::string(v.type_name()) + ", not " +
                           std::string(want));
}
}  // namespace

const std::string& DataText(const Action& a) {
  if (!a.data.is_string()) WrongType(a.data, "string");
  return a.data.get_ref<const std::string&>();
}

bool DataBool(const Action& a) {
  if (!a.data.is_boolean()) WrongType(a.data, "bool");
  return a.data.get<bool>();
}

ostrel::errors::Result<InitParams> DecodeInitParams(std::string_view text) {
  Json j;
  if (Error e = ParseObject(text, j)) return e;
  InitParams p;
  if (Error e = GetString(j, "home-dir", p.homeDir)) return e;
  std::optional<std::int64_t> version;
  if (Error e = GetInt(j, "version", version)) return e;
  p.version = version.value_or(0);
  if (Error e = GetString(j, "ipc-auth", p.ipcAuth)) return e;
  return {std::move(p), {}};
}

ostrel::errors::Result<SetupParams> DecodeSetupParams(std::string_view text) {
  Json j;
  if (Error e = ParseObject(text, j)) return e;
  SetupParams p;
  if (auto it = j.find("selected-map"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return TypeError("selected-map", *it, "map[string]string");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return TypeError("selected-map", v, "string");
      p.selectedMap[k] = v.get<std::string>();
    }
  }
  if (Error e = GetString(j, "test-url", p.testURL)) return e;
  return {std::move(p), {}};
}

ostrel::errors::Result<UpdateParams> DecodeUpdateParams(std::string_view text) {
  Json j;
  if (Error e = ParseObject(text, j)) return e;
  UpdateParams p;
  if (auto it = j.find("tun"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return TypeError("tun", *it, "tunSchema");
    TunSchema t;
    std::optional<bool> enable;
    if (Error e = GetOptBool(*it, "enable", enable)) return e;
    t.enable = enable.value_or(false);
    if (Error e = GetOptString(*it, "device", t.device)) return e;
    if (Error e = GetEnum(*it, "stack", t.stack)) return e;
    if (Error e = GetStrings(*it, "dns-hijack", t.dnsHijack)) return e;
    if (Error e = GetOptBool(*it, "auto-route", t.autoRoute)) return e;
    std::optional<std::vector<std::string>> routes;
    if (Error e = GetStrings(*it, "route-address", routes)) return e;
    if (routes) {
      std::vector<ostrel::constant::Prefix> prefixes;
      for (const auto& text : *routes) {
        auto [prefix, e] = ostrel::constant::ParsePrefix(text);
        if (e) return e;
        prefixes.push_back(prefix);
      }
      t.routeAddress = std::move(prefixes);
    }
    p.tun = std::move(t);
  }
  if (Error e = GetOptBool(j, "allow-lan", p.allowLan)) return e;
  if (Error e = GetInt(j, "mixed-port", p.mixedPort)) return e;
  if (p.mixedPort) {
    if (Error e = ostrel::config::CheckPort("mixed-port", *p.mixedPort)) return e;
  }
  // Not settings of this method, but a value that cannot be a port is
  // refused as mixed-port's is rather than passed over in silence.
  for (const char* key : {"port", "socks-port", "redir-port", "tproxy-port"}) {
    std::optional<std::int64_t> other;
    if (Error e = GetInt(j, key, other)) return e;
    if (other) {
      if (Error e = ostrel::config::CheckPort(key, *other)) return e;
    }
  }
  if (Error e = GetEnum(j, "find-process-mode", p.findProcessMode)) return e;
  if (Error e = GetEnum(j, "mode", p.mode)) return e;
  if (Error e = GetEnum(j, "log-level", p.logLevel)) return e;
  if (Error e = GetOptBool(j, "ipv6", p.ipv6)) return e;
  if (Error e = GetOptBool(j, "sniffing", p.sniffing)) return e;
  if (Error e = GetOptBool(j, "tcp-concurrent", p.tcpConcurrent)) return e;
  if (Error e = GetOptString(j, "external-controller", p.externalController)) return e;
  if (Error e = GetOptString(j, "interface-name", p.interfaceName)) return e;
  if (Error e = GetOptBool(j, "unified-delay", p.unifiedDelay)) return e;
  return {std::move(p), {}};
}

ostrel::errors::Result<ChangeProxyParams> DecodeChangeProxyParams(std::string_view text) {
  Json j;
  if (Error e = ParseObject(text, j)) return e;
  ChangeProxyParams p;
  if (Error e = GetString(j, "group-name", p.groupName)) return e;
  if (Error e = GetString(j, "proxy-name", p.proxyName)) return e;
  return {std::move(p), {}};
}

ostrel::errors::Result<TestDelayParams> DecodeTestDelayParams(std::string_view text) {
  Json j;
  if (Error e = ParseObject(text, j)) return e;
  TestDelayParams p;
  if (Error e = GetString(j, "proxy-name", p.proxyName)) return e;
  if (Error e = GetString(j, "test-url", p.testURL)) return e;
  std::optional<std::int64_t> timeout;
  if (Error e = GetInt(j, "timeout", timeout)) return e;
  p.timeout = timeout.value_or(0);
  return {std::move(p), {}};
}

ostrel::errors::Result<std::map<std::string, std::string>> DecodeStringMap(std::string_view text) {
  Json j;
  if (Error e = ParseObject(text, j)) return e;
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return TypeError(k, v, "string");
    m[k] = v.get<std::string>();
  }
  return {std::move(m), {}};
}

std::string TrafficText(std::int64_t down, std::int64_t up) {
  return pipe::ReplyData(pipe::Traffic{down, up}).get<std::string>();
}

}  // namespace talvane::core
