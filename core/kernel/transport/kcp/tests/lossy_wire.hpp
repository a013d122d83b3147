// Two hosts (network namespaces) on a wire that loses and delays packets,
// for the tests of a protocol's recovery: the kernel here has no netem, so
// each host's link reaches the wire bridge through a tap, a VDE hub and
// wirefilter (the delay), and nftables on the wire drops a share of the
// UDP packets that cross it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "testsupport/netns.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::kcptest {

class LossyWire {
 public:
  static constexpr const char* kClientAddr = "10.77.0.1";
  static constexpr const char* kServerAddr = "10.77.0.2";

  // Why this machine cannot make the wire; empty when it can.
  static std::string Missing() {
    std::string why;
    if (!testsupport::CanMakeNetns(&why)) return "needs network namespaces: " + why;
    for (const char* p : {"nft", "vde_switch", "wirefilter"})
      if (testsupport::FindProgram(p).empty())
        return std::string(p) + " is not installed (Debian packages nftables, vde-switch, vde-wirefilter)";
    return {};
  }

  // lossPercent of the UDP packets crossing the wire are dropped, each way;
  // each host's link delays its packets by delay ("MS+JITTER"), both ways.
  // The first step that failed and its output; empty when the wire is up.
  std::string Start(int lossPercent, const std::string& delay) {
    if (!client_.Ok() || !server_.Ok() || !wire_.Ok()) return "a namespace could not be made";
    const std::string w = wire_.Name();
    struct Host {
      const testsupport::Netns& ns;
      const char* tag;
      const char* addr;
    };
    const Host hosts[] = {{client_, "c", kClientAddr}, {server_, "s", kServerAddr}};
    std::string steps = "ip -n " + w + " link add wire0 type bridge && ip -n " + w + " link set wire0 up";
    if (std::string e = Step(steps); !e.empty()) return e;
    for (const Host& h : hosts) {
      const std::string t = h.tag, link = "ip -n " + w + " link set ";
      steps = "ip link add h0 netns " + h.ns.Name() + " type veth peer name " + t + "w netns " + w + " && ip -n " +
              h.ns.Name() + " addr add " + h.addr + "/24 dev h0 && ip -n " + h.ns.Name() + " link set h0 up";
      // The host's link, moved from the wire to a bridge of its own with
      // tap A; tap B on the wire; the hub on A and wirefilter between them.
      steps += " && ip -n " + w + " link add br" + t + " type bridge && " + link + "br" + t + " up";
      steps += " && ip netns exec " + w + " ip tuntap add ta" + t + " mode tap && ip netns exec " + w +
               " ip tuntap add tb" + t + " mode tap";
      steps += " && " + link + t + "w master br" + t + " up && " + link + "ta" + t + " master br" + t + " up && " +
               link + "tb" + t + " master wire0 up";
      if (std::string e = Step(steps); !e.empty()) return e;
      const std::string sock = dir_.Path() + "/" + t;
      if (std::string e = Step(wire_, "vde_switch --daemon --hub --tap ta" + t + " --sock " + sock + " </dev/null >" +
                                          sock + ".hub.log 2>&1");
          !e.empty())
        return e;
      if (std::string e = Step(wire_, "setsid -f sh -c \"sleep infinity | wirefilter -v " + sock + ":tap://tb" + t +
                                          " -d " + delay + "\" </dev/null >" + sock + ".filter.log 2>&1");
          !e.empty())
        return e;
    }
    const std::string nft = "nft add ";
    steps = nft + "table bridge lossy && " + nft + "chain bridge lossy wire \"{ type filter hook forward priority 0; }\" && " +
            nft + "rule bridge lossy wire iifname \"{ tbc, tbs }\" meta l4proto udp numgen random mod 100 \"<\" " +
            std::to_string(lossPercent) + " counter drop";
    if (std::string e = Step(wire_, steps); !e.empty()) return e;
    // Up when the hosts reach each other through both filters.
    return Step(client_, std::string("ping -c 1 -W 2 ") + kServerAddr + " || ping -c 1 -W 5 " + kServerAddr);
  }

  const testsupport::Netns& Client() const { return client_; }
  const testsupport::Netns& Server() const { return server_; }

  // UDP packets the wire dropped so far.
  std::uint64_t Dropped() const {
    const std::string out = wire_.Exec("nft list chain bridge lossy wire");
    const std::size_t at = out.find("packets ");
    return at == std::string::npos ? 0 : std::strtoull(out.c_str() + at + 8, nullptr, 10);
  }

 private:
  static std::string Step(const std::string& command) {
    int status = 0;
    std::string out = testsupport::Shell("(" + command + ") 2>&1", &status);
    return status == 0 ? std::string() : command + ": " + out;
  }
  static std::string Step(const testsupport::Netns& ns, const std::string& command) {
    int status = 0;
    std::string out = testsupport::Shell("ip netns exec " + ns.Name() + " sh -c '" + command + "' 2>&1", &status);
    return status == 0 ? std::string() : command + ": " + out;
  }

  testsupport::TempDir dir_{"kcp-wire"};
  // The wire's processes (hubs, filters) end with its namespace.
  testsupport::Netns wire_{"kcpwire"}, client_{"kcpcli"}, server_{"kcpsrv"};
};

}  // namespace ostrel::kcptest
