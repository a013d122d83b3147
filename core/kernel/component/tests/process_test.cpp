/*
 * Covers finding the process that owns a local socket, from parsing text in the /proc/net layout
 * to looking up real sockets of this process and of a spawned curl. The table tests pass fixed
 * text through ParseSocketTable and SearchRows and need no live socket. The lookup tests open
 * loopback sockets, ask the kernel for the chosen port and compare the path from FindProcessName
 * with the expected program. A socket has to stay open until its lookup is done, so the order of
 * lookup and close matters.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/kernel/component/process/process.hpp"
#include "core/kernel/component/tests/ip_text.hpp"

// POSIX leaves this declaration to the program. It is passed on so that curl runs with the
// environment of the test.
extern char** environ;

namespace ostrel::process {
namespace {

using testing::Ip;

// A /proc/net table as the kernel prints it (host-order words; this test
// machine is little-endian).
constexpr const char* kTcp4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    // 127.0.0.1:8080 listening
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0\n"
    // 127.0.0.1:40000 -> 127.0.0.1:8080, SYN-SENT
    "   1: 0100007F:9C40 0100007F:1F90 02 00000000:00000000 00:00000000 00000000  1000        0 222 1 0\n"
    // 192.168.1.5:40001 -> 10.0.0.1:443, established
    "   2: 0501A8C0:9C41 0100000A:01BB 01 00000000:00000000 00:00000000 00000000  1001        0 333 1 0\n"
    "   garbage line\n";

// A UDP socket bound to the unspecified address: port 14E9 is 5353, and the zero address means it
// receives for every local IPv4 address.
constexpr const char* kUdp4 =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
    "  10: 00000000:14E9 00000000:0000 07 00000000:00000000 00:00000000 00000000   104        0 444 2 0 0\n";

// An IPv6 address is printed as four 32-bit words, each in host order. That is why the final 1 of
// ::1 shows up as 01000000 in the last word.
constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    // ::1 port 5000, established
    "   0: 00000000000000000000000001000000:1388 00000000000000000000000001000000:A000 01 00000000:00000000 00:00000000 00000000  1000        0 555 1 0\n"
    // ::ffff:127.0.0.1 port 5001, established
    "   1: 0000000000000000FFFF00000100007F:1389 0000000000000000FFFF00000100007F:A001 01 00000000:00000000 00:00000000 00000000  1000        0 666 1 0\n";

TEST(ProcessTable, ParsesRows) {
  const auto rows = ParseSocketTable(kTcp4, false);
  // The header and the garbage line are skipped without failing the rest of the table, which
  // leaves three rows.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Local, Ip("127.0.0.1"));
  EXPECT_EQ(rows[0].LocalPort, 8080);
  EXPECT_EQ(rows[0].State, 0x0A);
  EXPECT_EQ(rows[2].Local, Ip("192.168.1.5"));
  EXPECT_EQ(rows[2].Remote, Ip("10.0.0.1"));
  EXPECT_EQ(rows[2].RemotePort, 443);
  EXPECT_EQ(rows[2].Uid, 1001u);
  EXPECT_EQ(rows[2].Inode, 333u);

  const auto six = ParseSocketTable(kTcp6, true);
  ASSERT_EQ(six.size(), 2u);
  EXPECT_EQ(six[0].Local, Ip("::1"));
  EXPECT_EQ(six[1].Local, Ip("::ffff:127.0.0.1"));
}

struct SearchCase {
  const char* name;
  const char* table;
  bool ipv6;
  bool tcp;
  const char* address;
  std::uint16_t port;
  std::uint64_t inode;  // 0: not found
};

TEST(ProcessTable, Search) {
  const SearchCase cases[] = {
      {"established", kTcp4, false, true, "192.168.1.5", 40001, 333},
      {"syn-sent is not found", kTcp4, false, true, "127.0.0.1", 40000, 0},
      {"listening is not found", kTcp4, false, true, "127.0.0.1", 8080, 0},
      {"other address", kTcp4, false, true, "192.168.1.6", 40001, 0},
      {"udp on the unspecified address", kUdp4, false, false, "10.9.8.7", 5353, 444},
      {"udp other port", kUdp4, false, false, "10.9.8.7", 5354, 0},
      {"ipv6", kTcp6, true, true, "::1", 5000, 555},
      {"mapped row by mapped address", kTcp6, true, true, "::ffff:127.0.0.1", 5001, 666},
  };
  for (const SearchCase& c : cases) {
    const auto rows = ParseSocketTable(c.table, c.ipv6);
    const SocketRow* row = SearchRows(rows, c.tcp, Ip(c.address), c.port);
    if (c.inode == 0) {
      EXPECT_EQ(row, nullptr) << c.name;
    } else {
      // Stops here on a missing row, since the next line reads through the pointer.
      ASSERT_NE(row, nullptr) << c.name;
      EXPECT_EQ(row->Inode, c.inode) << c.name;
    }
  }
}

TEST(ProcessLookup, Errors) {
  EXPECT_EQ(FindProcessName("all", Ip("127.0.0.1"), 80).Err.Text(), "invalid network");
  EXPECT_EQ(FindPackageName(constant::Metadata{}).err().Text(), "not support on this platform");
  // Both slash and backslash count as separators, and a name without either comes back whole.
  EXPECT_EQ(BaseName("/usr/bin/curl"), "curl");
  EXPECT_EQ(BaseName("C:\\bin\\app.exe"), "app.exe");
  EXPECT_EQ(BaseName("curl"), "curl");
}

TEST(FindProcessModeText, ReadAndWrite) {
  FindProcessMode m;
  // Reading ignores case, while the text form is written in lower case: ALWAYS becomes always.
  ASSERT_FALSE(m.SetFromText("ALWAYS"));
  EXPECT_EQ(m, FindProcessMode::FindProcessAlways);
  EXPECT_EQ(m.AsTextForm(), "always");
  ASSERT_FALSE(m.SetFromText("Off"));
  EXPECT_EQ(m.AsTextForm(), "off");
  ASSERT_FALSE(m.SetFromText("strict"));
  EXPECT_EQ(m.AsTextForm(), "strict");
  EXPECT_EQ(m.SetFromText("never").Text(), "invalid find process mode");
}

std::string SelfExe() {
  char buf[PATH_MAX];
  // readlink does not add a terminating zero, so the string is built from the returned length. A
  // failure gives an empty string.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// A socket of this process, closed at the end of the scope.
struct Fd {
  // A negative value means there is nothing to close. Code that closes the descriptor by hand must
  // set it back to -1, or the destructor would close that number a second time.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::uint16_t LocalPort(int fd, IPAddr* addr = nullptr) {
  // Large enough for either family; the family the kernel fills in decides how the bytes are read.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (addr) {
      boost::asio::ip::address_v6::bytes_type b;
      // The bytes are already in the order address_v6 expects, so they are copied as they are. The
      // IPv4 branch needs ntohl because address_v4 takes a host-order integer.
      std::memcpy(b.data(), &s6->sin6_addr, 16);
      *addr = boost::asio::ip::address_v6(b);
    }
    return ntohs(s6->sin6_port);
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (addr) *addr = boost::asio::ip::address_v4(ntohl(s4->sin_addr.s_addr));
  return ntohs(s4->sin_port);
}

TEST(ProcessLookup, OwnUdpSocket) {
  Fd s{::socket(AF_INET, SOCK_DGRAM, 0)};
  // The port stays zero, which lets the kernel choose a free one. LocalPort reads it back after
  // the bind.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::uint16_t port = LocalPort(s.fd);
  FindResult r = FindProcessName(UDP, Ip("127.0.0.1"), port);
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(r.Path, SelfExe());
  EXPECT_EQ(r.Uid, ::getuid());
  // As a dual-stack listener would see it.
  FindResult mapped = FindProcessName(UDP, Ip("::ffff:127.0.0.1"), port);
  ASSERT_FALSE(mapped.Err) << mapped.Err.Text();
  EXPECT_EQ(mapped.Path, SelfExe());
  // An IPv4 socket is not among the IPv6 ones.
  EXPECT_TRUE(FindProcessName(UDP, Ip("::1"), port).Err.Is(ErrNotFound()));
}

// A connected TCP pair inside this process over the given loopback.
struct Pair {
  // Each member closes its own descriptor, so a setup that stops halfway leaves none open.
  Fd listener, client, server;
};

// The sockets are stored in p because the ASSERT macros can only be used in a function that
// returns void.
void Connect(Pair& p, int family) {
  p.listener.fd = ::socket(family, SOCK_STREAM, 0);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  ASSERT_EQ(::bind(p.listener.fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
  ASSERT_EQ(::listen(p.listener.fd, 4), 0);
  // Replaces the zero port in ss with the one the kernel chose, so the same structure can serve as
  // the target of connect.
  socklen_t got = sizeof ss;
  ::getsockname(p.listener.fd, reinterpret_cast<sockaddr*>(&ss), &got);
  p.client.fd = ::socket(family, SOCK_STREAM, 0);
  // This works in a single thread because the kernel completes the handshake through the listen
  // queue, before accept is called.
  ASSERT_EQ(::connect(p.client.fd, reinterpret_cast<sockaddr*>(&ss), got), 0);
  p.server.fd = ::accept(p.listener.fd, nullptr, nullptr);
  ASSERT_GE(p.server.fd, 0);
}

TEST(ProcessLookup, OwnTcpSockets) {
  for (int family : {AF_INET, AF_INET6}) {
    Pair p;
    Connect(p, family);
    IPAddr addr;
    // The lookup goes by the client's own end of the connection, so its address and port are
    // needed and not those of the listener.
    const std::uint16_t port = LocalPort(p.client.fd, &addr);
    FindResult r = FindProcessName(TCP, addr, port);
    ASSERT_FALSE(r.Err) << r.Err.Text();
    EXPECT_EQ(r.Path, SelfExe());
    // The wrong protocol finds nothing.
    EXPECT_TRUE(FindProcessName(UDP, addr, port).Err.Is(ErrNotFound()));
  }
}

// curl against a server of this test: the server looks the owner of the
// peer's socket up while curl waits for the answer.
TEST(ProcessLookup, Curl) {
  ASSERT_EQ(::access("/usr/bin/curl", X_OK), 0) << "curl is missing (scripts/setup.sh installs it)";
  Fd listener{::socket(AF_INET, SOCK_STREAM, 0)};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.fd, 4), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(LocalPort(listener.fd)) + "/";

  std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "--max-time", "30", url};
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must stay unchanged until the child has been
  // started. The list has to end with a null pointer.
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/usr/bin/curl", nullptr, nullptr, argv.data(), environ), 0);

  // Limits the wait to 30 seconds, so the accept below does not block for good when curl never
  // connects.
  pollfd pfd{listener.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 30000), 1) << "curl did not connect";
  // The peer address seen here is curl's local address, which is the key for the lookup.
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  Fd conn{::accept(listener.fd, reinterpret_cast<sockaddr*>(&peer), &len)};
  ASSERT_GE(conn.fd, 0);
  // Wait for the request: by then curl's side is established.
  std::string req;
  char buf[1024];
  // The request can arrive in several pieces, so reading goes on until the blank line that ends
  // the headers. End of stream or an error also ends the loop.
  while (req.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(conn.fd, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<std::size_t>(n));
  }
  // Has to happen before the answer is sent: once curl has its response it may exit, and both its
  // socket and its /proc entry would be gone.
  FindResult r = FindProcessName(TCP, boost::asio::ip::address_v4(ntohl(peer.sin_addr.s_addr)), ntohs(peer.sin_port));
  const std::string answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
  (void)!::write(conn.fd, answer.data(), answer.size());
  ::close(conn.fd);
  conn.fd = -1;
  int status = 0;
  ::waitpid(pid, &status, 0);

  // The result is checked only after waitpid, so a failed check does not leave the child behind
  // unreaped.
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(BaseName(r.Path), "curl") << r.Path;
  EXPECT_EQ(r.Path.front(), '/') << r.Path;
}

TEST(ProcessLookup, UnusedPortIsNotFound) {
  // Bind and close to find a port nobody holds right now.
  std::uint16_t port = 0;
  {
    Fd s{::socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The port must be read while the socket is still open; the end of the scope closes it.
    port = LocalPort(s.fd);
  }
  EXPECT_TRUE(FindProcessName(TCP, Ip("127.0.0.1"), port).Err.Is(ErrNotFound()));
}

TEST(ProcessLookup, PathOfMissingProcess) {
  // pid 0 has no /proc entry.
  EXPECT_TRUE(ProcessPath(0).err());
  EXPECT_EQ(ProcessPath(::getpid()).value(), SelfExe());
}

}  // namespace
}  // namespace ostrel::process
