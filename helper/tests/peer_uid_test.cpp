// Finding the owner of the peer socket of a loopback connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "helper/peer_uid.hpp"

namespace talvane::helper {
namespace {

// An address as the kernel prints it: each 32-bit word as a native integer.
std::string KernelHex(const uint8_t* bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i += 4) {
    uint32_t w;
    std::memcpy(&w, bytes + i, 4);
    // Eight hex digits and the terminating zero.
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", w);
    out += buf;
  }
  return out;
}

std::string V4(const char* ip, uint16_t port) {
  in_addr a{};
  inet_pton(AF_INET, ip, &a);
  char p[6];
  // The port is passed in host order and printed as four hex digits, so 49890 becomes C2E2. Only
  // the address has its bytes swapped by KernelHex.
  std::snprintf(p, sizeof p, "%04X", port);
  return KernelHex(reinterpret_cast<const uint8_t*>(&a), 4) + ":" + p;
}

std::string V6(const char* ip, uint16_t port) {
  in6_addr a{};
  inet_pton(AF_INET6, ip, &a);
  char p[6];
  std::snprintf(p, sizeof p, "%04X", port);
  return KernelHex(reinterpret_cast<const uint8_t*>(&a), 16) + ":" + p;
}

std::string Row(int sl, const std::string& local, const std::string& rem, const char* state, int uid) {
  // The longest row, with two IPv6 addresses of 37 characters each, comes to about 180 characters,
  // so snprintf does not cut off the line end.
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "%4d: %s %s %s 00000000:00000000 00:00000000 00000000 %5d        0 %d 1 0000000000000000 "
                "20 4 30 10 -1\n",
                sl, local.c_str(), rem.c_str(), state, uid, 10000 + sl);
  return buf;
}

const std::string kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
// The two ends of the connection under test. A socket's own end is the local column of its row, so
// the client's row has kClient first and kServer second.
const SocketEndpoint kServer = SocketEndpoint::V4({127, 0, 0, 1}, 49890);
const SocketEndpoint kClient = SocketEndpoint::V4({127, 0, 0, 1}, 54321);

// Every row but the client's has uid 0, so the answer 1000 can only come from row 1. The states
// are the kernel's codes: 0A is listening, 01 established and 06 time-wait. The garbage line
// before row 1 shows that a line which does not parse is skipped and does not end the search.
TEST(FindSocketOwner, Ipv4Table) {
  std::string table = kHeading + Row(0, V4("127.0.0.1", 49890), V4("0.0.0.0", 0), "0A", 0) +
                      "garbage line\n" +
                      Row(1, V4("127.0.0.1", 54321), V4("127.0.0.1", 49890), "01", 1000) +
                      Row(2, V4("127.0.0.1", 49890), V4("127.0.0.1", 54321), "01", 0) +
                      Row(3, V4("127.0.0.1", 54322), V4("127.0.0.1", 49890), "06", 0);
  EXPECT_EQ(FindSocketOwner(table, false, kClient, kServer), 1000u);
  // The helper's own end of the connection is not the peer.
  EXPECT_EQ(FindSocketOwner(table, false, kServer, kClient), 0u);
  // A time-wait entry has no owner to speak of.
  EXPECT_EQ(FindSocketOwner(table, false, SocketEndpoint::V4({127, 0, 0, 1}, 54322), kServer), std::nullopt);
  // The ports match row 1 but the address does not, so a lookup by port alone would fail here.
  EXPECT_EQ(FindSocketOwner(table, false, SocketEndpoint::V4({127, 0, 0, 2}, 54321), kServer), std::nullopt);
  EXPECT_EQ(FindSocketOwner(kHeading, false, kClient, kServer), std::nullopt);
  EXPECT_EQ(FindSocketOwner("", false, kClient, kServer), std::nullopt);
}

TEST(FindSocketOwner, Ipv6TableWithMappedAddresses) {
  // The ::1 row comes first and has the same ports as the mapped row. A comparison that ignored
  // the address would return 7 instead of 1001.
  std::string table = kHeading + Row(0, V6("::1", 54321), V6("::1", 49890), "01", 7) +
                      Row(1, V6("::ffff:127.0.0.1", 54321), V6("::ffff:127.0.0.1", 49890), "01", 1001);
  // The endpoints are plain IPv4, yet they must match a row that holds them in the ::ffff: form.
  EXPECT_EQ(FindSocketOwner(table, true, kClient, kServer), 1001u);
  in6_addr one{};
  inet_pton(AF_INET6, "::1", &one);
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data(), &one, 16);
  EXPECT_EQ(FindSocketOwner(table, true, SocketEndpoint::V6(b, 54321), SocketEndpoint::V6(b, 49890)), 7u);
}

TEST(CallerAllowed, OnlyTheConfiguredUser) {
  EXPECT_TRUE(CallerAllowed(1000u, 1000));
  EXPECT_FALSE(CallerAllowed(1001u, 1000));
  EXPECT_FALSE(CallerAllowed(0u, 1000));  // root is not the client's user
  // An unknown owner is refused whatever user is configured, even uid 0, so nullopt must not be
  // read as zero.
  EXPECT_FALSE(CallerAllowed(std::nullopt, 1000));
  EXPECT_FALSE(CallerAllowed(std::nullopt, 0));
}

class LivePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one and getsockname reads it back into port_
    // for the clients.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener_, 4), 0);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  void TearDown() override { close(listener_); }

  // Accepts one connection and looks up who owns its far end.
  std::optional<uid_t> AcceptAndLookUp() {
    // Seen from the accepted socket, peer is the client's end and self is ours. They are passed in
    // that order because the client's row lists its own end as local.
    sockaddr_in peer{}, self{};
    socklen_t len = sizeof peer;
    int c = accept(listener_, reinterpret_cast<sockaddr*>(&peer), &len);
    if (c < 0) return std::nullopt;
    len = sizeof self;
    getsockname(c, reinterpret_cast<sockaddr*>(&self), &len);
    std::array<uint8_t, 4> pa{}, sa{};
    std::memcpy(pa.data(), &peer.sin_addr, 4);
    std::memcpy(sa.data(), &self.sin_addr, 4);
    auto uid = PeerSocketOwner(SocketEndpoint::V4(pa, ntohs(peer.sin_port)),
                               SocketEndpoint::V4(sa, ntohs(self.sin_port)));
    // Closed only after the lookup, while the connection is still established. The close also
    // releases the child process in FindsAnotherUsersSocket, which waits in read.
    close(c);
    return uid;
  }

  int listener_ = -1;
  uint16_t port_ = 0;
};

TEST_F(LivePeerTest, FindsOurOwnUid) {
  int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection from the listen backlog, so connect returns before accept
  // is called and one thread can play both sides.
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(AcceptAndLookUp(), getuid());
  close(c);
}

TEST_F(LivePeerTest, FindsADualStackClient) {
  int c = socket(AF_INET6, SOCK_STREAM, 0);
  if (c < 0) GTEST_SKIP() << "no IPv6 sockets on this machine";
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port_);
  // An IPv6 socket connected to a mapped address is listed in the kernel's IPv6 table, while the
  // accepting side sees a plain IPv4 peer. The lookup has to find it all the same.
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(AcceptAndLookUp(), getuid());
  close(c);
}

TEST_F(LivePeerTest, FindsAnotherUsersSocket) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  constexpr uid_t kOther = 65534;
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // The exit codes 2 and 3 tell the parent which step failed, and _exit keeps the child from
    // running the test program's exit handlers.
    if (setgid(kOther) != 0 || setuid(kOther) != 0) _exit(2);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
    char b;
    (void)!read(c, &b, 1);  // hold the connection until the parent closes it
    _exit(0);
  }
  EXPECT_EQ(AcceptAndLookUp(), kOther);
  int status = 0;
  // The child has been released by the close in AcceptAndLookUp, so this wait ends.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace talvane::helper
