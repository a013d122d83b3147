// The kernel's own HTTP requests (provider downloads, GEO databases, the
// updaters). A request's connections are handed to the routing engine as
// inner connections, so that the rules or a named proxy decide the way out;
// only without a routing engine is the request dialled directly. HTTP/1.1
// with the kernel's head codec (transport/http), one fresh connection per
// request, nothing shared between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/constant/adapters.hpp"
#include "core/kernel/constant/listener.hpp"

namespace ostrel::http {

// Header name to its values, in the order given.
using Header = std::map<std::string, std::vector<std::string>>;

// "content-type" -> "Content-Type": the first letter and every letter after
// a hyphen upper case, the rest lower case.
std::string CanonicalHeaderKey(std::string_view name);

// The TLS settings of a request.
struct CAOption {
  std::string Fingerprint;   // a certificate pin, hex SHA-256
  bool ZeroTrust = false;    // use the alternative root pool
  std::string Certificate;   // client certificate (PEM text or path)
  std::string PrivateKey;    // its key (PEM text or path)
};

// The body limit of a request that names none: sized for the largest
// provider and rule-set documents in real use.
inline constexpr std::int64_t kDefaultBodyLimit = std::int64_t{64} << 20;

struct Options {
  std::string specialProxy;
  CAOption caOption;
  std::string host;
  bool noRedirects = false;
  std::int64_t bodyLimit = kDefaultBodyLimit;
};
using Option = std::function<void(Options&)>;
Option WithSpecialProxy(std::string name);
Option WithCAOption(CAOption options);
// The Host header sent instead of the URL's; the connection and the TLS
// name still follow the URL. It is not carried to another host.
Option WithHost(std::string host);
// A redirect is returned as the response instead of being followed.
Option WithoutRedirects();
// The most body bytes the response may carry (0 or less: the default). A
// success (2xx) that declares a longer body fails the request before its body
// is read; reading past the limit fails with ErrBodyTooLarge. The body is
// counted as it arrives: nothing is decoded here. Without an
// Accept-Encoding header of the caller's none is asked for, and a success
// that comes encoded all the same fails the request ("http: the server sent
// a gzip-encoded body, which was not asked for").
Option WithBodyLimit(std::int64_t bytes);

// A response whose body is still to be read. Close it when done (its
// destructor closes it too).
class Response {
 public:
  virtual ~Response() = default;
  int StatusCode = 0;
  // "404 Not Found": the code, a blank and the reason phrase.
  std::string Status;
  Header Headers;  // canonical names
  // The body length the response declares; -1 when it declares none.
  std::int64_t ContentLength = -1;

  // The first value of the header, empty when absent.
  std::string GetHeader(std::string_view name) const;

  // Reads body bytes: at least one, or an error (errors::EOF_() at the end).
  virtual Task<IoResult> Read(std::span<std::byte> p) = 0;
  virtual void Close() = 0;
};
using ResponsePtr = std::shared_ptr<Response>;

using ResponseResult = errors::Result<ResponsePtr>;

using ReadAllResult = errors::Result<std::string>;

// Error of ReadAll when the body holds more than the limit allows.
const Error& ErrBodyTooLarge();  // "response body too large"

// Reads the whole body; a limit above 0 refuses a longer body with
// ErrBodyTooLarge (wrapped with the limit) instead of cutting it, a body
// declared longer before any of it is read.
Task<ReadAllResult> ReadAll(ResponsePtr resp, std::int64_t limit = 0);

// One request. method is upper-cased; header values are added under their
// canonical names; without a non-empty "User-Agent" the process-wide one is
// sent; user information in the URL becomes basic authentication. Cancelling
// ctx aborts the request and the body read. Redirects of GET and HEAD are
// followed (at most 10). Every body is bounded (WithBodyLimit).
Task<ResponseResult> HttpRequest(ContextPtr ctx, std::string url, std::string method,
                                 const Header* header = nullptr, std::optional<std::string> body = std::nullopt,
                                 std::vector<Option> options = {});

// A TCP connection to address ("host:port") opened the way requests open
// theirs: through the routing engine (or specialProxy), else directly.
Task<constant::DialResult> DialConn(ContextPtr ctx, std::string address, std::string specialProxy = {});

// "global-ua" and "etag-support" of the settings snapshot in force.
std::string UA();
bool ETag();

// The routing engine that requests go through; none: dial directly.
void SetTunnel(constant::TunnelPtr tunnel);
constant::TunnelPtr GetTunnel();

// The TLS client for "https" URLs: the kernel's own (component/tls) unless
// replaced, as tests do; a client without Handshake puts the kernel's own
// back. Check validates the options before anything is sent; Handshake runs
// the client over conn for serverName.
struct TLSClient {
  std::function<Error(const CAOption&)> Check;
  std::function<Task<constant::DialResult>(ContextPtr ctx, net::ConnPtr conn, std::string serverName,
                                           CAOption options)>
      Handshake;
};
void SetTLSClient(TLSClient client);

}  // namespace ostrel::http
