/*
 * Carries requests and replies over a socket as frames: a 4-byte length, then the payload.
 * Inbound, ReadFrame yields one payload, DecodeAction parses it into an Action, GatePasses checks
 * its auth, and DataText or DataBool fetch a typed argument. Outbound, EncodeActionResult makes
 * the text that WriteFrame sends. I/O and decoding problems come back as values, while a wrongly
 * typed argument throws. Nothing here keeps state between calls or closes a descriptor.
 */
#include "core/host/common.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/kernel/common/errors/format.hpp"

namespace talvane::core {

using ostrel::Errorf;

namespace {

Error TypeError(std::string_view key, const Json& v, std::string_view want) {
  return Errorf("cannot decode %s into field %s of type %s", std::string(v.type_name()), key, want);
}

// A missing or null key counts as success and leaves out as it was, so DecodeAction yields an
// empty string for it.
Error GetString(const Json& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return TypeError(key, *it, "string");
  out = it->get<std::string>();
  return {};
}

}  // namespace

// Works on the raw text, so a payload that does not parse is masked too. {"auth":"ab"} becomes
// {"auth":"***"}.
std::string MaskSecrets(std::string_view payload, std::string_view secret) {
  std::string out(payload);
  constexpr std::string_view kMask = "***";
  for (std::string_view key : {"auth", "ipc-auth", "ipcAuth", "ipc_auth"}) {
    for (size_t pos = out.find(key); pos != std::string::npos; pos = out.find(key, pos + 1)) {
      // The key in quotes, the quotes maybe escaped (JSON inside a string).
      size_t i = pos + key.size();
      // The search for auth also hits the tail of ipc-auth; the character before it is a hyphen,
      // not a quote, so that hit is left to the longer key's own pass.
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
        // A backslash takes the next character with it, so an escaped quote in a plain value does
        // not end it.
        i += out[i] == '\\' ? 2 : 1;
      }
      // A backslash as the last character steps one past the end.
      i = std::min(i, out.size());
      out.replace(start, i - start, kMask);
      pos = start;
    }
  }
  // An empty secret must not get here: it matches everywhere, and each replacement would lengthen
  // the text, so the loop would never end.
  if (secret.size() >= 4) {
    for (size_t pos = out.find(secret); pos != std::string::npos; pos = out.find(secret, pos + kMask.size())) {
      out.replace(pos, secret.size(), kMask);
    }
  }
  return out;
}

// Fills a local Action first, so out is untouched on error.
Error DecodeAction(std::string_view payload, Action& out) {
  Json j;
  if (std::string e = pipe::ParseObject(payload, j); !e.empty()) return Error::New(e);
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

// The length is little-endian and leaves out its own 4 bytes: a payload of 300 gives 2C 01 00 00
// and a frame of 304.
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
    // A zero errno lets ReadFrame tell a closed stream from a failed read.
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
      // Closing between frames is a normal end; closing after 1 to 3 length bytes is an error.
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
  // Checked before the resize, so a bad length cannot force a huge allocation. The payload stays
  // unread, so the stream is no longer at a frame boundary.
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

// Needs a socket, since it uses send. It takes no lock, and a frame may go out in several pieces,
// so callers must not write to one descriptor concurrently.
Error WriteFrame(int fd, std::string_view payload) {
  if (payload.size() > 0xFFFFFFFFu) return Error::New("frame too large");
  std::string frame = EncodeFrame(payload);
  const char* p = frame.data();
  std::size_t left = frame.size();
  while (left > 0) {
    // Without MSG_NOSIGNAL a closed peer would raise SIGPIPE, which by default ends the process.
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New(std::strerror(errno));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

// The loop has no early exit, so its length does not depend on where the first difference lies.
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
  // The total is the original size, though the cut is decided on the masked text.
  return ostrel::Sprintf("%d bytes, first %d: %q", static_cast<std::uint64_t>(payload.size()),
                 static_cast<std::uint64_t>(kFrameLogBytes), std::string_view(masked).substr(0, kFrameLogBytes));
}

bool GatePasses(const Secret& s, std::string_view auth) {
  if (!s.inForce) return true;
  // Without this, a request with no auth would equal the empty secret and pass.
  if (s.value.empty()) return false;
  return SecretEquals(auth, s.value);
}

namespace {
[[noreturn]] void WrongType(const Json& v, std::string_view want) {
  throw std::runtime_error("interface conversion: interface {} is " + std::string(v.type_name()) + ", not " +
                           std::string(want));
}
}  // namespace

// The reference points into the Action and lasts only while its data is unchanged.
const std::string& DataText(const Action& a) {
  if (!a.data.is_string()) WrongType(a.data, "string");
  return a.data.get_ref<const std::string&>();
}

bool DataBool(const Action& a) {
  if (!a.data.is_boolean()) WrongType(a.data, "bool");
  return a.data.get<bool>();
}

std::string TrafficText(std::int64_t down, std::int64_t up) {
  return pipe::ReplyData(pipe::Traffic{down, up}).get<std::string>();
}

}  // namespace talvane::core
