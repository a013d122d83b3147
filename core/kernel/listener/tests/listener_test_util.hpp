// Test peers for the listeners: a tunnel with the DIRECT behaviour (dial the
// destination, relay), a small HTTP origin server, raw client helpers and
// external programs run as children.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/kernel/common/net/relay.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/component/tls/server.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/listener/http/message.hpp"
#include "core/kernel/listener/http/proxy.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/listener.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"

namespace ostrel::listener::testutil {

namespace ip = boost::asio::ip;
using testing::RunTask;

inline std::vector<constant::Prefix> Prefixes(std::initializer_list<const char*> list) {
  std::vector<constant::Prefix> out;
  for (const char* s : list) {
    auto [p, err] = constant::ParsePrefix(s);
    EXPECT_FALSE(err) << s;
    out.push_back(p);
  }
  return out;
}

// Every peer allowed, nobody skips authentication.
inline void OpenAccess() {
  inbound::SetAllowedIPs(Prefixes({"0.0.0.0/0", "::/0"}));
  inbound::SetDisAllowedIPs({});
  inbound::SetSkipAuthPrefixes({});
}

// The classic ports as a fresh core opens them: every peer allowed, no
// users, on the loopback address only.
inline void ClassicPortDefaults(PortManager& manager) {
  OpenAccess();
  auth::DefaultAuthStore()->SetAuthenticator(nullptr);
  manager.SetAllowLan(false);
  manager.SetBindAddress("*");
}

// The DIRECT behaviour: dial the destination from the inbound's executor and
// relay; datagrams are sent from a fresh socket and one reply is answered.
class DirectTunnel final : public constant::Tunnel, public std::enable_shared_from_this<DirectTunnel> {
 public:
  Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    Record(m);
    ip::address dst;
    if (m->DstIP) dst = *m->DstIP;
    else if (m->Host == "localhost") dst = ip::make_address("127.0.0.1");
    else {
      boost::system::error_code ec;
      dst = ip::make_address(m->Host, ec);
      if (ec) {
        conn->Close();
        co_return;
      }
    }
    net::DialResult d = co_await net::DialTcp(ip::tcp::endpoint(dst, m->DstPort));
    if (d.err()) {
      conn->Close();
      co_return;
    }
    // As the kernel's tunnel does: an inbound that waits for it hears of the dial.
    if (auto* r = net::FindCapability<net::DialReporter>(conn.get())) r->Dialed();
    co_await net::Relay(conn, d.value());
  }

  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    Record(m);
    rt::Spawn(rt::NewStrand(), Answer(p, m), "test udp");
  }
  constant::NatTablePtr NatTable() const override { return nullptr; }

  std::vector<constant::Metadata> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::size_t Count() {
    std::lock_guard lk(mu_);
    return seen_.size();
  }

 private:
  static Task<void> Answer(constant::UDPPacketPtr p, constant::MetadataPtr m) {
    if (!m->DstIP) {
      p->Drop();
      co_return;
    }
    auto [u, err] = net::ListenUdp(co_await asio::this_coro::executor, ip::udp::endpoint(ip::address_v4::loopback(), 0));
    if (err) {
      p->Drop();
      co_return;
    }
    net::Addr to = net::Addr::Udp(*m->DstIP, m->DstPort);
    co_await u->WriteTo(p->Data(), to);
    std::vector<std::byte> buf(65535);  // the largest UDP payload
    (void)u->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
    net::PacketReadResult r = co_await u->ReadFrom(buf);
    if (!r.err) co_await p->WriteBack(std::span(buf.data(), r.n), r.addr);
    p->Drop();
    u->Close();
  }
  void Record(const constant::MetadataPtr& m) {
    std::lock_guard lk(mu_);
    seen_.push_back(*m);
  }
  std::mutex mu_;
  std::vector<constant::Metadata> seen_;
};

// An HTTP/1.1 origin: GET /size/N answers N bytes of 'x'; anything else
// answers "hello". Keeps connections alive.
class OriginServer {
 public:
  // With a TLS context every connection is served inside TLS.
  explicit OriginServer(tls::ServerContextPtr tls = nullptr) {
    auto [ln, err] = net::ListenTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    EXPECT_FALSE(err) << err.Text();
    ln_ = ln;
    rt::Spawn(rt::NewStrand(), Accept(ln_, &connections_, std::move(tls)), "origin");
  }
  ~OriginServer() { ln_->Close(); }
  std::uint16_t Port() const { return ln_->LocalAddr().Port(); }
  int Connections() const { return connections_.load(); }

 private:
  static Task<void> Accept(net::ListenerPtr ln, std::atomic<int>* count, tls::ServerContextPtr tls) {
    for (;;) {
      net::AcceptResult r = co_await ln->Accept();
      if (r.err()) co_return;
      count->fetch_add(1);
      net::ConnPtr c = r.value();
      if (tls) c = tls::NewServerConn(std::move(c), tls);
      rt::Spawn(r.value()->GetExecutor(), Serve(std::move(c)), "origin conn");
    }
  }
  static Task<void> Serve(net::ConnPtr c) {
    auto bc = net::NewBufferedConn(c);
    std::string body(1 << 20, 'x');
    for (;;) {
      auto [head, err] = co_await http::ReadHead(*bc, 1 << 16);
      if (err) break;
      auto [req, rerr] = http::ParseRequestHead(head);
      if (rerr) break;
      if (req.Body.kind == http::Framing::Length) co_await bc->Discard(req.Body.length);
      std::size_t n = 5;
      if (req.Path.rfind("/size/", 0) == 0) n = std::stoul(req.Path.substr(6));
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
      IoResult w = co_await c->Write(std::as_bytes(std::span(resp.data(), resp.size())));
      if (w.err()) break;
      if (req.Path.rfind("/size/", 0) != 0) {
        w = co_await c->Write(std::as_bytes(std::span("hello", 5)));
      } else {
        while (n > 0 && !w.err()) {
          std::size_t k = std::min(n, body.size());
          w = co_await c->Write(std::as_bytes(std::span(body.data(), k)));
          n -= k;
        }
      }
      if (w.err()) break;
    }
    c->Close();
  }
  net::ListenerPtr ln_;
  std::atomic<int> connections_{0};
};

// Runs a command and returns its standard output and exit status.
struct RunOut {
  std::string out;
  int status = -1;
};
inline RunOut Shell(const std::string& cmd) {
  RunOut r;
  FILE* f = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!f) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = ::pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline bool HaveProgram(const char* name) { return Shell(std::string("command -v ") + name).status == 0; }

// A child process, stopped when the object goes.
using testsupport::Child;

// A blocking loopback client for tests that speak raw bytes.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, const char* host = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &a.sin_addr);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool Connected() const { return connected_; }
  bool Send(std::string_view s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // Reads exactly n bytes (fewer at the end of the stream or a time-out).
  std::string Recv(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      ssize_t k = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (k <= 0) break;
      out.append(buf, static_cast<std::size_t>(k));
    }
    return out;
  }
  // Reads until marker has arrived (or the stream ends or times out).
  std::string RecvUntil(std::string_view marker) {
    std::string out;
    char buf[4096];
    while (out.find(marker) == std::string::npos) {
      ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
      if (k <= 0) break;
      out.append(buf, static_cast<std::size_t>(k));
    }
    return out;
  }
  // Everything until the peer closes; "timeout" when it does not within 10 s.
  std::string RecvAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
      if (k == 0) return out;
      if (k < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? out + "timeout" : out;
      out.append(buf, static_cast<std::size_t>(k));
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Sockets of another program on 127.0.0.1:port, TCP and UDP.
class HeldPort {
 public:
  explicit HeldPort(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
    udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    held_ = ::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(tcp_, 1) == 0 &&
            ::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~HeldPort() {
    ::close(tcp_);
    ::close(udp_);
  }
  bool held() const { return held_; }

 private:
  int tcp_ = -1, udp_ = -1;
  bool held_ = false;
};

// A port that was free for TCP and UDP a moment ago: most listeners here
// take both, and a port free only for TCP fails them with "listen udp
// 127.0.0.1:P: bind: address already in use" when another test holds its UDP
// side.
inline int FreePort() { return testsupport::FreeTcpUdpPort(); }

// The UUID of the user alice in the VLESS and VMess listener tests.
inline constexpr const char* kAlice = "b831381d-6324-4d53-ad4f-8cda48b30811";

inline std::string B(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(static_cast<char>(c));
  return s;
}

}  // namespace ostrel::listener::testutil
