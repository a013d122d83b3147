// The `dns` outbound behind a fixed-target tunnel of an applied
// configuration: queries over one TCP connection answered by the kernel's
// DNS service from a real upstream (dnsmasq).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/kernel/hub/executor.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::hub::executor {
namespace {

// example.test, type A, class IN, with the given id; length-prefixed.
std::string FramedQuery(std::uint8_t id) {
  // Explicit lengths are needed because a literal with zero bytes would end at the first one. The
  // literal is split before "example" since the compiler would read its "e" as part of the hex
  // escape. After the two id bytes come 28: ten of header, thirteen of labels, the closing zero
  // and four for type and class.
  std::string q = std::string("\x00", 1) + static_cast<char>(id) +
                  std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x07"
                              "example\x04"
                              "test\x00\x00\x01\x00\x01",
                              28);
  // The high length byte is fixed at zero, which holds for messages up to 255 bytes. This one has
  // 30, so the prefix is 00 1e.
  return std::string(1, '\0') + static_cast<char>(q.size()) + q;
}

// Repeats recv because TCP may hand over fewer bytes than asked. False means the peer closed, an
// error or a time-out, and out is then only partly filled.
bool ReadExactly(int fd, std::string& out, std::size_t n) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// One length-prefixed answer, or empty when none came within the socket's
// receive time-out.
std::string ReadAnswer(int fd) {
  std::string len, body;
  if (!ReadExactly(fd, len, 2)) return {};
  // Big-endian length: bytes 01 2c give 300. The casts keep a byte above 7f from being taken as
  // negative.
  std::size_t n = (static_cast<std::uint8_t>(len[0]) << 8) | static_cast<std::uint8_t>(len[1]);
  if (!ReadExactly(fd, body, n)) return {};
  return body;
}

// A failed assertion here leaves only this helper, and the calling test carries on.
void ApplyText(const std::string& yaml) {
  testsupport::TempDir dir("hub-dns-out");
  std::string path = dir.Join("config.yaml");
  // The temporary stream closes at the end of the statement, so the text is in the file before it
  // is parsed.
  std::ofstream(path) << yaml;
  config::Config cfg;
  Error e = ParseWithPath(path, cfg);
  ASSERT_FALSE(e) << e.Text();
  ApplyConfig(cfg);
}

TEST(DnsOutbound, AnswersSeveralQueriesOnOneTunnelConnectionFromTheUpstream) {
  if (!testsupport::HaveProgram("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed";
  testsupport::TempDir dir("hub-dnsmasq");
  int dnsPort = testsupport::FreeTcpUdpPort();
  testsupport::Daemon upstream;
  // The upstream answers example.test from its own arguments and has no servers to forward to, so
  // the test needs no network.
  std::vector<std::string> argv = {testsupport::FindProgram("dnsmasq"),
                                   "--no-daemon",
                                   "--port=" + std::to_string(dnsPort),
                                   "--listen-address=127.0.0.1",
                                   "--bind-interfaces",
                                   "--no-resolv",
                                   "--no-hosts",
                                   "--conf-file=/dev/null",
                                   "--pid-file=" + dir.Join("pid"),
                                   "--address=/example.test/10.1.2.3"};
  // Started as root, dnsmasq would switch to another user, who may lack access to the temporary
  // folder.
  if (::getuid() == 0) argv.push_back("--user=root");
  ASSERT_TRUE(upstream.Start(argv, dnsPort, dir.Join("log"))) << upstream.Error();

  int tunnelPort = testsupport::FreePort();
  ApplyText("mode: rule\ndns:\n  enable: true\n  nameserver: [127.0.0.1:" + std::to_string(dnsPort) +
            "]\n  default-nameserver: [127.0.0.1:" + std::to_string(dnsPort) +
            "]\nproxies:\n  - {name: dns-out, type: dns}\ntunnels:\n  - tcp,127.0.0.1:" + std::to_string(tunnelPort) +
            ",192.0.2.53:53,dns-out\nrules:\n  - MATCH,DIRECT\n");
  ASSERT_TRUE(testsupport::WaitForPort(tunnelPort, std::chrono::seconds(5)));

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  timeval tv{8, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(tunnelPort));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // One at a time, then two written together.
  std::vector<std::vector<std::uint8_t>> rounds = {{0x31}, {0x32}, {0x33, 0x34}};
  for (const auto& ids : rounds) {
    std::string out;
    for (std::uint8_t id : ids) out += FramedQuery(id);
    ASSERT_EQ(::send(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    // Answers are expected in the order of the queries, also for the pair sent in one write.
    for (std::uint8_t id : ids) {
      SCOPED_TRACE(static_cast<int>(id));
      std::string answer = ReadAnswer(fd);
      ASSERT_GT(answer.size(), 12u) << "no answer";
      EXPECT_EQ(static_cast<std::uint8_t>(answer[1]), id);
      EXPECT_EQ(static_cast<std::uint8_t>(answer[3]) & 0x0f, 0) << "rcode";
      EXPECT_TRUE(answer.ends_with(std::string("\x0a\x01\x02\x03", 4)));
    }
  }
  ::close(fd);
  // The kernel's state is process-wide, so a bare configuration replaces the tunnel and DNS
  // settings before the upstream goes away.
  ApplyText("mode: rule\n");
}

}  // namespace
}  // namespace ostrel::hub::executor
