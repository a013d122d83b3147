// HTTP peers for the request and vehicle tests: a real nginx in a temporary
// prefix, and a scripted raw server for the cases nginx cannot produce.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/ports.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::testpeer {

using testsupport::MakeTempDir;

inline void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A port nobody listens on right now.
using testsupport::FreePort;
inline bool CanConnect(int port) { return testsupport::PortAccepts(port); }

// nginx on 127.0.0.1 serving <dir>/www; the access log records the request
// line, If-None-Match, User-Agent and the basic-auth user of every request.
class Nginx {
 public:
  // Extra directives inside the server block.
  std::string Start(const std::string& serverExtra = "") {
    dir_ = MakeTempDir("talvane-nginx");
    if (dir_.empty()) return "mkdtemp failed";
    std::filesystem::create_directories(dir_ + "/www");
    std::filesystem::create_directories(dir_ + "/logs");
    port_ = FreePort();
    std::string conf;
    if (::geteuid() == 0) conf += "user root root;\n";
    conf += "worker_processes 1;\npid " + dir_ + "/nginx.pid;\nerror_log " + dir_ + "/error.log;\n";
    conf += "events { worker_connections 64; }\nhttp {\n";
    conf += "  log_format t '$request|$http_if_none_match|$http_user_agent|$remote_user';\n";
    conf += "  access_log " + dir_ + "/access.log t;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf += std::string("  ") + t + "_temp_path " + dir_ + "/" + t + ";\n";
    conf += "  default_type application/octet-stream;\n";
    conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n    root " + dir_ + "/www;\n";
    conf += serverExtra;
    conf += "  }\n}\n";
    WriteFile(dir_ + "/nginx.conf", conf);
    std::string prefix = dir_ + "/";
    std::string confPath = dir_ + "/nginx.conf";
    std::vector<std::string> args = {"nginx", "-p", prefix, "-c", confPath, "-g", "daemon off;"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::access("/usr/sbin/nginx", X_OK) != 0)
      return "nginx is not installed (/usr/sbin/nginx); install the Debian package nginx";
    pid_ = ::fork();
    if (pid_ < 0) {
      pid_ = 0;
      return "fork failed";
    }
    if (pid_ == 0) {
      // nginx ends with the test, even when the test crashes, and keeps
      // away from the test's output.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv("/usr/sbin/nginx", argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      if (CanConnect(port_)) return {};
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = 0;
        return "nginx exited: " + ReadFile(dir_ + "/error.log");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return "nginx did not start listening: " + ReadFile(dir_ + "/error.log");
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      pid_ = 0;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }
  ~Nginx() { Stop(); }

  int Port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string Www(const std::string& name) const { return dir_ + "/www/" + name; }
  const std::string& Dir() const { return dir_; }
  std::vector<std::string> AccessLog() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(dir_ + "/access.log"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// A raw TCP server on 127.0.0.1: for each connection reads the request head
// (and a body of Content-Length bytes) and writes what the handler returns,
// then closes. An empty answer keeps the connection open without a reply
// until Stop.
class RawServer {
 public:
  using Handler = std::function<std::string(const std::string& head)>;

  explicit RawServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    port_ = testsupport::BindLoopback(fd_);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { Run(); });
  }
  ~RawServer() { Stop(); }

  void Stop() {
    if (stopped_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    {
      std::lock_guard<std::mutex> g(mu_);
      for (int c : held_) ::shutdown(c, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> g(mu_);
    for (int c : held_) ::close(c);
    held_.clear();
  }

  int Port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

 private:
  void Run() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        requests_.push_back(head);
      }
      std::string answer = handler_(head);
      if (answer.empty()) {
        std::lock_guard<std::mutex> g(mu_);
        held_.push_back(c);
        continue;
      }
      std::size_t off = 0;
      while (off < answer.size()) {
        ssize_t n = ::send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
};

}  // namespace ostrel::testpeer
