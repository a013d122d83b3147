// HTTP/1.1 message heads: ordered header fields, a parser with hard limits
// that works on bytes alone (no connection), and writers that keep the field
// order they were given. The connection helpers read one head and hand back
// the bytes that arrived behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/conn.hpp"

namespace ostrel::transport::http {

// "content-type" -> "Content-Type".
std::string CanonicalKey(std::string_view name);

// Header fields in the order they were added or received; names compare
// without regard to case.
class Fields {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value, empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  void Add(std::string name, std::string value);
  // Replaces every value of name with one, kept at the first one's place
  // (appended when absent).
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<Field>& All() const noexcept { return fields_; }
  std::size_t Size() const noexcept { return fields_.size(); }
  bool Empty() const noexcept { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct Limits {
  std::size_t maxLine = 8 * 1024;        // one request/status line or field line
  std::size_t maxHeadBytes = 64 * 1024;  // the whole head
  std::size_t maxFields = 100;
};

struct RequestHead {
  std::string method;
  std::string target;  // as sent: "/path?q", "host:port" for CONNECT, or absolute
  std::string proto = "HTTP/1.1";
  Fields fields;
};

struct ResponseHead {
  std::string proto = "HTTP/1.1";
  int code = 0;
  std::string reason;
  Fields fields;
  // "101 Switching Protocols".
  std::string Status() const;
};

enum class ParseState { NeedMore, Done, Bad };

struct ParseResult {
  ParseState state = ParseState::NeedMore;
  std::size_t consumed = 0;  // head bytes, the blank line included (Done)
  Error err;                 // Bad
};

// Parses one head from the front of data. NeedMore while the head is not
// complete and still within the limits.
ParseResult ParseRequestHead(std::string_view data, RequestHead& out, const Limits& limits = {});
ParseResult ParseResponseHead(std::string_view data, ResponseHead& out, const Limits& limits = {});

// The head text, fields in their order, names as stored.
std::string WriteRequestHead(const RequestHead& h);
std::string WriteResponseHead(const ResponseHead& h);

// The standard reason phrase of a status code ("" for unknown codes).
std::string_view ReasonPhrase(int code);

struct ReadRequestResult {
  RequestHead head;
  net::ConnPtr conn;  // delivers the bytes behind the head first
  Error err;
};
struct ReadResponseResult {
  ResponseHead head;
  net::ConnPtr conn;
  Error err;
};

// Read one head from conn within the limits; the returned connection replays
// what was read past the head.
Task<ReadRequestResult> ReadRequest(net::ConnPtr conn, Limits limits = {});
Task<ReadResponseResult> ReadResponse(net::ConnPtr conn, Limits limits = {});

// The body framing of a message head: Content-Length, chunked, or none.
struct BodyFraming {
  bool chunked = false;
  bool hasLength = false;
  std::uint64_t length = 0;
};
errors::Result<BodyFraming> GetBodyFraming(const Fields& f);

}  // namespace ostrel::transport::http
