// The embedded Tailscale node as the outbound drives it: the Go bridge's
// calls as tasks, its streams and datagram sockets as the kernel's
// connections, and its log lines and host-network dials routed back to the
// outbound that owns the node.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/queue/chan.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/constant/adapters.hpp"

namespace ostrel::outbound::tsnode {

// Switches off the Tailscale client library's log upload for the process
// (its environment switch) and names the variable of the library's log
// folder, before any thread reads the environment.
void SetProcessEnvironment();

// Opens the Tailscale client library, sets the client version text and
// switches off the library's log upload; once per process, before the first
// node is made (later calls return the first one's result). Blocks while it
// reads and checks the library.
Error InitProcess();
// Whether the opened library sends the node's UDP sockets and lookups
// through the kernel too (after InitProcess).
bool HostHooksIn();

// The bytes of the bridge library at path when they are the ones this build
// made (their SHA-256 is built in), else "<path> is not the library this
// core was built with" (or the error of opening it).
errors::Result<std::string> ReadBridge(const std::string& path);

// What the node hands back to the outbound: its log lines and its dials over
// the host network.
struct Sink {
  std::string name;                // the outbound's name, the tag of its lines
  constant::DialerPtr dialer;      // the outbound's own dialer
};

struct Settings {
  std::string stateDir, hostname, authKey, controlURL;
  bool ephemeral = false;
};

// One report of a bridge call (tsbridge.h's ts_report): the last one has
// final set.
struct Report {
  bool final = true;
  Error err;
  std::string data;
  int fd = -1;  // owned by the report's receiver
  std::string local, remote, state, browse;
};
using ReportChan = queue::Chan<Report>;

class Node {
 public:
  // Nothing of the library is touched until Open.
  Node(Settings s, std::shared_ptr<const Sink> sink);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Makes the node in the library (opening the library first), with roots
  // (DER certificates one after another) as its extra roots and the state
  // folder dirFd stands for (the node owns it from now on); the node
  // starts with Start.
  Task<Error> Open(std::string roots, int dirFd);

  // The last error the node got from the coordination server ("" when
  // none).
  std::string LastControlError();

  // The bridge's operations (after Open); the end of ctx cancels one (and
  // its error is returned then).
  Task<Error> Start(ContextPtr ctx);
  // Begins closing the node; the library's one report (its error) arrives
  // on the channel.
  std::shared_ptr<ReportChan> BeginClose();
  // prefs: the library's masked-preferences record (JSON).
  Task<Error> EditPrefs(std::string prefs, ContextPtr ctx);
  // The library's status record (JSON).
  Task<errors::Result<std::string>> Status(ContextPtr ctx);
  // The node's bus: a report per state, error or login address, until the
  // last; the channel is closed by whoever stops reading first.
  std::shared_ptr<ReportChan> Watch(const ContextPtr& ctx);
  // Once the node runs, a stream in its network from its address of the
  // family of remote ("ip:port").
  Task<constant::DialResult> DialTCP(ContextPtr ctx, std::string remote);
  // Once the node runs, a datagram socket on its address of the family
  // with a free port.
  Task<errors::Result<net::PacketConnPtr>> ListenUDP(ContextPtr ctx, bool v6);
  // Once the node runs, its DNS's answer (the message's bytes).
  Task<errors::Result<std::string>> QueryDNS(ContextPtr ctx, std::string name, std::string type);

 private:
  using Begin = std::function<std::int64_t(std::int64_t node, std::uint64_t arg)>;
  Task<Report> Call(Begin begin, ContextPtr ctx);

  Settings settings_;
  int dirFd_ = -1;
  std::int64_t id_ = 0;
  std::uint64_t sinkId_ = 0;
};

// Opens the state folder (made when missing) without following a symbolic
// link in its last part, and checks where the opened folder really is with
// isSafe: a link put there after the profile was applied can neither lead
// the node's files elsewhere nor slip past the check. The descriptor, or
// the error ("tailscale: state-dir <dir> is a symbolic link" for a link).
errors::Result<int> OpenStateDir(const std::string& dir, const std::function<Error(const std::string& real)>& isSafe);

// A Unix stream socket the bridge handed over, as a stream on the calling
// coroutine's executor, with the addresses it stands for.
Task<errors::Result<net::ConnPtr>> AdoptStream(int fd, net::Addr local, net::Addr remote);

}  // namespace ostrel::outbound::tsnode
