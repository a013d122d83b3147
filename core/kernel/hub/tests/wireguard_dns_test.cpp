// The WireGuard outbound resolving names inside its tunnel with the
// kernel's DNS layer, against wireguard-go: a name server in the peer's
// namespace that loses the first query of each question.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "core/kernel/adapter/parser.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "testsupport/wireguard_go.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPeerIp = "10.77.1.1";

int Bound(int type, int port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, kPeerIp, &a.sin_addr);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A name server that drops the first query of every question (name and
// type) and then answers A questions with the peer's address, others with
// no records; and a one-line web page.
class LossyPeer {
 public:
  LossyPeer()
      : wg_({std::string(kPeerIp) + "/24"}, {{Keys().second, "10.77.0.0/24", ""}}, {"10.77.0.0/24"}) {
    if (!wg_.Ok()) return;
    wg_.Ns().Run([this] {
      dns_ = Bound(SOCK_DGRAM, 53);
      web_ = Bound(SOCK_STREAM, 8080);
    });
    if (dns_ < 0 || web_ < 0) return;
    threads_.emplace_back([this] { ServeDns(); });
    threads_.emplace_back([this] { ServeWeb(); });
    ok_ = true;
  }
  ~LossyPeer() {
    for (int fd : {dns_, web_})
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int fd : {dns_, web_})
      if (fd >= 0) ::close(fd);
  }
  // Our key pair: made once, the peer is told the public half.
  static const std::pair<std::string, std::string>& Keys() {
    static const auto k = testsupport::WireGuardGo::GenKey();
    return k;
  }

  bool Ok() const { return ok_; }
  std::string Why() const { return wg_.Ok() ? "cannot listen in the namespace" : wg_.Why(); }
  const testsupport::WireGuardGo& Wg() const { return wg_; }
  // How often each question ("type name-bytes") was asked.
  std::map<std::string, int> Asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  void ServeDns() {
    unsigned char b[512];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(dns_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 12) return;
      // The question: the name up to its root label, then type and class.
      std::size_t end = 12;
      while (end < static_cast<std::size_t>(n) && b[end] != 0) end += b[end] + 1u;
      if (end + 5 > static_cast<std::size_t>(n)) continue;
      const int type = b[end + 1] << 8 | b[end + 2];
      std::string question = std::to_string(type) + " " + std::string(reinterpret_cast<char*>(b + 12), end - 12);
      {
        std::lock_guard lk(mu_);
        if (asked_[question]++ == 0) continue;  // lost
      }
      std::string reply(reinterpret_cast<char*>(b), end + 5);  // header and question
      reply[2] = static_cast<char>(0x81);                      // a response, recursion desired
      reply[3] = static_cast<char>(0x80);                      // recursion available, no error
      reply[6] = 0, reply[7] = type == 1 ? 1 : 0;              // answers
      for (int i = 8; i < 12; ++i) reply[static_cast<std::size_t>(i)] = 0;
      if (type == 1) reply += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x0a\x4d\x01\x01", 16);
      ::sendto(dns_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  void ServeWeb() {
    for (;;) {
      int c = ::accept(web_, nullptr, nullptr);
      if (c < 0) return;
      char b[2048];
      std::string req;
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t r = ::read(c, b, sizeof b);
        if (r <= 0) break;
        req.append(b, static_cast<std::size_t>(r));
      }
      const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\npage by name";
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }

  testsupport::WireGuardGo wg_;
  int dns_ = -1, web_ = -1;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::map<std::string, int> asked_;
  bool ok_ = false;
};

TEST(WireGuardTunnelDns, AQueryLostInTheTunnelIsAskedAgain) {
  std::string why = testsupport::WireGuardGoUnavailable();
  if (!why.empty()) GTEST_SKIP() << "no wireguard-go peer: " << why;
  LossyPeer peer;
  ASSERT_TRUE(peer.Ok()) << peer.Why();
  auto [proxy, err] = adapter::ParseProxy(testing::Yaml(
      "name: wg\ntype: wireguard\nprivate-key: " + LossyPeer::Keys().first + "\nserver: 127.0.0.1\nport: " +
      std::to_string(peer.Wg().Port()) + "\npublic-key: " + peer.Wg().PublicKey() +
      "\nip: 10.77.0.2\nudp: true\nremote-dns-resolve: true\ndns: ['" + kPeerIp + "']\n"));
  ASSERT_FALSE(err) << err.Text();
  auto t0 = Clock::now();
  auto page = testing::RunTask(testing::DialAndFetch(proxy, "web.test:8080"));
  ASSERT_FALSE(page.err()) << page.err().Text();
  EXPECT_NE(page.value().find("page by name"), std::string::npos) << page.value();
  // Asked again after a second, well before the exchange's 5 s.
  EXPECT_LT(Clock::now() - t0, 4s);
  auto asked = peer.Asked();
  ASSERT_FALSE(asked.empty());
  for (const auto& [question, times] : asked) EXPECT_GE(times, 2) << question;
  EXPECT_FALSE(proxy->Close());
}

}  // namespace
}  // namespace ostrel
