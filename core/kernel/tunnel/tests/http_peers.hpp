// Loopback peers for end-to-end tests: a small HTTP server, an inbound that
// takes HTTP CONNECT requests and hands each connection to the tunnel, and a
// curl runner.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/kernel/common/net/bufio_conn.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/constant/metadata.hpp"
#include "core/kernel/tunnel/tunnel.hpp"

namespace ostrel::tunnel::testing {

// Only a view: the string has to outlive its use.
inline std::span<const std::byte> AsBytes(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Reads up to the blank line that ends an HTTP head.
inline Task<std::string> ReadHead(net::BufferedConnPtr c) {
  std::string head;
  // The size limit also ends the loop, so a head that reaches 8192 bytes is returned without its
  // blank line. The inner size test keeps the subtraction from wrapping on short heads.
  while (head.size() < 8192 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
    net::ByteResult b = co_await c->ReadByte();
    // A partial head is dropped; callers take an empty string as "no request".
    if (b.err()) co_return std::string();
    head.push_back(static_cast<char>(b.value()));
  }
  co_return head;
}

// Answers every request with 200 and "<name> <path>".
class HttpServer {
 public:
  explicit HttpServer(std::string name) : name_(std::move(name)) {
    auto [ln, err] = net::ListenTcp(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_FALSE(err) << err.Text();
    ln_ = ln;
    // The coroutines are given a bare pointer to this server for its name and path list, so keep
    // the server alive until its requests have ended.
    rt::Spawn(rt::NewStrand(), Accept(ln_, this), "test http accept");
  }
  ~HttpServer() { ln_->Close(); }
  std::uint16_t Port() const { return ln_->LocalAddr().Port(); }
  std::vector<std::string> Paths() {
    // Returns a copy made under the lock, since requests may be adding paths on runtime threads.
    std::lock_guard lk(mu_);
    return paths_;
  }

 private:
  static Task<void> Serve(net::ConnPtr raw, HttpServer* self) {
    auto c = net::NewBufferedConn(raw);
    std::string head = co_await ReadHead(c);
    if (!head.empty()) {
      // For "GET /hello HTTP/1.1" the first cut leaves "/hello HTTP/1.1" and the second "/hello".
      std::string path = head.substr(head.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      {
        // The block releases the mutex before the write below suspends. The path is stored before
        // the reply goes out, so a client that has its reply will find it in Paths().
        std::lock_guard lk(self->mu_);
        self->paths_.push_back(path);
      }
      std::string body = self->name_ + " " + path;
      // The length covers the body only: "web /hello" gives 10.
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
      co_await c->Write(AsBytes(resp));
    }
    c->Close();
  }
  static Task<void> Accept(net::ListenerPtr ln, HttpServer* self) {
    for (;;) {
      net::AcceptResult a = co_await ln->Accept();
      if (a.err()) co_return;
      rt::Spawn(a.value()->GetExecutor(), Serve(a.value(), self), "test http serve");
    }
  }

  std::string name_;
  net::ListenerPtr ln_;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

// An inbound for tests: reads "CONNECT host:port", answers 200 and hands the
// connection with its metadata to the tunnel.
class ConnectInbound {
 public:
  explicit ConnectInbound(std::shared_ptr<Tunnel> t) : t_(std::move(t)) {
    auto [ln, err] = net::ListenTcp(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_FALSE(err) << err.Text();
    ln_ = ln;
    rt::Spawn(rt::NewStrand(), Accept(ln_, t_), "test inbound accept");
  }
  ~ConnectInbound() { ln_->Close(); }
  std::uint16_t Port() const { return ln_->LocalAddr().Port(); }

 private:
  static Task<void> Serve(net::ConnPtr raw, std::shared_ptr<Tunnel> t) {
    auto c = net::NewBufferedConn(raw);
    std::string head = co_await ReadHead(c);
    // Searching backwards from position 0 tests for a prefix. The empty head of a failed read does
    // not match either and is closed here.
    if (head.rfind("CONNECT ", 0) != 0) {
      c->Close();
      co_return;
    }
    // In "CONNECT ok.test:80 HTTP/1.1" the target starts at 8 and the next space is at 18, which
    // gives the 10 characters "ok.test:80".
    std::string target = head.substr(8, head.find(' ', 8) - 8);
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->Type = constant::Type::HTTP;
    m->SrcIP = raw->RemoteAddr().IpAddr();
    m->SrcPort = raw->RemoteAddr().Port();
    // A true result is an error: the target could not be taken as an address, and the tunnel never
    // sees the connection.
    if (m->SetRemoteAddress(target)) {
      c->Close();
      co_return;
    }
    // Sent before the tunnel has chosen an outbound, so curl sees a refusal as a failed transfer,
    // not as a failed CONNECT. The temporary string lives until this awaited expression is
    // complete.
    co_await c->Write(AsBytes("HTTP/1.1 200 Connection established\r\n\r\n"));
    // Hands over the buffered connection, not the raw one, because it may already hold bytes read
    // past the head.
    net::ConnPtr conn = c;
    co_await t->HandleTCPConn(std::move(conn), std::move(m));
  }
  static Task<void> Accept(net::ListenerPtr ln, std::shared_ptr<Tunnel> t) {
    for (;;) {
      net::AcceptResult a = co_await ln->Accept();
      if (a.err()) co_return;
      rt::Spawn(a.value()->GetExecutor(), Serve(a.value(), t), "test inbound serve");
    }
  }

  std::shared_ptr<Tunnel> t_;
  net::ListenerPtr ln_;
};

struct CurlResult {
  // Stays -1 when curl could not be started or did not exit by itself.
  int exit = -1;
  std::string out;
};

inline bool HaveCurl() { return ::access("/usr/bin/curl", X_OK) == 0; }

// Fails in CI, where the peer must be installed; skips elsewhere.
#define REQUIRE_CURL()                                                             \
  do {                                                                             \
    if (!::ostrel::tunnel::testing::HaveCurl()) {                                  \
      if (std::getenv("CI")) FAIL() << "curl is missing: install the Debian package curl"; \
      GTEST_SKIP() << "curl is not installed";                                     \
    }                                                                              \
  } while (0)

// GET url through the CONNECT inbound at 127.0.0.1:proxyPort.
inline CurlResult Curl(std::uint16_t proxyPort, const std::string& url) {
  // The URL stands between single quotes in a shell command, so it must not contain one. The -p
  // option makes curl use CONNECT for plain http too, and 2>&1 puts its error messages into out,
  // which failed checks print. The time limit keeps a stuck tunnel from hanging the test.
  std::string cmd = "curl -s -S --max-time 15 --noproxy '' -p -x http://127.0.0.1:" + std::to_string(proxyPort) +
                    " '" + url + "' 2>&1";
  CurlResult r;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) r.out.append(buf.data(), n);
  int status = ::pclose(f);
  // The wait status is not the exit code itself; only a normal exit carries one.
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace ostrel::tunnel::testing
