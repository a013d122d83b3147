// A TUN device opened the way a privileged helper would before handing its
// descriptor over: with offload headers and large segments on.
#pragma once

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace testsupport {

// The descriptor of a new device named `name` in the calling thread's
// namespace, or -1.
inline int OpenTunDescriptor(const std::string& name) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0 || ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A plain layer-3 device without the offload header, as an older helper
// hands it: every packet whole and at most the MTU. extraFlags go to open
// (O_NONBLOCK for a reader that polls). Or -1.
inline int OpenPlainTun(const std::string& name, int extraFlags = 0) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | extraFlags);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace testsupport
