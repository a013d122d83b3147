// The gRPC tunnel against another make of gRPC: Debian's python3-grpcio
// serving the Gun service to our client, and calling our server, with the
// message classes compiled from the service's .proto by protoc.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/transport/gun/gun.hpp"
#include "testsupport/netns.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::transport::gun::interop {
namespace {

using testing::RunTask;

constexpr const char* kProto = R"(syntax = "proto3";
message Hunk { bytes data = 1; }
service GunService { rpc Tun (stream Hunk) returns (stream Hunk); }
)";

// Server: every ".../Tun" call first gets one hunk naming the method and the
// caller's user agent, then each hunk back. Client: sends the hunks given
// as sizes, reads until as many bytes came back (the call stays open till
// then), prints their count and whether they matched.
constexpr const char* kPeer = R"(import sys, threading
from concurrent import futures
sys.path.insert(0, sys.argv[1])
import grpc, gun_pb2

class Gun(grpc.GenericRpcHandler):
    def service(self, details):
        if not details.method.endswith("/Tun"):
            return None
        ua = dict(details.invocation_metadata).get("user-agent", "")
        def tun(hunks, ctx):
            yield gun_pb2.Hunk(data=("method=%s ua=%s\n" % (details.method, ua.split(" ")[0])).encode())
            for h in hunks:
                yield gun_pb2.Hunk(data=h.data)
        return grpc.stream_stream_rpc_method_handler(
            tun, request_deserializer=gun_pb2.Hunk.FromString, response_serializer=gun_pb2.Hunk.SerializeToString)

if sys.argv[2] == "serve":
    s = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
    s.add_generic_rpc_handlers((Gun(),))
    s.add_insecure_port("127.0.0.1:" + sys.argv[3])
    s.start()
    s.wait_for_termination()
else:
    path, sizes = sys.argv[4], [int(n) for n in sys.argv[5].split(",")]
    sent = [bytes([65 + i % 26]) * n for i, n in enumerate(sizes)]
    with grpc.insecure_channel("127.0.0.1:" + sys.argv[3]) as ch:
        tun = ch.stream_stream(path, request_serializer=gun_pb2.Hunk.SerializeToString,
                               response_deserializer=gun_pb2.Hunk.FromString)
        done = threading.Event()
        def hunks():
            for b in sent:
                yield gun_pb2.Hunk(data=b)
            # Our end sends no status trailers, so its end of the call
            # would drop what this side has not read yet: keep it open.
            done.wait(20)
        call = tun(hunks(), timeout=20)
        want, got = b"".join(sent), b""
        try:
            for h in call:
                got += h.data
                if len(got) >= len(want):
                    break
        except grpc.RpcError as e:
            print("rpc error", e.code(), e.details())
        done.set()
        call.cancel()
        print(len(got), "same" if got == want else "different")
)";

// protoc's message classes and the peer script in a folder of their own;
// an error text when a package is missing.
class GrpcioPeer {
 public:
  std::string Prepare() {
    if (::access("/usr/bin/python3", X_OK) != 0) return "python3 is not installed";
    if (std::system("/usr/bin/python3 -c 'import grpc, google.protobuf' >/dev/null 2>&1") != 0)
      return "python3-grpcio or python3-protobuf is not installed (Debian packages python3-grpcio, python3-protobuf)";
    if (!testsupport::HaveProgram("protoc")) return "protoc is not installed (Debian package protobuf-compiler)";
    dir_ = testsupport::MakeTempDir("talvane-grpcio");
    std::ofstream(dir_ + "/gun.proto") << kProto;
    std::ofstream(dir_ + "/peer.py") << kPeer;
    int st = 0;
    std::string out = testsupport::Shell("cd " + dir_ + " && protoc --python_out=. gun.proto 2>&1", &st);
    if (st != 0) return "protoc failed: " + out;
    return {};
  }
  std::string Serve() {
    port_ = testsupport::FreePort();
    if (!server_.Start({"/usr/bin/python3", dir_ + "/peer.py", dir_, "serve", std::to_string(port_)}, port_,
                       dir_ + "/server.log"))
      return "grpcio server did not start: " + server_.Error();
    return {};
  }
  // The client's printed line for a call on path to port.
  std::string Call(std::uint16_t port, const std::string& path, const std::string& sizes) {
    return testsupport::Shell("timeout 30 /usr/bin/python3 " + dir_ + "/peer.py " + dir_ + " call " +
                              std::to_string(port) + " " + path + " " + sizes + " 2>&1");
  }
  ~GrpcioPeer() {
    server_.Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  int Port() const { return port_; }

 private:
  testsupport::Daemon server_;
  std::string dir_;
  int port_ = 0;
};

Task<errors::Result<net::ConnPtr>> DialLoopback(int port) {
  auto [c, err] =
      co_await net::DialTcp(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  co_return errors::Result<net::ConnPtr>{c, err};
}

// Writes each piece, then reads until want bytes came (or the call ended).
Task<std::string> Exchange(net::ConnPtr c, std::vector<std::string> pieces, std::size_t want) {
  (void)c->SetDeadline(Clock::now() + std::chrono::seconds(20));  // a fault fails, it does not hang
  for (const auto& p : pieces) {
    IoResult w = co_await c->Write(std::as_bytes(std::span(p)));
    if (w.err()) co_return "write: " + w.err().Text();
  }
  std::string got;
  std::vector<std::byte> b(65536);
  while (got.size() < want) {
    IoResult r = co_await c->Read(b);
    got.append(reinterpret_cast<const char*>(b.data()), r.value());
    if (r.err()) break;
  }
  co_return got;
}

TEST(GunGrpcio, OurClientThroughPythonsServer) {
  GrpcioPeer peer;
  std::string why = peer.Prepare();
  ASSERT_TRUE(why.empty()) << why;
  why = peer.Serve();
  ASSERT_TRUE(why.empty()) << why;
  const int port = peer.Port();
  struct Case {
    std::string service, userAgent, method, ua;
  } cases[] = {{"", "", "/GunService/Tun", std::string(kDefaultUserAgent)},
               {"tunnel", "talvane-test/1", "/tunnel/Tun", "talvane-test/1"},
               {"/custom/Tun", "", "/custom/Tun", std::string(kDefaultUserAgent)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Config cfg{c.service, c.userAgent, "127.0.0.1:" + std::to_string(port), false};
    auto t = std::make_shared<Transport>([port](ContextPtr) { return DialLoopback(port); }, cfg);
    // An empty write, a small one and one larger than an HTTP/2 window.
    const std::vector<std::string> pieces{"", "hello", std::string(100000, 'x')};
    const std::string head = "method=" + c.method + " ua=" + c.ua + "\n";
    const std::string want = head + "hello" + std::string(100000, 'x');
    net::ConnPtr call = t->Dial();
    EXPECT_EQ(RunTask(Exchange(call, pieces, want.size())), want);
    // A second call on the same connection.
    net::ConnPtr again = t->Dial();
    EXPECT_EQ(RunTask(Exchange(again, {"again"}, head.size() + 5)), head + "again");
    call->Close();
    again->Close();
    t->Close();
  }
}

Task<void> Echo(net::ConnPtr c) {
  std::vector<std::byte> b(16384);
  for (;;) {
    IoResult r = co_await c->Read(b);
    if (r.value() > 0) co_await c->Write(std::span(b).first(r.value()));
    if (r.err()) break;
  }
  c->Close();
}

Task<void> ServeAll(net::ListenerPtr l, std::string path) {
  for (;;) {
    auto [c, err] = co_await l->Accept();
    if (err) co_return;
    rt::Spawn(rt::NewStrand(), Serve(c, path, [](net::ConnPtr s) { return Echo(std::move(s)); }), "gun server");
  }
}

TEST(GunGrpcio, PythonsClientThroughOurServer) {
  GrpcioPeer peer;
  std::string why = peer.Prepare();
  ASSERT_TRUE(why.empty()) << why;
  auto [l, lerr] = net::ListenTcp(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_FALSE(lerr) << lerr.Text();
  rt::Spawn(rt::NewStrand(), ServeAll(l, ServicePath("tunnel")), "gun accept");
  const std::uint16_t port = l->LocalAddr().Port();
  struct Case {
    std::string sizes, printed;
  } cases[] = {{"5", "5 same"}, {"0,1,70000,3", "70004 same"}, {"200000", "200000 same"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sizes);
    EXPECT_EQ(peer.Call(port, "/tunnel/Tun", c.sizes), c.printed + "\n");
  }
  // Another service's path is not ours: the call ends without data.
  std::string other = peer.Call(port, "/other/Tun", "5");
  EXPECT_EQ(other.rfind("rpc error", 0), 0u) << other;
  l->Close();
}

}  // namespace
}  // namespace ostrel::transport::gun::interop
