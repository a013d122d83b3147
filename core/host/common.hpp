// The records that cross the pipe between the client and the core, their JSON
// forms, the frame format and the IPC-secret gate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/constant/mode.hpp"
#include "core/kernel/constant/prefix.hpp"
#include "core/kernel/constant/tun.hpp"
#include "core/kernel/log/level.hpp"
#include "pipe/actions.hpp"

namespace talvane::core {

using Json = nlohmann::ordered_json;
using ostrel::Error;

// The largest frame payload either side accepts. A side-loaded provider
// file is the largest request; anything longer closes the pipe.
inline constexpr std::uint32_t kMaxFrameSize = 64u << 20;

// A request of the client.
struct Action {
  std::string id;
  std::string method;
  Json data;  // null when absent
  std::string auth;
};

// A reply, or an event when id is empty and method is "message".
struct ActionResult {
  std::string id;
  std::string method;
  Json data;
  int code = 0;
};

// The deepest nesting of arrays and objects any JSON text from the pipe may
// have: copying, printing and freeing a value recurse once per level.
inline constexpr std::size_t kMaxJsonDepth = 512;

// True when no array or object in text is nested deeper than limit. Only
// brackets outside strings count; the text need not be valid JSON.
bool JsonDepthWithin(std::string_view text, std::size_t limit = kMaxJsonDepth);

// Decodes one request; keys it does not know are ignored.
Error DecodeAction(std::string_view payload, Action& out);
std::string EncodeActionResult(const ActionResult& r);

// An event record: {"type": type, "data": data} under an empty id.
ActionResult EventResult(std::string_view type, Json data);

// --- the frame: a 4-byte little-endian length, then that many bytes -------

inline constexpr std::size_t kFrameHead = 4;
std::string EncodeFrame(std::string_view payload);

// Reads exactly n bytes from a stream descriptor; false at the end of the
// stream or on an error (errno set; 0 at the end of the stream).
bool ReadFull(int fd, void* buf, std::size_t n);

struct FrameRead {
  std::string payload;
  bool eof = false;  // the stream ended cleanly before a frame began
  Error err;         // any other failure, a frame over the limit included
};
FrameRead ReadFrame(int fd, std::uint32_t limit = kMaxFrameSize);
Error WriteFrame(int fd, std::string_view payload);

// --- the IPC-secret gate -------------------------------------------------

// The secret in force; replaced and read as one value.
struct Secret {
  bool inForce = false;
  std::string value;
};

// Equal lengths and every byte equal, in time that depends only on the
// length.
bool SecretEquals(std::string_view got, std::string_view want);
// A payload fit for the log: the values of the secret-bearing keys (auth,
// ipc-auth, in plain or escaped JSON) and every occurrence of the secret in
// force replaced by "***". The payload need not be valid JSON.
std::string MaskSecrets(std::string_view payload, std::string_view secret);
// An undecodable frame as the log shows it: masked, quoted and escaped;
// a long one only by its length and its first kFrameLogBytes bytes.
inline constexpr std::size_t kFrameLogBytes = 128;
std::string FrameForLog(std::string_view payload, std::string_view secret);

// Whether a request with this auth passes the gate.
bool GatePasses(const Secret& s, std::string_view auth);

// --- parameter records ---------------------------------------------------

// The data member as a JSON text, for the methods that carry one; a value
// of another JSON type is a fault of the request.
const std::string& DataText(const Action& a);
bool DataBool(const Action& a);

// The request records are those of the pipe's table; their decoders stay
// here, since their error texts are the kernel's.
using InitParams = pipe::InitRequest;
ostrel::errors::Result<InitParams> DecodeInitParams(std::string_view text);

using pipe::kDefaultTestURL;

using SetupParams = pipe::SetupRequest;
ostrel::errors::Result<SetupParams> DecodeSetupParams(std::string_view text);

struct TunSchema {
  bool enable = false;
  std::optional<std::string> device;
  std::optional<ostrel::constant::TUNStack> stack;
  std::optional<std::vector<std::string>> dnsHijack;
  std::optional<bool> autoRoute;
  std::optional<std::vector<ostrel::constant::Prefix>> routeAddress;
};

struct UpdateParams {
  std::optional<TunSchema> tun;
  std::optional<bool> allowLan;
  std::optional<std::int64_t> mixedPort;
  std::optional<ostrel::constant::FindProcessMode> findProcessMode;
  std::optional<ostrel::constant::TunnelMode> mode;
  std::optional<ostrel::log::LogLevel> logLevel;
  std::optional<bool> ipv6;
  std::optional<bool> sniffing;
  std::optional<bool> tcpConcurrent;
  std::optional<std::string> externalController;
  std::optional<std::string> interfaceName;
  std::optional<bool> unifiedDelay;
};
ostrel::errors::Result<UpdateParams> DecodeUpdateParams(std::string_view text);

using ChangeProxyParams = pipe::ChangeProxyRequest;
ostrel::errors::Result<ChangeProxyParams> DecodeChangeProxyParams(std::string_view text);

using TestDelayParams = pipe::TestDelayRequest;
ostrel::errors::Result<TestDelayParams> DecodeTestDelayParams(std::string_view text);

// An object of strings ({geo-type, geo-name}, {providerName, data}).
ostrel::errors::Result<std::map<std::string, std::string>> DecodeStringMap(std::string_view text);

using pipe::Delay;
using pipe::ToJson;

// {"down": d, "up": u} as a text.
std::string TrafficText(std::int64_t down, std::int64_t up);

}  // namespace talvane::core
