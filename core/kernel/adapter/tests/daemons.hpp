// The proxy daemons the outbound tests talk to, each started on a free
// loopback port with a configuration file of its own. Every start either
// succeeds or tells why (a missing program fails the test; it is never
// skipped).
//
// Peers (Debian packages): dante-server, microsocks, tinyproxy, squid,
// stunnel4, openssl.
#pragma once

#include <memory>
#include <string>

#include "core/kernel/adapter/tests/peers.hpp"

namespace ostrel::testing {

struct Peer {
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  std::unique_ptr<Daemon> daemon = std::make_unique<Daemon>();
  int port = 0;
  bool ok = false;
  std::string Error() const { return daemon->Error(); }
};

inline Peer StartTinyproxy(const std::string& basicUser = {}, const std::string& basicPass = {}) {
  Peer p;
  p.port = FreePort();
  std::string conf = "User nobody\nGroup nogroup\nPort " + std::to_string(p.port) +
                     "\nListen 127.0.0.1\nTimeout 60\nLogLevel Info\nMaxClients 100\nAllow 127.0.0.1\n"
                     "DisableViaHeader Yes\n";
  if (!basicUser.empty()) conf += "BasicAuth " + basicUser + " " + basicPass + "\n";
  std::string path = p.dir->File("tinyproxy.conf", conf);
  p.ok = p.daemon->Start({FindProgram("tinyproxy").empty() ? "/usr/bin/tinyproxy" : FindProgram("tinyproxy"), "-d",
                          "-c", path},
                         p.port, p.dir->Path() + "/tinyproxy.out");
  return p;
}

inline Peer StartSquid() {
  Peer p;
  p.port = FreePort();
  const std::string& d = p.dir->Path();
  std::string conf = "http_port 127.0.0.1:" + std::to_string(p.port) +
                     "\nhttp_access allow all\ncache deny all\naccess_log none\ncache_log " + d +
                     "/cache.log\npid_filename " + d + "/squid.pid\ncoredump_dir " + d +
                     "\ncache_effective_user proxy\nshutdown_lifetime 0 seconds\n";
  std::string path = p.dir->File("squid.conf", conf);
  std::string bin = FindProgram("squid");
  p.ok = p.daemon->Start({bin.empty() ? "/usr/sbin/squid" : bin, "-N", "-f", path}, p.port, d + "/squid.out");
  return p;
}

// A TLS front (stunnel) for a plain TCP service on targetPort.
inline Peer StartStunnel(int targetPort, const TestCert& cert) {
  Peer p;
  p.port = FreePort();
  const std::string& d = p.dir->Path();
  std::string conf = "foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:" + std::to_string(p.port) +
                     "\nconnect = 127.0.0.1:" + std::to_string(targetPort) + "\ncert = " + cert.certPath +
                     "\nkey = " + cert.keyPath + "\n";
  std::string path = p.dir->File("stunnel.conf", conf);
  std::string bin = FindProgram("stunnel4");
  if (bin.empty()) bin = FindProgram("stunnel");
  p.ok = p.daemon->Start({bin.empty() ? "/usr/bin/stunnel4" : bin, path}, p.port, d + "/stunnel.out");
  return p;
}

// Dante with CONNECT and UDP ASSOCIATE for loopback clients, each session
// logged in danted.log; with a user, RFC 1929 authentication against the
// system's user table is required.
inline Peer StartDante(bool userAuth = false) {
  Peer p;
  p.port = FreePort();
  const std::string& d = p.dir->Path();
  std::string conf = "logoutput: " + d + "/danted.log\ninternal: 127.0.0.1 port = " + std::to_string(p.port) +
                     "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: " +
                     std::string(userAuth ? "username" : "none") +
                     "\nuser.privileged: root\nuser.unprivileged: nobody\n"
                     "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                     "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate bindreply udpreply\n"
                     "  log: connect disconnect iooperation }\n";
  std::string path = p.dir->File("danted.conf", conf);
  std::string bin = FindProgram("danted");
  p.ok = p.daemon->Start({bin.empty() ? "/usr/sbin/danted" : bin, "-f", path, "-p", d + "/danted.pid"}, p.port,
                         d + "/danted.out");
  return p;
}

inline Peer StartMicrosocks(const std::string& user = {}, const std::string& pass = {}) {
  Peer p;
  p.port = FreePort();
  std::string bin = FindProgram("microsocks");
  std::vector<std::string> argv = {bin.empty() ? "/usr/bin/microsocks" : bin, "-i", "127.0.0.1", "-p",
                                   std::to_string(p.port)};
  if (!user.empty()) {
    argv.insert(argv.end(), {"-u", user, "-P", pass});
  }
  p.ok = p.daemon->Start(argv, p.port, p.dir->Path() + "/microsocks.out");
  return p;
}

}  // namespace ostrel::testing
