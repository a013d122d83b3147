// Servers that speak first (SSH, SMTP, FTP banners) through each stream
// outbound and the matching listener of ours, applied from one configuration:
// a client that only reads must hear the origin's banner.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/kernel/constant/path.hpp"
#include "core/kernel/hub/tests/host_apply.hpp"
#include "core/kernel/transport/tls13/tests/pki.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::hub::executor {
namespace {

// OnlyRead uses this length, 34 bytes, to know when it has everything.
constexpr std::string_view kBanner = "SSH-2.0-OpenSSH_9.2 banner first\r\n";

// A receive time-out of eight seconds turns a path that swallows the banner into a failed
// comparison instead of a hang.
int LoopbackSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{8, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Port 0 asks the system for a free port when the address is bound. Address and port are stored in
// network byte order.
sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// Writes the banner as soon as a connection is accepted, then waits for the
// client to leave.
class BannerOrigin {
 public:
  // The socket is already listening when the constructor returns, so a client may connect at once:
  // the backlog holds it until the accept thread gets there.
  BannerOrigin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // getsockname has replaced the zero port in the address with the one the system picked.
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // Accept fails once the destructor shuts the listening socket down, and that is how this
        // thread ends.
        if (c < 0) return;
        std::lock_guard lk(mu_);
        conns_.push_back(c);
        // Takes the descriptor by value, since the loop variable is gone on the next turn. The
        // worker sends first, then discards input until the peer closes or the socket is shut
        // down, which keeps the connection open while the client reads.
        workers_.emplace_back([c] {
          (void)::send(c, kBanner.data(), kBanner.size(), MSG_NOSIGNAL);
          char b[256];
          while (::recv(c, b, sizeof b, 0) > 0) {
          }
        });
      }
    });
  }
  ~BannerOrigin() {
    ::shutdown(fd_, SHUT_RDWR);
    // With the accept thread finished, the two vectors can no longer grow while they are walked
    // below.
    accept_.join();
    ::close(fd_);
    std::lock_guard lk(mu_);
    // Shutting down wakes workers blocked in recv, so the joins can end. The descriptors are
    // closed only after the joins: a number closed earlier could be handed out again while a
    // worker still used it.
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : workers_) t.join();
    for (int c : conns_) ::close(c);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

// Connects and only reads: what arrives within the time-out.
std::string OnlyRead(int port) {
  // Sends nothing at all, so an outbound that holds back its handshake until the client's first
  // bytes would leave this waiting. A failed connect gives an empty string, which differs from the
  // banner just as a time-out does.
  int fd = LoopbackSocket();
  sockaddr_in a = Loopback(port);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char b[256];
    // TCP may deliver the banner in pieces, so reading goes on until its length is reached.
    // Surplus bytes in the last read are kept and make the comparison fail. The time-out counts
    // for each recv, not for the whole loop.
    while (got.size() < kBanner.size()) {
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      got.append(b, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// Both ends of a case are given this same id, as the listener's user and as the outbound's
// credential.
constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

struct Case {
  std::string name;
  std::string listener, proxy;  // their settings besides name, address and port
};

// Each case is a chain: the client connects to tunnel in<i>, which sends through out<i> to
// listener srv<i>, which goes DIRECT to the origin. All chains run in one configuration, so a case
// that fails to parse stops the whole test.
TEST(BannerFirst, EveryStreamOutboundThroughItsListener) {
  testsupport::TempDir tmp("hub-banner-first");
  // The home directory is process-wide, so it is put back at the end; the temporary one is removed
  // with tmp.
  auto oldHome = constant::KernelPaths().HomeDir();
  constant::KernelPaths().SetHomeDir(tmp.Path());
  auto pki = transport::tls13::testing::MakePki(tmp, "srv", "ec", "localhost");
  BannerOrigin origin;
  // These fragments are spliced into one-line YAML mappings, hence the commas between settings and
  // the lack of line breaks.
  const std::string tls = "certificate: " + pki.certPath + ", private-key: " + pki.keyPath;
  const std::string users = std::string("users: [{username: alice, uuid: ") + kUUID + "}]";
  const std::string vmessUsers = std::string("users: [{username: alice, uuid: ") + kUUID + ", alterId: 0}]";
  // The listener's and the outbound's settings must agree on secret, transport and path. Outbounds
  // using TLS set skip-cert-verify, so the test's own certificate needs no trusted root.
  const std::vector<Case> cases = {
      {"socks5", "type: socks", "type: socks5"},
      {"http", "type: http", "type: http"},
      {"ss", "type: shadowsocks, cipher: aes-128-gcm, password: pw", "type: ss, cipher: aes-128-gcm, password: pw"},
      {"snell", "type: snell, psk: pw, version: 4", "type: snell, psk: pw, version: 4"},
      {"vmess", "type: vmess, " + vmessUsers, std::string("type: vmess, uuid: ") + kUUID + ", alterId: 0, cipher: auto"},
      {"vmess ws", "type: vmess, ws-path: /ray, " + vmessUsers,
       std::string("type: vmess, uuid: ") + kUUID + ", alterId: 0, cipher: auto, network: ws, ws-opts: {path: /ray}"},
      {"vless", "type: vless, allow-insecure: true, " + users, std::string("type: vless, uuid: ") + kUUID},
      {"vless tls", "type: vless, " + tls + ", " + users,
       std::string("type: vless, uuid: ") + kUUID + ", tls: true, skip-cert-verify: true, servername: localhost"},
      {"vless ws", "type: vless, allow-insecure: true, ws-path: /ray, " + users,
       std::string("type: vless, uuid: ") + kUUID + ", network: ws, ws-opts: {path: /ray}"},
      {"vless ws early data", "type: vless, allow-insecure: true, ws-path: /ray, " + users,
       std::string("type: vless, uuid: ") + kUUID + ", network: ws, ws-opts: {path: '/ray?ed=2048'}"},
      {"vless tls vision", "type: vless, " + tls + std::string(", users: [{username: alice, uuid: ") + kUUID +
                               ", flow: xtls-rprx-vision}]",
       std::string("type: vless, uuid: ") + kUUID +
           ", tls: true, skip-cert-verify: true, servername: localhost, flow: xtls-rprx-vision"},
      {"vless grpc", "type: vless, allow-insecure: true, grpc-service-name: tunnel, " + users,
       std::string("type: vless, uuid: ") + kUUID + ", network: grpc, grpc-opts: {grpc-service-name: tunnel}"},
      {"trojan", "type: trojan, " + tls + ", users: [{username: alice, password: pw}]",
       "type: trojan, password: pw, sni: localhost, skip-cert-verify: true"},
      {"trojan ws", "type: trojan, ws-path: /ray, " + tls + ", users: [{username: alice, password: pw}]",
       "type: trojan, password: pw, sni: localhost, skip-cert-verify: true, network: ws, ws-opts: {path: /ray}"},
      {"trojan grpc", "type: trojan, grpc-service-name: tunnel, " + tls + ", users: [{username: alice, password: pw}]",
       "type: trojan, password: pw, sni: localhost, skip-cert-verify: true, network: grpc, "
       "grpc-opts: {grpc-service-name: tunnel}"},
      {"sudoku", "type: sudoku, key: k", "type: sudoku, key: k"},
      {"mieru", "type: mieru, transport: TCP, users: {alice: pw}",
       "type: mieru, transport: TCP, username: alice, password: pw"},
      {"trusttunnel", "type: trusttunnel, " + tls + ", users: [{username: alice, password: pw}]",
       "type: trusttunnel, username: alice, password: pw, sni: localhost, skip-cert-verify: true"},
      {"anytls", "type: anytls, " + tls + ", users: {alice: pw}",
       "type: anytls, password: pw, sni: localhost, skip-cert-verify: true"},
      {"hysteria2", "type: hysteria2, " + tls + ", users: {alice: pw}",
       "type: hysteria2, password: pw, sni: localhost, skip-cert-verify: true"},
      {"tuic", "type: tuic, " + tls + std::string(", users: {") + kUUID + ": pw}",
       std::string("type: tuic, uuid: ") + kUUID + ", password: pw, sni: localhost, skip-cert-verify: true"},
  };
  std::string listeners, proxies;
  std::vector<int> entries;
  // The index ties the parts together: case 0 yields srv0, in0 and out0, and its entry port is
  // entries[0]. Only the tunnel knows the origin's address; out<i> knows just its listener's port.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string n = std::to_string(i);
    const std::string port = std::to_string(testsupport::FreePort());
    const int entry = testsupport::FreePort();
    entries.push_back(entry);
    listeners += "  - {name: srv" + n + ", listen: 127.0.0.1, port: " + port + ", proxy: DIRECT, " + cases[i].listener +
                 "}\n  - {name: in" + n + ", type: tunnel, listen: 127.0.0.1, port: " + std::to_string(entry) +
                 ", network: [tcp], target: 127.0.0.1:" + std::to_string(origin.Port()) + ", proxy: out" + n + "}\n";
    proxies += "  - {name: out" + n + ", server: 127.0.0.1, port: " + port + ", udp: false, " + cases[i].proxy + "}\n";
  }
  const std::string cfgText = "mode: rule\nallow-lan: false\nbind-address: 127.0.0.1\nlisteners:\n" + listeners + "proxies:\n" + proxies +
                              "rules:\n  - MATCH,DIRECT\n";
  config::Config cfg;
  Error err = testing::ApplyAsHost(tmp.Write("config.yaml", cfgText), cfg);
  // The generated text is printed on failure, since a parse error refers to a file that is gone
  // after the test.
  ASSERT_FALSE(err) << err.Text() << "\n" << cfgText;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Names the case in the failure message, as all cases share one expectation.
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(OnlyRead(entries[i]), kBanner);
  }
  (void)hub::Listeners().PatchInboundListeners({}, tunnel::Default(), true);
  constant::KernelPaths().SetHomeDir(oldHome);
}

}  // namespace
}  // namespace ostrel::hub::executor
