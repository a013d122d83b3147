// Talking to a running helper, for its own tests and the host's end-to-end
// ones: a blocking loopback HTTP client, a helper process with its standard
// error captured, and process checks.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/ports.hpp"

namespace helper_test {

using namespace std::chrono_literals;

struct HttpResponse {
  int status = 0;
  std::string headers;  // raw, lowercase names not normalised
  std::string body;
  bool ok = false;  // a whole response arrived

  std::optional<std::string> Header(const std::string& name) const {
    std::istringstream in(headers);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string n = line.substr(0, colon);
      if (n.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < n.size(); ++i) same = same && std::tolower(n[i]) == std::tolower(name[i]);
      if (!same) continue;
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    return std::nullopt;
  }
};

// One TCP connection to 127.0.0.1:port.
class HttpConn {
 public:
  explicit HttpConn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) {
      timeval tv{30, 0};  // only a guard against a hung test
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
  }
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;
  ~HttpConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool Send(const std::string& raw) {
    size_t off = 0;
    while (off < raw.size()) {
      ssize_t n = ::send(fd_, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads one response (Content-Length framed, or up to the end); the
  // response to a HEAD request has no body whatever its length says.
  HttpResponse Read(bool head_request = false) {
    HttpResponse r;
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return r;
    }
    std::string head = buf_.substr(0, head_end);
    buf_.erase(0, head_end + 4);
    size_t sp = head.find(' ');
    if (sp == std::string::npos) return r;
    r.status = std::stoi(head.substr(sp + 1, 3));
    size_t eol = head.find("\r\n");
    r.headers = eol == std::string::npos ? "" : head.substr(eol + 2);
    if (head_request) {
    } else if (auto cl = r.Header("Content-Length")) {
      size_t len = std::stoul(*cl);
      while (buf_.size() < len) {
        if (!Fill()) return r;
      }
      r.body = buf_.substr(0, len);
      buf_.erase(0, len);
    } else if (r.status >= 200 && r.status != 204 && r.status != 304) {
      while (Fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    r.ok = true;
    return r;
  }

  // True when the server closed the connection (reads end without data).
  bool ClosedByPeer() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool Fill() {
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

inline std::string Request(const std::string& method, const std::string& target,
                           const std::string& body = "", const std::string& extra_headers = "",
                           bool close = true) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers;
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) r += "Connection: close\r\n";
  return r + "\r\n" + body;
}

// The install token every helper of a test program reads, in a file only
// its owner can read; made on first use.
struct TestToken {
  std::string path;
  std::string value;
};
inline const TestToken& HelperToken() {
  // Its folder goes when the test program ends.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      if (dir.empty()) return;
      ::unlink((dir + "/helper.token").c_str());
      ::rmdir(dir.c_str());
    }
  };
  static Cleanup cleanup;
  static const TestToken t = [] {
    TestToken out;
    char tmpl[] = "/tmp/helper_token.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return out;
    cleanup.dir = tmpl;
    out.path = std::string(tmpl) + "/helper.token";
    static const char kHex[] = "0123456789abcdef";
    std::random_device rd;
    for (int i = 0; i < 64; ++i) out.value += kHex[rd() % 16];
    int fd = ::open(out.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, out.value.data(), out.value.size());
      ::close(fd);
    }
    return out;
  }();
  return t;
}
inline std::string TokenHeader() { return "X-Talvane-Token: " + HelperToken().value + "\r\n"; }

// One request without the install token, as any other local program sends it.
inline HttpResponse FetchWithoutToken(uint16_t port, const std::string& method, const std::string& target,
                                      const std::string& body = "", const std::string& extra_headers = "") {
  HttpConn c(port);
  if (!c.connected() || !c.Send(Request(method, target, body, extra_headers))) return {};
  return c.Read();
}

// One request of the helper's own client, token included.
inline HttpResponse Fetch(uint16_t port, const std::string& method, const std::string& target,
                          const std::string& body = "", const std::string& extra_headers = "") {
  return FetchWithoutToken(port, method, target, body, TokenHeader() + extra_headers);
}

inline std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

using testsupport::FreePorts;

// Holds a port on 127.0.0.1 as another program would.
class PortBlocker {
 public:
  explicit PortBlocker(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
  }
  ~PortBlocker() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

inline std::string PortsArg(const std::vector<uint16_t>& ports) {
  std::string s = "--ports=";
  for (size_t i = 0; i < ports.size(); ++i) s += (i ? "," : "") + std::to_string(ports[i]);
  return s;
}

// True while pid is a process that has not ended (a zombie has ended).
inline bool ProcessRunning(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return false;
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

// Ends a core left running by a test; it may be our child (subreaper) or not.
inline void KillProcess(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  for (int i = 0; i < 200 && ProcessRunning(pid); ++i) std::this_thread::sleep_for(10ms);
  ::waitpid(pid, nullptr, WNOHANG);
}

// "pid=N" in a log text, 0 when absent.
inline pid_t PidIn(const std::string& text, size_t nth = 0) {
  size_t pos = 0;
  for (size_t i = 0;; ++i) {
    pos = text.find("pid=", pos);
    if (pos == std::string::npos) return 0;
    if (i == nth) return static_cast<pid_t>(std::stol(text.substr(pos + 4)));
    pos += 4;
  }
}

// A helper process with its standard error captured line by line.
class HelperProcess {
 public:
  HelperProcess(const std::string& binary, const std::vector<std::string>& args) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    std::vector<std::string> all{binary};
    all.insert(all.end(), args.begin(), args.end());
    // Every helper reads the test program's token unless told otherwise.
    if (std::none_of(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("--token-file="); })) {
      all.push_back("--token-file=" + HelperToken().path);
    }
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(p[1], 2);
      ::execv(binary.c_str(), argv.data());
      _exit(127);
    }
    ::close(p[1]);
    reader_ = std::thread([this, fd = p[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lk(mu_);
        err_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard lk(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  ~HelperProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return pid_; }

  // Waits for text to appear on standard error.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return err_.find(text) != std::string::npos || eof_; }) &&
           err_.find(text) != std::string::npos;
  }

  // The port of "helper: listening on 127.0.0.1:P", 0 when it never listened.
  uint16_t WaitListening() {
    static const std::string kLine = "helper: listening on 127.0.0.1:";
    if (!WaitFor(kLine)) return 0;
    std::lock_guard lk(mu_);
    return static_cast<uint16_t>(std::stoi(err_.substr(err_.find(kLine) + kLine.size())));
  }

  std::string Stderr() {
    std::lock_guard lk(mu_);
    return err_;
  }
  std::string WaitStderrClosed(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return eof_; });
    return err_;
  }

  // The exit status once the process has ended, or -1 when it is still
  // running after `limit`; -2 when it was killed by a signal.
  int WaitExit(std::chrono::milliseconds limit = 20s) {
    if (exited_) return status_;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -2;
        return status_;
      }
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(5ms);
    }
  }

  void Signal(int sig) { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;
  bool eof_ = false;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace helper_test
