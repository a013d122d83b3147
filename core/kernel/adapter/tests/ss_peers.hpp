// Debian's Shadowsocks programs as test peers: ss-server (with obfs-server
// as its plug-in when asked) and ss-local, each on free loopback ports.
#pragma once

#include <string>
#include <vector>

#include "core/kernel/adapter/tests/daemons.hpp"
#include "testsupport/cert.hpp"

namespace ostrel::testing {

// openssl s_server as the real TLS server behind ShadowTLS, TLS 1.3 or 1.2
// only ("-tls1_3", "-tls1_2").
struct TLSServer {
  testsupport::Daemon d;
  testsupport::TempDir dir;
  int port = testsupport::FreePort();
  bool ok = false;
  explicit TLSServer(const char* version) {
    const auto& cert = testsupport::LocalhostCert();
    ok = cert.ok &&
         d.Start({testsupport::FindProgram("openssl"), "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                  "-cert", cert.cert, "-key", cert.key, version, "-www", "-quiet"},
                 port, dir.Join("s_server.log"));
  }
};

// ss-server for method and password, TCP and UDP; with obfs ("http" or
// "tls") it runs behind obfs-server.
inline Peer StartSsServer(const std::string& method, const std::string& password, const std::string& obfs = {}) {
  Peer p;
  p.port = testsupport::FreeTcpUdpPort();  // -u: it binds UDP on the same port
  std::string bin = FindProgram("ss-server");
  std::vector<std::string> argv = {bin.empty() ? "/usr/bin/ss-server" : bin, "-s", "127.0.0.1", "-p",
                                   std::to_string(p.port), "-k", password, "-m", method, "-u", "-t", "30"};
  if (!obfs.empty()) {
    std::string plugin = FindProgram("obfs-server");
    argv.insert(argv.end(), {"--plugin", plugin.empty() ? "/usr/bin/obfs-server" : plugin, "--plugin-opts",
                             "obfs=" + obfs});
  }
  p.ok = p.daemon->Start(argv, p.port, p.dir->Path() + "/ss-server.out");
  return p;
}

// ss-local: a SOCKS5 port (TCP and UDP) that speaks Shadowsocks to the
// server at serverPort; with obfs it runs behind obfs-local.
inline Peer StartSsLocal(int serverPort, const std::string& method, const std::string& password,
                         const std::string& obfs = {}) {
  Peer p;
  p.port = testsupport::FreeTcpUdpPort();
  std::string bin = FindProgram("ss-local");
  std::vector<std::string> argv = {bin.empty() ? "/usr/bin/ss-local" : bin, "-s", "127.0.0.1", "-p",
                                   std::to_string(serverPort), "-b", "127.0.0.1", "-l", std::to_string(p.port),
                                   "-k", password, "-m", method, "-u", "-t", "30"};
  if (!obfs.empty()) {
    std::string plugin = FindProgram("obfs-local");
    argv.insert(argv.end(), {"--plugin", plugin.empty() ? "/usr/bin/obfs-local" : plugin, "--plugin-opts",
                             "obfs=" + obfs + ";obfs-host=www.example.com"});
  }
  p.ok = p.daemon->Start(argv, p.port, p.dir->Path() + "/ss-local.out");
  return p;
}

// Every method both Debian programs and this kernel carry.
inline const std::vector<std::string>& PeerMethods() {
  static const std::vector<std::string> m = {
      "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
      "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb",           "aes-192-cfb",
      "aes-256-cfb", "rc4-md5",     "chacha20",    "chacha20-ietf",
  };
  return m;
}

}  // namespace ostrel::testing
