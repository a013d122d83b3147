// The client's side of the core's pipe for the host tests: a Unix socket in
// a private directory, the core process started on it, framed requests and
// a reader that sorts the core's frames into replies and events. Also a
// small loopback HTTP server and a curl runner.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/loopback_addr.hpp"
#include "testsupport/process.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/tempdir.hpp"

namespace host_test {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A fresh directory under /tmp with mode 0700, removed at the end.
class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("talvane-host") {}
  const std::string& path() const { return Path(); }
};

inline std::string Frame(const std::string& payload) {
  std::string f(4, '\0');
  auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return f + payload;
}

inline bool WriteAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// The exit status of pid once it ended within limit; -1 while it runs,
// -2 when a signal ended it.
using testsupport::WaitExit;

// The pipe the client serves, and the one core connected to it.
class PipeServer {
 public:
  PipeServer() {
    ::chmod(dir_.path().c_str(), 0700);
    path_ = dir_.Join("core.sock");
    lfd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof(a.sun_path) - 1);
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 4) != 0) {
      ::close(lfd_);
      lfd_ = -1;
    }
  }
  ~PipeServer() {
    Close();
    if (reader_.joinable()) reader_.join();
    if (lfd_ >= 0) ::close(lfd_);
    if (pid_ > 0 && WaitExit(pid_, 0ms) == -1) {
      ::kill(pid_, SIGKILL);
      WaitExit(pid_, 5s);
    }
  }

  const std::string& path() const { return path_; }
  const TempDir& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

  // Starts the core with args after the pipe path; child_setup runs in the
  // child before exec (for example to change the user).
  bool StartCore(const std::string& binary, const std::vector<std::string>& extra = {},
                 const std::map<std::string, std::string>& env = {},
                 std::function<void()> child_setup = nullptr) {
    std::vector<std::string> args{binary, path_};
    args.insert(args.end(), extra.begin(), extra.end());
    int errp[2];
    if (::pipe2(errp, O_CLOEXEC) != 0) return false;
    int outp[2] = {-1, -1};
    if (keepStdout_ && ::pipe2(outp, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(errp[1], STDERR_FILENO);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(keepStdout_ ? outp[1] : null, STDOUT_FILENO);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      if (child_setup) child_setup();
      std::vector<char*> argv;
      for (auto& s : args) argv.push_back(s.data());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      _exit(127);
    }
    ::close(errp[1]);
    if (keepStdout_) {
      ::close(outp[1]);
      outFd_ = outp[0];
      // As small as a pipe gets, so a few lines fill it.
      ::fcntl(outFd_, F_SETPIPE_SZ, 4096);
    }
    errFd_ = errp[0];
    std::thread([this, fd = errp[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lk(mu_);
        stderr_.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
    }).detach();
    return pid_ > 0;
  }

  // The next StartCore gives the core a pipe for its standard output that
  // nobody reads until ReadStdout.
  void KeepStdout() { keepStdout_ = true; }
  // Starts reading what the core wrote to its standard output.
  void ReadStdout() {
    if (outFd_ < 0) return;
    std::thread([this, fd = outFd_] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lk(mu_);
        stdout_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
    }).detach();
    outFd_ = -1;
  }
  // Waits until the core's standard output holds text.
  bool WaitStdout(const std::string& text, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return stdout_.find(text) != std::string::npos; });
  }
  std::string Stdout() {
    std::lock_guard lk(mu_);
    return stdout_;
  }

  // While paused the client reads nothing, and the core's frames pile up in
  // the socket.
  void PauseReading() {
    std::lock_guard lk(mu_);
    paused_ = true;
  }
  void ResumeReading() {
    std::lock_guard lk(mu_);
    paused_ = false;
    cv_.notify_all();
  }

  // Waits for the core's connection and starts reading its frames.
  bool Accept(std::chrono::milliseconds limit = 20s) {
    pollfd p{lfd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    fd_ = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ < 0) return false;
    reader_ = std::thread([this] { ReadLoop(); });
    return true;
  }

  // The process id of the pipe's peer (the core), 0 when unknown.
  pid_t PeerPid() const {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (fd_ < 0 || ::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return 0;
    return cred.pid;
  }

  // Sends raw bytes on the pipe.
  bool SendRaw(const std::string& bytes) { return WriteAll(fd_, bytes); }

  // Sends a request and returns its id.
  std::string Send(const std::string& method, const Json& data = nullptr, const std::string& auth = "") {
    std::string id = method + "#" + std::to_string(++seq_);
    Json a;
    a["id"] = id;
    a["method"] = method;
    a["data"] = data;
    if (!auth.empty()) a["auth"] = auth;
    SendRaw(Frame(a.dump()));
    return id;
  }

  // The reply to id, or null after limit.
  std::optional<Json> WaitReply(const std::string& id, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return replies_.count(id) > 0 || closed_; }) || !replies_.count(id)) {
      return std::nullopt;
    }
    return replies_[id].front();
  }
  // The bytes of the first reply to id as they came; empty while none did.
  std::string RawReply(const std::string& id) {
    std::lock_guard lk(mu_);
    return raw_.count(id) ? raw_[id] : std::string();
  }
  // Every reply received for id so far.
  std::vector<Json> Replies(const std::string& id) {
    std::lock_guard lk(mu_);
    return replies_.count(id) ? replies_[id] : std::vector<Json>{};
  }

  // Sends and waits; the reply's data (null when none came).
  Json Call(const std::string& method, const Json& data = nullptr, const std::string& auth = "",
            int* code = nullptr) {
    auto r = WaitReply(Send(method, data, auth));
    if (!r) return Json();
    if (code) *code = (*r)["code"].get<int>();
    return (*r)["data"];
  }

  // The first event (data of a "message") that matches, waiting up to limit.
  std::optional<Json> WaitEvent(const std::function<bool(const Json&)>& match,
                                std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    std::optional<Json> found;
    cv_.wait_for(lk, limit, [&] {
      for (const auto& e : events_) {
        if (match(e)) {
          found = e;
          return true;
        }
      }
      return closed_;
    });
    return found;
  }
  std::vector<Json> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Every raw frame payload that was not valid JSON with the record keys.
  int BadFrames() const { return badFrames_.load(); }
  // The longest frame payload the core has sent so far.
  std::uint32_t LongestFrame() const { return longestFrame_.load(); }

  // True once the core closed its end.
  bool WaitClosed(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return closed_; });
  }

  void Close() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    ResumeReading();
  }

  std::string Stderr() {
    std::lock_guard lk(mu_);
    return stderr_;
  }

 private:
  void ReadLoop() {
    for (;;) {
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !paused_; });
      }
      unsigned char head[4];
      if (!ReadFull(head, 4)) break;
      std::uint32_t n = head[0] | head[1] << 8 | head[2] << 16 | std::uint32_t(head[3]) << 24;
      if (n > longestFrame_.load()) longestFrame_.store(n);
      std::string payload(n, '\0');
      if (n > 0 && !ReadFull(payload.data(), n)) break;
      Json j = Json::parse(payload, nullptr, false);
      std::lock_guard lk(mu_);
      if (j.is_discarded() || !j.is_object() || !j.contains("id") || !j.contains("method") || !j.contains("code")) {
        ++badFrames_;
      } else if (j["id"] == "" && j["method"] == "message") {
        events_.push_back(j["data"]);
      } else {
        raw_.emplace(j["id"].get<std::string>(), payload);
        replies_[j["id"].get<std::string>()].push_back(j);
      }
      cv_.notify_all();
    }
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool ReadFull(void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      ssize_t got = ::read(fd_, p, n);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  TempDir dir_;
  std::string path_;
  int lfd_ = -1;
  int fd_ = -1;
  int errFd_ = -1;
  int outFd_ = -1;
  bool keepStdout_ = false;
  bool paused_ = false;
  pid_t pid_ = 0;
  std::atomic<int> seq_{0};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<Json>> replies_;
  std::map<std::string, std::string> raw_;
  std::vector<Json> events_;
  std::atomic<int> badFrames_{0};
  std::atomic<std::uint32_t> longestFrame_{0};
  bool closed_ = false;
  std::string stderr_;
  std::string stdout_;
};

// A loopback HTTP/1.1 server: "/generate_204" answers 204, every other path
// 200 with "web <path>". A holding server keeps each reply until Release()
// or until its client goes, so a test decides when a slow reply comes. The
// highest number of requests in progress at once is kept.
class WebServer {
 public:
  enum class Replies { AtOnce, Held };
  explicit WebServer(Replies replies = Replies::AtOnce) : hold_(replies == Replies::Held) {
    if (::pipe2(release_, O_CLOEXEC) != 0) release_[0] = release_[1] = -1;
    fd_ = testsupport::ListenLoopback(128, port_);
    thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~WebServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    Release();
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return active_ == 0; });
    lk.unlock();
    ::close(release_[0]);
    ::close(release_[1]);
  }
  std::uint16_t Port() const { return port_; }
  int MaxActive() const { return maxActive_.load(); }
  int Requests() const { return requests_.load(); }

  // Lets every held reply go, and those of later requests at once.
  void Release() {
    std::lock_guard lk(mu_);
    if (released_) return;
    released_ = true;
    // Never read: the pipe stays readable for every holder.
    (void)!::write(release_[1], "r", 1);
  }
  // Waits until count requests are held at once; the number held then.
  int WaitHeld(int count, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return held_ >= count; });
    return held_;
  }
  int Held() {
    std::lock_guard lk(mu_);
    return held_;
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) break;
        continue;
      }
      {
        std::lock_guard lk(mu_);
        ++active_;
      }
      std::thread([this, c] { Serve(c); }).detach();
    }
  }
  // Until Release() or until the client shuts its side; a minute at most,
  // so a test that forgets to release still ends.
  void Hold(int c) {
    {
      std::lock_guard lk(mu_);
      ++held_;
      cv_.notify_all();
    }
    pollfd p[2] = {{c, POLLRDHUP, 0}, {release_[0], POLLIN, 0}};
    while (::poll(p, 2, 60000) < 0 && errno == EINTR) {
    }
    std::lock_guard lk(mu_);
    --held_;
  }
  void Serve(int c) {
    timeval tv{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req;
    char buf[2048];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    if (req.find("\r\n\r\n") != std::string::npos) {
      ++requests_;
      int now = ++inFlight_;
      int seen = maxActive_.load();
      while (now > seen && !maxActive_.compare_exchange_weak(seen, now)) {
      }
      if (hold_) Hold(c);
      --inFlight_;
      size_t sp1 = req.find(' ');
      size_t sp2 = req.find(' ', sp1 + 1);
      std::string target = req.substr(sp1 + 1, sp2 - sp1 - 1);
      // An absolute URL when the proxy forwarded the request as it came.
      if (auto p = target.find("://"); p != std::string::npos) {
        auto slash = target.find('/', p + 3);
        target = slash == std::string::npos ? "/" : target.substr(slash);
      }
      std::string resp;
      if (target == "/generate_204") {
        resp = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      } else {
        std::string body = "web " + target;
        resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
      }
      WriteAll(c, resp);
    }
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
    std::lock_guard lk(mu_);
    --active_;
    cv_.notify_all();
  }

  const bool hold_;
  int release_[2] = {-1, -1};
  bool released_ = false;
  int held_ = 0;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
  std::atomic<int> inFlight_{0};
  std::atomic<int> maxActive_{0};
  std::atomic<int> requests_{0};
};

struct CurlResult {
  int exit = -1;
  std::string out;
};

// Runs curl with the proxy option (for example "-x http://127.0.0.1:P").
inline CurlResult Curl(const std::string& proxyOption, const std::string& url) {
  std::string cmd = "curl -s -S --max-time 15 --noproxy '' " + proxyOption + " '" + url + "' 2>&1";
  CurlResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = ::pclose(p);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A TCP connection to 127.0.0.1:port whose reads and writes give up after
// 20 s; -1 when it cannot be made.
inline int ConnectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a = testsupport::detail::LoopbackV4(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One GET through an HTTP proxy on 127.0.0.1:proxyPort for
// http://127.0.0.1:webPort<path>, on a connection of its own; the response
// body of a 200, or "" on any failure.
inline std::string FetchThroughProxy(std::uint16_t proxyPort, std::uint16_t webPort, const std::string& path) {
  int fd = ConnectLoopback(proxyPort);
  if (fd < 0) return "";
  std::string body;
  const std::string host = "127.0.0.1:" + std::to_string(webPort);
  WriteAll(fd, "GET http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  std::string resp;
  char buf[4096];
  std::size_t want = std::string::npos;
  for (;;) {
    std::size_t end = resp.find("\r\n\r\n");
    if (end != std::string::npos && want == std::string::npos) {
      std::size_t cl = resp.find("Content-Length: ");
      want = cl != std::string::npos && cl < end ? end + 4 + std::stoul(resp.substr(cl + 16)) : 0;
    }
    if (want != std::string::npos && want != 0 && resp.size() >= want) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    resp.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t end = resp.find("\r\n\r\n");
  if (resp.rfind("HTTP/1.1 200 ", 0) == 0 && end != std::string::npos && want != std::string::npos &&
      resp.size() >= want) {
    body = resp.substr(end + 4, want - end - 4);
  }
  ::close(fd);
  return body;
}

// A port on 127.0.0.1 that was free a moment ago for TCP and UDP alike:
// these tests pick mixed ports, which listen on both.
inline std::uint16_t FreePort() { return static_cast<std::uint16_t>(testsupport::FreeTcpUdpPort()); }

// config.yaml with a mixed port, a select group over DIRECT and REJECT and
// every connection sent through the group.
inline std::string MixedConfig(std::uint16_t port) {
  return "mixed-port: " + std::to_string(port) +
         "\n"
         "mode: rule\n"
         "log-level: info\n"
         "proxy-groups:\n"
         "  - name: Proxy\n"
         "    type: select\n"
         "    proxies: [DIRECT, REJECT]\n"
         "rules:\n"
         "  - MATCH,Proxy\n";
}

}  // namespace host_test
