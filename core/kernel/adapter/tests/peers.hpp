// Test peers: Debian's proxy daemons started on 127.0.0.1 with their own
// configuration in a temporary directory, and small blocking servers (HTTP,
// UDP echo, scripted TCP) on threads of their own.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/cert.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::testing {

using testsupport::Daemon;
using testsupport::FindProgram;
using testsupport::FreePort;
using testsupport::PortAccepts;

// A temporary directory removed with its content at the end; open to all,
// since daemons that drop their privileges write here too.
class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("ostrel-adapter") { ::chmod(Path().c_str(), 0777); }
  std::string File(const std::string& name, const std::string& content) const {
    std::string p = Write(name, content);
    ::chmod(p.c_str(), 0644);
    return p;
  }
};

// --- blocking servers on threads -------------------------------------------

inline int ListenLoopback(int type, int& port) {
  int fd = ::socket(AF_INET, type, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  if (type == SOCK_STREAM) ::listen(fd, 64);
  return fd;
}

inline bool SendAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until "\r\n\r\n"; the bytes after it stay in `rest`.
inline bool RecvHead(int fd, std::string& head, std::string& rest) {
  std::string buf = std::move(rest);
  rest.clear();
  char tmp[4096];
  for (;;) {
    if (auto p = buf.find("\r\n\r\n"); p != std::string::npos) {
      head = buf.substr(0, p + 4);
      rest = buf.substr(p + 4);
      return true;
    }
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

// A TCP server that runs `handle` for each accepted connection on a thread
// of its own; the server closes the descriptor when the handler returns, and
// shuts every open one down when it stops.
class TcpServer {
 public:
  explicit TcpServer(std::function<void(int fd)> handle) : handle_(std::move(handle)) {
    fd_ = ListenLoopback(SOCK_STREAM, port_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~TcpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    std::vector<std::thread> workers;
    {
      std::lock_guard lk(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
      workers = std::move(workers_);
    }
    for (auto& t : workers) t.join();
  }
  int Port() const { return port_; }

 private:
  void Loop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::lock_guard lk(mu_);
      if (stop_) {
        ::close(c);
        return;
      }
      open_.push_back(c);
      workers_.emplace_back([this, c] {
        handle_(c);
        std::lock_guard lk2(mu_);
        open_.erase(std::find(open_.begin(), open_.end(), c));
        ::close(c);
      });
    }
  }

  std::function<void(int)> handle_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
};

// A small HTTP/1.1 server: GET and HEAD on any path, keep-alive, a fixed
// body, a chosen status and extra headers; it can close after the first
// response and it counts requests.
struct HttpServerOptions {
  int status = 200;
  std::string reason = "OK";
  std::string body = "hello from the test page\n";
  std::string extraHeaders;  // full lines with CRLF
  bool closeAfterFirst = false;
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions o = {})
      : opts_(std::move(o)), server_([this](int fd) { Serve(fd); }) {}
  int Port() const { return server_.Port(); }
  int Requests() const { return requests_.load(); }
  std::string LastHead() const {
    std::lock_guard lk(mu_);
    return lastHead_;
  }

 private:
  void Serve(int fd) {
    std::string rest;
    for (;;) {
      std::string head;
      if (!RecvHead(fd, head, rest)) break;
      ++requests_;
      {
        std::lock_guard lk(mu_);
        lastHead_ = head;
      }
      bool isHead = head.rfind("HEAD ", 0) == 0;
      std::string resp = "HTTP/1.1 " + std::to_string(opts_.status) + " " + opts_.reason +
                         "\r\nContent-Length: " + std::to_string(opts_.body.size()) + "\r\n" + opts_.extraHeaders +
                         "\r\n";
      if (!isHead) resp += opts_.body;
      if (!SendAll(fd, resp)) break;
      std::string lower = head;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (opts_.closeAfterFirst || lower.find("\r\nconnection: close") != std::string::npos) break;
    }
  }

  HttpServerOptions opts_;
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::string lastHead_;
  TcpServer server_;
};

// The loopback address of s, as a dial destination.
inline std::string PageAddr(const HttpServer& s) { return "127.0.0.1:" + std::to_string(s.Port()); }

// A UDP server that sends every datagram back to its sender.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = ListenLoopback(SOCK_DGRAM, port_);
    thread_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0 || stop_) return;
        ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // Wake the receiver with one datagram to itself.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(s);
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A self-signed RSA certificate for localhost and 127.0.0.1, copied into dir
// from the one the test processes share (testsupport::LocalhostRsaCert).
struct TestCert {
  std::string certPath, keyPath, certPem;
  std::string error;
};

inline TestCert MakeCert(const TempDir& dir) {
  TestCert c;
  if (FindProgram("openssl").empty()) {
    c.error = "peer program openssl is missing; install it (see the adapter tests' peer list)";
    return c;
  }
  const testsupport::CertFiles& shared = testsupport::LocalhostRsaCert();
  if (!shared.ok) {
    c.error = "openssl could not make a test certificate";
    return c;
  }
  c.certPath = dir.Path() + "/cert.pem";
  c.keyPath = dir.Path() + "/key.pem";
  std::error_code ec;
  const auto overwrite = std::filesystem::copy_options::overwrite_existing;
  std::filesystem::copy_file(shared.cert, c.certPath, overwrite, ec);
  if (!ec) std::filesystem::copy_file(shared.key, c.keyPath, overwrite, ec);
  if (ec) {
    c.error = "could not copy the test certificate: " + ec.message();
    return c;
  }
  // Daemons that drop their privileges read the key too.
  ::chmod(c.keyPath.c_str(), 0644);
  std::ifstream in(c.certPath);
  c.certPem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return c;
}

}  // namespace ostrel::testing
