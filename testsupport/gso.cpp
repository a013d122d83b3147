/*
 * Sends UDP datagrams from one loopback socket, bound at construction to a port the system picks,
 * which Port reads back from the kernel. The socket is never connected, so Send names the
 * destination in each call and attaches a segment size as ancillary data when asked.
 */
#include "testsupport/gso.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace testsupport {

GsoSender::GsoSender() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

GsoSender::~GsoSender() { ::close(fd_); }

std::uint16_t GsoSender::Port() const {
  sockaddr_in a{};
  socklen_t n = sizeof(a);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

bool GsoSender::Send(std::uint16_t port, const std::vector<std::uint8_t>& data, int seg) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  msghdr h{};
  h.msg_name = &to;
  h.msg_namelen = sizeof(to);
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  // Aligned for cmsghdr because CMSG_FIRSTHDR points into it; the kernel takes the size as 16
  // bits. 2500 bytes with seg 1000 leave as 1000, 1000 and 500.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  if (seg) {
    h.msg_control = control;
    h.msg_controllen = sizeof(control);
    auto* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto s = static_cast<std::uint16_t>(seg);
    std::memcpy(CMSG_DATA(c), &s, sizeof(s));
  }
  return ::sendmsg(fd_, &h, 0) == static_cast<ssize_t>(data.size());
}

}  // namespace testsupport
