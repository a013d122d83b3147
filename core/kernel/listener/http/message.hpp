// HTTP/1.x messages as the proxy listener reads and writes them: request and
// response heads, header clean-up and the body framings (length, chunked,
// until close). Parsing is pure over bytes, so it can be fuzzed on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::listener::http {

// The largest request or response head (request line and headers) read.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;

const Error& ErrHeadTooLarge();  // "http: header too large"
const Error& ErrMalformed();     // wrapped by every parse failure

// "content-type" -> "Content-Type".
std::string CanonicalKey(std::string_view key);

class Headers {
 public:
  struct Field {
    std::string key;  // canonical
    std::string value;
  };
  // The first value, "" when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  void Add(std::string_view key, std::string_view value);
  void Set(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  const std::vector<Field>& Fields() const { return f_; }

 private:
  std::vector<Field> f_;
};

// How a body is framed on the wire.
struct Framing {
  enum Kind : std::uint8_t { None, Length, Chunked, UntilClose } kind = None;
  std::uint64_t length = 0;
};

struct Request {
  std::string Method;
  std::string RequestURI;  // as it came; cleared before forwarding
  int ProtoMajor = 1, ProtoMinor = 1;
  Headers Header;
  // The URL parts: scheme and host are empty for an origin-form request.
  std::string Scheme;
  std::string URLHost;
  std::string Path;  // path and query, "" for none
  std::string Host;  // the request's host: URL host, else the Host header
  Framing Body;
  bool Close = false;
  std::string RemoteAddr;

  // "/" when the path is empty.
  std::string OriginForm() const { return Path.empty() ? "/" : Path; }
};

struct Response {
  int ProtoMajor = 1, ProtoMinor = 1;
  int StatusCode = 0;
  std::string Status;  // the reason phrase
  Headers Header;
  Framing Body;
  bool Close = false;
  // Signed length of the body: -1 when unknown (chunked or until close).
  std::int64_t ContentLength() const;
};

// The position just past the blank line that ends a head in data, or npos.
std::size_t FindHeadEnd(std::string_view data);

// Parses a complete head (ending in its blank line).
errors::Result<Request> ParseRequestHead(std::string_view head);
// The request's method decides whether the response can have a body.
errors::Result<Response> ParseResponseHead(std::string_view head, std::string_view requestMethod);

// The standard reason phrase of a status code ("" for an unknown one).
std::string_view StatusText(int code);

// Head texts as written on the wire, with the framing headers for b.
std::string WriteRequestHead(const Request& r, const Framing& b);
std::string WriteResponseHead(const Response& r);

// Chunked framing: one chunk header line "size[;ext]\r\n".
struct ChunkHeader {
  std::uint64_t size = 0;
};
// Parses a chunk size line (without its line end).
errors::Result<ChunkHeader> ParseChunkSize(std::string_view line);

// Header clean-up before forwarding.
void removeProxyHeaders(Headers& h);
void removeHopByHopHeaders(Headers& h);
// Drops a ":80" from the request's host (keeping IPv6 brackets) and stores
// the result as both the request host and the URL host.
void removeExtraHTTPHostPort(Request& r);
bool isUpgradeRequest(const Request& r);

// "Basic <credentials>" of the first Proxy-Authorization value, "" else.
std::string parseBasicProxyAuthorization(const Request& r);
struct BasicCredentials {
  std::string user, pass;
};
// user and password of Base64 "user:pass"; "invalid login" without a colon.
errors::Result<BasicCredentials> decodeBasicProxyAuthorization(std::string_view credential);

}  // namespace ostrel::listener::http
