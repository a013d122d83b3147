// This process's descriptors and TCP sockets, for tests that check that
// nothing is left open.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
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

// This process's TCP sockets in a state of the kernel's tables ("01" is
// ESTABLISHED, "08" CLOSE-WAIT), and when remotePort is given only those
// connected to it. The tables list the whole network namespace, so rows are
// matched to our descriptors by inode.
inline int OwnTcpSocketsIn(const std::string& state, int remotePort = -1) {
  std::set<std::string> own = OwnSocketInodes();
  char port[8];
  std::snprintf(port, sizeof port, ":%04X", static_cast<unsigned>(remotePort) & 0xffffu);
  int n = 0;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
      row >> slot >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const bool toPort = remotePort < 0 || (remote.size() > 5 && remote.compare(remote.size() - 5, 5, port) == 0);
      if (st == state && toPort && own.count(inode)) ++n;
    }
  }
  return n;
}

// Bytes sent on a connected TCP socket of ours that its peer has not read
// yet: the receive queue in the kernel's table row of the peer's end, which
// may belong to another process of this network namespace; -1 when that row
// is not found.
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
  char local[8], remote[8];
  std::snprintf(local, sizeof local, ":%04X", portOf(peer));
  std::snprintf(remote, sizeof remote, ":%04X", portOf(self));
  auto endsWith = [](const std::string& t, const char* e) { return t.size() > 5 && t.compare(t.size() - 5, 5, e) == 0; };
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, l, r, st, queues;
      row >> slot >> l >> r >> st >> queues;
      if (!endsWith(l, local) || !endsWith(r, remote)) continue;
      const std::size_t colon = queues.find(':');
      if (colon == std::string::npos) return -1;
      return std::stol(queues.substr(colon + 1), nullptr, 16);
    }
  }
  return -1;
}

// Connections waiting in the accept queue of the TCP socket listening on
// port in this network namespace; -1 when none listens there.
inline long AcceptQueue(int port) {
  char local[8];
  std::snprintf(local, sizeof local, ":%04X", static_cast<unsigned>(port) & 0xffffu);
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, l, r, st, queues;
      row >> slot >> l >> r >> st >> queues;
      if (st != "0A" || l.size() <= 5 || l.compare(l.size() - 5, 5, local) != 0) continue;
      const std::size_t colon = queues.find(':');
      return colon == std::string::npos ? -1 : std::stol(queues.substr(colon + 1), nullptr, 16);
    }
  }
  return -1;
}

}  // namespace testsupport
