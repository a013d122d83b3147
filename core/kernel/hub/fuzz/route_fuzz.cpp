// Fuzz entry point of the control interface's route tree: the first byte
// picks a route that touches nothing outside the process (no dial, no file
// outside the cache, no restart), the rest up to a NUL is the path parameter
// and query, what follows is the body. Every request is answered with a
// status line, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdlib.h>
#include <string>
#include <string_view>
#include <system_error>

#include "core/kernel/component/profile/cachefile/cachefile.hpp"
#include "core/kernel/hub/route/route.hpp"
#include "core/kernel/transport/fuzz/bytes_conn.hpp"

namespace {

using namespace ostrel;
namespace h = transport::http;

struct Template {
  const char* method;
  const char* prefix;  // the fuzzed part follows it
};

const Template kRoutes[] = {
    {"GET", "/proxies/"},          {"PUT", "/proxies/"},         {"DELETE", "/proxies/"},
    {"GET", "/group/"},            {"PATCH", "/rules/disable?"}, {"GET", "/dns/query?"},
    {"GET", "/dns-query?"},        {"POST", "/dns-query?"},      {"GET", "/storage/"},
    {"PUT", "/configs?"},          {"GET", "/providers/proxies/"}, {"PUT", "/providers/rules/"},
    {"GET", "/connections?"},      {"DELETE", "/connections/"},  {"OPTIONS", "/"},
    {"PATCH", "/configs?"},
};

Task<void> Serve(h::Handler handler, h::ServerRequest* req, h::ResponseWriter* w) { co_await handler(*req, *w); }

}  // namespace

// The storage routes' cache file goes to a fresh temporary folder, which
// goes when the run ends.
static const std::string& CacheDir() {
  // Never destroyed, so the removal at exit still finds it.
  static const std::string* const dir = [] {
    char tmpl[] = "/tmp/route-fuzz-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    auto* path = new std::string(made ? made : "");
    if (made) std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(CacheDir(), ec);
    });
    return path;
  }();
  return *dir;
}

static std::string CachePath() {
  const std::string& dir = CacheDir();
  return (dir.empty() ? std::string("/tmp") : dir) + "/cache.db";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool cacheSet = [] {
    ostrel::cachefile::SetPathFunc(CachePath);
    return true;
  }();
  (void)cacheSet;
  if (size == 0) return 0;
  static const h::Handler handler = ostrel::hub::route::Router(false, "", "/dns-query", {});
  const Template& t = kRoutes[data[0] % (sizeof kRoutes / sizeof kRoutes[0])];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto nul = rest.find('\0');
  std::string tail(rest.substr(0, nul));
  std::string body = nul == std::string_view::npos ? std::string() : std::string(rest.substr(nul + 1));
  // PUT /configs only ever sees bodies it must refuse before loading
  // anything: a payload or path would read or apply a configuration.
  if (std::string_view(t.prefix) == "/configs?" && std::string_view(t.method) == "PUT") body = "[" + body;
  // PATCH /configs is parsed as a whole before anything changes; a body
  // that parses would move listeners, so only broken ones go through.
  if (std::string_view(t.prefix) == "/configs?" && std::string_view(t.method) == "PATCH") body += "}}";
  h::ServerRequest req;
  req.head.method = t.method;
  req.head.target = std::string(t.prefix) + tail;
  req.head.fields.Add("Host", "fuzz");
  if (std::string_view(t.method) == "POST") req.head.fields.Add("Content-Type", "application/dns-message");
  if (std::string_view(t.method) == "OPTIONS") {
    req.head.fields.Add("Origin", tail);
    req.head.fields.Add("Access-Control-Request-Method", body.substr(0, 16));
    req.head.fields.Add("Access-Control-Request-Headers", body);
  }
  auto q = req.head.target.find('?');
  req.path = req.head.target.substr(0, q);
  if (q != std::string::npos) req.query = req.head.target.substr(q + 1);
  req.body = body;
  // Nothing to read; every write is kept.
  auto conn = std::make_shared<fuzz::BytesConn>(std::string());
  h::ResponseWriter w(conn);
  ostrel::rt::RunAndWait(Serve(handler, &req, &w));
  if (conn->written.rfind("HTTP/1.1 ", 0) != 0) {
    std::fprintf(stderr, "route fuzz: no status line for %s %s\n", t.method, req.head.target.c_str());
    std::abort();
  }
  return 0;
}
