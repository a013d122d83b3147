#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/errors/format.hpp"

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

}  // namespace
}  // namespace ostrel
