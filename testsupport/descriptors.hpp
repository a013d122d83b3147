// This process's descriptors and TCP sockets, for tests that check that
// nothing is left open.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace testsupport {

// Open descriptors of this process; -1 when they cannot be listed.
inline int OpenDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// The inodes of this process's sockets.
inline std::set<std::string> OwnSocketInodes() {
  std::set<std::string> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char target[64];
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string t(target, static_cast<std::size_t>(n));
    if (t.rfind("socket:[", 0) == 0) out.insert(t.substr(8, t.size() - 9));
  }
  ::closedir(d);
  return out;
}

// One row of the kernel's TCP tables: ports in hexadecimal text as the
// tables write them.
struct TcpRow {
  std::string local, remote, state, inode;
  long txQueue = 0, rxQueue = 0;  // for a listening socket rxQueue is its accept queue
  bool LocalPort(int port) const { return EndsWithPort(local, port); }
  bool RemotePort(int port) const { return EndsWithPort(remote, port); }

 private:
  static bool EndsWithPort(const std::string& address, int port) {
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", static_cast<unsigned>(port) & 0xffffu);
    return address.size() > 5 && address.compare(address.size() - 5, 5, hex) == 0;
  }
};

// Every row of the IPv4 and IPv6 tables of this network namespace, until
// visit returns false.
template <class Visit>
void ForEachTcpRow(Visit visit) {
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, queues, timer, retransmits, uid, timeout;
      TcpRow row;
      fields >> slot >> row.local >> row.remote >> row.state >> queues >> timer >> retransmits >> uid >> timeout >>
          row.inode;
      if (const std::size_t colon = queues.find(':'); colon != std::string::npos) {
        row.txQueue = std::stol(queues.substr(0, colon), nullptr, 16);
        row.rxQueue = std::stol(queues.substr(colon + 1), nullptr, 16);
      }
      if (!visit(row)) return;
    }
  }
}

// This process's TCP sockets in a state of the kernel's tables ("01" is
// ESTABLISHED, "08" CLOSE-WAIT), and when remotePort is given only those
// connected to it. Asked of our own descriptors: the namespace's table,
// read while other programs' sockets come and go, can list a row twice or
// skip it.
inline int OwnTcpSocketsIn(const std::string& state, int remotePort = -1) {
  const int want = std::stoi(state, nullptr, 16);
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    int type = 0, protocol = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    len = sizeof protocol;
    if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 || protocol != IPPROTO_TCP) continue;
    tcp_info info{};
    len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state != want) continue;
    if (remotePort >= 0) {
      sockaddr_storage peer{};
      len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
      const unsigned port = ntohs(peer.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(peer).sin6_port
                                                             : reinterpret_cast<const sockaddr_in&>(peer).sin_port);
      if (port != (static_cast<unsigned>(remotePort) & 0xffffu)) continue;
    }
    ++n;
  }
  ::closedir(d);
  return n;
}

// Bytes sent on a connected TCP socket of ours that its peer has not read
// yet: the receive queue in the table row of the peer's end, which may
// belong to another process of this network namespace; -1 when that row is
// not found.
inline long PeerUnread(int fd) {
  sockaddr_storage self{}, peer{};
  socklen_t a = sizeof self, b = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &a) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) != 0)
    return -1;
  auto portOf = [](const sockaddr_storage& s) {
    return ntohs(s.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(s).sin6_port
                                         : reinterpret_cast<const sockaddr_in&>(s).sin_port);
  };
  long unread = -1;
  ForEachTcpRow([&](const TcpRow& r) {
    if (!r.LocalPort(portOf(peer)) || !r.RemotePort(portOf(self))) return true;
    unread = r.rxQueue;
    return false;
  });
  return unread;
}

// Connections waiting in the accept queue of the TCP socket listening on
// port in this network namespace; -1 when none listens there.
inline long AcceptQueue(int port) {
  long waiting = -1;
  ForEachTcpRow([&](const TcpRow& r) {
    if (r.state != "0A" || !r.LocalPort(port)) return true;
    waiting = r.rxQueue;
    return false;
  });
  return waiting;
}

}  // namespace testsupport
