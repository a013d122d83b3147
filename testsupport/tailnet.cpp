/*
 * Builds a private tailnet on one machine from network namespaces and real peer programs. The
 * Tailnet constructor checks the programs, lays out the links and starts the relay and Headscale
 * in the hub; for an exit node it then starts DNS and web servers behind the second node, and last
 * that node itself. Each step relies on the earlier ones, and the first failure leaves its reason
 * in why_ and ends the construction. NsProcess runs the daemons inside a namespace, and the
 * start-up waits poll until a daemon answers or has exited, so a crash is reported early with the
 * end of its log.
 */
#include "testsupport/tailnet.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "testsupport/process.hpp"
#include "testsupport/wait.hpp"

extern char** environ;

namespace testsupport {

namespace {

using namespace std::chrono_literals;

// Strips only trailing blanks and line ends, so that one-line command output can be compared with
// an address or used as one.
std::string TnTrim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Keeps the last max bytes. A file that cannot be opened gives an empty string, so failure
// messages may ask for a log that was not written.
std::string TnFileTail(const std::string& path, std::size_t max = 3000) {
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.size() > max ? all.substr(all.size() - max) : all;
}

// The first variable that is set and not empty wins. TALVANE_PEERS_CACHE is the root itself, while
// the other two get a subfolder: with only HOME=/home/u set, the result is
// /home/u/.cache/talvane-peers.
std::string TnCacheRoot() {
  if (const char* c = std::getenv("TALVANE_PEERS_CACHE"); c && *c) return c;
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) return std::string(x) + "/talvane-peers";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "/root") + "/.cache/talvane-peers";
}

// "ip netns exec" for a shell command line.
std::string TnInNs(const Netns& ns, const std::string& command) {
  // The command is one quoted word for the inner sh, so its own quotes and redirections are read
  // inside the namespace and not by the outer shell.
  return "ip netns exec " + ns.Name() + " sh -c " + ShellQuote(command);
}

// Runs each command; false with the failing one and its output in *why.
bool TnRunAll(const std::vector<std::string>& commands, std::string* why) {
  for (const auto& c : commands) {
    int st = 0;
    // Error output is folded in so that *why carries the tool's own message. The commands after a
    // failing one do not run, and the effects of the earlier ones stay.
    std::string out = Shell(c + " 2>&1", &st);
    if (st != 0) {
      *why = c + ": " + out;
      return false;
    }
  }
  return true;
}

}  // namespace

// Each line of the list holds a name, module, version, toolchain and then package paths, whose
// last element is the program. For foo, the line "a m v1 t x/cmd/foo" gives <cache
// root>/a-v1/bin/foo. The path is returned without a look at the disk; empty means that no line
// names the program.
std::string TailnetPeer(const std::string& program) {
  std::ifstream list(SourceRoot() + "/testsupport/tailnet_peers.txt");
  for (std::string line; std::getline(list, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string name, module, version, toolchain, pkg;
    in >> name >> module >> version >> toolchain;
    while (in >> pkg) {
      // For a package without a slash rfind gives npos, and adding 1 wraps to 0, so the whole word
      // is compared.
      if (pkg.substr(pkg.rfind('/') + 1) == program) return TnCacheRoot() + "/" + name + "-" + version + "/bin/" + program;
    }
  }
  return {};
}

// Returns the first thing that is lacking, or an empty string when the tailnet can be built.
// Namespaces are tried first, then the peers from the list, then the programs that must be
// installed.
std::string TailnetUnavailable() {
  std::string why;
  if (!CanMakeNetns(&why)) return "no network namespaces here: " + why;
  for (const char* p : {"headscale", "derper", "tailscaled", "tailscale"}) {
    const std::string path = TailnetPeer(p);
    if (path.empty()) return std::string("testsupport/tailnet_peers.txt names no program ") + p;
    if (::access(path.c_str(), X_OK) != 0) return "the tailnet peer " + path + " is not built: run scripts/setup.sh";
  }
  for (const char* p : {"dnsmasq", "openssl", "curl", "dig"}) {
    if (!HaveProgram(p)) return std::string(p) + " is not installed: run scripts/setup.sh";
  }
  return {};
}

// Runs in the child between fork and exec, so it uses a stack buffer and plain system calls:
// another thread of the parent may have held the allocator's lock at the fork, and an allocation
// here could then hang. On false the caller must end the child, which may be halfway between
// namespaces.
bool EnterNetnsForExec(const std::string& nsName, const char* resolvConf) {
  char path[128] = "/run/netns/";
  std::strncat(path, nsName.c_str(), sizeof path - std::strlen(path) - 1);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return false;
  ::close(fd);
  // As "ip netns exec" does: a private mount namespace with the
  // namespace's own view of /sys, and the resolver file of the tailnet.
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // Where / is a shared mount, the mounts below would spread to the rest of the machine and
  // replace its /etc/resolv.conf; making the tree private first prevents that.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // A sysfs mount shows the network namespace of the process that mounts it, so this has to follow
  // setns. A failure here is tolerated, whereas a failed resolver mount ends the start, because
  // lookups would then go to the machine's own servers.
  if (::umount2("/sys", MNT_DETACH) == 0) (void)::mount(nsName.c_str(), "/sys", "sysfs", 0, nullptr);
  if (resolvConf && *resolvConf && ::mount(resolvConf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    return false;
  return true;
}

NsProcess::NsProcess(const Netns& ns, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& logPath, const std::string& resolvConf)
    : log_(logPath) {
  // env's names replace the inherited ones: a program may take the first of
  // two.
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    const std::string_view var(*e);
    // The name keeps its '=', so an entry HOME=/x in env replaces HOME but leaves a variable such
    // as HOMEPAGE alone.
    const auto name = var.substr(0, var.find('=') + 1);
    if (std::none_of(env.begin(), env.end(), [&](const std::string& v) { return v.rfind(name, 0) == 0; }))
      envs.emplace_back(var);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  // All strings and pointer arrays are made before the fork because the child must not allocate.
  // The pointers refer to argv and envs, which both stay unchanged until the exec.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string nsName = ns.Name();
  // Read before the fork, for the child to compare with. The death signal that the child asks for
  // is tied to the thread that forked, so an NsProcess made on a thread that soon ends loses its
  // child with that thread.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  // The parent leaves here. After a failed fork pid_ is -1, which Running reports as not running
  // and Stop ignores.
  if (pid_ != 0) return;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no signal will come; the changed parent pid shows
  // it, and the child ends itself.
  if (::getppid() != parent) ::_exit(127);
  ::setpgid(0, 0);
  // Opened before the namespaces change, so that the messages below reach the log too. The dup2
  // copies do not inherit O_CLOEXEC, so streams 1 and 2 survive the exec while this descriptor
  // closes. Each start truncates the log.
  int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
  }
  int in = ::open("/dev/null", O_RDONLY);
  if (in >= 0) ::dup2(in, 0);
  if (!EnterNetnsForExec(nsName, resolvConf.c_str())) {
    // The child leaves with _exit, which skips the exit handlers and the buffered output it copied
    // from the test process. Status 126 means that the namespace could not be entered, 127 that
    // the exec failed.
    const char msg[] = "cannot enter the namespace\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(126);
  }
  ::execve(args[0], args.data(), envp.data());
  const char msg[] = "exec failed\n";
  (void)!::write(2, msg, sizeof msg - 1);
  ::_exit(127);
}

// Also reaps: once the child has ended, its status is dropped and pid_ becomes -1, because the
// kernel may give the number to another process that a later kill would hit.
bool NsProcess::Running() {
  if (pid_ <= 0) return false;
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

std::string NsProcess::LogTail() const { return TnFileTail(log_); }

void NsProcess::Stop(std::chrono::milliseconds grace) {
  // A second Stop, or one after Running saw the end, does nothing. Otherwise the group is
  // signalled so that the daemon's own children go too, and the pid as well, in case the child has
  // not yet reached its setpgid.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  // A frozen process takes its signal only once it goes on.
  ::kill(-pid_, SIGCONT);
  // The waitpid in the poll both notices the end and reaps the child. Only when grace runs out
  // does SIGKILL follow, and since that cannot be caught or ignored, the last waitpid may block.
  if (WaitUntil([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, grace, 10ms)) {
    pid_ = -1;
    return;
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool NsTcpAccepts(const Netns& ns, const std::string& ip, std::uint16_t port) {
  bool ok = false;
  ns.Run([&] {
    // A socket belongs to the network namespace it was created in, so it must be made inside
    // ns.Run.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      // A non-blocking connect becomes writable on failure as well as on success, so SO_ERROR
      // decides. The poll gives up after 1000 ms, as when the address does not answer at all.
      ok = ::poll(&p, 1, 1000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    ::close(fd);
  });
  return ok;
}

// The proxy variables are removed so that the request goes straight to the url. Because options is
// not quoted it can hold several curl options, and a caller must quote what the shell would split.
// With --fail an HTTP status of 400 or more gives a non-zero exit, and curl's error text lands in
// out.
NsCurlResult NsCurl(const Netns& ns, const std::string& options, const std::string& url, int maxSeconds) {
  NsCurlResult r;
  r.out = Shell(TnInNs(ns, "env -u http_proxy -u https_proxy -u all_proxy -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY "
                             "curl -s -S --fail --max-time " + std::to_string(maxSeconds) + " " + options + " " +
                             ShellQuote(url) + " 2>&1"),
                &r.exit);
  return r;
}

// ---- NsWebServer

struct NsWebServer::State {
  // Set before the acceptor thread starts and only read afterwards, so it needs no lock.
  std::string label;
  std::mutex mu;
  std::condition_variable cv;
  // Peer addresses in the order of accept, one entry for each connection, so an address can
  // repeat. Guarded by mu.
  std::vector<std::string> clients;
  // Accepted connections whose thread has not finished. Guarded by mu; cv is notified at each
  // decrease.
  int active = 0;
  // Stays unstarted when the constructor could not open all its sockets, which is why the
  // destructor asks joinable first.
  std::thread acceptor;
};

// The fixed start value gives the same bytes in each process, so a downloaded /big can be compared
// with this body. It is built once, and the server's constructor asks for it early so that no
// request has to wait.
const std::string& NsWebServer::BigBody() {
  static const std::string body = [] {
    std::string b(kBigSize, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : b) {
      // These xorshift steps never turn a non-zero x into zero, a value they could not leave
      // again; the start value must therefore not be zero.
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x & 0xff);
    }
    return b;
  }();
  return body;
}

namespace {

// A send may take only part of the data: if 4 of 10 bytes went, p moves on by 4 and 6 remain.
// MSG_NOSIGNAL makes a connection closed by the client an error return instead of a SIGPIPE that
// would end the test process.
bool TnSendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void TnServeOne(int fd, const std::string& label, const std::string& client) {
  // Limits each recv to 10 s, so that a client that connects and stays silent does not hold its
  // thread forever.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req;
  char buf[2048];
  // Reads up to the blank line that ends the request head, or until 16384 bytes have come. A
  // client that closes or times out earlier gets no answer.
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 16384) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    req.append(buf, static_cast<std::size_t>(n));
  }
  std::istringstream line(req.substr(0, req.find("\r\n")));
  std::string method, path;
  line >> method >> path;
  const bool big = path == "/big";
  const std::string small = label + " " + path + " from " + client + "\n";
  const std::size_t size = big ? NsWebServer::kBigSize : small.size();
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " +
                           std::string(big ? "application/octet-stream" : "text/plain") +
                           "\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
  if (!TnSendAll(fd, head.data(), head.size())) return;
  // HEAD gets the Content-Length of the body it would have had, but no body.
  if (method == "HEAD") return;
  if (big) TnSendAll(fd, NsWebServer::BigBody().data(), size);
  else TnSendAll(fd, small.data(), size);
}

}  // namespace

NsWebServer::NsWebServer(const Netns& ns, const std::vector<std::string>& ips, std::uint16_t port, std::string label)
    : state_(std::make_shared<State>()) {
  state_->label = std::move(label);
  (void)BigBody();
  // The sockets keep the namespace they were created in, so the acceptor thread can poll them
  // later without entering it.
  ns.Run([&] {
    for (const auto& ip : ips) {
      const bool v6 = ip.find(':') != std::string::npos;
      int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_storage a{};
      socklen_t alen = sizeof(sockaddr_in);
      if (v6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr);
        alen = sizeof(sockaddr_in6);
      } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        ::inet_pton(AF_INET, ip.c_str(), &a4->sin_addr);
      }
      // A failed address is only skipped here; the count after the loop turns it into a failure of
      // the whole server.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), alen) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        continue;
      }
      fds_.push_back(fd);
    }
  });
  // The server opens on all the addresses or on none: one failed bind makes the sizes differ, the
  // other sockets are closed, and no thread starts.
  if (fds_.size() != ips.size() || ::pipe2(stop_, O_CLOEXEC) != 0) {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    return;
  }
  // The thread gets copies of the descriptors and a share of the state, and does not touch the
  // server object itself.
  state_->acceptor = std::thread([fds = fds_, stop = stop_[0], st = state_] {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    // The stop pipe must stay the last entry: the check below reads p.back(), and the accept loop
    // ends one short of it.
    p.push_back({stop, POLLIN, 0});
    for (;;) {
      if (::poll(p.data(), p.size(), -1) < 0 && errno != EINTR) return;
      if (p.back().revents) return;
      for (std::size_t i = 0; i + 1 < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        int c = ::accept4(p[i].fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        if (c < 0) continue;
        char ip[INET6_ADDRSTRLEN] = "";
        if (from.ss_family == AF_INET6)
          ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, ip, sizeof ip);
        else
          ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, ip, sizeof ip);
        {
          std::lock_guard lk(st->mu);
          st->clients.emplace_back(ip);
          // Raised before the request's thread exists, so that the destructor, which joins the
          // acceptor first, cannot see 0 while a request is still about to start.
          ++st->active;
        }
        std::thread([c, st, client = std::string(ip)] {
          TnServeOne(c, st->label, client);
          ::close(c);
          // Taken after the client's socket is closed, so active reaches 0 only when the
          // connections are closed too. The thread's own share of the state keeps mu and cv alive
          // even if the server object is gone by now.
          std::lock_guard lk(st->mu);
          --st->active;
          st->cv.notify_all();
        }).detach();
      }
    }
  });
}

NsWebServer::~NsWebServer() {
  // One byte wakes the acceptor from its endless poll. The listening sockets are closed only after
  // the join, since a closed number could be reused while the thread still polls it.
  if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
  if (state_->acceptor.joinable()) state_->acceptor.join();
  for (int fd : fds_) ::close(fd);
  for (int fd : stop_)
    if (fd >= 0) ::close(fd);
  std::unique_lock lk(state_->mu);
  // Gives running requests up to 10 s; a thread that takes longer goes on with its own share of
  // the state.
  state_->cv.wait_for(lk, 10s, [&] { return state_->active == 0; });
}

std::vector<std::string> NsWebServer::Clients() const {
  std::lock_guard lk(state_->mu);
  return state_->clients;
}

// ---- TailscaledNode

TailscaledNode::TailscaledNode(const Netns& ns, const std::string& dir, const std::string& resolvConf,
                               std::uint16_t socksPort, const std::string& caFile)
    : ns_(ns), dir_(dir), socket_(dir + "/tailscaled.sock"), socksPort_(socksPort) {
  ::mkdir(dir.c_str(), 0700);
  // With userspace networking tailscaled makes no tun device and leaves the namespace's routes
  // alone, so other programs there enter the tailnet through the SOCKS5 port, not through routing.
  // State, socket and log are all in dir, which keeps several nodes on one machine apart.
  std::vector<std::string> argv = {TailnetPeer("tailscaled"), "--tun=userspace-networking", "--statedir=" + dir,
                                   "--socket=" + socket_, "--port=0", "--no-logs-no-support",
                                   "--syspolicy-file=", "--encrypt-state=false"};
  // A socksPort of 0 means no proxy, as for the exit node.
  if (socksPort) argv.push_back("--socks5-server=127.0.0.1:" + std::to_string(socksPort));
  // No log upload, and its log settings in its own folder, not in /var/lib.
  std::vector<std::string> env = {"TS_NO_LOGS_NO_SUPPORT=true", "TS_LOGS_DIR=" + dir};
  // Pointing SSL_CERT_DIR at a folder that does not exist keeps the system's certificates out, so
  // the node accepts only what caFile vouches for.
  if (!caFile.empty()) env.insert(env.end(), {"SSL_CERT_FILE=" + caFile, "SSL_CERT_DIR=/nonexistent"});
  process_ = std::make_unique<NsProcess>(ns, argv, env, dir + "/tailscaled.log", resolvConf);
  ok_ = WaitUntil(
      [&] {
        // Starts as a failure, so that the wait cannot succeed before the socket file exists and a
        // status call has returned 0.
        int st = 1;
        if (::access(socket_.c_str(), F_OK) == 0) Cli("status --json", &st);
        return st == 0 || !process_->Running();
      },
      20s, 20ms);
  // The wait also ends with true when the process has exited, so this second look tells a started
  // daemon from a dead one.
  ok_ = ok_ && process_->Running();
  if (!ok_) why_ = "tailscaled did not start: " + process_->LogTail();
}

TailscaledNode::~TailscaledNode() = default;

// The socket path selects which tailscaled is asked. args goes to the shell as it stands, so
// callers must quote what needs it, and error text is mixed into the result: look at status before
// using the output.
std::string TailscaledNode::Cli(const std::string& args, int* status) const {
  return Shell(TnInNs(ns_, ShellQuote(TailnetPeer("tailscale")) + " --socket=" + ShellQuote(socket_) + " " + args +
                             " 2>&1"),
               status);
}

std::string TailscaledNode::Ipv4() const {
  int st = 0;
  std::string ip = TnTrim(Cli("ip -4", &st));
  // On failure the output is an error message, which must not be passed on as an address.
  return st == 0 ? ip : std::string();
}

// ---- Tailnet

Tailnet::Tailnet(Options options)
    : privateCa_(options.privateCa), derpHost_(options.derpName.empty() ? kHubIp : options.derpName) {
  if (std::string why = TailnetUnavailable(); !why.empty()) {
    Fail(why);
    return;
  }
  // Each daemon started below sees this file as its /etc/resolv.conf. It names kSubnetHost, where
  // the dnsmasq of StartBehind listens.
  resolvConf_ = dir_.Write("resolv.conf", std::string("nameserver ") + kSubnetHost + "\n");
  if (!MakeNamespaces() || !StartHub()) return;
  // The web and DNS servers come up before the node that routes to them. Without the exitNode
  // option a running hub is enough for ok_.
  if (options.exitNode && (!StartBehind() || !StartExitNode())) return;
  ok_ = true;
}

Tailnet::~Tailnet() {
  // The nodes leave before the coordination server goes.
  exitNode_.reset();
  headscale_.reset();
  derper_.reset();
  dnsmasq_.reset();
}

// Returns false so that a step can end with "return Fail(...)" or "ok || Fail(...)", which builds
// the reason only when it is needed.
bool Tailnet::Fail(std::string why) {
  why_ = std::move(why);
  return false;
}

bool Tailnet::MakeNamespaces() {
  for (const Netns* ns : {&hub_, &client_, &node_, &behind_})
    if (!ns->Ok()) return Fail("cannot make a network namespace");
  const std::string hub = "ip -n " + hub_.Name() + " ", cli = "ip -n " + client_.Name() + " ",
                    node = "ip -n " + node_.Name() + " ", beh = "ip -n " + behind_.Name() + " ";
  std::string why;
  const bool ok = TnRunAll(
      {
          hub + "link add br0 type bridge", hub + "addr add 198.18.0.1/24 dev br0", hub + "link set br0 up",
          // The client and the second node on the hub's bridge.
          hub + "link add vcli type veth peer name eth0 netns " + client_.Name(),
          hub + "link add vnode type veth peer name eth0 netns " + node_.Name(),
          hub + "link set vcli master br0", hub + "link set vnode master br0", hub + "link set vcli up",
          hub + "link set vnode up", cli + "addr add 198.18.0.2/24 dev eth0", cli + "link set eth0 up",
          node + "addr add 198.18.0.3/24 dev eth0", node + "link set eth0 up",
          // The client's own LAN: a link whose far end holds no address, so
          // 198.19.0.1 is in the client's LAN prefix but out of its reach.
          cli + "link add lan0 type veth peer name lanpeer netns " + hub_.Name(),
          cli + "addr add 198.19.0.2/24 dev lan0", cli + "link set lan0 up", hub + "link set lanpeer up",
          // Behind the second node: a subnet it routes, and two hosts it
          // reaches by a route of its own.
          node + "link add eth1 type veth peer name eth0 netns " + behind_.Name(),
          node + "addr add 10.91.2.1/24 dev eth1", node + "link set eth1 up",
          beh + "addr add 10.91.2.2/24 dev eth0", beh + "link set eth0 up",
          beh + "addr add 203.0.113.10/32 dev lo", beh + "addr add 198.19.0.1/32 dev lo",
          node + "route add 203.0.113.0/24 via 10.91.2.2", node + "route add 198.19.0.0/24 via 10.91.2.2",
      },
      &why);
  return ok || Fail("cannot lay out the namespaces: " + why);
}

// The scheme follows the same flag that puts the certificate paths into Headscale's configuration;
// the two must change together.
std::string Tailnet::ControlUrl() const { return std::string(privateCa_ ? "https://" : "http://") + kHubIp + ":8080"; }

// caFile_ is set only with a private CA, so otherwise this is empty.
std::string Tailnet::CaPem() const {
  if (caFile_.empty()) return {};
  std::ifstream in(caFile_);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// None of the daemons started here listens on port 8081, so the hub's address answers but the
// connection is refused.
std::string Tailnet::UnreachableControlUrl() const { return std::string("http://") + kHubIp + ":8081"; }

void Tailnet::StopControl() {
  // The object stays, so its log can still be read after the stop.
  if (headscale_) headscale_->Stop();
}

void Tailnet::PauseControl(bool paused) {
  // A stopped server keeps its listening socket, so the kernel still completes connections and the
  // client waits for an answer, unlike after StopControl, where it is refused. The check on Pid
  // matters: -1 negated would signal process 1, and 0 the caller's own group.
  if (headscale_ && headscale_->Pid() > 0) ::kill(-headscale_->Pid(), paused ? SIGSTOP : SIGCONT);
}

std::string Tailnet::BadAuthKey() { return "hskey-auth-AAAAAAAAAAAA-" + std::string(64, 'A'); }

std::string Tailnet::ExitNodeFqdn() { return std::string(kExitNodeName) + "." + kBaseDomain; }

std::string Tailnet::ExitNodeIp() const { return exitNode_ ? exitNode_->Ipv4() : std::string(); }

// The hub's certificate for derper (named as its manual mode wants) and,
// with a private CA, for Headscale too. Without one derper's is self-signed
// and the map tells the nodes not to check it.
bool Tailnet::MakeCertificates(const std::string& derpDir) {
  // StartHub builds the same two names for Headscale, so a change here must be made there as well.
  const std::string crt = derpDir + "/" + derpHost_ + ".crt", key = derpDir + "/" + derpHost_ + ".key";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
  // Go clients such as the nodes check the alternative names and not the CN. The address is always
  // listed because the control URL uses it; a relay with a name of its own adds a DNS entry.
  const std::string san = std::string("subjectAltName=IP:") + kHubIp + (derpHost_ != kHubIp ? ",DNS:" + derpHost_ : "");
  std::string why;
  if (!privateCa_) {
    return TnRunAll({"openssl req -x509" + ec + " -subj /CN=" + std::string(kHubIp) + " -addext " + san +
                     " -keyout " + key + " -out " + crt},
                    &why) ||
           Fail("cannot make the relay's certificate: " + why);
  }
  // Set before any node starts, since the nodes take their certificate file from this member.
  caFile_ = dir_.Join("ca.crt");
  const std::string caKey = dir_.Join("ca.key"), csr = dir_.Join("hub.csr");
  // "openssl x509 -req" does not copy extensions from the request by default, so the alternative
  // names reach the signed certificate through this file.
  const std::string ext = dir_.Write("hub.ext", san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  // The first command makes the CA, the second the hub's key and request, and the third signs that
  // request with the CA.
  return TnRunAll({"openssl req -x509" + ec + " -subj '/CN=Tailnet test CA' -keyout " + caKey + " -out " + caFile_,
                   "openssl req" + ec + " -subj /CN=" + std::string(kHubIp) + " -keyout " + key + " -out " + csr,
                   "openssl x509 -req -in " + csr + " -CA " + caFile_ + " -CAkey " + caKey +
                       " -CAcreateserial -days 2 -extfile " + ext + " -out " + crt},
                  &why) ||
         Fail("cannot make the hub's certificates: " + why);
}

bool Tailnet::StartHub() {
  const std::string derpDir = dir_.Join("derp");
  ::mkdir(derpDir.c_str(), 0700);
  if (!MakeCertificates(derpDir)) return false;
  const std::string hubCrt = derpDir + "/" + derpHost_ + ".crt", hubKey = derpDir + "/" + derpHost_ + ".key";
  // A relay named by host name has no address in the map, so nodes look it
  // up; a self-signed certificate is not checked.
  std::string relay = "        hostname: " + derpHost_ + "\n";
  // Eight spaces place these lines in the single entry under nodes, because relay is appended
  // right after the map's last line.
  if (derpHost_ == kHubIp) relay += "        ipv4: " + derpHost_ + "\n";
  if (!privateCa_) relay += "        insecurefortests: true\n";
  const std::string derpMap = dir_.Write("derp.yaml", R"(regions:
  900:
    regionid: 900
    regioncode: local
    regionname: Local
    nodes:
      - name: 900a
        regionid: 900
        ipv6: none
        stunport: 3478
        derpport: 8443
)" + relay);
  // Everyone may reach everyone; every node may be suggested as exit node,
  // which is what an automatic exit-node choice picks from.
  const std::string policy = dir_.Write("policy.json", R"({
  "acls": [{"action": "accept", "src": ["*"], "dst": ["*:*"]}],
  "nodeAttrs": [{"target": ["*"], "attr": ["suggest-exit-node"]}]
}
)");
  const std::string d = dir_.Path();
  // The fixed ports cannot clash with another Tailnet, as each listens inside its own hub
  // namespace. With the built-in relay off and no map URLs, the nodes know only the relay in
  // derpMap. Database, keys and socket all lie in this object's folder.
  headscaleConfig_ = dir_.Write("headscale.yaml", "server_url: " + ControlUrl() + "\nlisten_addr: " + kHubIp +
                                                      ":8080\nmetrics_listen_addr: 127.0.0.1:9090\n"
                                                      "grpc_listen_addr: 127.0.0.1:50443\n"
                                                      "noise:\n  private_key_path: " + d + "/noise.key\n"
                                                      "prefixes:\n  v4: 100.64.0.0/10\n  v6: fd7a:115c:a1e0::/48\n"
                                                      "  allocation: sequential\n"
                                                      "derp:\n  server:\n    enabled: false\n  urls: []\n"
                                                      "  paths: [" + derpMap + "]\n  auto_update_enabled: false\n"
                                                      "disable_check_updates: true\n"
                                                      "node:\n  ephemeral:\n    inactivity_timeout: 30m\n"
                                                      "database:\n  type: sqlite\n  sqlite:\n    path: " + d +
                                                      "/headscale.sqlite\n"
                                                      "log:\n  level: info\n"
                                                      "dns:\n  magic_dns: true\n  base_domain: " + kBaseDomain +
                                                      "\n  override_local_dns: true\n"
                                                      "  nameservers:\n    global: [" + kSubnetHost + "]\n"
                                                      "  extra_records:\n    - {name: " + kResolverName +
                                                      ", type: A, value: \"" + kSubnetHost + "\"}\n" +
                                                      (privateCa_ ? "tls_cert_path: " + hubCrt + "\ntls_key_path: " + hubKey + "\n"
                                                                  : std::string()) +
                                                      "unix_socket: " + d + "/headscale.sock\n"
                                                      "unix_socket_permission: \"0770\"\n"
                                                      "logtail:\n  enabled: false\n"
                                                      "policy:\n  mode: file\n  path: " + policy + "\n");
  // Ports 8443 and 3478 must equal derpport and stunport in the map above, since the nodes find
  // the relay only by that map.
  derper_ = std::make_unique<NsProcess>(
      hub_,
      std::vector<std::string>{TailnetPeer("derper"), "-c", d + "/derper.json", "-a", std::string(kHubIp) + ":8443",
                               "-http-port", "-1", "-certmode", "manual", "-certdir", derpDir, "-hostname", derpHost_,
                               "-stun-port", "3478"},
      std::vector<std::string>{}, d + "/derper.log", resolvConf_);
  headscale_ = std::make_unique<NsProcess>(
      hub_, std::vector<std::string>{TailnetPeer("headscale"), "-c", headscaleConfig_, "serve"},
      std::vector<std::string>{}, d + "/headscale.log", resolvConf_);
  if (!WaitUntil([&] { return NsTcpAccepts(hub_, kHubIp, 8443) || !derper_->Running(); }, 20s, 20ms) ||
      !derper_->Running())
    return Fail("derper did not start: " + derper_->LogTail());
  int st = 1;
  if (!WaitUntil(
          [&] {
            // An open port does not yet prove that the server handles commands, so the wait goes
            // on until "users list" returns 0. st keeps its starting 1 until then.
            if (headscale_->Running() && NsTcpAccepts(hub_, kHubIp, 8080)) Headscale("users list", &st);
            return st == 0 || !headscale_->Running();
          },
          20s, 20ms) ||
      st != 0)
    return Fail("Headscale did not start: " + headscale_->LogTail());
  // The first user of a fresh database gets id 1, the number that PreAuthKey passes with -u; a
  // user created before this one would break that.
  Headscale("users create test", &st);
  return st == 0 || Fail("cannot make Headscale's user: " + headscale_->LogTail());
}

// Runs outside the hub's namespace: the command reaches the server through the unix socket named
// in the configuration, and a socket with a path is not bound to a network namespace.
std::string Tailnet::Headscale(const std::string& args, int* status) const {
  return Shell(ShellQuote(TailnetPeer("headscale")) + " -c " + ShellQuote(headscaleConfig_) + " --force " + args +
                   " 2>&1",
               status);
}

std::string Tailnet::PreAuthKey(bool reusable, bool ephemeral) const {
  int st = 0;
  std::string out = Headscale(std::string("preauthkeys create -u 1 -e 1h -o json") + (reusable ? " --reusable" : "") +
                                  (ephemeral ? " --ephemeral" : ""),
                              &st);
  // Parsing with exceptions off turns an error message into a value that is no object, so a failed
  // command gives an empty key instead of a throw.
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (st != 0 || !j.is_object() || !j.contains("key")) return {};
  return j["key"].get<std::string>();
}

std::vector<TailnetNodeInfo> Tailnet::Nodes() const {
  std::vector<TailnetNodeInfo> nodes;
  auto j = nlohmann::json::parse(Headscale("nodes list -o json"), nullptr, false);
  // A failed command and an empty tailnet both give an empty list.
  if (!j.is_array()) return nodes;
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  for (const auto& n : j) {
    TailnetNodeInfo info;
    // A missing id becomes 0, which StartExitNode takes to mean that the node is not listed.
    info.id = n.value("id", std::uint64_t{0});
    info.name = n.value("given_name", n.value("name", std::string()));
    if (n.contains("ip_addresses"))
      for (const auto& ip : n["ip_addresses"]) info.ips.push_back(ip.get<std::string>());
    info.online = n.value("online", false);
    // Without an expiry object the node keeps the default for expired. An expiry equal to the
    // present second already counts as expired.
    if (n.contains("expiry") && n["expiry"].is_object())
      info.expired = n["expiry"].value("seconds", std::int64_t{0}) <= now;
    if (n.contains("pre_auth_key") && n["pre_auth_key"].is_object())
      info.ephemeralKey = n["pre_auth_key"].value("ephemeral", false);
    nodes.push_back(std::move(info));
  }
  return nodes;
}

// Gives the first node of that name, or a default TailnetNodeInfo when there is none.
TailnetNodeInfo Tailnet::Node(const std::string& name) const {
  for (auto& n : Nodes())
    if (n.name == name) return n;
  return {};
}

bool Tailnet::StartBehind() {
  const std::string d = dir_.Path();
  // The options keep the machine's own configuration, hosts file and resolvers out, so dnsmasq
  // answers only from the names given here. Queries go to the log, where Logs can show them.
  std::vector<std::string> argv = {FindProgram("dnsmasq"), "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                   "--no-hosts", "--bind-interfaces", "--pid-file=", "--log-facility=-", "--log-queries",
                                   "--user=root", std::string("--listen-address=") + kSubnetHost + "," + kInternetHost,
                                   std::string("--address=/") + kBehindName + "/" + kInternetHost,
                                   std::string("--txt-record=") + kUdpName + "," + kUdpText};
  // A relay with a host name has no address in the map, so the nodes need this answer to find it.
  if (derpHost_ != kHubIp) argv.push_back("--address=/" + derpHost_ + "/" + kHubIp);
  dnsmasq_ = std::make_unique<NsProcess>(behind_, argv, std::vector<std::string>{}, d + "/dnsmasq.log", resolvConf_);
  // One try of one second, so that a lost query does not use up much of the 20 s wait.
  const std::string probe = TnInNs(behind_, std::string("dig +short +time=1 +tries=1 @") + kSubnetHost + " " + kBehindName);
  if (!WaitUntil([&] { return TnTrim(Shell(probe + " 2>/dev/null")) == kInternetHost || !dnsmasq_->Running(); }, 20s,
                 20ms) ||
      !dnsmasq_->Running())
    return Fail("dnsmasq did not start: " + dnsmasq_->LogTail());
  // The namespace must already hold all three addresses, which MakeNamespaces gave it, or a bind
  // fails and the server does not open.
  behindWeb_ = std::make_unique<NsWebServer>(behind_, std::vector<std::string>{kSubnetHost, kInternetHost, kClientLanHost},
                                             kWebPort, "behind");
  return behindWeb_->Ok() || Fail("cannot open the web server behind the exit node");
}

bool Tailnet::StartExitNode() {
  // On the second node's loopback only, with the label exit, so its answers differ from those of
  // the server behind it.
  nodeWeb_ = std::make_unique<NsWebServer>(node_, std::vector<std::string>{"127.0.0.1"}, kWebPort, "exit");
  if (!nodeWeb_->Ok()) return Fail("cannot open the second node's web server");
  exitNode_ = std::make_unique<TailscaledNode>(node_, dir_.Join("exit"), resolvConf_, 0, caFile_);
  if (!exitNode_->Ok()) return Fail(exitNode_->Why());
  const std::string key = PreAuthKey(true, false);
  if (key.empty()) return Fail("Headscale made no pre-auth key: " + headscale_->LogTail());
  int st = 0;
  // Advertising only offers the routes; they come into use after the approval below.
  std::string out = exitNode_->Cli("up --login-server=" + ControlUrl() + " --auth-key=" + key + " --hostname=" +
                                       kExitNodeName + " --advertise-exit-node --advertise-routes=" + kSubnet +
                                       " --accept-dns=false --timeout=30s",
                                   &st);
  if (st != 0) return Fail("the second node did not come up: " + out + exitNode_->LogTail());
  const TailnetNodeInfo info = Node(kExitNodeName);
  if (info.id == 0) return Fail("Headscale does not list the second node");
  Headscale("nodes approve-routes -i " + std::to_string(info.id) + " -r 0.0.0.0/0,::/0," + kSubnet, &st);
  if (st != 0) return Fail("cannot approve the second node's routes: " + headscale_->LogTail());
  return true;
}

std::unique_ptr<TailscaledNode> Tailnet::StartClientNode(const std::string& hostname, std::uint16_t socksPort,
                                                         std::string* why) const {
  // Each hostname gets its own state folder, so two client nodes need different names. The caller
  // owns the result; nullptr comes with the reason in *why.
  auto node = std::make_unique<TailscaledNode>(client_, dir_.Join("client-" + hostname), resolvConf_, socksPort, caFile_);
  if (!node->Ok()) {
    *why = node->Why();
    return nullptr;
  }
  int st = 0;
  // The key serves one login. If Headscale made none, the empty key makes "up" fail, and that is
  // reported below.
  std::string out = node->Cli("up --login-server=" + ControlUrl() + " --auth-key=" + PreAuthKey(false, false) +
                                  " --hostname=" + hostname + " --timeout=30s",
                              &st);
  if (st != 0) {
    *why = "the stand-in node did not come up: " + out + node->LogTail();
    return nullptr;
  }
  // Up is not yet reachable: the second node may come into this node's map,
  // and the path to it may be made, only after "up" returned. Its first
  // request would then fail with nothing wrong.
  if (const std::string peer = ExitNodeIp(); !peer.empty()) {
    // Holds the output of the latest ping, for the message if none succeeds. Without an exit node
    // its address is empty and the whole check is skipped.
    std::string pong;
    const bool reached = WaitUntil(
        [&] {
          pong = node->Cli("ping --c=1 --timeout=2s " + peer, &st);
          return st == 0;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(200));
    if (!reached) {
      *why = "the stand-in node does not reach the second node: " + pong + node->LogTail();
      return nullptr;
    }
  }
  return node;
}

std::string Tailnet::Logs() const {
  std::string out;
  for (const char* f : {"headscale.log", "derper.log", "dnsmasq.log", "exit/tailscaled.log"}) {
    // A daemon that was not started leaves an empty section. The client nodes' logs are not
    // included; they lie in their own client-<hostname> folders.
    out += std::string("\n--- ") + f + "\n" + TnFileTail(dir_.Join(f), 4000);
  }
  return out;
}

}  // namespace testsupport
