// Two network namespaces joined by a shaped link: a veth pair with tc netem
// where the kernel has it, else two TUN devices and the user-space wire of
// shaped_wire.hpp. The server side is a.1, the client side a.2 of the /24
// given. Needs root and iproute2.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "bench/shaped_wire.hpp"
#include "testsupport/tun.hpp"

namespace benchnetns {

inline int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

struct Pair {
  std::string tag;     // names the namespaces and links, unique per process
  std::string subnet;  // "10.77.0": the server is .1, the client .2

  std::string Ns(const char* side) const { return tag + side; }

  enum class Link { Auto, Wire };

  // Builds the pair with netem (per direction) on both ends and says on
  // stdout what shaped it; false when no way works. BENCH_SHAPED_WIRE=1
  // takes the user-space wire even where tc netem is there.
  bool SetUp(const std::string& netem, Link link = Link::Auto) const {
    TearDown();
    const char* force = std::getenv("BENCH_SHAPED_WIRE");
    if (link == Link::Auto && !(force && std::string(force) == "1")) {
      if (SetUpVeth(netem)) {
        std::printf("link: veth shaped by tc netem \"%s\"\n", netem.c_str());
        std::fflush(stdout);
        return true;
      }
      TearDown();
      std::printf("link: tc netem could not shape a veth pair (no sch_netem?); falling back\n");
    }
    return SetUpWire(netem);
  }

  void TearDown() const {
    {
      std::lock_guard lock(WiresMutex());
      Wires().erase(tag);  // stops the forwarder and closes the devices
    }
    Sh("ip netns del " + Ns("s"));
    Sh("ip netns del " + Ns("c"));
  }

  // The wire's counters for packets from the server side (0) or from the
  // client side (1), or null when tc netem shapes the link.
  const shapedwire::Counts* WireCounts(int from) const {
    std::lock_guard lock(WiresMutex());
    auto it = Wires().find(tag);
    return it == Wires().end() ? nullptr : &it->second->Direction(from);
  }

  // One line of what the wire did, if it shaped the link.
  void PrintWireCounts() const {
    std::lock_guard lock(WiresMutex());
    auto it = Wires().find(tag);
    if (it == Wires().end()) return;
    const auto& sc = it->second->Direction(0);
    const auto& cs = it->second->Direction(1);
    auto u = [](const std::atomic<std::uint64_t>& x) { return static_cast<unsigned long long>(x.load()); };
    // What is in neither count is still on the wire or failed to be written.
    std::printf("  wire: server to client %llu packets in, %llu lost, %llu dropped at the tail, %llu out, %llu not "
                "written; client to server %llu in, %llu lost, %llu dropped at the tail, %llu out, %llu not written; "
                "%.2f CPU s forwarding\n",
                u(sc.in), u(sc.lost), u(sc.tailDrops), u(sc.out), u(sc.writeFailed), u(cs.in), u(cs.lost),
                u(cs.tailDrops), u(cs.out), u(cs.writeFailed), it->second->CpuSeconds());
    std::fflush(stdout);
  }

 private:
  // Never destroyed: a forked child that exits must not stop its parent's
  // forwarder through the shared descriptors.
  static std::map<std::string, std::unique_ptr<shapedwire::Wire>>& Wires() {
    static auto* w = new std::map<std::string, std::unique_ptr<shapedwire::Wire>>;
    return *w;
  }
  static std::mutex& WiresMutex() {
    static std::mutex m;
    return m;
  }

  bool SetUpVeth(const std::string& netem) const {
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

  // Opens a TUN device inside ns from a thread that entered it.
  static int TunIn(const std::string& ns, const std::string& dev);

  bool SetUpWire(const std::string& netem) const {
    std::string why;
    auto shape = shapedwire::LinkShape::Parse(netem, &why);
    if (!shape) {
      std::printf("link: the user-space wire refuses \"%s\": %s\n", netem.c_str(), why.c_str());
      return false;
    }
    if (Sh("ip netns add " + Ns("s")) != 0 || Sh("ip netns add " + Ns("c")) != 0) return false;
    int a = TunIn(Ns("s"), tag + "a"), b = TunIn(Ns("c"), tag + "b");
    bool ok = a >= 0 && b >= 0 &&
              Sh("ip -n " + Ns("s") + " addr add " + subnet + ".1/24 dev " + tag + "a") == 0 &&
              Sh("ip -n " + Ns("c") + " addr add " + subnet + ".2/24 dev " + tag + "b") == 0 &&
              Sh("ip -n " + Ns("s") + " link set " + tag + "a up") == 0 &&
              Sh("ip -n " + Ns("c") + " link set " + tag + "b up") == 0 &&
              Sh("ip -n " + Ns("s") + " link set lo up") == 0 && Sh("ip -n " + Ns("c") + " link set lo up") == 0;
    if (!ok) {
      if (a >= 0) close(a);
      if (b >= 0) close(b);
      return false;
    }
    std::uint64_t seed = std::getenv("BENCH_WIRE_SEED") ? std::strtoull(std::getenv("BENCH_WIRE_SEED"), nullptr, 10)
                                                        : std::random_device{}();
    {
      std::lock_guard lock(WiresMutex());
      Wires()[tag] = std::make_unique<shapedwire::Wire>(a, b, *shape, seed);
    }
    std::printf("link: two TUN devices and the user-space wire \"%s\" (seed %llu, limit %zu packets per direction)\n",
                netem.c_str(), static_cast<unsigned long long>(seed), shape->limit);
    std::fflush(stdout);
    return true;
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

inline int Pair::TunIn(const std::string& ns, const std::string& dev) {
  int fd = -1;
  std::thread([&] {
    if (Enter(ns)) fd = testsupport::OpenPlainTun(dev, O_NONBLOCK);
  }).join();
  return fd;
}

}  // namespace benchnetns
