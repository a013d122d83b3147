// The built core's SOCKS5 port under a browser's bursts: each page opens
// 40 connections at once, each greets, asks for the server, sends one
// request and reads the answer. Every request of 300 pages must reach the
// loopback server and be answered; a lost one is reported with the step
// where it went.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <barrier>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/host/tests/core_binary.hpp"
#include "core/host/tests/pipe_client.hpp"

namespace host_test {
namespace {

constexpr int kPages = 300;
constexpr int kPerPage = 40;

bool ReadExactly(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// One sub-resource of a page through the SOCKS5 port; "" when it was
// answered, else the step where it failed. Together: the greeting, the
// request for the server and the HTTP request in one write, as a client
// that does not wait for the replies sends them.
enum class Ask { StepByStep, Together, ByName };

std::string Fetch(std::uint16_t socks, std::uint16_t web, const std::string& path, Ask ask) {
  const bool together = ask == Ask::Together;
  const int fd = ConnectLoopback(socks);
  if (fd < 0) return "connect";
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string greeting("\x05\x01\x00", 3);
  std::string request = ask == Ask::ByName ? std::string("\x05\x01\x00\x03\x09localhost", 14)
                                            : std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  request += static_cast<char>(web >> 8);
  request += static_cast<char>(web & 0xff);
  const std::string http = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string step;
  char head[10];
  if (together) {
    if (!WriteAll(fd, greeting + request + http)) step = "write";
    else if (!ReadExactly(fd, head, 2) || head[0] != 5 || head[1] != 0) step = "method reply";
    else if (!ReadExactly(fd, head, 10) || head[1] != 0) step = "connect reply " + std::to_string(head[1]);
  } else if (!WriteAll(fd, greeting)) {
    step = "greeting";
  } else if (!ReadExactly(fd, head, 2) || head[0] != 5 || head[1] != 0) {
    step = "method reply";
  } else if (!WriteAll(fd, request)) {
    step = "connect request";
  } else if (!ReadExactly(fd, head, 10) || head[1] != 0) {
    step = "connect reply " + std::to_string(head[1]);
  } else if (!WriteAll(fd, http)) {
    step = "http request";
  }
  if (step.empty()) {
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    if (answer.find("\r\n\r\nweb " + path) == std::string::npos) step = answer.empty() ? "no answer" : "wrong answer";
  }
  ::close(fd);
  return step;
}

TEST(SocksBurst, EveryRequestOfEveryPageIsAnswered) {
  const std::pair<Ask, const char*> asks[] = {
      {Ask::StepByStep, "step by step"},
      {Ask::Together, "greeting, request and data in one write"},
      {Ask::ByName, "the server by name"},
  };
  for (const auto& [ask, what] : asks) {
    SCOPED_TRACE(what);
    WebServer web;
    PipeServer pipe;
    ASSERT_TRUE(pipe.StartCore(kCore));
    ASSERT_TRUE(pipe.Accept()) << pipe.Stderr();
    const std::uint16_t mixed = FreePort();
    pipe.dir().Write("config.yaml", "mixed-port: " + std::to_string(mixed) +
                                        "\nmode: rule\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n");
    ASSERT_EQ(pipe.Call("initVorta", Json{{"home-dir", pipe.dir().path()}, {"version", 10}}.dump()), true);
    ASSERT_EQ(pipe.Call("setupConfig", Json{{"selected-map", Json::object()}}.dump()), "");
    ASSERT_EQ(pipe.Call("startListener"), true);

    std::mutex mu;
    std::map<std::string, int> failures;
    std::vector<std::string> firstLost;
    std::barrier page(kPerPage);
    std::vector<std::thread> tabs;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kPerPage; ++i) {
      tabs.emplace_back([&, i] {
        for (int p = 0; p < kPages; ++p) {
          page.arrive_and_wait();  // the page's requests start together
          const std::string path = "/page" + std::to_string(p) + "/res" + std::to_string(i);
          const std::string step = Fetch(mixed, web.Port(), path, ask);
          if (step.empty()) continue;
          std::lock_guard lk(mu);
          ++failures[step];
          if (firstLost.size() < 5) firstLost.push_back(path + ": " + step);
        }
      });
    }
    for (auto& t : tabs) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::string lost;
    for (const auto& [step, n] : failures) lost += " " + step + ": " + std::to_string(n) + ";";
    for (const auto& l : firstLost) lost += "\n  " + l;
    EXPECT_TRUE(failures.empty()) << "lost:" << lost << "\n" << pipe.Stderr();
    EXPECT_EQ(web.Requests(), kPages * kPerPage) << "in " << seconds << " s";
  }
}

}  // namespace
}  // namespace host_test
