#include "core/kernel/transport/gun/gun.hpp"

#include <gtest/gtest.h>

#include "core/kernel/common/net/deadline/pipe.hpp"
#include "core/kernel/common/tests/run_task.hpp"

namespace ostrel::gun {
namespace {

using testing::RunTask;
namespace h2 = transport::http::h2;

std::span<const std::uint8_t> U(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(GunMessage, FramingAndPaths) {
  struct Case {
    std::size_t size;
    std::string prefix;  // compression flag, length, tag, varint
  } cases[] = {
      {0, std::string("\0\0\0\0\x02\x0a\x00", 7)},
      {5, std::string("\0\0\0\0\x07\x0a\x05", 7)},
      {300, std::string("\0\0\0\x01\x2f\x0a\xac\x02", 8)},
  };
  for (const auto& c : cases) {
    std::string data(c.size, 'd');
    auto m = EncodeMessage(U(data));
    EXPECT_EQ(std::string(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(c.prefix.size())), c.prefix) << c.size;
    auto [back, err] = DecodeMessage(std::span(m).subspan(5));
    ASSERT_FALSE(err);
    EXPECT_EQ(back.size(), c.size);
  }
  // Other fields are skipped; a length past the end is malformed.
  std::string other("\x10\x05\x1a\x01z\x0a\x02ok", 9);
  EXPECT_EQ(DecodeMessage(U(other)).value(), std::vector<std::uint8_t>({'o', 'k'}));
  EXPECT_TRUE(DecodeMessage(U(std::string("\x0a\x09short", 7))).err());

  EXPECT_EQ(ServicePath(""), "/GunService/Tun");
  EXPECT_EQ(ServicePath("mysvc"), "/mysvc/Tun");
  EXPECT_EQ(ServicePath("/custom/path"), "/custom/path");
}

Task<void> Echo(net::ConnPtr c) {
  std::byte b[4096];
  for (;;) {
    IoResult r = co_await c->Read(b);
    if (r.err()) break;
    co_await c->Write(std::span(b, r.value()));
  }
  c->Close();
}

Task<std::string> RoundTrip(net::ConnPtr c, std::string msg) {
  IoResult w = co_await c->Write(std::as_bytes(std::span(msg)));
  if (w.err()) co_return "write: " + w.err().Text();
  std::string got;
  std::byte b[4096];
  while (got.size() < msg.size()) {
    IoResult r = co_await c->Read(b);
    if (r.err()) co_return "read: " + r.err().Text();
    got.append(reinterpret_cast<const char*>(b), r.value());
  }
  c->Close();
  co_return got;
}

Task<void> NotGrpc(h2::StreamPtr s) {
  s->Respond({{":status", "200"}, {"content-type", "text/html"}});
  co_await s->Write(std::as_bytes(std::span(std::string_view("<html>"))));
  s->CloseWrite();
}

TEST(GunConn, CallsOnThePathEchoAndOtherAnswersFail) {
  {
    auto [a, b] = deadline::Pipe();
    rt::Spawn(rt::NewStrand(), Serve(b, ServicePath("svc"), [](net::ConnPtr c) { return Echo(std::move(c)); }), "gun");
    auto [c, err] = Dial(a, Config{"svc", "", "example.test", false});
    ASSERT_FALSE(err);
    EXPECT_EQ(RunTask(RoundTrip(c, std::string(70000, 'x'))), std::string(70000, 'x'));
  }
  {
    // Another path is answered 404, which the client reports.
    auto [a, b] = deadline::Pipe();
    rt::Spawn(rt::NewStrand(), Serve(b, ServicePath("svc"), [](net::ConnPtr c) { return Echo(std::move(c)); }), "gun");
    auto [c, err] = Dial(a, Config{"other", "", "example.test", false});
    ASSERT_FALSE(err);
    EXPECT_EQ(RunTask(RoundTrip(c, "x")), "read: gun: unexpected status 404");
  }
  {
    // A 200 that is not gRPC is not read as tunnel data.
    auto [a, b] = deadline::Pipe();
    auto server = h2::NewServer(b, [](h2::StreamPtr s) { return NotGrpc(std::move(s)); });
    auto [c, err] = Dial(a, Config{"svc", "", "example.test", false});
    ASSERT_FALSE(err);
    EXPECT_EQ(RunTask(RoundTrip(c, "x")), "read: gun: unexpected content type text/html");
    server->Close();
  }
}

}  // namespace
}  // namespace ostrel::gun
