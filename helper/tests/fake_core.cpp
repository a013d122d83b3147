// A stand-in for the core: its first argument picks what it writes to
// standard error, so the tests can see what the helper gave it.
#include <dirent.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Put(const std::string& s) { (void)!write(2, s.data(), s.size()); }

[[noreturn]] void SleepForever() {
  for (;;) pause();
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string(name) + " unset" : std::string(name) + "=" + v;
}

std::string OpenFds() {
  std::string out = "fds=";
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return out + "?";
  int own = dirfd(d);
  bool first = true;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == own) continue;
    if (!first) out += ",";
    out += e->d_name;
    first = false;
  }
  closedir(d);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "lines") {
    Put("abc\r\n");
    Put("\n");
    Put("xyz");
    return 0;
  }
  if (mode == "many") {
    std::string all;
    for (int i = 0; i <= 100; ++i) all += "line " + std::to_string(i) + "\n";
    Put(all);
    SleepForever();
  }
  if (mode == "badutf8") {
    Put("ok\n");
    Put("\xff\xfe\n");
    Put("after\n");
    SleepForever();
  }
  if (mode == "beat") {
    Put("pid=" + std::to_string(getpid()) + "\n");
    for (;;) {
      Put("beat\n");
      usleep(50 * 1000);
    }
  }
  if (mode == "tun") {
    // Opens the TUN device (SAFE_PATHS names another node of it when set)
    // and creates an interface, as the core's TUN listener does.
    const char* dev = std::getenv("SAFE_PATHS");
    int fd = open(dev != nullptr && *dev != '\0' ? dev : "/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      Put(std::string("tun=open ") + std::strerror(errno) + "\n");
    } else {
      ifreq ifr{};
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(ifr.ifr_name, "tlvprobe%d", IFNAMSIZ - 1);
      if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        Put(std::string("tun=ioctl ") + std::strerror(errno) + "\n");
      } else {
        Put("tun=ok\n");
      }
    }
    Put("pid=" + std::to_string(getpid()) + "\n");
    Put("ready\n");
    SleepForever();
  }
  // "info" and anything else: what the helper passed on.
  Put("pid=" + std::to_string(getpid()) + "\n");
  Put("argc=" + std::to_string(argc - 1) + "\n");
  for (int i = 1; i < argc; ++i) Put("argv" + std::to_string(i) + "=" + argv[i] + "\n");
  Put(Env("SAFE_PATHS") + "\n");
  Put(Env("TALVANE_IPC_AUTH") + "\n");
  Put(OpenFds() + "\n");
  struct sigaction sa {};
  sigaction(SIGPIPE, nullptr, &sa);
  Put(std::string("sigpipe=") + (sa.sa_handler == SIG_IGN ? "ignored" : "default") + "\n");
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  Put(std::string("sigterm=") + (sigismember(&mask, SIGTERM) ? "blocked" : "open") + "\n");
  Put("ready\n");
  SleepForever();
}
