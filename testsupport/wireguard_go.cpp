/*
 * Builds a WireGuard peer by driving the wireguard-go, wg and ip programs through shell commands.
 * The constructor starts the process, waits for its control socket, sets keys and peers, then
 * moves the interface into the namespace and gives it addresses and routes. A step that fails
 * leaves its reason in why_ and ok_ false. Later calls reach the device by ifname_ through wg, run
 * outside the namespace.
 */
#include "testsupport/wireguard_go.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "testsupport/ports.hpp"

namespace testsupport {

namespace {
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}
std::atomic<int> counter{0};
}  // namespace

std::string WireGuardGoUnavailable() {
  std::string why;
  if (!CanMakeNetns(&why)) return why;
  if (!HaveProgram("wireguard-go") || !HaveProgram("wg")) return "wireguard-go and wireguard-tools are not installed";
  return {};
}

std::pair<std::string, std::string> WireGuardGo::GenKey() {
  std::string priv = Trim(Shell("wg genkey"));
  std::string pub = Trim(Shell("echo '" + priv + "' | wg pubkey"));
  return {priv, pub};
}

WireGuardGo::WireGuardGo(const std::vector<std::string>& addresses, const std::vector<WireGuardGoPeerConfig>& peers,
                         const std::vector<std::string>& routes) {
  // Interface names hold at most 15 characters; this gives at most 11. Process 123456 names its
  // first device twg23456n0, and the counter separates devices within one process.
  ifname_ = "twg" + std::to_string(::getpid() % 100000) + "n" + std::to_string(counter.fetch_add(1) % 100);
  auto fail = [this](std::string why) { why_ = std::move(why); };
  if (!ns_.Ok()) {
    fail("no namespace");
    return;
  }
  process_ = std::make_unique<Child>(std::vector<std::string>{"wireguard-go", "-f", ifname_});
  const std::string sock = "/var/run/wireguard/" + ifname_ + ".sock";
  // wg configures the device through this socket, so nothing can be set before it exists. 250
  // tries of 20 ms allow about five seconds.
  for (int i = 0; i < 250 && ::access(sock.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (::access(sock.c_str(), F_OK) != 0) {
    fail("wireguard-go did not start");
    return;
  }
  auto [priv, pub] = GenKey();
  publicKey_ = pub;
  const std::string keyFile = dir_.Join("key");
  // wg set takes the private key as a file path. The temporary stream closes at the end of this
  // statement, so the key is on disk before wg reads it.
  std::ofstream(keyFile) << priv << "\n";
  port_ = static_cast<std::uint16_t>(FreePort(SOCK_DGRAM));
  std::string cmd = "wg set " + ifname_ + " private-key " + keyFile + " listen-port " + std::to_string(port_);
  for (const auto& p : peers) {
    cmd += " peer " + p.publicKey + " allowed-ips " + p.allowedIps;
    if (!p.endpoint.empty()) cmd += " endpoint " + p.endpoint;
  }
  int st = 0;
  std::string out = Shell(cmd + " 2>&1", &st);
  if (st != 0) {
    fail("wg set: " + out);
    return;
  }
  // Addresses and routes wait until after this move, because changing namespace drops an
  // interface's addresses and takes it down. The UDP socket stays in the namespace of the process.
  Shell("ip link set " + ifname_ + " netns " + ns_.Name() + " 2>&1", &st);
  if (st != 0) {
    fail("cannot move the interface into the namespace");
    return;
  }
  std::string up = "ip link set lo up";
  // No duplicate address detection: the address is usable at once.
  for (const auto& a : addresses) up += " && ip addr add " + a + " dev " + ifname_ + " nodad";
  up += " && ip link set " + ifname_ + " up";
  // A route through the device needs it up, so these follow the link command; && stops at the
  // first failure.
  for (const auto& r : routes) up += " && ip route add " + r + " dev " + ifname_;
  ns_.Exec(up, &st);
  if (st != 0) {
    fail("cannot set up the interface");
    return;
  }
  ok_ = true;
}

WireGuardGo::~WireGuardGo() { process_.reset(); }

bool WireGuardGo::AddPeer(const WireGuardGoPeerConfig& p) {
  int st = 0;
  Shell("wg set " + ifname_ + " peer " + p.publicKey + " allowed-ips " + p.allowedIps +
            (p.endpoint.empty() ? "" : " endpoint " + p.endpoint) + " 2>&1",
        &st);
  return st == 0;
}

bool WireGuardGo::RemovePeer(const std::string& publicKey) {
  int st = 0;
  Shell("wg set " + ifname_ + " peer " + publicKey + " remove 2>&1", &st);
  return st == 0;
}

std::string WireGuardGo::Endpoint() const {
  std::string out = Trim(Shell("wg show " + ifname_ + " endpoints 2>/dev/null"));
  auto tab = out.find('\t');
  std::string ep = tab == std::string::npos ? std::string() : out.substr(tab + 1);
  // wg prints the key, a tab and the endpoint, with (none) for a peer that has no endpoint yet.
  return ep == "(none)" ? std::string() : ep;
}

long WireGuardGo::LatestHandshake() const {
  std::string out = Shell("wg show " + ifname_ + " latest-handshakes 2>/dev/null");
  auto tab = out.find('\t');
  // atol stops at the newline, so with several peers the first line's time is returned.
  return tab == std::string::npos ? 0 : std::atol(out.c_str() + tab + 1);
}

}  // namespace testsupport
