// TalvaneHelperService: starts and stops the core for the client's user with
// the daemon's rights. Run by systemd (talvane-helper.service).
//
//   TalvaneHelperService --allow-uid=UID [--token-file=PATH]
//   TalvaneHelperService --create-token --allow-uid=UID [--token-file=PATH]
//
// The allowed uid (or TALVANE_HELPER_UID=UID) is the one user whose requests
// start, stop or show the core; there is no default, so a helper that was
// not told refuses to run. The token file (default /etc/talvane/helper.token)
// is made once at install time by --create-token, readable by that user and
// root only; the helper refuses to run without it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "allowed_core_digest.hpp"
#include "helper/service_linux.hpp"
#include "helper/token.hpp"

namespace {

using namespace talvane::helper;

bool ParseUid(std::string_view s, uid_t& out) {
  unsigned long v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || v >= static_cast<unsigned long>(-1u)) {
    return false;
  }
  out = static_cast<uid_t>(v);
  return true;
}

#ifdef TALVANE_HELPER_TEST_BUILD
// Tests run the helper on ports of their own choosing.
bool ParsePorts(std::string_view s, std::vector<uint16_t>& out) {
  out.clear();
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    unsigned v = 0;
    auto r = std::from_chars(item.data(), item.data() + item.size(), v, 10);
    if (item.empty() || r.ec != std::errc() || r.ptr != item.data() + item.size() || v > 65535) return false;
    out.push_back(static_cast<uint16_t>(v));
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
  }
  return !out.empty();
}
#endif

int Usage(const std::string& why) {
  Diag("Error: " + why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A daemon may be started with standard streams closed; keep 0-2 taken so
  // no socket or pipe ever lands on them.
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) {
      int null = open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) {
        dup2(null, fd);
        close(null);
      }
    }
  }
  // A client that goes away mid-reply must not end the helper.
  signal(SIGPIPE, SIG_IGN);

  ServiceOptions options;
  options.allowed_digest = TALVANE_ALLOWED_CORE_DIGEST;
  bool have_uid = false;
  bool create_token = false;
  std::string token_file = kDefaultTokenFile;
  if (const char* env = std::getenv("TALVANE_HELPER_UID"); env != nullptr && *env != '\0') {
    if (!ParseUid(env, options.server.allowed_uid)) return Usage("TALVANE_HELPER_UID is not a uid");
    have_uid = true;
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--allow-uid=")) {
      if (!ParseUid(a.substr(12), options.server.allowed_uid)) return Usage("--allow-uid needs a uid");
      have_uid = true;
#ifdef TALVANE_HELPER_TEST_BUILD
    } else if (a.starts_with("--ports=")) {
      if (!ParsePorts(a.substr(8), options.server.ports)) return Usage("--ports needs a list of ports");
    } else if (a.starts_with("--request-limit-ms=")) {
      unsigned ms = 0;
      std::string_view v = a.substr(19);
      auto r = std::from_chars(v.data(), v.data() + v.size(), ms, 10);
      if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size()) return Usage("--request-limit-ms needs a number");
      options.server.request_time_limit = std::chrono::milliseconds(ms);
#endif
    } else if (a.starts_with("--token-file=")) {
      token_file = std::string(a.substr(13));
      if (token_file.empty()) return Usage("--token-file needs a path");
    } else if (a == "--create-token") {
      create_token = true;
    } else {
      return Usage("unknown argument " + std::string(a));
    }
  }
  if (!have_uid) return Usage("no allowed user: pass --allow-uid=UID or set TALVANE_HELPER_UID");
  if (create_token) {
    std::string err = CreateTokenFile(token_file, options.server.allowed_uid);
    return err.empty() ? 0 : Usage(err);
  }
  TokenRead token = ReadTokenFile(token_file, options.server.allowed_uid);
  if (token.token.empty()) return Usage(token.error);
  options.server.token = std::move(token.token);
  return service_main(options);
}
