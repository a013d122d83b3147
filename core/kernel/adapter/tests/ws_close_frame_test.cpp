// What our outbounds' WebSocket carrier sends when a connection ends, seen
// by a raw socket server: data frames, then one masked close frame with
// status 1000, then the end of the TCP stream, half-close included.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>

#include "core/kernel/adapter/outbound/vless.hpp"
#include "core/kernel/adapter/outbound/vmess.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/peers.hpp"
#include "core/kernel/common/net/relay.hpp"
#include "core/kernel/common/net/websocket.hpp"
#include "core/kernel/transport/http/websocket.hpp"

namespace ostrel::outbound {
namespace {

namespace ws = transport::http::ws;
using testing::RunTask;

// Answers one upgrade, then keeps every byte until EOF (or 8 seconds).
struct RawWebsocketServer {
  std::promise<std::string> after;  // the bytes after the request head
  testing::TcpServer server{[this](int fd) {
    std::string head, rest;
    if (!testing::RecvHead(fd, head, rest)) return after.set_value("no request");
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower.find("sec-websocket-key: ");
    std::string key = at == std::string::npos ? "" : head.substr(at + 19, head.find("\r\n", at) - at - 19);
    testing::SendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                         "Sec-WebSocket-Accept: " + net::GetWebSocketSecAccept(key) + "\r\n\r\n");
    timeval tv{8, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) {
        rest += "<no EOF>";
        break;
      }
      if (n == 0) break;
      rest.append(buf, static_cast<std::size_t>(n));
    }
    after.set_value(rest);
  }};
};

template <class Option>
void Aim(Option& o, int port, bool early) {
  testing::AimAtLocalPeer(o, port, testing::kV2rayUUID);
  o.TLS = false;
  o.Network = "ws";
  o.WSOpts.Path = "/ray";
  if (early) {
    o.WSOpts.MaxEarlyData = 2048;
    o.WSOpts.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
  }
}

Task<Error> WriteThenEnd(net::ConnPtr c) {
  IoResult w = co_await c->Write(std::as_bytes(std::span("hello", 5)));
  // What the relay does when the local client stops sending, then the end.
  net::HalfClose(*c);
  c->Close();
  co_return w.err();
}

TEST(WebsocketCarrierClose, OutboundEndsWithOneNormalCloseFrame) {
  struct Case {
    const char* protocol;
    bool early;
  } cases[] = {{"vless", false}, {"vless", true}, {"vmess", false}, {"vmess", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + (c.early ? " early data" : ""));
    RawWebsocketServer peer;
    auto fut = peer.after.get_future();
    constant::ProxyAdapterPtr p;
    if (std::string(c.protocol) == "vless") {
      VlessOption o;
      o.Name = "v";
      Aim(o, peer.server.Port(), c.early);
      auto [v, err] = NewVless(o);
      ASSERT_FALSE(err) << err.Text();
      p = v;
    } else {
      VmessOption o;
      o.Name = "m";
      o.Cipher = "auto";
      Aim(o, peer.server.Port(), c.early);
      auto [m, err] = NewVmess(o);
      ASSERT_FALSE(err) << err.Text();
      p = m;
    }
    constant::DialResult d = RunTask(p->DialContext(Context::Background(), testing::Dest("127.0.0.1:80")));
    ASSERT_FALSE(d.err()) << d.err().Text();
    ASSERT_FALSE(RunTask(WriteThenEnd(d.value())));
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const std::string raw = fut.get();
    // Walk the frames; every one but the last carries data.
    std::size_t at = 0;
    ws::FrameHeader h, last;
    std::size_t lastAt = 0;
    int frames = 0;
    for (;;) {
      int n = ws::ParseFrameHeader(std::as_bytes(std::span(raw.data() + at, raw.size() - at)), h);
      if (n <= 0 || raw.size() - at - static_cast<std::size_t>(n) < h.length) break;
      if (frames > 0) {
        EXPECT_EQ(last.opcode, ws::kBinary);
      }
      last = h;
      lastAt = at;
      ++frames;
      at += static_cast<std::size_t>(n) + h.length;
    }
    EXPECT_EQ(at, raw.size()) << "bytes after the frames: " << raw.substr(at);
    ASSERT_GE(frames, 1);
    // The close frame byte for byte: FIN + close, masked, 2 bytes, the key,
    // then 1000 masked with it.
    ASSERT_EQ(raw.size() - lastAt, 8u);
    const auto* f = reinterpret_cast<const unsigned char*>(raw.data() + lastAt);
    EXPECT_EQ(f[0], 0x88);
    EXPECT_EQ(f[1], 0x82);
    EXPECT_EQ(f[6] ^ f[2], 0x03);
    EXPECT_EQ(f[7] ^ f[3], 0xE8);
    EXPECT_FALSE(p->Close());
  }
}

}  // namespace
}  // namespace ostrel::outbound
