/*
 * Feeds scripted client bytes to the SOCKS4/4a server handshake and checks both the parsed result
 * and the exact bytes answered. Serve runs ServerHandshake to its end on a ScriptConn, whose
 * written string afterwards holds all the client would have heard. A null authenticator accepts
 * any user id. The last test checks the authenticator table by itself.
 */
#include "core/kernel/transport/socks4/socks4.hpp"

#include <gtest/gtest.h>

#include "core/kernel/common/tests/net_test_util.hpp"

namespace ostrel::transport::socks4 {
namespace {

using testing::RunTask;
using testing::ScriptConn;

std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(static_cast<char>(c));
  return s;
}

ServerResult Serve(ScriptConn& c, const auth::Authenticator* a) {
  // Inputs are parameters, not captures: a coroutine keeps its parameters in its own frame, so the
  // task does not lean on the lifetime of the lambda object.
  return RunTask([](ScriptConn& c, const auth::Authenticator* a) -> Task<ServerResult> {
    co_return co_await ServerHandshake(c, a);
  }(c, a));
}

TEST(Socks4Server, PlainAndSocks4a) {
  {
    ScriptConn c({Bytes({4, 1, 0, 80, 127, 0, 0, 1, 0})});
    ServerResult r = Serve(c, nullptr);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.target, "127.0.0.1:80");
    EXPECT_EQ(r.user, "");
    EXPECT_EQ(r.command, CmdConnect);
    // The grant is a zero byte and 0x5A, then the port and address copied from the request.
    EXPECT_EQ(c.written, Bytes({0, 0x5A, 0, 80, 127, 0, 0, 1}));
  }
  {
    ScriptConn c({Bytes({4, 1, 1, 0xBB, 0, 0, 0, 1, 0}) + "example.com" + Bytes({0})});
    ServerResult r = Serve(c, nullptr);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.target, "example.com:443");
    EXPECT_EQ(c.written, Bytes({0, 0x5A, 1, 0xBB, 0, 0, 0, 1}));
  }
  {
    // 0.0.0.0 is no SOCKS4a marker: nothing more is read.
    ScriptConn c({Bytes({4, 1, 0, 1, 0, 0, 0, 0}) + "bob" + Bytes({0}) + "rest"});
    ServerResult r = Serve(c, nullptr);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.target, "0.0.0.0:1");
    EXPECT_EQ(r.user, "bob");
  }
  {
    ScriptConn c({Bytes({4, 1, 0, 1, 0, 0, 0, 1, 0}) + "fe80::1" + Bytes({0})});
    EXPECT_EQ(Serve(c, nullptr).target, "[fe80::1]:1");
  }
}

TEST(Socks4Server, Failures) {
  struct Case {
    const char* name;
    std::string in;
    std::string err;
    std::uint8_t command;
  };
  // The command is reported once the fixed eight bytes are accepted, so a bad version or short
  // request leaves 0, while a refused bind still shows 2. None of these failures is answered.
  const Case cases[] = {
      {"version", Bytes({5, 1, 0, 80, 1, 2, 3, 4, 0}), "version code mismatched", 0},
      {"bind", Bytes({4, 2, 0, 80, 1, 2, 3, 4, 0}), "command not supported", 2},
      {"short request", Bytes({4, 1, 0}), "unexpected EOF", 0},
      {"user without end", Bytes({4, 1, 0, 80, 1, 2, 3, 4}) + "ab", "EOF", 1},
      {"257-byte user", Bytes({4, 1, 0, 80, 1, 2, 3, 4}) + std::string(257, 'u') + Bytes({0}),
       "readUntilNull: data too long", 1},
      {"257-byte host", Bytes({4, 1, 0, 80, 0, 0, 0, 9, 0}) + std::string(257, 'h') + Bytes({0}),
       "readUntilNull: data too long", 1},
  };
  for (const auto& tc : cases) {
    ScriptConn c({tc.in});
    ServerResult r = Serve(c, nullptr);
    EXPECT_EQ(r.err.Text(), tc.err) << tc.name;
    EXPECT_EQ(r.command, tc.command) << tc.name;
    EXPECT_EQ(c.written, "") << tc.name;
  }
  // 256 bytes is the longest user id taken, the ending null not counted.
  ScriptConn ok({Bytes({4, 1, 0, 80, 1, 2, 3, 4}) + std::string(256, 'u') + Bytes({0})});
  ServerResult r = Serve(ok, nullptr);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.user.size(), 256u);
}

TEST(Socks4Server, AuthenticatorRejectsUserIds) {
  auto users = auth::NewAuthenticator({{"alice", "secret"}, {"nopass", ""}});
  {
    ScriptConn c({Bytes({4, 1, 0, 80, 1, 2, 3, 4}) + "alice" + Bytes({0})});
    ServerResult r = Serve(c, users.get());
    EXPECT_TRUE(r.err.Is(ErrRequestRejected()));
    EXPECT_EQ(r.user, "alice");
    // A refusal echoes port and address like a grant, with code 93 in place of 0x5A.
    EXPECT_EQ(c.written, Bytes({0, 93, 0, 80, 1, 2, 3, 4}));
  }
  {
    // A user whose password is empty passes.
    ScriptConn c({Bytes({4, 1, 0, 80, 1, 2, 3, 4}) + "nopass" + Bytes({0})});
    EXPECT_FALSE(Serve(c, users.get()).err);
  }
  EXPECT_TRUE(isReservedIP(boost::asio::ip::make_address_v4("0.0.0.255")));
  EXPECT_FALSE(isReservedIP(boost::asio::ip::make_address_v4("0.0.1.0")));
}

TEST(Authenticator, Table) {
  EXPECT_EQ(auth::NewAuthenticator({}), nullptr);
  // With a repeated name the last password wins in Verify, yet Users lists the entries as given,
  // duplicate included.
  auto a = auth::NewAuthenticator({{"a", "1"}, {"b", "2"}, {"a", "3"}});
  EXPECT_FALSE(a->Verify("a", "1"));
  EXPECT_TRUE(a->Verify("a", "3"));
  EXPECT_FALSE(a->Verify("b", "22"));
  EXPECT_FALSE(a->Verify("c", ""));
  EXPECT_EQ(a->Users(), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(auth::AlwaysValid()->Verify("", ""));
}

}  // namespace
}  // namespace ostrel::transport::socks4
