// TalvaneCore's listeners as the client drives them: ports that cannot open
// are reported by startListener, setupConfig and updateConfig and leave the
// running ports alone, and re-applying a configuration over and over keeps
// every new and every running connection working.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "core/host/tests/core_binary.hpp"
#include "core/kernel/adapter/tests/daemons.hpp"
#include "core/host/tests/pipe_client.hpp"
#include "testsupport/wait.hpp"

namespace host_test {
namespace {

bool ReadExactly(int fd, std::size_t n, std::string& out) {
  char buf[512];
  while (n > 0) {
    ssize_t got = ::recv(fd, buf, std::min(n, sizeof buf), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out.append(buf, static_cast<std::size_t>(got));
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Everything until the peer closes.
std::string ReadToClose(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The body of a 200 reply with Content-Length, or "" for anything else.
std::string BodyOf(const std::string& resp) {
  std::size_t end = resp.find("\r\n\r\n");
  if (resp.rfind("HTTP/1.1 200 ", 0) != 0 || end == std::string::npos) return "";
  return resp.substr(end + 4);
}

std::string OriginRequest(const std::string& host, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

// The name the test's DNS server answers with 127.0.0.1.
const std::string kWebName = "web.test";

// A GET for http://127.0.0.1:web<path> through the proxy port the kind
// names: "http" as a plain proxy request, "connect" inside a CONNECT tunnel,
// "socks" over SOCKS5; "http-name" and "socks-name" name the origin by
// kWebName instead, which the core resolves. The body of the origin's 200,
// or "" on any failure.
std::string Fetch(const std::string& kind, std::uint16_t proxy, std::uint16_t web, const std::string& path) {
  int fd = ConnectLoopback(proxy);
  if (fd < 0) return "";
  const std::string host = (kind == "http-name" ? kWebName : "127.0.0.1") + ":" + std::to_string(web);
  std::string got;
  bool ok = true;
  if (kind == "http" || kind == "http-name") {
    ok = WriteAll(fd, "GET http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  } else if (kind == "connect") {
    ok = WriteAll(fd, "CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    std::string head;
    while (ok && head.find("\r\n\r\n") == std::string::npos) ok = ReadExactly(fd, 1, head);
    ok = ok && head.rfind("HTTP/1.1 200", 0) == 0 && WriteAll(fd, OriginRequest(host, path));
  } else {
    std::string hello;
    ok = WriteAll(fd, std::string("\x05\x01\x00", 3)) && ReadExactly(fd, 2, hello) && hello == std::string("\x05\x00", 2);
    std::string req("\x05\x01\x00", 3);
    if (kind == "socks-name") {
      req += '\x03';
      req += static_cast<char>(kWebName.size());
      req += kWebName;
    } else {
      req += std::string("\x01\x7f\x00\x00\x01", 5);
    }
    req += static_cast<char>(web >> 8);
    req += static_cast<char>(web & 0xff);
    std::string rep;
    ok = ok && WriteAll(fd, req) && ReadExactly(fd, 10, rep) && rep[1] == '\x00' &&
         WriteAll(fd, OriginRequest(host, path));
  }
  if (ok) got = BodyOf(ReadToClose(fd));
  ::close(fd);
  return got;
}

// One datagram to 127.0.0.1:echo over a new SOCKS5 UDP association of the
// proxy port; the echoed payload, or "" when none came within two seconds.
std::string UdpThroughSocks(std::uint16_t proxy, std::uint16_t echo, const std::string& payload) {
  int fd = ConnectLoopback(proxy);
  if (fd < 0) return "";
  std::string hello, rep, got;
  bool ok = WriteAll(fd, std::string("\x05\x01\x00", 3)) && ReadExactly(fd, 2, hello) &&
            WriteAll(fd, std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10)) && ReadExactly(fd, 10, rep) &&
            rep[1] == '\x00' && rep[3] == '\x01';
  int u = ok ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
  if (u >= 0) {
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    std::memcpy(&relay.sin_addr, rep.data() + 4, 4);
    std::memcpy(&relay.sin_port, rep.data() + 8, 2);
    std::string dgram("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
    dgram += static_cast<char>(echo >> 8);
    dgram += static_cast<char>(echo & 0xff);
    dgram += payload;
    timeval tv{2, 0};
    ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[2048];
    if (::sendto(u, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay) ==
        static_cast<ssize_t>(dgram.size())) {
      ssize_t n = ::recv(u, buf, sizeof buf, 0);
      if (n > 10) got.assign(buf + 10, static_cast<std::size_t>(n) - 10);
    }
    ::close(u);
  }
  ::close(fd);
  return got;
}

// A UDP server on 127.0.0.1 that sends each datagram's answer (none when
// empty) back to its sender.
class UdpServer {
 public:
  using Answer = std::function<std::string(const std::string&)>;
  explicit UdpServer(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = testsupport::detail::LoopbackV4(0);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      char buf[2048];
      for (;;) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || stop_) return;
        ++received_;
        std::string reply = answer_(std::string(buf, static_cast<std::size_t>(n)));
        if (!reply.empty()) ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  ~UdpServer() {
    stop_ = true;
    // A datagram to itself ends the blocking read.
    sockaddr_in a = testsupport::detail::LoopbackV4(port_);
    int w = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::sendto(w, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(w);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t Port() const { return port_; }
  int Received() const { return received_.load(); }

 private:
  Answer answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// A DNS answer to query: 127.0.0.1 for an A question, no records for any
// other; nothing for a datagram that holds no question.
std::string AnswerLoopback(const std::string& query) {
  if (query.size() < 17) return "";
  // The question's name ends at the zero label; its type and class follow.
  std::size_t at = 12;
  while (at < query.size() && query[at] != 0) at += static_cast<unsigned char>(query[at]) + 1;
  if (at + 5 > query.size()) return "";
  const bool isA = query[at + 1] == 0 && query[at + 2] == 1;
  std::string reply = query.substr(0, at + 5);
  reply[2] = static_cast<char>(0x81);
  reply[3] = static_cast<char>(0x80);
  reply[6] = 0;
  reply[7] = isA ? 1 : 0;
  reply[8] = reply[9] = reply[10] = reply[11] = 0;
  if (isA) reply += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
  return reply;
}

// The inodes of the sockets in /proc/net/<table> (tcp, tcp6, udp, udp6)
// bound to port, listening ones only for TCP.
std::set<std::string> SocketInodes(std::uint16_t port) {
  std::set<std::string> out;
  for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
    std::ifstream f(std::string("/proc/net/") + table);
    std::string line;
    std::getline(f, line);
    const bool tcp = table[0] == 't';
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      in >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      auto colon = local.rfind(':');
      if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      if (tcp && st != "0A") continue;
      out.insert(std::string(table) + ":" + inode);
    }
  }
  return out;
}

// A TCP (or UDP) socket that holds 127.0.0.1:port the way another program
// would.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port, int type = SOCK_STREAM) {
    fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a = testsupport::detail::LoopbackV4(port);
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            (type != SOCK_STREAM || ::listen(fd_, 4) == 0);
  }
  ~PortHolder() { Release(); }
  bool held() const { return held_; }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool held_ = false;
};

std::string InUse(const std::string& key, std::uint16_t port) {
  const std::string p = std::to_string(port);
  return key + " " + p + ": listen tcp 127.0.0.1:" + p + ": bind: address already in use";
}

class CoreListeners : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pipe.StartCore(kCore));
    ASSERT_TRUE(pipe.Accept()) << pipe.Stderr();
    Json init = {{"home-dir", pipe.dir().path()}, {"version", 10}};
    ASSERT_EQ(pipe.Call("initVorta", init.dump()), true);
  }

  // Writes config.yaml and applies it; the reply text.
  Json Apply(const std::string& yaml, const Json& selected = Json::object()) {
    pipe.dir().Write("config.yaml", yaml);
    return pipe.Call("setupConfig", Json{{"selected-map", selected}}.dump());
  }

  PipeServer pipe;
  WebServer web;
};

TEST_F(CoreListeners, StartListenerReportsEveryPortThatCannotOpen) {
  const std::uint16_t mixed = FreePort(), socks = FreePort(), http = FreePort();
  PortHolder holdMixed(mixed), holdSocks(socks);
  ASSERT_TRUE(holdMixed.held() && holdSocks.held());
  const std::string ports = "mixed-port: " + std::to_string(mixed) + "\nsocks-port: " + std::to_string(socks) +
                            "\nport: " + std::to_string(http) + "\n";
  ASSERT_EQ(Apply(ports + "rules:\n  - MATCH,DIRECT\n"), "") << "no listener opens before startListener";

  int code = 0;
  Json reply = pipe.Call("startListener", nullptr, "", &code);
  EXPECT_EQ(code, -1);
  EXPECT_EQ(reply, InUse("socks-port", socks) + "; " + InUse("mixed-port", mixed));
  EXPECT_EQ(Fetch("http", http, web.Port(), "/open"), "web /open") << "the port that could open serves";

  // Once the ports are free, the next start opens them.
  holdMixed.Release();
  holdSocks.Release();
  EXPECT_EQ(pipe.Call("startListener", nullptr, "", &code), true);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Fetch("socks", mixed, web.Port(), "/mixed"), "web /mixed");
  EXPECT_EQ(Fetch("socks", socks, web.Port(), "/socks"), "web /socks");
}

TEST_F(CoreListeners, AFailedReCreateKeepsTheWorkingListener) {
  const std::uint16_t mixed = FreePort(), named = FreePort(), taken = FreePort(), takenNamed = FreePort();
  PortHolder hold(taken), holdNamed(takenNamed);
  ASSERT_TRUE(hold.held() && holdNamed.held());
  auto config = [](std::uint16_t mixedPort, std::uint16_t namedPort) {
    return "mixed-port: " + std::to_string(mixedPort) +
           "\nlisteners:\n  - {name: in, type: socks, port: " + std::to_string(namedPort) +
           ", listen: 127.0.0.1, udp: false}\nrules:\n  - MATCH,DIRECT\n";
  };
  ASSERT_EQ(Apply(config(mixed, named)), "");
  ASSERT_EQ(pipe.Call("startListener"), true);
  ASSERT_EQ(Fetch("http", mixed, web.Port(), "/before"), "web /before");
  const std::set<std::string> sockets[] = {SocketInodes(mixed), SocketInodes(named)};

  struct Case {
    const char* what;
    std::function<Json()> act;
    std::string reply;
  };
  // Refused whole before the switch: the reply names every port that cannot
  // open and says that the configuration in force stays.
  const Case cases[] = {
      {"setupConfig moving both to taken ports", [&] { return Apply(config(taken, takenNamed)); },
       InUse("mixed-port", taken) + "; listener in: listen tcp 127.0.0.1:" + std::to_string(takenNamed) +
           ": bind: address already in use; the configuration was not applied, the one in force stays"},
      {"updateConfig moving the mixed port to a taken one",
       [&] { return pipe.Call("updateConfig", Json{{"mixed-port", taken}}.dump()); },
       InUse("mixed-port", taken) + "; the change was not applied, the settings in force stay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.act(), c.reply);
    EXPECT_EQ(Fetch("http", mixed, web.Port(), "/kept"), "web /kept");
    EXPECT_EQ(Fetch("socks", named, web.Port(), "/named"), "web /named");
    EXPECT_EQ(SocketInodes(mixed), sockets[0]) << "the mixed port was closed on the way";
    EXPECT_EQ(SocketInodes(named), sockets[1]) << "the named listener was closed on the way";
  }

  // Undecodable parameters still apply the file: the reply is the decoding
  // error, then the port.
  pipe.dir().Write("config.yaml", config(taken, named));
  Json undecodable = pipe.Call("setupConfig", "not json");
  ASSERT_TRUE(undecodable.is_string()) << undecodable;
  const std::string text = undecodable.get<std::string>();
  EXPECT_TRUE(text.ends_with("; " + InUse("mixed-port", taken) +
                             "; the configuration was not applied, the one in force stays"))
      << text;
  EXPECT_GT(text.find("; "), 0u) << text;
  EXPECT_EQ(Fetch("http", mixed, web.Port(), "/still"), "web /still");

  // A change on the same port re-creates in place: the running listener is
  // what stands in the way, so it steps aside for the new one.
  EXPECT_EQ(Apply(config(mixed, named)), "");
  EXPECT_EQ(pipe.Call("updateConfig", Json{{"allow-lan", true}}.dump()), "");
  EXPECT_EQ(Fetch("http", mixed, web.Port(), "/lan"), "web /lan");
  EXPECT_EQ(pipe.Call("updateConfig", Json{{"allow-lan", false}}.dump()), "");
  EXPECT_EQ(Fetch("connect", mixed, web.Port(), "/back"), "web /back");
}

// An origin that sends size bytes (byte i is i % 251) in slow pieces.
class SlowOrigin {
 public:
  SlowOrigin(std::size_t size, std::chrono::milliseconds pause) : size_(size), pause_(pause) {
    fd_ = testsupport::ListenLoopback(16, port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lk(mu_);
        serving_.emplace_back([this, c] { Serve(c); });
      }
    });
  }
  ~SlowOrigin() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (auto& t : serving_) t.join();
  }
  std::uint16_t Port() const { return port_; }
  // The pieces sent so far, over all connections.
  int Pieces() const { return pieces_.load(); }
  static bool Intact(const std::string& body, std::size_t size) {
    if (body.size() != size) return false;
    for (std::size_t i = 0; i < size; ++i)
      if (static_cast<unsigned char>(body[i]) != i % 251) return false;
    return true;
  }

 private:
  void Serve(int c) {
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos && ReadExactly(c, 1, req)) {
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) + "\r\nConnection: close\r\n\r\n";
    bool ok = WriteAll(c, head);
    constexpr std::size_t kPiece = 16384;
    for (std::size_t at = 0; ok && at < size_; at += kPiece) {
      std::string piece;
      for (std::size_t i = at; i < std::min(size_, at + kPiece); ++i) piece += static_cast<char>(i % 251);
      ok = WriteAll(c, piece);
      ++pieces_;
      std::this_thread::sleep_for(pause_);
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  std::size_t size_;
  std::chrono::milliseconds pause_;
  std::atomic<int> pieces_{0};
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> serving_;
};

// The client re-applies on every change; new connections opened around an
// apply and downloads running through it must not notice, also where the
// group they use is fed by a proxy provider.
TEST_F(CoreListeners, ReApplyingKeepsEveryConnectionWorking) {
  const std::uint16_t mixed = FreePort(), socks = FreePort(), http = FreePort();
  UdpServer dns(AnswerLoopback);
  UdpServer echo([](const std::string& d) { return d; });
  pipe.dir().Write("providers/prov.yaml", "proxies:\n  - {name: via-prov, type: direct}\n");
  auto config = [&](int round) {
    // The groups change every round; the listener settings never do.
    std::string extra = "Extra" + std::to_string(round);
    return "mixed-port: " + std::to_string(mixed) + "\nsocks-port: " + std::to_string(socks) +
           "\nport: " + std::to_string(http) +
           "\ndns:\n  enable: true\n  ipv6: false\n  nameserver: [127.0.0.1:" + std::to_string(dns.Port()) +
           "]\n  default-nameserver: [127.0.0.1:" + std::to_string(dns.Port()) +
           "]\nlog-level: warning\nproxy-providers:\n  Prov: {type: file, path: ./providers/prov.yaml, "
           "health-check: {enable: false}}\nproxy-groups:\n  - {name: Proxy, type: select, use: [Prov]}\n"
           "  - {name: Side, type: select, proxies: [DIRECT, " + extra +
           ", REJECT]}\n  - {name: " + extra + ", type: select, proxies: [DIRECT]}\nrules:\n  - MATCH,Proxy\n";
  };
  ASSERT_EQ(Apply(config(0)), "");
  ASSERT_EQ(pipe.Call("startListener"), true);
  const std::set<std::string> sockets[] = {SocketInodes(mixed), SocketInodes(socks), SocketInodes(http)};
  ASSERT_FALSE(sockets[0].empty() || sockets[1].empty() || sockets[2].empty());

  // Downloads that last through several applies.
  constexpr std::size_t kSize = 3 << 20;
  SlowOrigin slow(kSize, 30ms);
  std::vector<std::string> downloads(3);
  std::vector<std::thread> downloaders;
  const char* downloadKinds[] = {"http", "connect", "socks"};
  for (int i = 0; i < 3; ++i) {
    downloaders.emplace_back([&, i] { downloads[i] = Fetch(downloadKinds[i], mixed, slow.Port(), "/big"); });
  }

  // The fetches go out kPerApply at a time, a batch once the apply before
  // it was made, and the next apply is made once half the batch started:
  // every apply falls among running fetches, twenty applies and more. When
  // all have started, the applies follow the downloads.
  constexpr int kFetches = 1000, kWorkers = 8, kPerApply = 50;
  std::atomic<int> applied{0}, started{0};
  std::atomic<bool> applying{true};
  std::vector<std::string> applyReplies;
  std::thread applier([&] {
    for (int round = 1; applying.load(); ++round) {
      pipe.dir().Write("config.yaml", config(round));
      Json r = pipe.Call("setupConfig", Json{{"selected-map", Json::object()}}.dump());
      if (r != "") applyReplies.push_back(r.dump());
      applied = round;
      const int pieces = slow.Pieces();
      testsupport::WaitUntil(
          [&] {
            if (!applying.load()) return true;
            if (started.load() < kFetches) return started.load() >= round * kPerApply + kPerApply / 2;
            return slow.Pieces() >= pieces + 16;
          },
          60s, 1ms);
    }
  });

  struct Road {
    const char* kind;
    std::uint16_t port;
  };
  const Road roads[] = {{"http", mixed},      {"connect", mixed}, {"socks", mixed},      {"socks-name", mixed},
                        {"http-name", mixed}, {"udp", mixed},     {"http", http},        {"connect", http},
                        {"http-name", http},  {"socks", socks},   {"socks-name", socks}, {"udp", socks}};
  std::atomic<int> next{0};
  std::mutex failedMu;
  std::vector<std::string> failed;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (int i = next++; i < kFetches; i = next++) {
        testsupport::WaitUntil([&] { return applied.load() >= i / kPerApply; }, 60s, 1ms);
        ++started;
        const Road& road = roads[i % std::size(roads)];
        const std::string path = "/f" + std::to_string(i);
        const bool udp = std::string(road.kind) == "udp";
        if (udp ? UdpThroughSocks(road.port, echo.Port(), path) != path
                : Fetch(road.kind, road.port, web.Port(), path) != "web " + path) {
          std::lock_guard lk(failedMu);
          failed.push_back(std::string(road.kind) + " via " + std::to_string(road.port) + " " + path);
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  for (auto& t : downloaders) t.join();
  applying = false;
  applier.join();

  EXPECT_TRUE(applyReplies.empty()) << applyReplies.front();
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << kFetches << " failed, first: " << failed.front();
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(SlowOrigin::Intact(downloads[i], kSize)) << downloadKinds[i] << ": " << downloads[i].size() << " bytes";
  EXPECT_EQ(SocketInodes(mixed), sockets[0]) << "the mixed port was re-created";
  EXPECT_EQ(SocketInodes(socks), sockets[1]) << "the SOCKS port was re-created";
  EXPECT_EQ(SocketInodes(http), sockets[2]) << "the HTTP port was re-created";
  EXPECT_GT(dns.Received(), 0) << "the names were resolved by the configured server";
}

// An apply that changes a provider's source swaps in the new provider's
// proxies whole: between applies its group always lists a member of one
// file or the other, never only the stand-in of an empty provider.
TEST_F(CoreListeners, ReApplyingAChangedProviderNeverLeavesItsGroupEmpty) {
  const std::uint16_t mixed = FreePort();
  pipe.dir().Write("providers/a.yaml", "proxies:\n  - {name: via-a, type: direct}\n");
  pipe.dir().Write("providers/b.yaml", "proxies:\n  - {name: via-b, type: direct}\n");
  auto config = [&](int round) {
    const char* file = round % 2 ? "b" : "a";
    return "mixed-port: " + std::to_string(mixed) + "\nlog-level: warning\nproxy-providers:\n  Prov: {type: file, path: "
           "./providers/" + std::string(file) + ".yaml, health-check: {enable: false}}\nproxy-groups:\n"
           "  - {name: Proxy, type: select, use: [Prov]}\nrules:\n  - MATCH,Proxy\n";
  };
  ASSERT_EQ(Apply(config(0)), "");
  ASSERT_EQ(pipe.Call("startListener"), true);
  // The first provider has nothing to take over: its own load comes first.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return pipe.Call("getProxies")["proxies"]["Proxy"].value("now", "") == "via-a"; }, 5s));
  std::vector<std::string> seen;
  for (int round = 1; round <= 60; ++round) {
    pipe.dir().Write("config.yaml", config(round));
    ASSERT_EQ(pipe.Call("setupConfig", Json{{"selected-map", Json::object()}}.dump()), "");
    // Right after the apply, while the new provider may still be loading.
    Json proxies = pipe.Call("getProxies");
    const std::string now = proxies["proxies"]["Proxy"].value("now", "");
    if (now != "via-a" && now != "via-b") seen.push_back(std::to_string(round) + ": " + now);
  }
  EXPECT_TRUE(seen.empty()) << seen.size() << " of 60, first " << seen.front();
  // The last file's member is the one in force once its load is done.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return pipe.Call("getProxies")["proxies"]["Proxy"].value("now", "") == "via-a"; }, 5s));
}

// A configuration that could only fail half-way through its apply (here its
// DNS server) is refused before anything changes: the mixed port in force
// keeps serving, the new one never opens, the DNS server in force stays, and
// the reply says that the running configuration stays.
TEST_F(CoreListeners, ARefusedApplyLeavesTheRunningConfigurationAsItWas) {
  const std::uint16_t mixed = FreePort(), next = FreePort(), dns = FreePort(), taken = FreePort();
  PortHolder hold(taken);
  ASSERT_TRUE(hold.held());
  auto config = [](std::uint16_t mixedPort, const std::string& listen) {
    return "mixed-port: " + std::to_string(mixedPort) + "\ndns:\n  enable: true\n  listen: " + listen +
           "\n  nameserver: [127.0.0.1:1]\nrules:\n  - MATCH,DIRECT\n";
  };
  const std::string kept = "; the configuration was not applied, the one in force stays";
  ASSERT_EQ(Apply(config(mixed, "127.0.0.1:" + std::to_string(dns))), "");
  ASSERT_EQ(pipe.Call("startListener"), true);
  ASSERT_EQ(Fetch("http", mixed, web.Port(), "/before"), "web /before");
  const std::set<std::string> dnsSockets = SocketInodes(dns);
  ASSERT_GE(dnsSockets.size(), 2u) << "the DNS server listens on UDP and TCP";
  const std::string t = std::to_string(taken);
  struct Case {
    std::string listen, reply;
  };
  const Case cases[] = {
      {"127.0.0.1:70000", "Start DNS server error: invalid port 70000" + kept},
      {"127.0.0.1:-1", "Start DNS server error: invalid port -1" + kept},
      {"dns.example:53", "Start DNS server error: invalid listen host dns.example" + kept},
      {"127.0.0.1:" + t,
       "Start DNS server(TCP) error: listen tcp 127.0.0.1:" + t + ": bind: address already in use" + kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    EXPECT_EQ(Apply(config(next, c.listen)), c.reply);
    EXPECT_EQ(Fetch("http", mixed, web.Port(), "/kept"), "web /kept");
    const int probe = ConnectLoopback(next);
    EXPECT_LT(probe, 0) << "the new mixed port opened";
    if (probe >= 0) ::close(probe);
    EXPECT_EQ(SocketInodes(dns), dnsSockets) << "the DNS server in force was closed";
  }
  // Once the address can be listened on, the same change applies whole.
  EXPECT_EQ(Apply(config(next, "127.0.0.1:" + std::to_string(dns))), "");
  EXPECT_EQ(Fetch("http", next, web.Port(), "/moved"), "web /moved");
  auto closed = [](std::uint16_t port) {
    const int fd = ConnectLoopback(port);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  };
  EXPECT_TRUE(testsupport::WaitUntil([&] { return closed(mixed); }, 5s)) << "the old port stayed open";
}

// An apply that moves a listener to a port another program holds is refused
// as a whole before anything switches: the listener in force keeps serving,
// the rules and proxies in force stay, and the reply names the port. Once
// the port is free, the same file applies whole.
TEST_F(CoreListeners, AnApplyWhoseNewPortIsHeldIsRefusedWhole) {
  ASSERT_EQ(pipe.Call("startListener"), true);
  struct Kind {
    const char* name;
    std::string key;    // a general key, or "" for a named listener
    std::string entry;  // the named listener's type and its own keys, or the
                        // general key's value with PORT for its port ("":
                        // the port alone)
    int held;           // the socket type the other program holds
  };
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  const Kind kinds[] = {
      {"mixed-port", "mixed-port", "", SOCK_STREAM},
      {"socks-port", "socks-port", "", SOCK_STREAM},
      {"socks-port, its UDP port held", "socks-port", "", SOCK_DGRAM},
      {"port", "port", "", SOCK_STREAM},
      {"redir-port", "redir-port", "", SOCK_STREAM},
      {"tproxy-port", "tproxy-port", "", SOCK_STREAM},
      {"named socks", "", "type: socks, udp: false", SOCK_STREAM},
      {"named mixed, its UDP port held", "", "type: mixed", SOCK_DGRAM},
      {"named shadowsocks", "", "type: shadowsocks, cipher: aes-128-gcm, password: pw", SOCK_STREAM},
      {"named snell", "", "type: snell, psk: pw, version: 4", SOCK_STREAM},
      {"named sudoku", "", "type: sudoku, key: k", SOCK_STREAM},
      {"named vmess", "", "type: vmess, users: [{username: alice, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, alterId: 0}]",
       SOCK_STREAM},
      {"named vless", "", "type: vless, allow-insecure: true, users: [{username: alice, uuid: b831381d-6324-4d53-ad4f-8cda48b30811}]",
       SOCK_STREAM},
      {"named mieru over TCP", "", "type: mieru, transport: TCP, users: {alice: pw}", SOCK_STREAM},
      {"named mieru over UDP", "", "type: mieru, transport: UDP, users: {alice: pw}", SOCK_DGRAM},
      {"named hysteria2-realm", "", "type: hysteria2-realm, token: t", SOCK_STREAM},
      {"ss-config", "ss-config", "ss://aes-128-gcm:pw@127.0.0.1:PORT", SOCK_STREAM},
      {"ss-config, its UDP port held", "ss-config", "ss://aes-128-gcm:pw@127.0.0.1:PORT", SOCK_DGRAM},
      {"vmess-config", "vmess-config", "vmess://alice:" + uuid + "@127.0.0.1:PORT", SOCK_STREAM},
      {"tuic-server", "tuic-server", "{enable: true, listen: '127.0.0.1:PORT', users: {" + uuid + ": pw}}",
       SOCK_DGRAM},
  };
  const std::string kept = "; the configuration was not applied, the one in force stays";
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const std::uint16_t mixed = FreePort(), before = k.key == "mixed-port" ? mixed : FreePort(), taken = FreePort();
    PortHolder hold(taken, k.held);
    ASSERT_TRUE(hold.held());
    // The running file, or the next one: the kind on the held port, another
    // proxy and a rule that rejects everything.
    auto config = [&](bool next) {
      const std::uint16_t port = next ? taken : before;
      std::string y = "mixed-port: " + std::to_string(k.key == "mixed-port" ? port : mixed) + "\n";
      std::string value = k.key.empty() ? "" : k.entry.empty() ? "PORT" : k.entry;
      if (auto at = value.find("PORT"); at != std::string::npos) value.replace(at, 4, std::to_string(port));
      if (!k.key.empty() && k.key != "mixed-port") y += k.key + ": " + value + "\n";
      if (k.key.empty())
        y += "listeners:\n  - {name: in, " + k.entry + ", listen: 127.0.0.1, port: " + std::to_string(port) + "}\n";
      y += std::string("proxies:\n  - {name: ") + (next ? "new-one" : "old-one") + ", type: direct}\n";
      return y + "rules:\n  - MATCH," + (next ? "REJECT" : "DIRECT") + "\n";
    };
    ASSERT_EQ(Apply(config(false)), "");
    ASSERT_EQ(Fetch("http", mixed, web.Port(), "/before"), "web /before");
    const std::set<std::string> sockets = SocketInodes(before);
    ASSERT_FALSE(sockets.empty());

    const std::string t = std::to_string(taken);
    const std::string why = std::string("listen ") + (k.held == SOCK_DGRAM ? "udp" : "tcp") + " 127.0.0.1:" + t +
                            ": bind: address already in use";
    const std::string who = k.key.empty() ? "listener in: " : k.entry.empty() ? k.key + " " + t + ": " : k.key + ": ";
    EXPECT_EQ(Apply(config(true)), who + why + kept);
    EXPECT_EQ(Fetch("http", mixed, web.Port(), "/kept"), "web /kept") << "the new rules were applied";
    EXPECT_EQ(SocketInodes(before), sockets) << "the listener in force was closed";
    Json proxies = pipe.Call("getProxies")["proxies"];
    EXPECT_TRUE(proxies.contains("old-one") && !proxies.contains("new-one")) << proxies.dump();

    hold.Release();
    EXPECT_EQ(Apply(config(true)), "");
    EXPECT_FALSE(SocketInodes(taken).empty()) << "the new port did not open";
    EXPECT_TRUE(pipe.Call("getProxies")["proxies"].contains("new-one"));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return SocketInodes(before).empty(); }, 5s)) << "the old port stayed open";
  }
}

// An apply whose new listener would fail to open for one of its settings
// (a certificate or key that cannot be read, a missing key, an unknown
// cipher) is refused as a whole before anything switches: the listeners in
// force keep their sockets, the moved one does not open on its new port, and
// the rules and proxies in force stay. Only a port that is held was looked
// at before the switch; these would fail half-way through it.
TEST_F(CoreListeners, AnApplyWhoseListenerSettingFailsIsRefusedWhole) {
  ASSERT_TRUE(pipe.Call("startListener").is_boolean());
  ostrel::testing::TempDir certDir;
  const ostrel::testing::TestCert cert = ostrel::testing::MakeCert(certDir);
  ASSERT_TRUE(cert.error.empty()) << cert.error;
  // Inside the home directory, where the core reads certificates from.
  auto copy = [&](const std::string& from, const std::string& name) {
    std::ifstream in(from);
    pipe.dir().Write(name, std::string(std::istreambuf_iterator<char>(in), {}));
    return pipe.dir().path() + "/" + name;
  };
  const std::string certPath = copy(cert.certPath, "cert.pem"), keyPath = copy(cert.keyPath, "key.pem");
  const std::string missing = pipe.dir().path() + "/missing.pem";
  const std::string pair = "certificate: " + certPath + ", private-key: " + keyPath;
  const std::string lost = "certificate: " + missing + ", private-key: " + keyPath;
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  struct Case {
    const char* name;
    std::string key;    // a general key, or "" for a named listener "bad"
    std::string entry;  // the listener's type and keys, or the key's value
                        // with PORT for its port
    std::string why;    // a part of the reply's reason
  };
  const Case cases[] = {
      {"http, certificate missing", "", "type: http, " + lost, missing},
      {"socks, key missing", "", "type: socks, udp: false, certificate: " + certPath + ", private-key: " + missing,
       missing},
      {"mixed, client certificate missing", "", "type: mixed, udp: false, " + pair + ", client-auth-cert: " + missing,
       missing},
      {"mixed, ech key unreadable", "", "type: mixed, udp: false, " + pair + ", ech-key: not-a-key", "parse ECH keys failed"},
      {"trojan, certificate missing", "", "type: trojan, users: [{username: a, password: pw}], " + lost, missing},
      {"vless, certificate missing", "", "type: vless, users: [{username: a, uuid: " + uuid + "}], " + lost, missing},
      {"vmess, certificate missing", "", "type: vmess, users: [{username: a, uuid: " + uuid + ", alterId: 0}], " + lost,
       missing},
      {"anytls, certificate missing", "", "type: anytls, users: {a: pw}, " + lost, missing},
      {"tuic, certificate missing", "", "type: tuic, users: {" + uuid + ": pw}, " + lost, missing},
      {"hysteria2, certificate missing", "", "type: hysteria2, users: {a: pw}, " + lost, missing},
      {"trusttunnel, certificate missing", "", "type: trusttunnel, users: [{username: a, password: pw}], " + lost,
       missing},
      {"shadowsocks, unknown cipher", "", "type: shadowsocks, cipher: no-such-cipher, password: pw", "cipher not supported"},
      {"snell, unknown obfs", "", "type: snell, psk: pw, version: 4, obfs-opts: {mode: no-such-obfs}", "no-such-obfs"},
      {"ss-config, unknown cipher", "ss-config", "ss://no-such-cipher:pw@127.0.0.1:PORT", "cipher not supported"},
      {"tuic-server, certificate missing", "tuic-server",
       "{enable: true, listen: '127.0.0.1:PORT', users: {" + uuid + ": pw}, " + lost + "}", missing},
  };
  const std::string kept = "; the configuration was not applied, the one in force stays";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t mixed = FreePort(), before = FreePort(), moved = FreePort(), bad = FreePort();
    // The running file, or the next one: a socks listener that the next one
    // moves, the failing entry, another proxy and a rule that rejects all.
    auto config = [&](bool next) {
      std::string y = "mixed-port: " + std::to_string(mixed) + "\n";
      std::string value = c.entry;
      if (auto at = value.find("PORT"); at != std::string::npos) value.replace(at, 4, std::to_string(bad));
      if (next && !c.key.empty()) y += c.key + ": " + value + "\n";
      y += "listeners:\n  - {name: keep, type: socks, udp: false, listen: 127.0.0.1, port: " +
           std::to_string(next ? moved : before) + "}\n";
      if (next && c.key.empty())
        y += "  - {name: bad, " + c.entry + ", listen: 127.0.0.1, port: " + std::to_string(bad) + "}\n";
      y += std::string("proxies:\n  - {name: ") + (next ? "new-one" : "old-one") + ", type: direct}\n";
      return y + "rules:\n  - MATCH," + (next ? "REJECT" : "DIRECT") + "\n";
    };
    ASSERT_EQ(Apply(config(false)), "");
    ASSERT_EQ(Fetch("socks", before, web.Port(), "/before"), "web /before");
    const std::set<std::string> sockets = SocketInodes(before);
    ASSERT_FALSE(sockets.empty());

    const Json reply = Apply(config(true));
    ASSERT_TRUE(reply.is_string()) << reply.dump();
    const std::string text = reply.get<std::string>();
    const std::string who = c.key.empty() ? "listener bad: " : c.key + ": ";
    EXPECT_TRUE(text.starts_with(who) && text.ends_with(kept)) << text;
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
    EXPECT_EQ(Fetch("http", mixed, web.Port(), "/kept"), "web /kept") << "the new rules were applied";
    EXPECT_EQ(SocketInodes(before), sockets) << "the listener in force was closed";
    EXPECT_TRUE(SocketInodes(moved).empty()) << "the moved listener opened on its new port";
    EXPECT_TRUE(SocketInodes(bad).empty()) << "the refused listener holds its port";
    Json proxies = pipe.Call("getProxies")["proxies"];
    EXPECT_TRUE(proxies.contains("old-one") && !proxies.contains("new-one")) << proxies.dump();
  }
  // With their settings mended, the same kinds open on the ports they name.
  const std::string mended[] = {
      "type: http, " + pair,
      "type: mixed, udp: false, " + pair + ", client-auth-cert: " + certPath,
      "type: trojan, users: [{username: a, password: pw}], " + pair,
      "type: tuic, users: {" + uuid + ": pw}, " + pair,
      "type: hysteria2, users: {a: pw}, " + pair,
      "type: shadowsocks, cipher: aes-128-gcm, password: pw",
  };
  std::string y = "mixed-port: " + std::to_string(FreePort()) + "\nlisteners:\n";
  std::vector<std::uint16_t> ports;
  for (const std::string& entry : mended) {
    ports.push_back(FreePort());
    y += "  - {name: l" + std::to_string(ports.size()) + ", " + entry + ", listen: 127.0.0.1, port: " +
         std::to_string(ports.back()) + "}\n";
  }
  EXPECT_EQ(Apply(y + "rules:\n  - MATCH,DIRECT\n"), "");
  for (std::size_t i = 0; i < ports.size(); ++i) EXPECT_FALSE(SocketInodes(ports[i]).empty()) << mended[i];
}

// The outbounds that make their TLS settings while the configuration is
// parsed (the HTTP and SOCKS5 outbounds with tls) trust the certificate of
// custom-certifactes on the first apply of a fresh core: stunnel in front of
// squid and of dante, with a certificate no system store holds.
TEST_F(CoreListeners, CustomCertificatesAreTrustedOnTheFirstApply) {
  ostrel::testing::Peer squid = ostrel::testing::StartSquid();
  ASSERT_TRUE(squid.ok) << squid.Error();
  ostrel::testing::Peer dante = ostrel::testing::StartDante();
  ASSERT_TRUE(dante.ok) << dante.Error();
  ostrel::testing::TempDir certDir;
  const ostrel::testing::TestCert cert = ostrel::testing::MakeCert(certDir);
  ASSERT_TRUE(cert.error.empty()) << cert.error;
  ostrel::testing::Peer tlsSquid = ostrel::testing::StartStunnel(squid.port, cert);
  ASSERT_TRUE(tlsSquid.ok) << tlsSquid.Error();
  ostrel::testing::Peer tlsDante = ostrel::testing::StartStunnel(dante.port, cert);
  ASSERT_TRUE(tlsDante.ok) << tlsDante.Error();

  std::string pem;
  std::istringstream lines(cert.certPem);
  for (std::string line; std::getline(lines, line);) pem += "      " + line + "\n";
  const std::uint16_t viaHttp = FreePort(), viaSocks = FreePort();
  const std::string yaml =
      "mixed-port: 0\ntls:\n  custom-certifactes:\n    - |\n" + pem +
      "proxies:\n"
      "  - {name: H, type: http, server: 127.0.0.1, port: " + std::to_string(tlsSquid.port) + ", tls: true}\n"
      "  - {name: S, type: socks5, server: 127.0.0.1, port: " + std::to_string(tlsDante.port) + ", tls: true}\n"
      "listeners:\n"
      "  - {name: ih, type: mixed, listen: 127.0.0.1, port: " + std::to_string(viaHttp) + ", proxy: H, udp: false}\n"
      "  - {name: is, type: mixed, listen: 127.0.0.1, port: " + std::to_string(viaSocks) + ", proxy: S, udp: false}\n"
      "rules:\n  - MATCH,DIRECT\n";
  ASSERT_EQ(Apply(yaml), "");
  ASSERT_EQ(pipe.Call("startListener"), true);
  EXPECT_EQ(Fetch("http", viaHttp, web.Port(), "/squid"), "web /squid") << pipe.Stderr();
  EXPECT_EQ(Fetch("http", viaSocks, web.Port(), "/dante"), "web /dante") << pipe.Stderr();
}

}  // namespace
}  // namespace host_test
