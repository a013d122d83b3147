// The HTTP/1.1 server's request life: what a handler that watches for its
// client sees once it has answered.
#include <gtest/gtest.h>

#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/transport/http/server.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::transport::http {
namespace {

using testing::RunTask;

using GoneSlot = std::shared_ptr<std::shared_ptr<net::detail::AsyncEvent>>;

// Watches for the client, keeps the event and answers at once, leaving the
// streamed body unread.
Task<void> WatchAndAnswer(GoneSlot slot, ServerRequest& req, ResponseWriter& w) {
  if (req.watchGone) req.watchGone();
  *slot = req.gone;
  (void)co_await w.Reply(200, "ok");
}

Task<std::string> PostUnendedBody(std::uint16_t port, net::ConnPtr& keep) {
  auto [c, err] = co_await net::DialTcp({asio::ip::make_address("127.0.0.1"), port});
  if (err) co_return "dial: " + err.Text();
  keep = c;
  const std::string req = "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
  if (IoResult w = co_await c->Write(std::as_bytes(std::span(req.data(), req.size()))); w.err())
    co_return "write: " + w.err().Text();
  std::string got;
  std::byte b[1024];
  while (got.find("\r\n\r\nok") == std::string::npos) {
    auto [n, rerr] = co_await c->Read(b);
    got.append(reinterpret_cast<const char*>(b), n);
    if (rerr) break;
  }
  co_return got;
}

// A streamed request whose body never ends: once the handler has returned,
// its watch on the client is over too, so nothing waits on it for ever.
TEST(HttpServer, GoneFiresOnceTheHandlerOfAnUnendedStreamedRequestReturns) {
  auto slot = std::make_shared<std::shared_ptr<net::detail::AsyncEvent>>();
  auto server = std::make_shared<Server>(
      [slot](ServerRequest& req, ResponseWriter& w) { return WatchAndAnswer(slot, req, w); });
  server->streamBody = [](const RequestHead&) { return true; };
  auto [l, lerr] = net::ListenTcp({asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_FALSE(lerr) << lerr.Text();
  const std::uint16_t port = l->LocalAddr().Port();
  rt::Spawn(rt::NewStrand(), [](std::shared_ptr<Server> s, net::ListenerPtr l) -> Task<void> {
    (void)co_await s->Serve(l);
  }(server, l), "test server");
  net::ConnPtr client;
  std::string got = RunTask(PostUnendedBody(port, client));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return *slot != nullptr; }, std::chrono::seconds(5)));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return (*slot)->IsSet(); }, std::chrono::seconds(5)));
  if (client) client->Close();
  server->Close();
}

}  // namespace
}  // namespace ostrel::transport::http
