// Debian's Chromium through the built core's SOCKS5 port: a page with 40
// images on five loopback addresses loads itself again and again, and
// nginx must see every image of every page. The page counts what Chromium
// could not load and carries the count to the next page's address, so a
// loss shows both as a missing log line and as the browser's error. Browser,
// server and core run in a loopback-only network namespace of the test's.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <cctype>
#include <cstdio>
#include <set>
#include <sstream>

#include "core/host/tests/core_binary.hpp"
#include "core/host/tests/pipe_client.hpp"
#include "testsupport/netns.hpp"

namespace host_test {
namespace {

constexpr int kImages = 40;
constexpr int kImageHosts = 5;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void PutText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The page: every image on one of the loopback addresses, a query that
// no cache answers; when all have ended, the next page, and after the last
// "/done".
std::string PageHtml(int pages, std::uint16_t port, const std::string& hosts) {
  return "<!doctype html><html><body><script>\n"
         "const q = new URLSearchParams(location.search);\n"
         "const n = Number(q.get('n') || 0), errs = Number(q.get('err') || 0);\n"
         "let left = " + std::to_string(kImages) + ", bad = 0;\n"
         "function one(ok) { if (!ok) ++bad; if (--left) return;\n"
         "  const e = errs + bad;\n"
         "  location.replace(n + 1 >= " + std::to_string(pages) + " ? '/done?err=' + e : "
         "'/page.html?n=' + (n + 1) + '&err=' + e); }\n"
         "const hosts = [" + hosts + "];\n"
         "for (let i = 0; i < " + std::to_string(kImages) + "; ++i) {\n"
         "  const img = new Image();\n"
         "  img.onload = () => one(true); img.onerror = () => one(false);\n"
         "  img.src = 'http://' + hosts[i % hosts.length] + ':" + std::to_string(port) +
         "/r/' + i + '.gif?p=' + n;\n"
         "  document.body.appendChild(img);\n"
         "}\n</script></body></html>\n";
}

// nginx on the five addresses; every answer closes its connection, so each
// image is a SOCKS5 connection of its own.
std::string NginxConf(const std::string& dir, std::uint16_t port) {
  std::string c;
  if (::geteuid() == 0) c += "user root root;\n";
  c += "worker_processes 1;\npid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log;\n";
  c += "events { worker_connections 1024; }\nhttp {\n";
  c += "  log_format t '$server_addr $request_uri $status';\n  access_log " + dir + "/access.log t;\n";
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    c += std::string("  ") + t + "_temp_path " + dir + "/" + t + ";\n";
  c += "  keepalive_timeout 0;\n  server {\n";
  for (int h = 1; h <= kImageHosts; ++h) c += "    listen 127.0.0." + std::to_string(h) + ":" + std::to_string(port) + ";\n";
  c += "    root " + dir + "/www;\n    add_header Cache-Control no-store;\n";
  c += "    location /r/ { default_type image/gif; try_files /pixel.gif =404; }\n";
  c += "    location = /done { return 200 done; }\n  }\n}\n";
  return c;
}

// Chromium headless with a fresh profile, the proxy for every address
// including loopback, no name lookups of its own, and a net log.
pid_t StartChromium(const std::string& binary, const std::string& dir, std::uint16_t socks, const std::string& url) {
  std::vector<std::string> args{binary,
                                "--headless",
                                "--disable-gpu",
                                "--disable-quic",
                                "--no-first-run",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--user-data-dir=" + dir + "/profile",
                                "--proxy-server=socks5://127.0.0.1:" + std::to_string(socks),
                                "--proxy-bypass-list=<-loopback>",
                                "--log-net-log=" + dir + "/net.json",
                                // Names other than the test's fail at once, before any lookup.
                                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.*, EXCLUDE *.localhost",
                                url};
  if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int out = ::open((dir + "/chromium.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

void StopChromium(pid_t pid) {
  ::kill(-pid, SIGTERM);
  if (WaitExit(pid, 5s) == -1) {
    ::kill(-pid, SIGKILL);
    WaitExit(pid, 5s);
  }
}

// How often each net error occurs in Chromium's net log: the log names
// the codes once in its constants, events carry only the numbers.
std::string NetErrors(const std::string& log) {
  std::map<int, std::string> names;
  const std::size_t table = log.find("\"netError\":{");
  const std::size_t tableEnd = log.find('}', table);
  for (std::size_t at = log.find("\"ERR_", table); table != std::string::npos && at < tableEnd;
       at = log.find("\"ERR_", at + 1)) {
    const std::size_t colon = log.find("\":", at + 1);
    names[std::atoi(log.c_str() + colon + 2)] = log.substr(at + 1, colon - at - 1);
  }
  std::map<std::string, int> n;
  constexpr std::string_view kKey = "\"net_error\":";
  for (std::size_t at = log.find(kKey); at != std::string::npos; at = log.find(kKey, at + 1)) {
    const int code = std::atoi(log.c_str() + at + kKey.size());
    ++n[names.count(code) ? names[code] : std::to_string(code)];
  }
  std::string out;
  for (const auto& [name, count] : n) out += " " + name + " x" + std::to_string(count);
  return out.empty() ? " none" : out;
}

int PagesToLoad() {
  const char* env = std::getenv("TALVANE_CHROMIUM_PAGES");
  return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 60;
}

// Where the images are, and what the core's configuration adds for them.
struct Site {
  const char* what;
  const char* hosts;
  const char* config;
  bool byName;  // the core, not Chromium, resolves the images' hosts
};

// What one series of page loads through the core came to.
struct Outcome {
  bool done = false;
  double seconds = 0;
  int lost = 0;
  std::string missing;
  std::string browserErrors;
  std::string netErrors;
  std::string chromiumLog;
  // The browser's network namespace was the caller's.
  bool sameNamespace = false;
};

// Only the test's addresses go out; what Chromium asks of the world on its
// own (updates, accounts) is refused.
constexpr const char* kLoopbackOnly =
    "rules:\n  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\n  - DOMAIN-SUFFIX,localhost,DIRECT\n  - MATCH,REJECT\n";

// The core on a fresh home with the mixed port and extra configuration;
// its port, 0 when it did not start.
std::uint16_t StartCore(PipeServer& pipe, const std::string& extra) {
  if (!pipe.StartCore(kCore) || !pipe.Accept()) return 0;
  const std::uint16_t mixed = FreePort();
  pipe.dir().Write("config.yaml", "mixed-port: " + std::to_string(mixed) +
                                      "\nmode: rule\nlog-level: debug\n" + extra + kLoopbackOnly);
  if (pipe.Call("initVorta", Json{{"home-dir", pipe.dir().path()}, {"version", 10}}.dump()) != true) return 0;
  if (pipe.Call("setupConfig", Json{{"selected-map", Json::object()}}.dump()) != "") return 0;
  return pipe.Call("startListener") == true ? mixed : 0;
}

// Chromium loads the pages through socks until the last one asks for
// "/done" (50 s at most); what nginx saw and what Chromium reported.
Outcome LoadPages(const std::string& chromium, const std::string& d, std::uint16_t port, std::uint16_t socks,
                  int pages) {
  Outcome o;
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t browser = StartChromium(chromium, d, socks, "http://127.0.0.1:" + std::to_string(port) + "/page.html?n=0");
  std::error_code ec;
  o.sameNamespace = std::filesystem::read_symlink("/proc/" + std::to_string(browser) + "/ns/net", ec) ==
                    std::filesystem::read_symlink("/proc/thread-self/ns/net", ec);
  while (!o.done && std::chrono::steady_clock::now() - t0 < 50s && WaitExit(browser, 0ms) == -1) {
    o.done = ReadText(d + "/access.log").find(" /done?err=") != std::string::npos;
    if (!o.done) std::this_thread::sleep_for(50ms);
  }
  StopChromium(browser);
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::string log = ReadText(d + "/access.log");
  std::set<std::pair<int, int>> seen;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    int image = 0, page = 0, status = 0;
    const std::size_t at = line.find(" /r/");
    if (at != std::string::npos && std::sscanf(line.c_str() + at, " /r/%d.gif?p=%d %d", &image, &page, &status) == 3 &&
        status == 200)
      seen.emplace(page, image);
  }
  for (int p = 0; p < pages; ++p)
    for (int i = 0; i < kImages; ++i)
      if (!seen.count({p, i}) && ++o.lost <= 5) o.missing += " p" + std::to_string(p) + "/i" + std::to_string(i);
  const std::size_t done = log.find(" /done?err=");
  o.browserErrors = done == std::string::npos ? "?" : log.substr(done + 11, log.find(' ', done + 11) - done - 11);
  o.netErrors = NetErrors(ReadText(d + "/net.json"));
  o.chromiumLog = ReadText(d + "/chromium.log").substr(0, 4000);
  return o;
}

// One series of page loads: nginx, the core and Chromium, all started from
// the calling thread (so inside its network namespace).
void LoadSite(const Site& site, const std::string& chromium, int pages) {
  SCOPED_TRACE(site.what);
  TempDir dir;
  const std::string d = dir.path();
  ::chmod(d.c_str(), 0755);
  std::filesystem::create_directories(d + "/www");
  const std::uint16_t port = FreePort();
  PutText(d + "/www/page.html", PageHtml(pages, port, site.hosts));
  // The smallest GIF: one transparent pixel.
  PutText(d + "/www/pixel.gif",
          std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9\x04\x01"
                      "\x00\x00\x00\x00\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
                      43));
  PutText(d + "/nginx.conf", NginxConf(d, port));
  testsupport::Daemon nginx;
  ASSERT_TRUE(nginx.Start({testsupport::FindProgram("nginx"), "-p", d + "/", "-c", d + "/nginx.conf", "-g",
                           "daemon off;"},
                          port, d + "/nginx.out"))
      << nginx.Error() << ReadText(d + "/error.log");
  PipeServer pipe;
  const std::uint16_t socks = StartCore(pipe, site.config);
  ASSERT_NE(socks, 0) << pipe.Stderr();
  auto netOf = [](const std::string& task) { return std::filesystem::read_symlink(task + "/ns/net").string(); };
  const std::string here = netOf("/proc/thread-self");
  EXPECT_EQ(netOf("/proc/" + std::to_string(pipe.pid())), here) << "the core runs in another namespace";
  EXPECT_EQ(netOf("/proc/" + std::to_string(nginx.Pid())), here) << "nginx runs in another namespace";

  const Outcome o = LoadPages(chromium, d, port, socks, pages);
  ASSERT_TRUE(o.done) << "Chromium did not reach the last page in " << o.seconds << " s; lost " << o.lost
                      << "; net errors:" << o.netErrors << "\n" << o.chromiumLog;
  EXPECT_EQ(o.lost, 0) << o.lost << " of " << pages * kImages << " images never reached nginx (first:" << o.missing
                       << "); Chromium's failed loads: " << o.browserErrors << "; net errors:" << o.netErrors;
  EXPECT_EQ(o.browserErrors, "0") << "net errors:" << o.netErrors;
  EXPECT_TRUE(o.sameNamespace) << "Chromium runs in another namespace";
  // Each image and page is a connection of its own through the core.
  int viaCore = 0, byName = 0;
  for (const Json& e : pipe.Events()) {
    if (e.value("type", "") != "request" || e["data"]["metadata"].value("type", "") != "Socks5") continue;
    ++viaCore;
    if (e["data"]["metadata"].value("host", "").ends_with(".localhost")) ++byName;
  }
  EXPECT_GE(viaCore, pages * (kImages + 1)) << "connections through the core's SOCKS5 port";
  EXPECT_GE(byName, site.byName ? pages * kImages : 0) << "connections that named the host";
  std::cout << site.what << ": " << pages << " pages, " << viaCore << " connections in " << o.seconds
            << " s; net errors:" << o.netErrors << "\n";
}

// Each series runs in a network namespace of its own that holds only
// loopback: Chromium cancels its loads (net::ERR_NETWORK_CHANGED) whenever a
// device comes or goes in its namespace, as other tests' TUN and veth
// devices do in the host's.
TEST(ChromiumSocks, EveryImageOfEveryPageReachesTheServer) {
  const std::string chromium = testsupport::FindProgram("chromium");
  ASSERT_FALSE(chromium.empty()) << "Debian's chromium is not installed (/usr/bin/chromium); "
                                    "install it with scripts/setup.sh or apt-get install chromium";
  std::string why;
  ASSERT_TRUE(testsupport::CanMakeNetns(&why)) << "a network namespace of the test's own is needed: " << why;
  const int pages = PagesToLoad();
  const Site sites[] = {
      {"five loopback addresses", "'127.0.0.1', '127.0.0.2', '127.0.0.3', '127.0.0.4', '127.0.0.5'", "", false},
      // Chromium answers these names itself, so no lookup leaves the machine.
      {"five names the core resolves",
       "'img1.localhost', 'img2.localhost', 'img3.localhost', 'img4.localhost', 'img5.localhost'",
       "hosts:\n  img1.localhost: 127.0.0.1\n  img2.localhost: 127.0.0.2\n  img3.localhost: 127.0.0.3\n"
       "  img4.localhost: 127.0.0.4\n  img5.localhost: 127.0.0.5\n",
       true},
  };
  for (const Site& site : sites) {
    testsupport::Netns ns("talvane-chromium");
    ASSERT_TRUE(ns.Ok()) << "the namespace could not be made";
    EXPECT_EQ(ns.Exec("ip -o link show | wc -l"), "1\n") << "the namespace holds more than loopback";
    bool ran = false;
    ns.Run([&] {
      ran = true;
      LoadSite(site, chromium, pages);
    });
    ASSERT_TRUE(ran) << "the namespace could not be entered";
  }
}

}  // namespace
}  // namespace host_test
