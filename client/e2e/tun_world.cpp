/*
 * Builds and tears down the network in which the TUN test runs, all of it held in one process-wide
 * state. PrepareTunWorld runs the set-up and stores its outcome, which TunWorldError then gives to
 * the tests. The set-up goes from the far namespace and its routes to the origin and the node,
 * then the helper, and gives up CAP_NET_ADMIN last, because the steps before it need that right.
 * Each stage returns an empty string on success or a reason that ends the set-up there.
 * CloseTunWorld releases what was made, also after a set-up that stopped half-way.
 */
#include "client/e2e/tun_world.hpp"

#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "testsupport/netns.hpp"
#include "testsupport/process.hpp"

namespace talvane::e2e {

namespace {

// The pointers stay null until Make reaches their stage. The initial error stands until
// PrepareTunWorld replaces it, so a test run in another kind of start fails with that hint.
struct TunWorld {
  std::unique_ptr<testsupport::Netns> far;
  std::unique_ptr<testsupport::Child> node, origin, helper;
  std::string error = "the TUN world is made only in the TUN start (TALVANE_E2E_TUN=1, ctest entry client_e2e_tun)";
};

TunWorld& State() {
  // Never deleted, so no static destructor ends the children at exit; CloseTunWorld has to be
  // called for that.
  static TunWorld* const w = new TunWorld;
  return *w;
}

bool Accepts(const char* address, int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &a.sin_addr);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Tries 100 times with 100 ms between, so a port that refuses at once is given about 10 s.
bool WaitAccepts(const char* address, int port) {
  for (int i = 0; i < 100; ++i) {
    if (Accepts(address, port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Every step of the set-up, as shell commands in our own namespace.
std::string Step(const std::string& command) {
  int status = 0;
  // Standard error is joined to the output so that the returned reason holds the command's own
  // message.
  std::string out = testsupport::Shell(command + " 2>&1", &status);
  return status == 0 ? std::string() : command + ": " + out;
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Root without the right to make network devices: a core started by this
// process cannot open the TUN device; one the helper starts can.
std::string DropNetAdmin() {
  // Needed besides the capset below: a root process regains on exec what its bounding set still
  // holds, so a core started from here would have the right again.
  if (::prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0) != 0) return "cannot drop CAP_NET_ADMIN from the bounding set";
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the interface takes two 32-bit halves; CAP_NET_ADMIN is number 12, so its bit
  // lies in the first.
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) return "capget failed";
  const unsigned bit = 1u << CAP_NET_ADMIN;
  data[0].effective &= ~bit;
  data[0].permitted &= ~bit;
  data[0].inheritable &= ~bit;
  if (::syscall(SYS_capset, &hdr, data) != 0) return "capset failed";
  return {};
}

std::string Make(TunWorld& w) {
  std::string why;
  if (!testsupport::CanMakeNetns(&why)) return "the TUN start needs root and /dev/net/tun: " + why;
  for (const char* p : {"ss-server", "nginx", "setpriv", "curl"})
    if (!testsupport::HaveProgram(p)) return std::string("install the program ") + p;
  const std::string dir = std::getenv("TALVANE_E2E_DIR");

  // The far side: a namespace of its own behind a veth pair, our default
  // route leading there, as a machine's uplink does.
  w.far = std::make_unique<testsupport::Netns>("talvane-e2e");
  if (!w.far->Ok()) return "cannot make the far namespace";
  const std::string ns = w.far->Name();
  const std::string near = kTunNearAddress, far = kTunFarAddress;
  // The order matters: the default route needs e2e0 up with its address, or its gateway is
  // unreachable. Priority 20000 comes before the main table's rule at 32766, so the application's
  // user never gets to that default route.
  const std::vector<std::string> steps = {
           "ip link add e2e0 type veth peer name e2e1 netns " + ns,
           "ip addr add " + near + "/24 dev e2e0",
           "ip link set e2e0 up",
           "ip route add default via " + far,
           "ip -n " + ns + " addr add " + far + "/24 dev e2e1",
           "ip -n " + ns + " link set e2e1 up",
           // The application's user has no way out but the TUN device's
           // rules, which come first.
           "ip rule add uidrange " + std::to_string(kTunAppUid) + "-" + std::to_string(kTunAppUid) +
               " priority 20000 unreachable",
  };
  for (const std::string& step : steps)
    if (std::string e = Step(step); !e.empty()) return e;

  // The origin answers with the address it was reached from.
  const std::string www = dir + "/far-origin";
  if (std::string e = Step("mkdir -p " + www); !e.empty()) return e;
  WriteFile(www + "/nginx.conf", "daemon off;\nmaster_process off;\npid " + www + "/nginx.pid;\nerror_log " + www +
                                     "/error.log;\nevents {}\nhttp {\n access_log off;\n client_body_temp_path " +
                                     www + "/body;\n proxy_temp_path " + www + "/proxy;\n fastcgi_temp_path " + www +
                                     "/fcgi;\n uwsgi_temp_path " + www + "/uwsgi;\n scgi_temp_path " + www +
                                     "/scgi;\n server {\n  listen " + far + ":" + std::to_string(kTunOriginPort) +
                                     ";\n  location = /whoami { default_type text/plain; return 200 "
                                     "\"$remote_addr\"; }\n }\n}\n");
  w.origin = std::make_unique<testsupport::Child>(
      std::vector<std::string>{"ip", "netns", "exec", ns, "nginx", "-c", www + "/nginx.conf", "-p", www});
  w.node = std::make_unique<testsupport::Child>(
      std::vector<std::string>{"ip", "netns", "exec", ns, "ss-server", "-s", far, "-p", std::to_string(kTunNodePort),
                               "-k", "e2e-node-secret", "-m", "aes-256-gcm"});
  // Connecting from our own namespace also proves that the veth pair carries traffic.
  if (!WaitAccepts(kTunFarAddress, kTunOriginPort)) return "the far origin does not listen";
  if (!WaitAccepts(kTunFarAddress, kTunNodePort)) return "the far node does not listen";

  // The helper as an installation leaves it, without a unit: its token,
  // then the daemon itself as root, serving this process's user.
  const std::string token = dir + "/helper.token";
  const std::string uid = "--allow-uid=" + std::to_string(::getuid());
  if (std::string e = Step(std::string(TALVANE_HELPER_BINARY) + " --create-token " + uid + " --token-file=" + token);
      !e.empty())
    return e;
  ::setenv("TALVANE_HELPER_TOKEN_FILE", token.c_str(), 1);
  w.helper = std::make_unique<testsupport::Child>(
      std::vector<std::string>{TALVANE_HELPER_BINARY, uid, "--token-file=" + token});
  if (!WaitAccepts("127.0.0.1", 49890)) return "the helper does not listen";
  // The helper already runs and keeps its rights; the drop touches the calling thread and what it
  // starts from now on.
  return DropNetAdmin();
}

}  // namespace

// Being set is enough: an empty value or 0 counts too.
bool TunStart() { return std::getenv("TALVANE_E2E_TUN") != nullptr; }

std::string PrepareTunWorld() {
  TunWorld& w = State();
  w.error = Make(w);
  return w.error;
}

const std::string& TunWorldError() { return State().error; }

int TunHelperPid() { return State().helper ? State().helper->Pid() : 0; }

void CloseTunWorld() {
  TunWorld& w = State();
  // The node and the origin run inside the far namespace, so it goes last. Resetting a null
  // pointer does nothing, and the stored error is left as it was.
  w.helper.reset();
  w.node.reset();
  w.origin.reset();
  w.far.reset();
}

}  // namespace talvane::e2e
