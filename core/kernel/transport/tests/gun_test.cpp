#include "core/kernel/transport/gun/gun.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "core/kernel/common/net/deadline/pipe.hpp"
#include "core/kernel/common/tests/run_task.hpp"

namespace ostrel::transport::gun {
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
  (void)s->Respond({{":status", "200"}, {"content-type", "text/html"}});
  co_await s->Write(std::as_bytes(std::span(std::string_view("<html>"))));
  (void)s->CloseWrite();
}

Task<errors::Result<net::ConnPtr>> Give(net::ConnPtr c) { co_return errors::Result<net::ConnPtr>{c, {}}; }
Task<errors::Result<net::ConnPtr>> Refuse() { co_return Error::New("dial refused"); }

// A transport over the client end of a pipe.
TransportPtr Over(net::ConnPtr end, Config cfg) {
  return std::make_shared<Transport>([end](ContextPtr) { return Give(end); }, std::move(cfg));
}

TEST(GunConn, CallsOnThePathEchoAndAnswersAreReadAsTheyCome) {
  {
    auto [a, b] = deadline::Pipe();
    rt::Spawn(rt::NewStrand(), Serve(b, ServicePath("svc"), [](net::ConnPtr c) { return Echo(std::move(c)); }), "gun");
    auto t = Over(a, Config{"svc", "", "example.test", false});
    EXPECT_EQ(RunTask(RoundTrip(t->Dial(), std::string(70000, 'x'))), std::string(70000, 'x'));
    t->Close();
  }
  {
    // Another path is answered 404 without a body: the status is not
    // looked at, the stream simply ends.
    auto [a, b] = deadline::Pipe();
    rt::Spawn(rt::NewStrand(), Serve(b, ServicePath("svc"), [](net::ConnPtr c) { return Echo(std::move(c)); }), "gun");
    auto t = Over(a, Config{"other", "", "example.test", false});
    EXPECT_EQ(RunTask(RoundTrip(t->Dial(), "x")), "read: EOF");
    t->Close();
  }
  {
    // A 200 that is not gRPC is read as messages all the same; its bytes
    // do not make one.
    auto [a, b] = deadline::Pipe();
    auto server = h2::NewServer(b, [](h2::StreamPtr s) { return NotGrpc(std::move(s)); });
    auto t = Over(a, Config{"svc", "", "example.test", false});
    EXPECT_EQ(RunTask(RoundTrip(t->Dial(), "x")), "read: invalid length");
    server->Close();
    t->Close();
  }
}

TEST(GunConn, AFailedDialSurfacesAtTheFirstReadAndTheWrites) {
  auto t = std::make_shared<Transport>([](ContextPtr) { return Refuse(); }, Config{"svc", "", "example.test", false});
  net::ConnPtr c = t->Dial();
  ASSERT_TRUE(c);
  EXPECT_EQ(t->Count(), 1);
  EXPECT_EQ(RunTask(RoundTrip(c, "x")), "write: dial refused");
  std::byte b[4];
  EXPECT_EQ(RunTask(c->Read(b)).err().Text(), "dial refused");
  c->Close();
  c->Close();
  EXPECT_EQ(t->Count(), 0);
}

Task<Error> WriteRaw(net::ConnPtr c, std::string bytes) {
  IoResult w = co_await c->Write(std::as_bytes(std::span(bytes)));
  co_return w.err();
}

// Reads n raw bytes of the request body and sends them back as the data
// of one message.
Task<void> SendBackRaw(h2::StreamPtr st, std::size_t n) {
  (void)st->Respond({{":status", "200"}, {"content-type", "application/grpc"}});
  std::vector<std::byte> raw(n);
  for (std::size_t got = 0; got < n;) {
    IoResult r = co_await st->Read(std::span(raw).subspan(got));
    if (r.err()) co_return;
    got += r.value();
  }
  Conn c(st);
  co_await c.Write(raw);
}

Task<std::string> ReadN(net::ConnPtr c, std::size_t n) {
  std::string got;
  std::byte b[64];
  while (got.size() < n) {
    IoResult r = co_await c->Read(b);
    if (r.err()) co_return got + " " + r.err().Text();
    got.append(reinterpret_cast<const char*>(b), r.value());
  }
  co_return got;
}

Task<void> WriteAndClose(net::ConnPtr w, std::string bytes) {
  co_await w->Write(std::as_bytes(std::span(bytes)));
  w->Close();
}

// Reads total data bytes through a 10-byte buffer, noting each read's size,
// then gives how the stream goes on.
Task<std::string> ReadPieces(net::ConnPtr r, std::size_t total, std::vector<std::size_t>* got) {
  std::uint64_t remain = 0;
  std::byte buf[10];
  for (std::size_t n = 0; n < total;) {
    IoResult x = co_await ReadData(*r, remain, buf);
    if (x.err()) co_return "early " + x.err().Text();
    got->push_back(x.value());
    n += x.value();
  }
  IoResult x = co_await ReadData(*r, remain, buf);
  co_return x.err() ? x.err().Text() : "more";
}

TEST(GunConn, MessagesOnTheWireAndTheirReading) {
  // What writes put on the wire: an empty write is a message of its own.
  struct Case {
    std::string data;
    std::string frame;
  } writes[] = {
      {"abc", std::string("\0\0\0\0\x05\x0a\x03" "abc", 10)},
      {"", std::string("\0\0\0\0\x02\x0a\x00", 7)},
  };
  for (const auto& c : writes) {
    auto [a, b] = deadline::Pipe();
    const std::size_t n = c.frame.size();
    auto s = h2::NewServer(b, [n](h2::StreamPtr st) { return SendBackRaw(std::move(st), n); });
    auto t = Over(a, Config{"svc", "", "h", false});
    net::ConnPtr call = t->Dial();
    ASSERT_FALSE(RunTask(WriteRaw(call, c.data)));
    EXPECT_EQ(RunTask(ReadN(call, n)), c.frame);
    call->Close();
    s->Close();
    t->Close();
  }
  EXPECT_EQ(EncodeMessage(U(std::string(200, 'z'))).size(), 208u);
  EXPECT_EQ(EncodeMessage(U(std::string(200, 'z')))[4], 203);

  // Reading: a 25-byte message through a 10-byte buffer comes in pieces that
  // never run into the next message; an empty message, with or without its
  // field, is skipped; a bad varint is "invalid length"; a stream ending
  // inside the header is a plain end.
  struct ReadCase {
    std::string wire;
    std::vector<std::size_t> pieces;
    std::string end;
  } reads[] = {
      {std::string("\0\0\0\0\x1b\x0a\x19", 7) + std::string(25, 'a') + std::string("\0\0\0\0\x05\x0a\x03xyz", 10),
       {10, 10, 5, 3}, "EOF"},
      {std::string("\0\0\0\0\x02\x0a\x00", 7) + std::string("\0\0\0\0\x03\x0a\x01q", 8), {1}, "EOF"},
      // Empty data as a protobuf runtime writes it: no field, length 0.
      {std::string("\0\0\0\0\0", 5) + std::string("\0\0\0\0\x03\x0a\x01q", 8), {1}, "EOF"},
      {std::string("\0\0\0\0\0", 5), {}, "EOF"},
      {std::string("\0\0\0\0\x0c\x0a", 6) + std::string(11, '\xff'), {}, "invalid length"},
      {std::string("\0\0\0\0\x0c\x0a\x80", 7), {}, "invalid length"},
      {std::string("\0\0\0", 3), {}, "EOF"},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.end + " after " + std::to_string(c.pieces.size()));
    auto [a, b] = deadline::Pipe();
    std::size_t total = 0;
    for (auto n : c.pieces) total += n;
    rt::Spawn(rt::NewStrand(), WriteAndClose(b, c.wire), "wire");
    std::vector<std::size_t> got;
    EXPECT_EQ(RunTask(ReadPieces(a, total, &got)), c.end);
    b->Close();
    EXPECT_EQ(got, c.pieces);
  }
}

// Servers on pipes, one per connection a transport dials, counted.
struct Farm {
  std::atomic<int> dials{0};
  std::mutex mu;
  std::vector<net::ConnPtr> servers;
  static Task<errors::Result<net::ConnPtr>> Dial(std::shared_ptr<Farm> f) {
    f->dials++;
    co_await rt::Sleep(std::chrono::milliseconds(20));  // let first calls meet
    auto [a, b] = deadline::Pipe();
    rt::Spawn(rt::NewStrand(), Serve(b, ServicePath(""), [](net::ConnPtr c) { return Echo(std::move(c)); }), "gun");
    std::lock_guard lk(f->mu);
    f->servers.push_back(b);
    co_return errors::Result<net::ConnPtr>{a, {}};
  }
  Client::Maker Maker(std::shared_ptr<Farm> self) {
    return [self] {
      return std::make_shared<Transport>([self](ContextPtr) { return Dial(self); }, Config{"", "", "h", false});
    };
  }
  ~Farm() {
    for (auto& s : servers) s->Close();
  }
};

Task<void> EchoCall(net::ConnPtr c, std::string msg, std::shared_ptr<std::promise<std::string>> p) {
  IoResult w = co_await c->Write(std::as_bytes(std::span(msg)));
  std::string got;
  std::byte b[256];
  while (!w.err() && got.size() < msg.size()) {
    IoResult r = co_await c->Read(b);
    if (r.err()) break;
    got.append(reinterpret_cast<const char*>(b), r.value());
  }
  p->set_value(got == msg ? "" : "call " + msg + " got " + got);
}

// Every call echoes a message of its own, all at once; the failures.
std::string Concurrent(const std::vector<net::ConnPtr>& calls) {
  std::vector<std::future<std::string>> done;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto p = std::make_shared<std::promise<std::string>>();
    done.push_back(p->get_future());
    rt::Spawn(rt::NewStrand(), EchoCall(calls[i], "call" + std::to_string(i), p), "call");
  }
  std::string out;
  for (auto& f : done) out += f.get();
  return out;
}

TEST(GunClient, CallsSpreadOverTheConfiguredConnections) {
  struct Case {
    const char* name;
    int maxConnections, minStreams, maxStreams;
    int calls;
    std::size_t transports;
  } cases[] = {
      {"one connection shares all", 1, 0, 0, 8, 1},
      {"no limits: a connection per busy call", 0, 0, 0, 4, 4},
      {"two connections, three streams first", 2, 3, 0, 8, 2},
      {"two streams each", 0, 0, 2, 5, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto farm = std::make_shared<Farm>();
    Client client(farm->Maker(farm), c.maxConnections, c.minStreams, c.maxStreams);
    std::vector<net::ConnPtr> calls;
    for (int i = 0; i < c.calls; ++i) calls.push_back(client.Dial());
    EXPECT_EQ(Concurrent(calls), "");
    // Concurrent first calls of a transport share its one dial.
    EXPECT_EQ(farm->dials.load(), static_cast<int>(c.transports));
    EXPECT_EQ(client.Transports(), c.transports);
    for (auto& call : calls) call->Close();
    // A transport without open calls takes the next one.
    net::ConnPtr again = client.Dial();
    EXPECT_EQ(client.Transports(), c.transports);
    again->Close();
    client.Close();
    EXPECT_EQ(client.Transports(), 0u);
  }
}

TEST(GunClient, ClosingATransportEndsItsCalls) {
  auto farm = std::make_shared<Farm>();
  auto t = farm->Maker(farm)();
  net::ConnPtr call = t->Dial();
  EXPECT_EQ(RunTask(RoundTrip(call, "before")), "before");
  net::ConnPtr open = t->Dial();
  EXPECT_EQ(Concurrent({open}), "");
  t->Close();
  std::byte b[4];
  EXPECT_TRUE(RunTask(open->Read(b)).err());
  // A deadline in the past closes a call at once.
  net::ConnPtr late = farm->Maker(farm)()->Dial();
  (void)late->SetDeadline(Clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(RunTask(late->Read(b)).err());
}

}  // namespace
}  // namespace ostrel::transport::gun
