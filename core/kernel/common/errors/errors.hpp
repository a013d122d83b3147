// Errors as values: a nil Error means success. An error carries its full text,
// the error it wraps (for Is) and, when it came from the system, its code.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <boost/system/error_code.hpp>

namespace ostrel {

// Neither an Error nor a Result may be dropped unread: a call whose failure
// does not matter is cast to void, with the reason beside it unless it is
// a close, a deadline or a block given back to the pool.
class [[nodiscard]] Error {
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

namespace errors {

// What a fallible call gives back: a value and an error. A set error means
// the call failed; some calls (short reads, partial parses) still hand back
// what they had, so the value is kept either way. Destructures as
// `auto [v, err] = f();`.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result() = default;
  Result(T value, Error err) : value_(std::move(value)), err_(std::move(err)) {}
  // A failure: the value stays default.
  Result(Error err) : value_(), err_(std::move(err)) {}
  // Widens the value, as a derived pointer to its base.
  template <class U>
    requires(!std::is_same_v<U, T> && std::is_convertible_v<U, T>)
  Result(Result<U> other)
      : value_(std::move(other).value()), err_(std::move(other).err()) {}

  bool ok() const noexcept { return err_.IsNil(); }
  const Error& err() const& noexcept { return err_; }
  Error& err() & noexcept { return err_; }
  Error err() && noexcept { return std::move(err_); }
  T& value() & noexcept { return value_; }
  const T& value() const& noexcept { return value_; }
  T&& value() && noexcept { return std::move(value_); }

  template <std::size_t I>
  decltype(auto) get() & noexcept {
    if constexpr (I == 0) return (value_); else return (err_);
  }
  template <std::size_t I>
  decltype(auto) get() const& noexcept {
    if constexpr (I == 0) return (value_); else return (err_);
  }
  template <std::size_t I>
  decltype(auto) get() && noexcept {
    if constexpr (I == 0) return std::move(value_); else return std::move(err_);
  }

 private:
  T value_{};
  Error err_;
};

// Sentinels: compare with Error::Is.
const Error& EOF_();               // "EOF": the stream ended normally
const Error& UnexpectedEOF();      // "unexpected EOF"
const Error& ClosedPipe();         // "io: read/write on closed pipe"
const Error& NetClosed();          // "use of closed network connection"
const Error& DeadlineExceeded();   // "i/o timeout"
const Error& ShortBuffer();        // "short buffer"
const Error& ShortWrite();         // "short write": a writer took part and gave no error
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

// The result of one read or write: bytes moved, and the error if any. Data and
// an error may come together.
using IoResult = errors::Result<std::size_t>;

}  // namespace ostrel

template <class T>
struct std::tuple_size<ostrel::errors::Result<T>> : std::integral_constant<std::size_t, 2> {};
template <class T>
struct std::tuple_element<0, ostrel::errors::Result<T>> {
  using type = T;
};
template <class T>
struct std::tuple_element<1, ostrel::errors::Result<T>> {
  using type = ostrel::Error;
};
