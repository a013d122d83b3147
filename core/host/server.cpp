#include "core/host/server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "core/host/action.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/log/log.hpp"

namespace talvane::core {

namespace log = ostrel::log;
using ostrel::Errorf;

namespace {

std::atomic<int> pipeFd{-1};
std::atomic<bool> pipeBroken{false};
std::mutex sendMutex;

}  // namespace

bool PeerAllowed(uid_t peer, uid_t self, std::optional<uid_t> privateDirOwner) {
  if (peer == self) return true;
  return self == 0 && privateDirOwner && *privateDirOwner == peer;
}

std::optional<uid_t> PrivateDirOwner(const std::string& socketPath) {
  std::filesystem::path dir = std::filesystem::path(socketPath).parent_path();
  if (dir.empty()) dir = ".";
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return std::nullopt;
  return st.st_uid;
}

Error ConnectPipe(const std::string& path, int& out) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path) || path.find('\0') != std::string::npos) {
    return Errorf("invalid pipe path %q", path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("socket: %s", std::strerror(errno));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    return Errorf("connect %s: %s", path, std::strerror(e));
  }
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    int e = errno;
    ::close(fd);
    return Errorf("peer credentials of %s: %s", path, std::strerror(e));
  }
  if (!PeerAllowed(cred.uid, ::geteuid(), PrivateDirOwner(path))) {
    ::close(fd);
    return Errorf("pipe %s is served by uid %d, not by this user", path, cred.uid);
  }
  out = fd;
  return {};
}

bool PipeBroken() { return pipeBroken.load(); }

void send(std::string_view payload) {
  int fd = pipeFd.load();
  if (fd < 0) {
    log::Errorln("send conn nil");
    return;
  }
  Error err;
  {
    std::lock_guard lk(sendMutex);
    err = WriteFrame(fd, payload);
  }
  if (err) {
    pipeBroken.store(true);
    log::Errorln("server write error: %v", err);
  }
}

void send(const ActionResult& r) {
  std::string payload;
  try {
    payload = EncodeActionResult(r);
  } catch (const std::exception& e) {
    log::Errorln("ActionResult marshal error: method=%s id=%s err=%s", r.method, r.id, e.what());
    return;
  }
  send(std::string_view(payload));
}

Error startServer(const std::string& path, const Dispatcher& dispatch) {
  int fd = -1;
  if (Error e = ConnectPipe(path, fd)) return e;
  servePipe(fd, dispatch);
  return {};
}

void servePipe(int fd, const Dispatcher& dispatch) {
  pipeFd.store(fd);
  for (;;) {
    FrameRead f = ReadFrame(fd);
    if (f.eof) break;
    if (f.err) {
      log::Errorln("server read error: %v", f.err);
      break;
    }
    Action action;
    if (Error e = DecodeAction(f.payload, action)) {
      // The frame may hold the secret; the log must not.
      log::Errorln("server unmarshal error: %v (data: %q)", e, MaskSecrets(f.payload, CurrentSecret().value));
      continue;
    }
    ActionResult reply;
    reply.id = action.id;
    reply.method = action.method;
    dispatch(std::move(action), std::move(reply));
  }
  // Writers still holding the descriptor see a failed write from now on;
  // the descriptor itself is released with the process.
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace talvane::core
