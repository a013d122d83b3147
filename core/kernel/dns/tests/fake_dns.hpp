// Test peers: a scripted DNS server on 127.0.0.1 (UDP and TCP on one port,
// its own thread, plain sockets), a dnsmasq process, and small helpers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/kernel/dns/msg/msg.hpp"

#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/netns.hpp"

namespace ostrel::dns::dnstest {

// A port that was free a moment ago (for UDP and TCP both).
inline int FreePort() { return testsupport::FreeTcpUdpPort(); }

// Answers with the handler's reply (nullopt: no answer). tcp tells the
// transport the query came over.
class FakeDnsServer {
 public:
  using HandlerFn = std::function<std::optional<dnsmsg::Msg>(const dnsmsg::Msg& q, bool tcp)>;

  // Finds one port number for both transports: the kernel picks a UDP port, then TCP is bound to
  // the same number. If TCP can't have it, both sockets are closed and a new pair is tried, up to
  // 50 times. port_ stays 0 until a pair succeeds.
  explicit FakeDnsServer(HandlerFn fn) : fn_(std::move(fn)) {
    for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
      udp_ = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      // Overwrites a with the address the kernel chose, so the TCP bind below asks for that very
      // port.
      getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len);
      tcp_ = socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(tcp_, 16) == 0) {
        port_ = ntohs(a.sin_port);
      } else {
        close(udp_);
        close(tcp_);
      }
    }
    // Started last, so that Run finds the sockets and the port already set.
    thread_ = std::thread([this] { Run(); });
  }
  // The order matters: once thread_ is joined nothing appends to workers_, and the workers still
  // send through udp_, so the sockets are closed after they have finished.
  ~FakeDnsServer() {
    stop_ = true;
    thread_.join();
    for (auto& w : workers_) w.join();
    close(udp_);
    close(tcp_);
  }

  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Counted on receipt, before parsing, so a query that the handler leaves unanswered is included.
  int UdpQueries() const { return udpQueries_; }
  int TcpQueries() const { return tcpQueries_; }
  int Queries() const { return udpQueries_ + tcpQueries_; }

 private:
  // Unpack and Pack return something true on failure, and both failures end as no answer, just
  // like a nullopt from the handler. UDP queries call this from their worker threads and TCP ones
  // from the Run thread, so a handler can run several times at once and must guard the state it
  // shares.
  std::optional<std::vector<std::uint8_t>> Answer(const std::uint8_t* p, std::size_t n, bool tcp) {
    dnsmsg::Msg q;
    if (q.Unpack(std::span<const std::uint8_t>(p, n))) return std::nullopt;
    std::optional<dnsmsg::Msg> r = fn_(q, tcp);
    if (!r) return std::nullopt;
    std::vector<std::uint8_t> out;
    if (r->Pack(out)) return std::nullopt;
    return out;
  }

  void Run() {
    // Large enough for the longest message a two-byte TCP length can announce, 65535 bytes.
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      pollfd fds[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      // The 20 ms timeout lets an idle server notice stop_ soon, which the destructor's join waits
      // for.
      if (poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          ++udpQueries_;
          // One thread per query, so that a slow answer holds up no other.
          std::vector<std::uint8_t> q(buf.begin(), buf.begin() + n);
          // The query, sender address and its length are copied into the lambda, because the next
          // recvfrom reuses buf while this worker may still be running.
          workers_.emplace_back([this, q = std::move(q), from, len] {
            if (auto out = Answer(q.data(), q.size(), false))
              sendto(udp_, out->data(), out->size(), 0, reinterpret_cast<const sockaddr*>(&from), len);
          });
        }
      }
      // A connection is served to its end on this thread, and several queries may follow one
      // another on it. Datagrams arriving meanwhile wait in the UDP socket until the next poll.
      if (fds[1].revents & POLLIN) {
        int c = accept(tcp_, nullptr, nullptr);
        if (c < 0) continue;
        // A client that keeps its connection open but sends nothing makes recv fail after two
        // seconds, which leaves the loop and frees the thread.
        timeval tv{2, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        for (;;) {
          std::uint8_t len[2];
          if (recv(c, len, 2, MSG_WAITALL) != 2) break;
          // DNS over TCP puts a big-endian length before each message: bytes 1 and 44 give 1 * 256
          // + 44 = 300.
          std::size_t n = (std::size_t{len[0]} << 8) | len[1];
          if (recv(c, buf.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) break;
          ++tcpQueries_;
          auto out = Answer(buf.data(), n, true);
          // With no answer the connection is closed, so a TCP client sees the end of the stream
          // where a UDP client would see silence.
          if (!out) break;
          std::uint8_t hdr[2] = {static_cast<std::uint8_t>(out->size() >> 8), static_cast<std::uint8_t>(out->size())};
          // Without MSG_NOSIGNAL, a client that has already hung up would raise SIGPIPE and end
          // the test program.
          send(c, hdr, 2, MSG_NOSIGNAL);
          send(c, out->data(), out->size(), MSG_NOSIGNAL);
        }
        close(c);
      }
    }
  }

  HandlerFn fn_;
  int udp_ = -1, tcp_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> udpQueries_{0}, tcpQueries_{0};
  std::thread thread_;
  // Touched by the Run thread while it lives and by the destructor after joining it, hence no
  // lock. Finished threads stay here until then.
  std::vector<std::thread> workers_;
};

// A reply with one A record per address.
inline dnsmsg::Msg ReplyA(const dnsmsg::Msg& q, const std::vector<std::string>& addrs, std::uint32_t ttl = 60) {
  dnsmsg::Msg r;
  r.SetReply(q);
  r.recursionAvailable = true;
  for (const auto& a : addrs) {
    dnsmsg::RR rr;
    // q needs at least one question, since front() of an empty vector is undefined.
    rr.name = q.question.front().name;
    rr.ttl = ttl;
    auto ip = boost::asio::ip::make_address(a);
    if (ip.is_v4()) {
      rr.type = dnsmsg::TypeA;
      rr.data = dnsmsg::A{ip.to_v4()};
    } else {
      rr.type = dnsmsg::TypeAAAA;
      rr.data = dnsmsg::AAAA{ip.to_v6()};
    }
    r.answer.push_back(std::move(rr));
  }
  return r;
}

inline bool HaveProgram(const char* name) { return testsupport::HaveProgram(name); }

// dnsmasq on 127.0.0.1:<port>, answering example.test (and its subdomains)
// with 10.1.2.3 from its configuration, caching, and asking nobody else.
class Dnsmasq {
 public:
  // Starts the child and blocks until it accepts a TCP connection, exits, or 200 tries with 25 ms
  // pauses (about 5 seconds) have passed. In the last two cases Ready() stays false, so callers
  // should check it. The extra arguments follow the built-in ones.
  explicit Dnsmasq(std::vector<std::string> extra = {}) {
    port_ = FreePort();
    char tmpl[] = "/tmp/dnsmasq-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::vector<std::string> args = {"dnsmasq",
                                     "--no-daemon",
                                     "--port=" + std::to_string(port_),
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--conf-file=/dev/null",
                                     "--pid-file=" + dir_ + "/pid",
                                     "--address=/example.test/10.1.2.3",
                                     "--cache-size=10000",
                                     "--log-facility=" + dir_ + "/log"};
    // Started as root, dnsmasq switches to an unprivileged user by default, while the directory
    // from mkdtemp belongs to root with mode 0700.
    if (getuid() == 0) args.push_back("--user=root");
    for (auto& e : extra) args.push_back(std::move(e));
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      // The pointers refer to the strings in args, which must stay unchanged until execvp.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      int devnull = open("/dev/null", 1);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execvp("dnsmasq", argv.data());
      // Reached when execvp fails. _exit skips the exit handlers and stdio buffers inherited from
      // the test process, and the parent's loop then sees the child gone.
      _exit(127);
    }
    // Ready once it answers on TCP.
    for (int i = 0; i < 200; ++i) {
      int t = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(port_));
      bool up = connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(t);
      if (up) {
        ready_ = true;
        break;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child has been reaped, so its pid may be reused; -1 keeps the destructor from
        // signalling it.
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~Dnsmasq() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      // Waiting leaves no zombie and lets dnsmasq finish with its log and pid file before the
      // directory is removed.
      waitpid(pid_, &status, 0);
    }
    std::string rm = "rm -rf " + dir_;
    (void)std::system(rm.c_str());
  }
  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
  std::string dir_;
  bool ready_ = false;
};


}  // namespace ostrel::dns::dnstest
