// Two network namespaces joined by a veth link, for the probes that shape
// the link with tc netem. The server side is a.1, the client side a.2 of
// the /24 given. Needs root and iproute2.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace benchnetns {

inline int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

struct Pair {
  std::string tag;     // names the namespaces and links, unique per process
  std::string subnet;  // "10.77.0": the server is .1, the client .2

  std::string Ns(const char* side) const { return tag + side; }

  // Builds the pair with netem (per direction) on both ends; false when
  // any step fails, most often for want of the netem discipline.
  bool SetUp(const std::string& netem) const {
    TearDown();
    return Sh("ip netns add " + Ns("s")) == 0 && Sh("ip netns add " + Ns("c")) == 0 &&
           Sh("ip link add " + tag + "a netns " + Ns("s") + " type veth peer name " + tag + "b netns " + Ns("c")) == 0 &&
           Sh("ip -n " + Ns("s") + " addr add " + subnet + ".1/24 dev " + tag + "a") == 0 &&
           Sh("ip -n " + Ns("c") + " addr add " + subnet + ".2/24 dev " + tag + "b") == 0 &&
           Sh("ip -n " + Ns("s") + " link set " + tag + "a up") == 0 &&
           Sh("ip -n " + Ns("c") + " link set " + tag + "b up") == 0 &&
           // The server may dial its own address.
           Sh("ip -n " + Ns("s") + " link set lo up") == 0 &&
           Sh("ip netns exec " + Ns("s") + " tc qdisc add dev " + tag + "a root netem " + netem) == 0 &&
           Sh("ip netns exec " + Ns("c") + " tc qdisc add dev " + tag + "b root netem " + netem) == 0;
  }

  void TearDown() const {
    Sh("ip netns del " + Ns("s"));
    Sh("ip netns del " + Ns("c"));
  }
};

// Moves the calling thread (and the threads it starts later) into ns.
inline bool Enter(const std::string& ns) {
  int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
  if (fd < 0) return false;
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

}  // namespace benchnetns
