/*
 * Checks the SOCKS5 server and client handshakes, the address codec and the UDP packet header at
 * byte level. Server tests put the whole client side on the wire in advance and compare what the
 * handshake wrote, so a reply that is missing, extra or out of order shows up. The success reply
 * is built from the connection's local address, which is why most server tests use LocalConn and
 * share kReply. Client tests script the server's replies instead, and one test runs both sides
 * against each other over loopback.
 */
#include "core/kernel/transport/socks5/socks5.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/kernel/common/net/bufio_conn.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"

namespace ostrel::transport::socks5 {
namespace {

using testing::RunTask;
using testing::ScriptConn;
namespace ip = boost::asio::ip;

std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(static_cast<char>(c));
  return s;
}
std::string Str(AddrView v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }
// Only a view: the string behind it must outlive every use. A temporary passed inline lasts to the
// end of the full expression, which is enough for the one-line checks below.
std::span<const std::uint8_t> U8(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A scripted connection whose local address is 127.0.0.1:7890.
class LocalConn final : public ScriptConn {
 public:
  using ScriptConn::ScriptConn;
  // The server answers with this address as the bound one. Port 7890 is 0x1ED2, the last two bytes
  // of kReply, so the two must be changed together.
  net::Addr LocalAddr() const override { return net::Addr::Tcp(ip::make_address("127.0.0.1"), 7890); }
};

class AliceOnly final : public auth::Authenticator {
 public:
  std::vector<std::string> Users() const override { return {"alice"}; }
  bool Verify(std::string_view u, std::string_view p) const override { return u == "alice" && p == "secret"; }
};

ServerResult Serve(LocalConn& c, const auth::Authenticator* a) {
  return RunTask([](LocalConn& c, const auth::Authenticator* a) -> Task<ServerResult> {
    co_return co_await ServerHandshake(c, a);
  }(c, a));
}

// Version 5, command 1, reserved 0, address type 3, name length 11, the name, then port 0x01BB =
// 443.
const std::string kConnectDomain = Bytes({5, 1, 0, 3, 11}) + "example.com" + Bytes({0x01, 0xBB});
const std::string kReply = Bytes({5, 0, 0, 1, 0x7F, 0, 0, 1, 0x1E, 0xD2});

TEST(Socks5Server, MethodChoice) {
  struct Case {
    const char* name;
    std::string hello;
    bool withAuth;
    std::string expectStart;
  };
  AliceOnly users;
  // Without an authenticator method 0 wins over 2 when both are offered. With one, the server
  // answers method 2 even to a client that offered only 0, and goes on to read a login.
  const Case cases[] = {
      {"none and userpass offered, no authenticator", Bytes({5, 2, 0, 2}), false, Bytes({5, 0})},
      {"only none offered to an authenticator", Bytes({5, 1, 0}), true, Bytes({5, 2})},
  };
  for (const auto& tc : cases) {
    // The script cannot wait for the server's choice, so the login has to be placed between
    // greeting and request exactly when the server will ask for it.
    std::string rest = tc.withAuth ? Bytes({1, 5}) + "alice" + Bytes({6}) + "secret" : "";
    LocalConn c({tc.hello + rest + kConnectDomain});
    ServerResult r = Serve(c, tc.withAuth ? &users : nullptr);
    EXPECT_FALSE(r.err) << tc.name << ": " << r.err.Text();
    // Only the start and the end are compared, because the case with a login has the two status
    // bytes 1, 0 between them.
    EXPECT_EQ(c.written.substr(0, 2), tc.expectStart) << tc.name;
    EXPECT_EQ(r.command, CmdConnect);
    EXPECT_EQ(r.target.String(), "example.com:443");
    EXPECT_EQ(c.written.substr(c.written.size() - kReply.size()), kReply) << tc.name;
  }
}

TEST(Socks5Server, OnlyUserPassWithoutAuthenticatorAcceptsAnyCredentials) {
  LocalConn c({Bytes({5, 1, 2}) + Bytes({1, 3}) + "bob" + Bytes({3}) + "xyz" + kConnectDomain});
  ServerResult r = Serve(c, nullptr);
  ASSERT_FALSE(r.err) << r.err.Text();
  // 5, 2 picks the user/password method; 1, 0 is the login status for success. The name is still
  // reported although nobody checked it.
  EXPECT_EQ(c.written, Bytes({5, 2, 1, 0}) + kReply);
  EXPECT_EQ(r.user, "bob");
}

TEST(Socks5Server, AuthFailures) {
  AliceOnly users;
  struct Case {
    const char* name;
    std::string sub;
    std::string user;
  };
  // An empty user name is refused at its length byte, before a password is read. The later cases
  // get past the name, so the result carries it even though the login fails.
  const Case cases[] = {
      {"empty user name", Bytes({1, 0}), ""},
      {"empty password", Bytes({1, 5}) + "alice" + Bytes({0}), "alice"},
      {"wrong password", Bytes({1, 5}) + "alice" + Bytes({5}) + "wrong", "alice"},
  };
  for (const auto& tc : cases) {
    // A valid request follows the bad login, so the check on written proves that the handshake
    // stops at status 1, 1 instead of reading on.
    LocalConn c({Bytes({5, 1, 2}) + tc.sub + kConnectDomain});
    ServerResult r = Serve(c, &users);
    EXPECT_TRUE(r.err.Is(ErrAuthFailed())) << tc.name << ": " << r.err.Text();
    EXPECT_EQ(r.err.Text(), "auth failed");
    EXPECT_EQ(r.user, tc.user) << tc.name;
    EXPECT_EQ(c.written, Bytes({5, 2, 1, 1})) << tc.name;
  }
  // An empty user name fails even when the authenticator would take it.
  LocalConn c({Bytes({5, 1, 2, 1, 0}) + kConnectDomain});
  EXPECT_TRUE(Serve(c, auth::AlwaysValid().get()).err.Is(ErrAuthFailed()));
}

TEST(Socks5Server, UnsupportedCommandAndAddress) {
  {
    LocalConn c({Bytes({5, 1, 0, 5, 2, 0, 1, 1, 2, 3, 4, 0, 80})});
    ServerResult r = Serve(c, nullptr);
    EXPECT_TRUE(r.err.Is(ErrCommandNotSupported()));
    EXPECT_EQ(r.err.Text(), "SOCKS error: 7");
    EXPECT_EQ(r.command, CmdBind);
    EXPECT_EQ(c.written, Bytes({5, 0}));  // nothing after the method selection
  }
  {
    // Address type 2 is not one of the three defined types 1, 3 and 4, so the bytes after it
    // cannot be measured or read as an address.
    LocalConn c({Bytes({5, 1, 0, 5, 1, 0, 2, 1, 2, 3, 4, 0, 80})});
    ServerResult r = Serve(c, nullptr);
    EXPECT_TRUE(r.err.Is(ErrAddressNotSupported()));
    EXPECT_EQ(r.err.Text(), "SOCKS error: 8");
    EXPECT_EQ(c.written, Bytes({5, 0}));
  }
  {
    // A connection without an IP local address cannot be answered.
    ScriptConn c({Bytes({5, 1, 0}) + kConnectDomain});
    // Serve takes a LocalConn, so this case starts the handshake itself on a plain ScriptConn. The
    // request is valid; it fails only when the reply address is built, hence nothing after the
    // method choice.
    ServerResult r = RunTask([](ScriptConn& c) -> Task<ServerResult> { co_return co_await ServerHandshake(c, nullptr); }(c));
    EXPECT_TRUE(r.err.Is(ErrAddressNotSupported()));
    EXPECT_EQ(c.written, Bytes({5, 0}));
  }
}

// What the caller sets up for a request (an association) is in place
// before the client hears the answer; a refused request is never seen.
TEST(Socks5Server, BeforeReplySeesTheRequestFirst) {
  struct Case {
    std::string request;
    bool seen;
  };
  const std::string udp = Bytes({5, 3, 0, 1, 127, 0, 0, 1, 0x30, 0x39});
  for (const Case& tc : {Case{kConnectDomain, true}, Case{udp, true}, Case{Bytes({5, 2, 0, 1, 1, 2, 3, 4, 0, 80}), false}}) {
    LocalConn c({Bytes({5, 1, 0}) + tc.request});
    // The marker differs from an empty string, so a callback that ran before anything was written
    // could not be mistaken for one that never ran.
    std::string writtenBefore = "none";
    std::uint8_t command = 0;
    ServerResult r = RunTask([](LocalConn& c, std::string& before, std::uint8_t& cmd) -> Task<ServerResult> {
      // The callback captures by reference, which holds because this coroutine's frame stays alive
      // until the awaited handshake ends.
      co_return co_await ServerHandshake(c, nullptr, [&](const ServerResult& req) {
        before = c.written;
        cmd = req.command;
      });
    }(c, writtenBefore, command));
    if (!tc.seen) {
      EXPECT_TRUE(r.err);
      EXPECT_EQ(writtenBefore, "none");
      continue;
    }
    EXPECT_FALSE(r.err) << r.err.Text();
    // Byte 1 of a request is its command, so this compares what the callback saw with what was
    // sent: 1 for the connect, 3 for the association.
    EXPECT_EQ(command, static_cast<std::uint8_t>(tc.request[1]));
    EXPECT_EQ(writtenBefore, Bytes({5, 0}));  // the method choice only
    EXPECT_EQ(c.written, Bytes({5, 0}) + kReply);
  }
}

// Messages that break RFC 1928 or RFC 1929 are refused, with or without a
// login: the login's failure status is the only answer after the method.
TEST(Socks5Server, MalformedMessagesAreRefused) {
  AliceOnly users;
  struct Case {
    const char* name;
    bool withAuth;
    std::string wire;
    const char* err;
    std::string written;
  };
  const std::string login = Bytes({1, 5}) + "alice" + Bytes({6}) + "secret";
  // The version byte is left off so that each case can put its own in front: 5 for a good request,
  // 4 or 0 for a bad one.
  const std::string request = Bytes({1, 0, 1, 1, 2, 3, 4, 0, 80});  // CMD RSV, then 1.2.3.4:80
  // The position of the fault decides the bytes written. A bad login version gives 5, 2 and then
  // status 1, 1. A bad request after a good login leaves 5, 2, 1, 0, with no request reply.
  // Without a login only 5, 0 is out, and a greeting of the wrong version gets no answer at all.
  const Case cases[] = {
      {"login of version 5", true, Bytes({5, 1, 2, 5, 5}) + "alice" + Bytes({6}) + "secret" + Bytes({5}) + request,
       "SOCKS version error", Bytes({5, 2, 1, 1})},
      {"login of version 0", true, Bytes({5, 1, 2, 0, 5}) + "alice" + Bytes({6}) + "secret" + Bytes({5}) + request,
       "SOCKS version error", Bytes({5, 2, 1, 1})},
      {"request of version 4 after a login", true, Bytes({5, 1, 2}) + login + Bytes({4}) + request,
       "SOCKS version error", Bytes({5, 2, 1, 0})},
      {"request with a reserved byte after a login", true,
       Bytes({5, 1, 2}) + login + Bytes({5, 1, 1, 1, 1, 2, 3, 4, 0, 80}), "reserved fields should be zero",
       Bytes({5, 2, 1, 0})},
      {"request of version 0", false, Bytes({5, 1, 0, 0}) + request, "SOCKS version error", Bytes({5, 0})},
      {"request with a reserved byte", false, Bytes({5, 1, 0, 5, 1, 0xff, 1, 1, 2, 3, 4, 0, 80}),
       "reserved fields should be zero", Bytes({5, 0})},
      {"association with a reserved byte", false, Bytes({5, 1, 0, 5, 3, 1, 1, 0, 0, 0, 0, 0, 0}),
       "reserved fields should be zero", Bytes({5, 0})},
      {"greeting of version 4", false, Bytes({4, 1, 0, 5}) + request, "SOCKS version error", ""},
  };
  for (const auto& tc : cases) {
    LocalConn c({tc.wire});
    ServerResult r = Serve(c, tc.withAuth ? &users : nullptr);
    EXPECT_EQ(r.err.Text(), tc.err) << tc.name;
    EXPECT_EQ(c.written, tc.written) << tc.name;
  }
}

TEST(Socks5Server, TruncatedInput) {
  const std::string full = Bytes({5, 1, 0}) + kConnectDomain;
  // Tries every strict prefix of the 21-byte exchange, from 0 to 20 bytes. The full length is left
  // out because it would succeed.
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    LocalConn c({full.substr(0, cut)});
    ServerResult r = Serve(c, nullptr);
    EXPECT_TRUE(r.err) << "cut at " << cut;
    // Which of the two errors comes depends on whether the cut falls between two reads or inside
    // one, so both are accepted.
    EXPECT_TRUE(r.err.Is(errors::EOF_()) || r.err.Is(errors::UnexpectedEOF())) << r.err.Text();
  }
}

// Through a buffered connection, as the listeners serve it after peeking
// its first byte, the handshake reads the same wherever the bytes are cut,
// and leaves what follows the request (the client's first payload) unread.
TEST(Socks5Server, BufferedConnectionReadsTheSameWhereverTheBytesAreCut) {
  struct Case {
    std::string request;
    const char* target;
  };
  const std::string payload = "GET";
  const Case cases[] = {{kConnectDomain, "example.com:443"},
                        {Bytes({5, 1, 0, 1, 10, 0, 0, 1, 0, 80}), "10.0.0.1:80"}};
  for (const Case& tc : cases) {
    const std::string full = Bytes({5, 2, 0, 2}) + tc.request + payload;
    // Starts at 1 so that the first chunk is never empty. At full.size() everything arrives in one
    // chunk and no second one is added.
    for (std::size_t cut = 1; cut <= full.size(); ++cut) {
      std::vector<std::string> chunks{full.substr(0, cut)};
      if (cut < full.size()) chunks.push_back(full.substr(cut));
      auto raw = std::make_shared<LocalConn>(chunks);
      // raw stays with the test while the coroutine gets its own pointer to the same connection,
      // so written can still be inspected after the buffered wrapper is gone.
      auto [r, rest] = RunTask([](net::ConnPtr c) -> Task<std::pair<ServerResult, std::string>> {
        net::BufferedConnPtr bc = net::NewBufferedConn(std::move(c));
        // Peeking fills the buffer without consuming, so the handshake must still find the version
        // byte as its first byte.
        co_await bc->Peek(1);
        ServerResult out = co_await ServerHandshake(*bc, nullptr);
        // Sized to the three bytes of payload. A handshake that read too far would leave fewer and
        // make the exact read fail.
        std::string after(3, '\0');
        Error e = co_await net::ReadExact(*bc, std::as_writable_bytes(std::span(after)));
        // A failed read puts its error text where the payload belongs, so the comparison below
        // fails and prints the reason.
        co_return std::pair{std::move(out), e ? e.Text() : after};
      }(raw));
      EXPECT_FALSE(r.err) << tc.target << " cut at " << cut << ": " << r.err.Text();
      EXPECT_EQ(r.command, CmdConnect);
      EXPECT_EQ(r.target.String(), tc.target) << "cut at " << cut;
      EXPECT_EQ(rest, payload) << tc.target << " cut at " << cut;
      EXPECT_EQ(raw->written, Bytes({5, 0}) + kReply) << tc.target << " cut at " << cut;
    }
  }
}

TEST(Socks5Client, Handshakes) {
  Addr target = ParseAddr("example.com:443");
  {
    // REP 5 (refused) still yields the bound address.
    ScriptConn c({Bytes({5, 0}), Bytes({5, 5, 0, 1, 10, 0, 0, 1, 0, 53})});
    // The target is passed as a view, so the Addr it looks at must live until RunTask returns.
    ClientResult r = RunTask([](ScriptConn& c, AddrView t) -> Task<ClientResult> {
      co_return co_await ClientHandshake(c, t, CmdConnect, nullptr);
    }(c, target));
    ASSERT_FALSE(r.err()) << r.err().Text();
    EXPECT_EQ(r.value().String(), "10.0.0.1:53");
    // The two equal triples mean different things: the greeting is version, one method, method 0;
    // the request is version, command 1, reserved 0.
    EXPECT_EQ(c.written, Bytes({5, 1, 0}) + Bytes({5, 1, 0}) + Str(target));
  }
  User u{"alice", "secret"};
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    const User* user;
    std::string err;
  };
  // A null user offers no login, so a server choosing method 2 fails as an authentication error.
  // With a user given, only method 2 is usable and 0xFF is turned down. In the last case the
  // method is agreed and the server's login status 1 ends it.
  const Case cases[] = {
      {"version", {Bytes({4, 0})}, nullptr, "SOCKS version error"},
      {"server wants auth, none given", {Bytes({5, 2})}, nullptr, "auth failed"},
      {"unknown method", {Bytes({5, 0xFF})}, &u, "SOCKS need auth"},
      {"rejected", {Bytes({5, 2}), Bytes({1, 1})}, &u, "rejected username/password"},
  };
  for (const auto& tc : cases) {
    ScriptConn c(tc.replies);
    ClientResult r = RunTask([](ScriptConn& c, AddrView t, const User* u) -> Task<ClientResult> {
      co_return co_await ClientHandshake(c, t, CmdConnect, u);
    }(c, target, tc.user));
    EXPECT_EQ(r.err().Text(), tc.err) << tc.name;
  }
  // Credentials go out as one RFC 1929 message.
  ScriptConn c({Bytes({5, 2}), Bytes({1, 0}), Bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 1})});
  ClientResult r = RunTask([](ScriptConn& c, AddrView t, const User* u) -> Task<ClientResult> {
    co_return co_await ClientHandshake(c, t, CmdUDPAssociate, u);
  }(c, target, &u));
  ASSERT_FALSE(r.err()) << r.err().Text();
  // With credentials the client offers method 2 alone. The login is version 1 and two
  // length-prefixed strings, and the request that follows has command 3 for the association.
  EXPECT_EQ(c.written, Bytes({5, 1, 2, 1, 5}) + "alice" + Bytes({6}) + "secret" + Bytes({5, 3, 0}) + Str(target));
  // 256 does not fit the one-byte length of the login message. The client must find this before
  // the greeting goes out, hence no script and an empty written.
  User longName{std::string(256, 'a'), "x"};
  ScriptConn c2;
  ClientResult r2 = RunTask([](ScriptConn& c, AddrView t, const User* u) -> Task<ClientResult> {
    co_return co_await ClientHandshake(c, t, CmdConnect, u);
  }(c2, target, &longName));
  EXPECT_TRUE(r2.err());
  EXPECT_EQ(c2.written, "");
}

// Both sides over a loopback TCP pair, with and without credentials.
TEST(Socks5, ClientAgainstServer) {
  AliceOnly users;
  for (bool withAuth : {false, true}) {
    // Returns both results from one coroutine, so the connection pair, the user and the target
    // stay in its frame until both sides have finished.
    auto both = [](bool withAuth, const auth::Authenticator* a) -> Task<std::pair<ServerResult, ClientResult>> {
      using namespace boost::asio::experimental::awaitable_operators;
      testing::Pair p = co_await testing::MakePair();
      Addr target = ParseAddr("[2001:db8::1]:8443");
      User u{"alice", "secret"};
      auto server = [](net::ConnPtr c, const auth::Authenticator* a) -> Task<ServerResult> {
        co_return co_await ServerHandshake(*c, a);
      };
      auto client = [](net::ConnPtr c, Addr t, const User* u) -> Task<ClientResult> {
        co_return co_await ClientHandshake(*c, t, CmdConnect, u);
      };
      // The && operator runs both handshakes together and waits for both. Run one after the other
      // they would hang, since each side waits for bytes the other has yet to send.
      auto [s, c] = co_await (server(p.server, a) && client(p.client, target, withAuth ? &u : nullptr));
      co_return std::make_pair(s, c);
    };
    auto [s, c] = RunTask(both(withAuth, withAuth ? &users : nullptr));
    ASSERT_FALSE(s.err) << s.err.Text();
    ASSERT_FALSE(c.err()) << c.err().Text();
    EXPECT_EQ(s.target.String(), "[2001:db8::1]:8443");
    EXPECT_EQ(s.user, withAuth ? "alice" : "");
    // One type byte, four address bytes and two port bytes. The pair listens on loopback IPv4, so
    // the bound address has this form although the target was IPv6.
    EXPECT_EQ(c.value().size(), 7u);  // 127.0.0.1 as type 1
  }
}

TEST(Socks5Addr, ParseAddr) {
  EXPECT_EQ(Str(ParseAddr("example.org:443")), Bytes({3, 11}) + "example.org" + Bytes({1, 0xBB}));
  // A mapped IPv6 literal is reduced to IPv4 when parsed from text, giving type 1 and 7 bytes
  // rather than 19.
  EXPECT_EQ(Str(ParseAddr("[::ffff:10.0.0.1]:53")), Bytes({1, 10, 0, 0, 1, 0, 53}));
  // An empty host is accepted as a name of length zero: type 3, length 0, then the port.
  EXPECT_EQ(Str(ParseAddr(":80")), Bytes({3, 0, 0, 80}));
  EXPECT_EQ(ParseAddr("[2001:db8::1]:80").size(), 19u);
  EXPECT_EQ(ParseAddr("[fe80::1%eth0]:80").View()[0], AtypDomainName);  // a zone makes it a name
  // The port must be plain digits up to 65535: no sign, no missing port, no empty port. An open
  // bracket without its partner fails too. Failure is an empty address.
  for (const char* bad : {"a:65536", "a:+80", "a:-1", "a", "a:", "[::1:80"})
    EXPECT_TRUE(ParseAddr(bad).empty()) << bad;
  EXPECT_TRUE(ParseAddr(std::string(256, 'x') + ":80").empty());
  // The name length is one byte, so 255 is the limit: 1 type + 1 length + 255 + 2 port = 259, the
  // largest address there is.
  EXPECT_EQ(ParseAddr(std::string(255, 'x') + ":80").size(), 259u);
}

TEST(Socks5Addr, StdAddrPortAndNetAddr) {
  // This conversion keeps a mapped address as type 4 with 19 bytes, while ParseAddrToSocksAddr
  // below reduces the same address to 7 bytes. Callers cannot swap one for the other.
  EXPECT_EQ(AddrFromStdAddrPort(ip::make_address("::ffff:10.0.0.1"), 53).size(), 19u);
  EXPECT_EQ(AddrFromStdAddrPort(ip::make_address("10.0.0.1"), 53).size(), 7u);
  EXPECT_EQ(Str(AddrFromStdAddrPort(ip::address_v6(), 0)), std::string(1, 4) + std::string(18, '\0'));
  EXPECT_EQ(ParseAddrToSocksAddr(net::Addr::Udp(ip::make_address("::ffff:10.0.0.1"), 53)).size(), 7u);
  // The numeric scope of an IP address object is dropped and type 4 kept, unlike the zone in
  // ParseAddr's text, which turns the host into a name.
  EXPECT_EQ(ParseAddrToSocksAddr(net::Addr::Tcp(ip::make_address("fe80::1%1"), 1)).size(), 19u);
  EXPECT_EQ(ParseAddrToSocksAddr(net::Addr::Fqdn("tcp", "a.b", 80)).String(), "a.b:80");
  EXPECT_TRUE(ParseAddrToSocksAddr(net::Addr()).empty());
}

TEST(Socks5Addr, String) {
  std::string v6 = Bytes({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80});
  EXPECT_EQ(AddrString(U8(v6)), "[2001:db8::1]:80");
  // A type 4 address with the ::ffff: prefix prints in dotted form, so its text parses back as
  // type 1, not as the same bytes.
  std::string mapped = Bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0, 53});
  EXPECT_EQ(AddrString(U8(mapped)), "10.0.0.1:53");
  // Any host that contains a colon gets brackets, even a name, so the port can still be told
  // apart.
  EXPECT_EQ(AddrString(U8(Bytes({3, 3}) + "a:b" + Bytes({0, 1}))), "[a:b]:1");
  EXPECT_EQ(AddrString(U8(Bytes({9, 1, 2}))), ":");
  EXPECT_EQ(AddrString(U8(Bytes({1, 1, 2}))), ":");  // shorter than its type: no overread
  EXPECT_EQ(AddrString({}), ":");
}

TEST(Socks5Addr, SplitAddr) {
  EXPECT_TRUE(SplitAddr({}).empty());
  // A name needs its length byte before its size is known, and then all the bytes it announces:
  // the next case declares 5 and has 1. Both give an empty result, as does the unknown type 2.
  EXPECT_TRUE(SplitAddr(U8(Bytes({3}))).empty());
  EXPECT_TRUE(SplitAddr(U8(Bytes({3, 5, 'a'}))).empty());
  EXPECT_TRUE(SplitAddr(U8(Bytes({2, 1, 2, 3, 4, 5, 6}))).empty());
  // Returns only the leading address, 1 + 4 + 2 = 7 of the 9 bytes, so a caller can take the rest
  // as payload.
  EXPECT_EQ(SplitAddr(U8(Bytes({1, 1, 2, 3, 4, 5, 6, 7, 8}))).size(), 7u);
}

TEST(Socks5Addr, ReadAddr) {
  auto read = [](std::string in, std::size_t bufSize) {
    return RunTask([](std::string in, std::size_t n) -> Task<errors::Result<std::string>> {
      ScriptConn c({in});
      std::vector<std::uint8_t> buf(n);
      ReadAddrResult r = co_await ReadAddr(c, buf);
      // buf ends with this coroutine, so the address is copied into a string before it is
      // returned.
      co_return errors::Result<std::string>(Str(r.value()), r.err());
    }(std::move(in), bufSize));
  };
  EXPECT_EQ(read(Bytes({3, 1, 'a', 0, 1, 9}), 259).value(), Bytes({3, 1, 'a', 0, 1}));
  // The buffer must have room for the largest address, 259 bytes, whatever the type. This one
  // needs only 7, yet 258 is refused.
  EXPECT_TRUE(read(Bytes({1, 1, 2, 3, 4, 0, 1}), 258).err().Is(errors::ShortBuffer()));
  EXPECT_TRUE(read(Bytes({5}), 259).err().Is(ErrAddressNotSupported()));
  EXPECT_TRUE(read(Bytes({4, 1, 2}), 259).err().Is(errors::UnexpectedEOF()));

  // ReadAddr0 through a buffered connection uses its byte reads.
  auto r0 = RunTask([]() -> Task<ReadAddr0Result> {
    auto c = std::make_shared<ScriptConn>(std::vector<std::string>{Bytes({3, 2, 'h', 'i', 0, 7, 'x'})});
    auto bc = net::NewBufferedConn(c);
    co_return co_await ReadAddr0(*bc);
  }());
  ASSERT_FALSE(r0.err) << r0.err.Text();
  EXPECT_EQ(r0.addr.String(), "hi:7");
  // 1 type + 1 length + 2 letters + 2 port. The trailing x is not part of the address.
  EXPECT_EQ(r0.addr.size(), 6u);
}

TEST(Socks5UDP, DecodeAndEncode) {
  struct Case {
    std::string in;
    std::string err;
  };
  // A packet starts with two reserved bytes and a fragment number, then the address. The checks
  // run in that order, so each case is sound up to the field named in its error; the last two have
  // an unknown type and an IPv4 address cut after three bytes.
  const Case cases[] = {
      {Bytes({0, 0, 0, 1}), "insufficient length of packet"},
      {Bytes({0, 1, 0, 1, 1}), "reserved fields should be zero"},
      {Bytes({0, 0, 1, 1, 1, 2, 3, 4, 0, 1}), "discarding fragmented payload"},
      {Bytes({0, 0, 0, 5, 1, 2, 3}), "failed to read UDP header"},
      {Bytes({0, 0, 0, 1, 1, 2, 3}), "failed to read UDP header"},
  };
  for (const auto& tc : cases) EXPECT_EQ(DecodeUDPPacket(U8(tc.in)).err.Text(), tc.err) << tc.err;
  // A header with no payload is a valid packet: ten bytes pass and give an empty payload. The
  // string is named, not temporary, because the decoded address is used further down.
  std::string whole = Bytes({0, 0, 0, 1, 1, 2, 3, 4, 0, 53});
  DecodedPacket d = DecodeUDPPacket(U8(whole));
  ASSERT_FALSE(d.err);
  EXPECT_TRUE(d.payload.empty());
  EXPECT_EQ(AddrString(d.addr), "1.2.3.4:53");

  auto [enc, err] = EncodeUDPPacket(d.addr, U8("hello"));
  ASSERT_FALSE(err);
  DecodedPacket back = DecodeUDPPacket(enc);
  EXPECT_EQ(Str(back.payload), "hello");
  EXPECT_EQ(EncodeUDPPacket({}, U8("x")).err().Text(), "address is invalid");
}

TEST(Socks5Errors, Codes) {
  EXPECT_EQ(SocksError(1).Text(), "SOCKS error: 1");
  // ErrorCode gives the code back only for errors that carry one. A failed login has none, so a
  // caller must be ready for an empty optional.
  EXPECT_EQ(ErrorCode(SocksError(5)), std::optional<std::uint8_t>(5));
  EXPECT_EQ(ErrorCode(ErrCommandNotSupported()), std::optional<std::uint8_t>(7));
  EXPECT_FALSE(ErrorCode(ErrAuthFailed()).has_value());
  // Is compares the code and not the object: an error built from 8 equals the named one.
  EXPECT_TRUE(SocksError(8).Is(ErrAddressNotSupported()));
}

}  // namespace
}  // namespace ostrel::transport::socks5
