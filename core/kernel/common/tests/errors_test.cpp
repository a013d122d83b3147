#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/tests/run_task.hpp"

#include <memory>
#include <string>

namespace ostrel {
namespace {

TEST(Errorf, WrapsTheFirstWrappedError) {
  Error inner = errors::DeadlineExceeded();
  Error e = Errorf("proxy group[%d]: %w", 3, inner);
  EXPECT_EQ(e.Text(), "proxy group[3]: i/o timeout");
  EXPECT_TRUE(e.Is(errors::DeadlineExceeded()));
  EXPECT_TRUE(errors::IsTimeout(e));
  EXPECT_FALSE(e.Is(errors::EOF_()));
  EXPECT_EQ(e.Unwrap(), inner);

  Error twice = Errorf("outer: %w", e);
  EXPECT_TRUE(twice.Is(errors::DeadlineExceeded()));
  Error plain = Errorf("no wrap: %v", inner);
  EXPECT_FALSE(plain.Is(errors::DeadlineExceeded()));
  EXPECT_EQ(plain.Text(), "no wrap: i/o timeout");
}

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  };
  Error nil;
  Case cases[] = {
      {Sprintf("%v %s %d", 7, "x", -2), "7 x -2"},
      {Sprintf("%q", "a\"b\n\x01"), R"("a\"b\n\x01")"},
      {Sprintf("%q", "héllo"), "\"héllo\""},
      {Sprintf("%v", nil), "<nil>"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%x %X %#x", 255, 255u, 16), "ff FF 0x10"},
      {Sprintf("%x", std::string("\x01\xff")), "01ff"},
      {Sprintf("%05d|%-4d|%4s", 42, 7, "ab"), "00042|7   |  ab"},
      {Sprintf("%.2f %v", 3.14159, 0.5), "3.14 0.5"},
      {Sprintf("100%%"), "100%"},
      // Formats built at run time are not checked; mistakes show in the text.
      {Sprintf(RuntimeFormat{"%d"}), "%!d(MISSING)"},
      {Sprintf(RuntimeFormat{"%d"}, 1, 2), "1%!(EXTRA 2)"},
      {Sprintf("%+d %c", 5, 'z'), "+5 z"},
      {Sprintf("%.3s", "abcdef"), "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Error, FromCodeMapsSentinels) {
  EXPECT_TRUE(Error::FromCode(make_error_code(boost::asio::error::eof)).Is(errors::EOF_()));
  EXPECT_TRUE(Error::FromCode(boost::system::error_code()).IsNil());
  Error refused = Error::FromCode(make_error_code(boost::asio::error::connection_refused));
  EXPECT_TRUE(refused.Is(Error::FromCode(make_error_code(boost::asio::error::connection_refused))));
  EXPECT_FALSE(refused.Text().empty());
  Error op = errors::OpError("read", "pipe", errors::DeadlineExceeded());
  EXPECT_EQ(op.Text(), "read pipe: i/o timeout");
  EXPECT_TRUE(errors::IsTimeout(op));
}

// A refusal is recognised by what it is, not by how its text reads: the
// system's own text ("Connection refused") and wrappings of it count, a text
// that only mentions the words does not.
TEST(Error, ConnectionRefusedByIdentity) {
  const Error fromSystem = Error::FromCode(make_error_code(boost::asio::error::connection_refused));
  const struct {
    const char* what;
    Error err;
    bool refused;
  } cases[] = {
      {"system code", fromSystem, true},
      {"dial op error", errors::OpError("dial", "tcp 127.0.0.1:1", fromSystem), true},
      {"wrapped sentinel", Errorf("connect: %w", errors::ConnectionRefused()), true},
      {"sentinel", errors::ConnectionRefused(), true},
      {"text only", Error::New("dial tcp 127.0.0.1:1: connect: connection refused"), false},
      {"other code", Error::FromCode(make_error_code(boost::asio::error::connection_reset)), false},
      {"nil", Error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Is(errors::ConnectionRefused()), c.refused) << c.what;
  EXPECT_EQ(errors::ConnectionRefused().Text(), "connection refused");
  EXPECT_EQ(errors::OpError("dial", "tcp 127.0.0.1:1", fromSystem).Text(),
            "dial tcp 127.0.0.1:1: " + fromSystem.Text())
      << "the system's text is kept as it is";
}

// A parse step, and a caller that adds context to its failure.
errors::Result<std::unique_ptr<int>> ParseDigit(char c) {
  if (c < '0' || c > '9') return Errorf("not a digit: %q", std::string(1, c));
  return {std::make_unique<int>(c - '0'), Error()};
}
errors::Result<std::unique_ptr<int>> ParseField(char c) {
  auto [v, err] = ParseDigit(c);
  if (err) return Errorf("field: %w", err);
  return {std::move(v), Error()};
}
struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {};
Task<errors::Result<std::string>> ShortRead() { co_return errors::Result<std::string>("par", errors::UnexpectedEOF()); }

TEST(Result, DestructuresAndCarriesErrorsThroughCallers) {
  // A move-only value comes out of the binding, not a copy of it.
  auto [v, err] = ParseField('7');
  ASSERT_FALSE(err);
  ASSERT_NE(v, nullptr);
  std::unique_ptr<int> taken = std::move(v);
  EXPECT_EQ(*taken, 7);

  // A failure keeps its identity through the wrapping and leaves no value.
  auto bad = ParseField('x');
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().Text(), "field: not a digit: \"x\"");
  EXPECT_EQ(bad.err().Unwrap().Text(), "not a digit: \"x\"");
  EXPECT_EQ(bad.value(), nullptr);

  // Widening a derived pointer keeps the error that came with it.
  errors::Result<std::shared_ptr<Base>> widened =
      errors::Result<std::shared_ptr<Derived>>(std::make_shared<Derived>(), errors::EOF_());
  EXPECT_NE(widened.value(), nullptr);
  EXPECT_TRUE(widened.err().Is(errors::EOF_()));

  // Data and an error together survive a coroutine hand-over.
  auto [data, readErr] = testing::RunTask(ShortRead());
  EXPECT_EQ(data, "par");
  EXPECT_TRUE(readErr.Is(errors::UnexpectedEOF()));
}

}  // namespace
}  // namespace ostrel
