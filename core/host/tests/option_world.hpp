// A small network for running the built core against real peers, one per
// profile row: the core in a namespace "near" of its own, the servers in a
// namespace "far", and three veth pairs between them, so that the address a
// server sees tells which way a connection left the core.
//
//   near  a0 10.77.1.1 <-> a1 10.77.1.2  far   (main route)
//         b0 10.77.2.1 <-> b1 10.77.2.2        (by interface, or table 100 for fwmark 0x66)
//         c0 10.77.3.1 <-> c1 10.77.3.2        (by interface)
//   far lo: 10.77.9.9 and 10.77.9.10 (web "far", and "far81" on port 81 of the first), 203.0.113.9 (web "geo"),
//           10.77.9.11..13 (the SOCKS5 servers' outgoing addresses), 10.77.9.53 (DNS)
//   near lo: web "near" on 127.0.0.1:80 and [::1]:80, DNS servers on 127.0.0.53..55
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/host/tests/core_binary.hpp"
#include "core/host/tests/pipe_client.hpp"
#include "testsupport/netns.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tailnet.hpp"
#include "testsupport/wait.hpp"

namespace host_test {

// A UDP socket on ip:port in ns, served by a thread of its own until it
// goes: each datagram's answer (none when empty) goes back to its sender.
class NsUdpServer {
 public:
  using Answer = std::function<std::string(const std::string& datagram, const sockaddr_in& from)>;
  NsUdpServer(const testsupport::Netns& ns, const std::string& ip, std::uint16_t port, Answer answer)
      : answer_(std::move(answer)) {
    ns.Run([&] {
      fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    });
    if (fd_ >= 0 && ::pipe2(stop_, O_CLOEXEC) == 0) thread_ = std::thread([this] { Loop(); });
  }
  ~NsUdpServer() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {fd_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  NsUdpServer(const NsUdpServer&) = delete;
  NsUdpServer& operator=(const NsUdpServer&) = delete;
  bool Ok() const { return thread_.joinable(); }

 private:
  void Loop() {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    for (;;) {
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      char buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      const std::string reply = answer_(std::string(buf, static_cast<std::size_t>(n)), from);
      if (!reply.empty()) ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  Answer answer_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// A DNS server over UDP: it answers A and AAAA questions from its table
// (a name's addresses, or the default ones), and keeps every question with
// the address it came from.
class DnsPeer {
 public:
  struct Query {
    std::string name;
    int type = 0;
    std::string from;
  };
  using Table = std::map<std::string, std::vector<std::string>>;

  DnsPeer(const testsupport::Netns& ns, const std::string& ip, Table table, std::vector<std::string> fallback = {})
      : table_(std::move(table)),
        fallback_(std::move(fallback)),
        server_(ns, ip, 53, [this](const std::string& q, const sockaddr_in& from) { return Answer(q, from); }) {}
  bool Ok() const { return server_.Ok(); }
  std::vector<Query> Queries() const {
    std::lock_guard lk(mu_);
    return queries_;
  }
  // How many questions for name (of type, 0 for any) came.
  int Asked(const std::string& name, int type = 0) const {
    int n = 0;
    for (const auto& q : Queries()) n += q.name == name && (type == 0 || q.type == type);
    return n;
  }
  std::string Summary() const {
    std::string s;
    for (const auto& q : Queries()) s += q.name + "/" + std::to_string(q.type) + " from " + q.from + "; ";
    return s.empty() ? "no questions" : s;
  }

 private:
  std::string Answer(const std::string& q, const sockaddr_in& from) {
    if (q.size() < 12) return "";
    std::size_t at = 12;
    std::string name;
    while (at < q.size() && q[at] != 0) {
      const std::size_t l = static_cast<unsigned char>(q[at]);
      if (at + 1 + l > q.size()) return "";
      if (!name.empty()) name += '.';
      name += q.substr(at + 1, l);
      at += 1 + l;
    }
    if (at + 5 > q.size()) return "";
    const int type = static_cast<unsigned char>(q[at + 1]) << 8 | static_cast<unsigned char>(q[at + 2]);
    const std::size_t qend = at + 5;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    char ip[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    {
      std::lock_guard lk(mu_);
      queries_.push_back({name, type, ip});
    }
    auto it = table_.find(name);
    const std::vector<std::string>& addrs = it != table_.end() ? it->second : fallback_;
    std::string answers;
    int count = 0;
    for (const auto& a : addrs) {
      const bool v6 = a.find(':') != std::string::npos;
      if ((type == 1 && v6) || (type == 28 && !v6) || (type != 1 && type != 28)) continue;
      unsigned char raw[16];
      if (::inet_pton(v6 ? AF_INET6 : AF_INET, a.c_str(), raw) != 1) continue;
      answers += std::string("\xc0\x0c", 2);
      answers += static_cast<char>(0);
      answers += static_cast<char>(type);
      answers += std::string("\x00\x01\x00\x00\x00\x3c\x00", 7);
      answers += static_cast<char>(v6 ? 16 : 4);
      answers.append(reinterpret_cast<char*>(raw), v6 ? 16 : 4);
      ++count;
    }
    std::string r = q.substr(0, qend);
    r[2] = static_cast<char>(0x81);
    // NXDOMAIN for a name the table does not know and no default answers.
    r[3] = static_cast<char>(it == table_.end() && fallback_.empty() ? 0x83 : 0x80);
    r[6] = 0;
    r[7] = static_cast<char>(count);
    r[8] = r[9] = r[10] = r[11] = 0;
    return r + answers;
  }

  Table table_;
  std::vector<std::string> fallback_;
  mutable std::mutex mu_;
  std::vector<Query> queries_;
  // Last: its thread ends before the table it reads goes.
  NsUdpServer server_;
};

// A TCP relay in a namespace that holds each new connection for a delay the
// test sets before it connects on to its target: a server as slow as wanted
// for delay tests (the kernel's own netem is not at hand).
class DelayRelay {
 public:
  DelayRelay(const testsupport::Netns& ns, const std::string& ip, std::uint16_t port, std::string toIp,
             std::uint16_t toPort)
      : state_(std::make_shared<State>()) {
    state_->toIp = std::move(toIp);
    state_->toPort = toPort;
    const std::string nsPath = "/run/netns/" + ns.Name();
    std::thread starter([&, nsPath] {
      int nsfd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) return;
      ::close(nsfd);
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a = Addr(ip, port);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return;
      }
      state_->fd = fd;
      // Threads made here are in the namespace too.
      acceptor_ = std::thread([st = state_] { Accept(st); });
    });
    starter.join();
  }
  ~DelayRelay() {
    state_->stop = true;
    if (state_->fd >= 0) ::shutdown(state_->fd, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (state_->fd >= 0) ::close(state_->fd);
  }
  bool Ok() const { return state_->fd >= 0; }
  void SetDelay(std::chrono::milliseconds d) { state_->delayMs = static_cast<int>(d.count()); }
  int Connections() const { return state_->connections; }

 private:
  struct State {
    std::string toIp;
    std::uint16_t toPort = 0;
    int fd = -1;
    std::atomic<bool> stop{false};
    std::atomic<int> delayMs{0};
    std::atomic<int> connections{0};
  };
  static sockaddr_in Addr(const std::string& ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
  }
  static void Accept(std::shared_ptr<State> st) {
    while (!st->stop) {
      int c = ::accept4(st->fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (st->stop) return;
        continue;
      }
      ++st->connections;
      std::thread([st, c] { Relay(st, c); }).detach();
    }
  }
  static void Relay(std::shared_ptr<State> st, int c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(st->delayMs.load()));
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Addr(st->toIp, st->toPort);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      pollfd p[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
      char buf[16384];
      bool open = true;
      while (open && ::poll(p, 2, 30000) > 0) {
        for (int i = 0; i < 2 && open; ++i) {
          if (!p[i].revents) continue;
          ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
          open = n > 0 && WriteAll(p[1 - i].fd, std::string(buf, static_cast<std::size_t>(n)));
        }
      }
    }
    ::close(up);
    ::close(c);
  }

  std::shared_ptr<State> state_;
  std::thread acceptor_;
};

// A UDP server that answers each datagram with "echo from <source>".
class UdpEcho {
 public:
  UdpEcho(const testsupport::Netns& ns, const std::string& ip, std::uint16_t port)
      : server_(ns, ip, port, [this](const std::string&, const sockaddr_in& from) {
          ++count_;
          char addr[INET_ADDRSTRLEN] = "";
          ::inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
          return std::string("echo / from ") + addr;
        }) {}
  bool Ok() const { return server_.Ok(); }
  int Datagrams() const { return count_; }

 private:
  std::atomic<int> count_{0};
  NsUdpServer server_;
};

// One datagram through a SOCKS5 server's UDP relay (127.0.0.1:socksPort in
// ns) to ip:port, and the answer; "" when none came within 5 s.
inline std::string SocksUdpExchange(const testsupport::Netns& ns, std::uint16_t socksPort, const std::string& ip,
                                    std::uint16_t port, const std::string& payload) {
  std::string answer;
  ns.Run([&] {
    int tcp = ConnectLoopback(socksPort);
    if (tcp < 0) return;
    char buf[2048];
    auto readN = [&](std::size_t n) {
      std::size_t got = 0;
      while (got < n) {
        ssize_t r = ::recv(tcp, buf + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
      }
      return true;
    };
    // No authentication; UDP ASSOCIATE from 0.0.0.0:0.
    if (!WriteAll(tcp, std::string("\x05\x01\x00", 3)) || !readN(2) || buf[1] != 0 ||
        !WriteAll(tcp, std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10)) || !readN(10) || buf[1] != 0) {
      ::close(tcp);
      return;
    }
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    std::memcpy(&relay.sin_addr, buf + 4, 4);
    std::memcpy(&relay.sin_port, buf + 8, 2);
    if (relay.sin_addr.s_addr == 0) ::inet_pton(AF_INET, "127.0.0.1", &relay.sin_addr);
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string d("\x00\x00\x00\x01", 4);
    in_addr dst{};
    ::inet_pton(AF_INET, ip.c_str(), &dst);
    d.append(reinterpret_cast<char*>(&dst), 4);
    d += static_cast<char>(port >> 8);
    d += static_cast<char>(port & 0xff);
    d += payload;
    ::sendto(udp, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
    ssize_t n = ::recv(udp, buf, sizeof buf, 0);
    if (n > 10) answer.assign(buf + 10, static_cast<std::size_t>(n - 10));
    ::close(udp);
    ::close(tcp);
  });
  return answer;
}

// Who a server saw: the label of the web server that answered and the name
// of the address the request came from.
inline std::string WhoFromAddress(const std::string& ip) {
  static const std::map<std::string, std::string> names = {
      {"10.77.1.1", "a0"},      {"10.77.2.1", "b0"},      {"10.77.3.1", "c0"},      {"10.77.9.11", "socks1"},
      {"10.77.9.12", "socks2"}, {"10.77.9.13", "socks3"}, {"127.0.0.1", "lo4"},     {"::1", "lo6"},
      {"10.77.9.9", "far-lo"}};
  auto it = names.find(ip);
  return it == names.end() ? ip : it->second;
}

class OptionWorld {
 public:
  static constexpr std::uint16_t kMixed = 7890;
  static constexpr const char* kFar = "10.77.9.9";
  static constexpr const char* kGeo = "203.0.113.9";

  OptionWorld() : near_("talvane-opt"), far_("talvane-optf") {
    if (!near_.Ok() || !far_.Ok()) {
      why_ = "cannot make the namespaces";
      return;
    }
    const std::string n = near_.Name(), f = far_.Name();
    std::vector<std::string> cmds;
    for (const char* sys : {"all", "default", "lo"}) {
      cmds.push_back("ip netns exec " + n + " sysctl -qw net.ipv4.conf." + sys + ".rp_filter=0");
      cmds.push_back("ip netns exec " + f + " sysctl -qw net.ipv4.conf." + sys + ".rp_filter=0");
    }
    const char* pairs[][2] = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
    for (const auto& [l, x] : pairs) {
      const std::string in = std::string(l) + "0", out = std::string(l) + "1", net = std::string("10.77.") + x;
      cmds.push_back("ip link add " + in + " netns " + n + " type veth peer name " + out + " netns " + f);
      cmds.push_back("ip -n " + n + " addr add " + net + ".1/24 dev " + in);
      cmds.push_back("ip -n " + f + " addr add " + net + ".2/24 dev " + out);
      cmds.push_back("ip netns exec " + n + " sysctl -qw net.ipv4.conf." + in + ".rp_filter=0");
      cmds.push_back("ip netns exec " + f + " sysctl -qw net.ipv4.conf." + out + ".rp_filter=0");
      cmds.push_back("ip -n " + n + " link set " + in + " up");
      cmds.push_back("ip -n " + f + " link set " + out + " up");
    }
    for (const char* a : {"10.77.9.9", "10.77.9.10", "10.77.9.11", "10.77.9.12", "10.77.9.13", "10.77.9.53",
                          "203.0.113.9"})
      cmds.push_back("ip -n " + f + " addr add " + a + "/32 dev lo");
    for (const char* dst : {"10.77.9.0/24", "203.0.113.0/24"}) {
      const std::string d = dst;
      cmds.push_back("ip -n " + n + " route add " + d + " via 10.77.1.2 dev a0");
      cmds.push_back("ip -n " + n + " route add " + d + " via 10.77.2.2 dev b0 metric 100");
      cmds.push_back("ip -n " + n + " route add " + d + " via 10.77.3.2 dev c0 metric 200");
      cmds.push_back("ip -n " + n + " route add " + d + " via 10.77.2.2 dev b0 table 100");
    }
    cmds.push_back("ip -n " + n + " rule add fwmark 0x66 lookup 100");
    cmds.push_back("ip netns exec " + n + " nft add table inet opt");
    cmds.push_back("ip netns exec " + n +
                   " nft add chain inet opt out '{ type filter hook output priority 0; policy accept; }'");
    for (const auto& c : cmds) {
      int st = 0;
      std::string out = testsupport::Shell(c + " 2>&1", &st);
      if (st != 0) {
        why_ = c + ": " + out;
        return;
      }
    }
    farWeb_ = std::make_unique<testsupport::NsWebServer>(far_, std::vector<std::string>{kFar, "10.77.9.10"}, 80,
                                                         "far");
    farWeb81_ = std::make_unique<testsupport::NsWebServer>(far_, std::vector<std::string>{kFar}, 81, "far81");
    geoWeb_ = std::make_unique<testsupport::NsWebServer>(far_, std::vector<std::string>{kGeo}, 80, "geo");
    nearWeb_ = std::make_unique<testsupport::NsWebServer>(near_, std::vector<std::string>{"127.0.0.1", "::1"}, 80,
                                                          "near");
    if (!farWeb_->Ok() || !farWeb81_->Ok() || !geoWeb_->Ok() || !nearWeb_->Ok()) why_ = "the web servers did not start";
  }

  bool Ok() const { return why_.empty(); }
  const std::string& Why() const { return why_; }
  const testsupport::Netns& Near() const { return near_; }
  const testsupport::Netns& Far() const { return far_; }
  PipeServer& Pipe() { return pipe_; }
  const std::string& Home() const { return pipe_.dir().path(); }

  // A DNS server on ip in the near namespace (far when the ip is far's).
  DnsPeer& Dns(const std::string& ip, DnsPeer::Table table, std::vector<std::string> fallback = {}) {
    const bool far = ip.rfind("10.77.9.", 0) == 0;
    dns_.push_back(std::make_unique<DnsPeer>(far ? far_ : near_, ip, std::move(table), std::move(fallback)));
    if (!dns_.back()->Ok()) why_ = "DNS server on " + ip + " did not start";
    return *dns_.back();
  }

  // A program in a namespace, waited for until ip:port accepts.
  bool Peer(const testsupport::Netns& ns, const std::vector<std::string>& argv, const std::string& ip,
            std::uint16_t port) {
    const std::string log = Home() + "/peer" + std::to_string(peers_.size()) + ".log";
    peers_.push_back(std::make_unique<testsupport::NsProcess>(ns, argv, std::vector<std::string>{}, log));
    auto& p = *peers_.back();
    if (!testsupport::WaitUntil([&] { return testsupport::NsTcpAccepts(ns, ip, port) || !p.Running(); },
                                std::chrono::seconds(20), std::chrono::milliseconds(10)) ||
        !p.Running()) {
      why_ = argv[0] + " did not start: " + p.LogTail();
      return false;
    }
    return true;
  }
  // microsocks in the far namespace on 10.77.9.9:port whose connections
  // leave from 10.77.9.1<n> ("socks<n>").
  bool Socks(std::uint16_t port, int n, const std::string& user = {}, const std::string& pass = {}) {
    std::vector<std::string> argv = {testsupport::FindProgram("microsocks"), "-i", kFar, "-p",
                                     std::to_string(port), "-b", "10.77.9.1" + std::to_string(n)};
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", pass});
    return Peer(far_, argv, kFar, port);
  }

  // Starts the core in the near namespace, initialised with log events.
  bool StartCore() {
    pipe_.dir().Write("resolv.conf", "nameserver 127.0.0.53\n");
    const std::string ns = near_.Name(), resolv = pipe_.dir().path() + "/resolv.conf";
    if (!pipe_.StartCore(kCore, {}, {},
                         [ns, resolv] {
                           if (!testsupport::EnterNetnsForExec(ns, resolv.c_str())) ::_exit(126);
                         }) ||
        !pipe_.Accept()) {
      why_ = "the core did not start: " + pipe_.Stderr();
      return false;
    }
    Json init = {{"home-dir", pipe_.dir().path()}, {"version", 10}};
    if (pipe_.Call("initVorta", init.dump()) != true || pipe_.Call("startLog") != true) {
      why_ = "the core was not initialised: " + pipe_.Stderr();
      return false;
    }
    return true;
  }
  // Writes the profile (HOME in it is the home folder) and applies it; the
  // reply of setupConfig, "" when it applied. The listeners start at the
  // first apply.
  Json Apply(std::string yaml) {
    for (std::size_t at; (at = yaml.find("HOME")) != std::string::npos;) yaml.replace(at, 4, Home());
    pipe_.dir().Write("config.yaml", yaml);
    Json reply = pipe_.Call("setupConfig", Json{{"selected-map", Json::object()}}.dump());
    if (reply == "" && !started_) started_ = pipe_.Call("startListener") == true;
    if (reply == "" && !started_) return "startListener failed";
    return reply;
  }

  // curl in the near namespace (far when fromFar).
  testsupport::NsCurlResult Curl(const std::string& options, const std::string& url, bool fromFar = false,
                                 int maxSeconds = 10) {
    return testsupport::NsCurl(fromFar ? far_ : near_, options, url, maxSeconds);
  }
  // "label@who" from a web server's answer, or "failed: <curl output>".
  static std::string Who(const testsupport::NsCurlResult& r) {
    const std::size_t from = r.out.rfind(" from ");
    if (r.exit != 0 || from == std::string::npos) return "failed: " + r.out;
    std::string ip = r.out.substr(from + 6);
    while (!ip.empty() && (ip.back() == '\n' || ip.back() == '\r')) ip.pop_back();
    return r.out.substr(0, r.out.find(' ')) + "@" + WhoFromAddress(ip);
  }
  // Through the mixed port as an HTTP proxy.
  std::string Via(const std::string& url, const std::string& extra = {}) {
    return Who(Curl("-x http://127.0.0.1:" + std::to_string(kMixed) + " " + extra, url));
  }

  // An nftables counter in the near namespace's output chain for packets
  // that match expr.
  bool Counter(const std::string& name, const std::string& expr) {
    int st = 0;
    std::string out = near_.Exec("nft add counter inet opt " + name + " && nft add rule inet opt out \"" + expr +
                                     "\" counter name " + name + " 2>&1",
                                 &st);
    if (st != 0) why_ = "nft: " + out;
    return st == 0;
  }
  long Packets(const std::string& name) const {
    std::string out = near_.Exec("nft list counter inet opt " + name);
    std::size_t at = out.find("packets ");
    return at == std::string::npos ? -1 : std::atol(out.c_str() + at + 8);
  }

  // Whether a log line of the core holds text, waiting up to limit.
  bool Logged(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return pipe_
        .WaitEvent(
            [&](const Json& e) {
              return e.is_object() && e.value("type", "") == "log" && e.contains("data") &&
                     e["data"].value("Payload", "").find(text) != std::string::npos;
            },
            limit)
        .has_value();
  }
  // Whether the provider of that name has loaded (an apply does not wait
  // for its providers), waiting up to 10 s.
  bool Loaded(const std::string& provider) {
    return pipe_
        .WaitEvent(
            [&](const Json& e) { return e.is_object() && e.value("type", "") == "loaded" && e["data"] == provider; },
            std::chrono::seconds(10))
        .has_value();
  }
  // The core's log so far, for failure messages.
  std::string Log() {
    std::string s;
    for (const auto& e : pipe_.Events())
      if (e.is_object() && e.value("type", "") == "log" && e.contains("data"))
        s += e["data"].value("Payload", "") + "\n";
    return s.size() > 6000 ? s.substr(s.size() - 6000) : s;
  }

  // The group's current member as getProxies reports it.
  std::string Now(const std::string& group) {
    Json d = pipe_.Call("getProxies");
    if (d.is_string()) d = Json::parse(d.get<std::string>(), nullptr, false);
    if (!d.is_object() || !d.contains("proxies") || !d["proxies"].contains(group)) return "";
    return d["proxies"][group].value("now", "");
  }
  // A delay test of one proxy for url over the pipe; its delay, 0 when it failed.
  int TestDelay(const std::string& proxy, const std::string& url) {
    Json r = pipe_.Call("asyncTestDelay",
                        Json{{"proxy-name", proxy}, {"test-url", url}, {"timeout", 5000}}.dump());
    if (r.is_string()) r = Json::parse(r.get<std::string>(), nullptr, false);
    return r.is_object() ? r.value("value", 0) : 0;
  }
  // A second core in the far namespace with its own profile (its listeners
  // on 10.77.9.9): the server end of protocols only this core speaks.
  bool FarCore(const std::string& yaml) {
    farCore_ = std::make_unique<PipeServer>();
    farCore_->dir().Write("resolv.conf", "nameserver 10.77.9.53\n");
    const std::string ns = far_.Name(), resolv = farCore_->dir().path() + "/resolv.conf";
    if (!farCore_->StartCore(kCore, {}, {},
                             [ns, resolv] {
                               if (!testsupport::EnterNetnsForExec(ns, resolv.c_str())) ::_exit(126);
                             }) ||
        !farCore_->Accept()) {
      why_ = "the far core did not start: " + farCore_->Stderr();
      return false;
    }
    farCore_->dir().Write("config.yaml", yaml);
    Json init = {{"home-dir", farCore_->dir().path()}, {"version", 10}};
    if (farCore_->Call("initVorta", init.dump()) != true || farCore_->Call("startLog") != true ||
        farCore_->Call("setupConfig", Json{{"selected-map", Json::object()}}.dump()) != "" ||
        farCore_->Call("startListener") != true) {
      why_ = "the far core did not take its profile: " + farCore_->Stderr();
      return false;
    }
    return true;
  }
  PipeServer& FarCorePipe() { return *farCore_; }
  // The echo server on 10.77.9.9:7000 of far.
  UdpEcho& Echo() {
    if (!echo_) echo_ = std::make_unique<UdpEcho>(far_, kFar, 7000);
    if (!echo_->Ok()) why_ = "the UDP echo server did not start";
    return *echo_;
  }
  // "echo@who" for one datagram through the mixed port's UDP relay to the
  // echo server, or "failed".
  std::string UdpVia(const std::string& ip = kFar, std::uint16_t port = 7000) {
    std::string a = SocksUdpExchange(near_, kMixed, ip, port, "ping");
    const std::size_t from = a.rfind(" from ");
    if (from == std::string::npos) return "failed";
    return a.substr(0, a.find(' ')) + "@" + WhoFromAddress(a.substr(from + 6));
  }

  // A relay in the far namespace on 10.77.9.9:port to 10.77.9.9:toPort.
  DelayRelay& Relay(std::uint16_t port, std::uint16_t toPort) {
    relays_.push_back(std::make_unique<DelayRelay>(far_, kFar, port, kFar, toPort));
    if (!relays_.back()->Ok()) why_ = "the relay on " + std::to_string(port) + " did not start";
    return *relays_.back();
  }

  const testsupport::NsWebServer& FarWeb() const { return *farWeb_; }
  DnsPeer& DnsAt(std::size_t i) { return *dns_.at(i); }
  DelayRelay& Relays(std::size_t i) { return *relays_.at(i); }

 private:
  testsupport::Netns near_, far_;
  std::string why_;
  PipeServer pipe_;
  bool started_ = false;
  std::unique_ptr<testsupport::NsWebServer> farWeb_, farWeb81_, geoWeb_, nearWeb_;
  std::vector<std::unique_ptr<DnsPeer>> dns_;
  std::vector<std::unique_ptr<DelayRelay>> relays_;
  std::unique_ptr<UdpEcho> echo_;
  std::unique_ptr<PipeServer> farCore_;
  std::vector<std::unique_ptr<testsupport::NsProcess>> peers_;
};

}  // namespace host_test
