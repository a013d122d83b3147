// TalvaneCore: the proxy core, driven by the client over its pipe.
//
//   TalvaneCore PIPE [SECRET]
//
// PIPE is the path of the Unix socket the client serves. The IPC secret may
// also come in TALVANE_IPC_AUTH, where other users cannot read it; the
// variable is removed at once so no child process inherits it, and its bytes
// (and the argument's) are wiped, since /proc shows the original block.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

extern char** environ;

#include "core/host/action.hpp"
#include "core/kernel/hub/executor.hpp"
#include "core/kernel/log/log.hpp"
#include "core/host/server.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::puts("Arguments error");
    return 1;
  }
  // A client that goes away mid-write must end the read loop, not the
  // process by a signal.
  std::signal(SIGPIPE, SIG_IGN);

  std::string secret;
  if (argc >= 3) {
    secret = argv[2];
    ::explicit_bzero(argv[2], std::strlen(argv[2]));
  } else if (char* env = std::getenv("TALVANE_IPC_AUTH"); env != nullptr) {
    secret = env;
  }
  // Every copy in the environment block, then the variable itself.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    constexpr std::string_view kName = "TALVANE_IPC_AUTH=";
    if (std::strncmp(*e, kName.data(), kName.size()) == 0) ::explicit_bzero(*e + kName.size(), std::strlen(*e + kName.size()));
  }
  ::unsetenv("TALVANE_IPC_AUTH");
  talvane::core::SetStartSecret(secret);

  // The client first: a pipe that is missing or served by another user
  // ends the core before any part of the kernel starts.
  auto [fd, e] = talvane::core::ConnectPipe(argv[1]);
  if (e) {
    std::fprintf(stderr, "%s\n", e.Text().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  ostrel::hub::executor::InstallServices();
  talvane::core::InstallEventHooks();
  talvane::core::servePipe(fd, talvane::core::Dispatch);
  // The last console lines, unless nobody reads them.
  ostrel::log::FlushConsole(std::chrono::seconds(1));
  std::fflush(stdout);
  std::fflush(stderr);
  // Tasks still running end with the process.
  std::_Exit(0);
}
