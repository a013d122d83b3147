/*
 * Implements errors as shared, immutable nodes, each holding a text, an optional cause and an
 * optional system code. Copying an Error shares its node, and the sentinels rely on that: each is
 * one node kept for the life of the process, recognised by its address. System errors enter
 * through FromCode, which turns the common ones into sentinels, and Is later walks the chain of
 * causes to find them.
 */
#include "core/kernel/common/errors/errors.hpp"

#include <boost/asio/error.hpp>

namespace ostrel {

struct Error::Node {
  std::string text;
  Error cause;
  boost::system::error_code code;
};

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), Error(), {}}));
}

Error Error::Wrap(std::string text, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(cause), {}}));
}

Error Error::FromCode(const boost::system::error_code& ec) {
  namespace ae = boost::asio::error;
  // A code that signals success becomes nil, so a caller can convert every result without testing
  // it first.
  if (!ec) return Error();
  // These three return the sentinel itself, which has no code, so Code() on the result is empty
  // and the system's own message is gone.
  if (ec == ae::eof) return errors::EOF_();
  if (ec == ae::timed_out) return errors::DeadlineExceeded();
  if (ec == ae::bad_descriptor) return errors::NetClosed();
  return Error(std::make_shared<const Node>(Node{ec.message(), Error(), ec}));
}

Error Error::WithCode(std::string text, const boost::system::error_code& ec) {
  return Error(std::make_shared<const Node>(Node{std::move(text), Error(), ec}));
}

const std::string& Error::Text() const noexcept {
  // Static, so the reference returned for a nil error stays valid.
  static const std::string empty;
  return node_ ? node_->text : empty;
}

Error Error::Unwrap() const { return node_ ? node_->cause : Error(); }

boost::system::error_code Error::Code() const noexcept { return node_ ? node_->code : boost::system::error_code(); }

bool Error::Is(const Error& target) const noexcept {
  // A nil target matches only a nil error.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.node_.get()) {
    if (n == target.node_.get()) return true;
    // The first test keeps errors without a code from matching each other through their equal
    // empty codes.
    if (n->code && n->code == target.node_->code) return true;
  }
  return false;
}

namespace errors {

#define OSTREL_SENTINEL(fn, text)          \
  const Error& fn() {                      \
    static const Error* e = new Error(Error::New(text)); /* never destroyed: used by threads at exit */ \
    return *e;                             \
  }

OSTREL_SENTINEL(EOF_, "EOF")
OSTREL_SENTINEL(UnexpectedEOF, "unexpected EOF")
OSTREL_SENTINEL(ClosedPipe, "io: read/write on closed pipe")
OSTREL_SENTINEL(NetClosed, "use of closed network connection")
OSTREL_SENTINEL(DeadlineExceeded, "i/o timeout")
OSTREL_SENTINEL(ShortBuffer, "short buffer")
OSTREL_SENTINEL(ShortWrite, "short write")
OSTREL_SENTINEL(Canceled, "context canceled")
OSTREL_SENTINEL(ContextDeadline, "context deadline exceeded")
OSTREL_SENTINEL(BufferFull, "bufio: buffer full")
OSTREL_SENTINEL(InvalidUnreadByte, "bufio: invalid use of UnreadByte")
#undef OSTREL_SENTINEL

const Error& ConnectionRefused() {
  // The code is what makes this match: FromCode builds a new node for a refused connection, so
  // comparing addresses alone would fail.
  static const Error* e =
      new Error(Error::WithCode("connection refused", make_error_code(boost::asio::error::connection_refused)));
  return *e;
}

bool IsTimeout(const Error& e) noexcept {
  return e.Is(DeadlineExceeded()) || e.Is(ContextDeadline());
}

Error OpError(std::string_view op, std::string_view net, const Error& err) {
  std::string text;
  // The 3 covers the space and the ": ", as in "dial tcp: connection refused".
  text.reserve(op.size() + net.size() + err.Text().size() + 3);
  text.append(op).append(" ").append(net).append(": ").append(err.Text());
  return Error::Wrap(std::move(text), err);
}

}  // namespace errors
}  // namespace ostrel
