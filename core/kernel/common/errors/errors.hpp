// Errors as values: a nil Error means success. An error carries its full text,
// the error it wraps (for Is) and, when it came from the system, its code.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <boost/system/error_code.hpp>

namespace ostrel {

class Error {
 public:
  Error() = default;

  // A new error with this text and nothing wrapped.
  static Error New(std::string text);
  // An error whose text is `text` and which wraps `cause`.
  static Error Wrap(std::string text, Error cause);
  // A system error; the common I/O conditions map to the kernel's sentinels.
  static Error FromCode(const boost::system::error_code& ec);
  // An error with this text and a system code: Is matches it with every
  // system error of that code, whatever its text.
  static Error WithCode(std::string text, const boost::system::error_code& ec);

  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool IsNil() const noexcept { return node_ == nullptr; }

  // The full text, empty for nil.
  const std::string& Text() const noexcept;
  // The wrapped error, nil when there is none.
  Error Unwrap() const;
  // True when this error or one it wraps is `target` (the same sentinel, or
  // the same system code).
  bool Is(const Error& target) const noexcept;
  boost::system::error_code Code() const noexcept;

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// The result of one read or write: bytes moved, and the error if any. Data and
// an error may come together.
struct IoResult {
  std::size_t n = 0;
  Error err;
};

namespace errors {
// Sentinels: compare with Error::Is.
const Error& EOF_();               // "EOF": the stream ended normally
const Error& UnexpectedEOF();      // "unexpected EOF"
const Error& ClosedPipe();         // "io: read/write on closed pipe"
const Error& NetClosed();          // "use of closed network connection"
const Error& DeadlineExceeded();   // "i/o timeout"
const Error& ShortBuffer();        // "short buffer"
const Error& Canceled();           // "context canceled"
const Error& ContextDeadline();    // "context deadline exceeded"
const Error& BufferFull();         // "bufio: buffer full"
const Error& InvalidUnreadByte();  // "bufio: invalid use of UnreadByte"
// "connection refused": carries the system's ECONNREFUSED, so a refused
// connect from the system (Error::FromCode) is this error for Is as well.
const Error& ConnectionRefused();

// True for errors that count as a time-out (a passed deadline).
bool IsTimeout(const Error& e) noexcept;

// A network operation error: "<op> <net>: <err>", wrapping err.
Error OpError(std::string_view op, std::string_view net, const Error& err);
}  // namespace errors

}  // namespace ostrel
