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
#include "pipe/actions.hpp"
#include "pipe/frame.hpp"

namespace talvane::core {

using Json = nlohmann::ordered_json;
using ostrel::Error;

// The largest frame payload either side accepts. A side-loaded provider
// file is the largest request; a longer request closes the pipe, a longer
// reply is answered with the reason instead.
using pipe::kMaxFrameSize;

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

using pipe::JsonDepthWithin;
using pipe::kMaxJsonDepth;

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

// The request records are those of the pipe's table, read by its reader;
// a refusal becomes the kernel's error.
template <class R>
ostrel::errors::Result<R> ReadParams(std::string_view text) {
  pipe::RequestRead<R> read = pipe::ReadRequest<R>(text);
  if (!read.ok()) return Error::New(std::move(read.error));
  return {std::move(read.value), {}};
}

using InitParams = pipe::InitRequest;
using SetupParams = pipe::SetupRequest;
using pipe::kDefaultTestURL;

using pipe::Delay;
using pipe::ToJson;

// {"down": d, "up": u} as a text.
std::string TrafficText(std::int64_t down, std::int64_t up);

}  // namespace talvane::core
