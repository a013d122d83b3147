// A Tailscale network made on this machine for tests, in network namespaces
// of its own: Headscale as the coordination server and derper as the only
// relay in a hub namespace, a second node (tailscaled in userspace
// networking) that serves a page, offers itself as an exit node and routes a
// subnet, and the hosts behind it. The peers are the Go programs
// scripts/setup.sh builds (testsupport/tailnet_peers.txt); no namespace has a
// route off this machine.
//
//   hub      198.18.0.1/24 (bridge)  Headscale :8080 (plain HTTP, or TLS with Options::privateCa),
//                                    derper :8443 (TLS), STUN :3478
//   client   198.18.0.2/24, lan0 198.19.0.2/24   the node under test (a core or a stand-in tailscaled)
//   node     198.18.0.3/24, 10.91.2.1/24         tailscaled "exit": exit node, route 10.91.2.0/24;
//                                                page and 10 MB file on 127.0.0.1:80, where its
//                                                userspace stack delivers its tailnet addresses' traffic
//   behind   10.91.2.2/24 (routed subnet), 203.0.113.10 and 198.19.0.1 (only through the exit node);
//            web server :80 and dnsmasq :53 on all three
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/netns.hpp"
#include "testsupport/tempdir.hpp"

namespace testsupport {

// The full path of a tailnet peer program ("headscale", "derper",
// "tailscaled", "tailscale") in the cache scripts/setup.sh fills; empty when
// the list of peers names no such program.
std::string TailnetPeer(const std::string& program);
// Why a tailnet cannot be made here (no namespaces, a peer not built, a
// program missing), or empty.
std::string TailnetUnavailable();

// Enters the namespace in a child process about to exec: its network, and a
// mount namespace of its own where /etc/resolv.conf is resolvConf (when
// given), so that the program asks no resolver of the host. Only
// async-signal-safe calls; false when it could not.
bool EnterNetnsForExec(const std::string& nsName, const char* resolvConf);

// A program run inside a namespace with its output in a log file; stopped
// with SIGTERM (SIGKILL after the grace time) when the object goes.
class NsProcess {
 public:
  NsProcess(const Netns& ns, const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& logPath, const std::string& resolvConf = {});
  ~NsProcess() { Stop(); }
  NsProcess(const NsProcess&) = delete;
  NsProcess& operator=(const NsProcess&) = delete;

  pid_t Pid() const { return pid_; }
  bool Running();
  // The end of its log, for failure messages.
  std::string LogTail() const;
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// Whether a TCP connection to ip:port opens from inside the namespace now.
bool NsTcpAccepts(const Netns& ns, const std::string& ip, std::uint16_t port);

// curl run inside the namespace: its exit status (an HTTP error status
// fails) and what it printed (standard output, then its error text).
struct NsCurlResult {
  int exit = -1;
  std::string out;
};
NsCurlResult NsCurl(const Netns& ns, const std::string& options, const std::string& url, int maxSeconds = 20);

// A small HTTP/1.1 server whose listening sockets live in a namespace:
// "/big" answers kBigSize bytes of BigBody(), every other path
// "<label> <path> from <client address>\n". The client addresses of the
// requests are kept, in order.
class NsWebServer {
 public:
  static constexpr std::size_t kBigSize = 10u << 20;
  static const std::string& BigBody();

  NsWebServer(const Netns& ns, const std::vector<std::string>& ips, std::uint16_t port, std::string label);
  ~NsWebServer();
  NsWebServer(const NsWebServer&) = delete;
  NsWebServer& operator=(const NsWebServer&) = delete;

  bool Ok() const { return !fds_.empty(); }
  std::vector<std::string> Clients() const;

  struct State;

 private:
  std::vector<int> fds_;
  int stop_[2] = {-1, -1};
  std::shared_ptr<State> state_;
};

// tailscaled in userspace networking in a namespace, with its own state
// folder and control socket, driven by its command line program.
class TailscaledNode {
 public:
  // socksPort non-zero: its SOCKS5 server on 127.0.0.1 of the namespace;
  // caFile, when given, is all it trusts for TLS.
  TailscaledNode(const Netns& ns, const std::string& dir, const std::string& resolvConf, std::uint16_t socksPort = 0,
                 const std::string& caFile = {});
  ~TailscaledNode();
  TailscaledNode(const TailscaledNode&) = delete;
  TailscaledNode& operator=(const TailscaledNode&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Why() const { return why_; }
  // `tailscale <args>` against this node; its output (both streams) and
  // exit status.
  std::string Cli(const std::string& args, int* status = nullptr) const;
  // Its first tailnet IPv4 address, empty before it has one.
  std::string Ipv4() const;
  std::string LogTail() const { return process_ ? process_->LogTail() : std::string(); }
  std::uint16_t SocksPort() const { return socksPort_; }

 private:
  const Netns& ns_;
  std::string dir_, socket_;
  std::uint16_t socksPort_ = 0;
  std::unique_ptr<NsProcess> process_;
  bool ok_ = false;
  std::string why_;
};

// A node as Headscale lists it.
struct TailnetNodeInfo {
  std::uint64_t id = 0;
  std::string name;
  std::vector<std::string> ips;
  bool online = false;
  bool expired = false;     // an expiry that has passed: logged out
  bool ephemeralKey = false;  // registered with an ephemeral pre-auth key
};

class Tailnet {
 public:
  static constexpr const char* kHubIp = "198.18.0.1";
  static constexpr const char* kClientIp = "198.18.0.2";
  static constexpr const char* kBaseDomain = "tailnet.test";
  static constexpr const char* kExitNodeName = "exit";
  // Behind the exit node: the routed subnet's host, and two addresses only
  // the exit node reaches (the second inside the client's own LAN prefix).
  static constexpr const char* kSubnet = "10.91.2.0/24";
  static constexpr const char* kSubnetHost = "10.91.2.2";
  static constexpr const char* kInternetHost = "203.0.113.10";
  static constexpr const char* kClientLanPrefix = "198.19.0.0/24";
  static constexpr const char* kClientLanHost = "198.19.0.1";
  // Where the second node's own page and file are served on its tailnet
  // addresses, and where the hosts behind it serve theirs.
  static constexpr std::uint16_t kWebPort = 80;
  // The resolver behind the exit node answers this name with kInternetHost
  // and kUdpName's TXT record with kUdpText.
  static constexpr const char* kBehindName = "web.behind.test";
  static constexpr const char* kUdpName = "udp.behind.test";
  static constexpr const char* kUdpText = "answered behind the exit node";
  // A MagicDNS name of the coordination server's own records: the routed
  // subnet's host (where the resolver listens).
  static constexpr const char* kResolverName = "resolver.tailnet.test";

  struct Options {
    bool exitNode = true;  // false: only the hub (coordination server and relay)
    // true: the coordination server serves HTTPS and the relay TLS that
    // nodes verify, with certificates of a CA of the tailnet's own that no
    // system trusts (the tailnet's own nodes are given it).
    bool privateCa = false;
    // Non-empty: the relay's host name in the map, with no address there;
    // the resolver behind the second node answers it, nothing the client
    // namespace reaches does.
    std::string derpName = {};
  };
  Tailnet() : Tailnet(Options{}) {}
  explicit Tailnet(Options options);
  ~Tailnet();
  Tailnet(const Tailnet&) = delete;
  Tailnet& operator=(const Tailnet&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Why() const { return why_; }

  // The namespace the node under test runs in; its name for child
  // processes, and the resolver file its programs should see.
  const Netns& ClientNs() const { return client_; }
  // The namespace of the coordination server and the relay, where a test
  // may run a proxy of its own on kHubIp.
  const Netns& HubNs() const { return hub_; }
  const std::string& ResolvConf() const { return resolvConf_; }
  std::string ControlUrl() const;
  // The private CA's certificate (PEM), empty without Options::privateCa.
  std::string CaPem() const;
  // A control URL where nothing listens (the hub refuses the connection).
  std::string UnreachableControlUrl() const;
  // Stops the coordination server for good: its port refuses from then on.
  void StopControl();
  // Freezes the coordination server (its connections stay open but nothing
  // is answered) or lets it go on.
  void PauseControl(bool paused);
  // A pre-auth key of the tailnet's user, valid for an hour.
  std::string PreAuthKey(bool reusable, bool ephemeral) const;
  // A key in Headscale's form that it never issued.
  static std::string BadAuthKey();

  // The second node: its tailnet IPv4 address and MagicDNS name.
  std::string ExitNodeIp() const;
  static std::string ExitNodeFqdn();
  const NsWebServer* ExitNodeWeb() const { return nodeWeb_.get(); }
  const NsWebServer* BehindWeb() const { return behindWeb_.get(); }

  // `headscale <args>` and its output; the nodes it lists.
  std::string Headscale(const std::string& args, int* status = nullptr) const;
  std::vector<TailnetNodeInfo> Nodes() const;
  // The node of that host name, or one with id 0.
  TailnetNodeInfo Node(const std::string& name) const;

  // A new tailscaled node in the client namespace logged in with a fresh
  // key (a stand-in for the node under test), with its SOCKS5 server on
  // 127.0.0.1:socksPort there; null with the reason in *why.
  std::unique_ptr<TailscaledNode> StartClientNode(const std::string& hostname, std::uint16_t socksPort,
                                                  std::string* why) const;

  // The files and logs of the peers, for failure messages.
  std::string Logs() const;

 private:
  bool MakeNamespaces();
  bool StartHub();
  bool MakeCertificates(const std::string& derpDir);
  bool StartExitNode();
  bool StartBehind();
  bool Fail(std::string why);

  TempDir dir_{"tailnet"};
  Netns hub_{"tnhub"}, client_{"tncli"}, node_{"tnnode"}, behind_{"tnbeh"};
  std::string resolvConf_, headscaleConfig_;
  bool privateCa_ = false;
  std::string derpHost_;  // the relay's name in the map, or kHubIp
  std::string caFile_;  // the private CA's certificate, when there is one
  std::unique_ptr<NsProcess> derper_, headscale_, dnsmasq_;
  std::unique_ptr<TailscaledNode> exitNode_;
  std::unique_ptr<NsWebServer> nodeWeb_, behindWeb_;
  bool ok_ = false;
  std::string why_;
};

}  // namespace testsupport
