// Debian's openvpn 2.6 as the server of the OpenVPN outbound tests and
// benchmark: certificates made with the openssl program, the server in a
// network namespace of its own joined to this one by a veth pair, and a small
// HTTP server behind the tunnel on the server's tunnel address.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "testsupport/netns.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::testing {

// A file that cannot be opened gives an empty string and no error. The pid readers count on this:
// atoi of empty text is 0, which StopDaemon ignores.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Stops a daemon of ours and waits until it is gone (a daemon's zombie,
// left for init to reap, counts as gone).
inline void StopDaemon(int pid) {
  // kill treats 0 and negative numbers as whole groups of processes, so a missing pid file must
  // not get as far as the call.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  (void)testsupport::WaitUntil(
      [pid] {
        // Signal 0 sends nothing and just asks whether the process can be signalled.
        if (kill(pid, 0) != 0) return true;
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        // The state letter comes two characters after the bracket that closes the program name.
        // The last bracket is searched for because the name may contain one itself. In "42
        // (openvpn) Z 1" the bracket is at 11 and the Z at 13.
        const auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
      },
      std::chrono::seconds(5), std::chrono::milliseconds(10));
}

// Why the server cannot run here; empty when it can.
inline std::string OpenVPNPeerUnavailable() {
  // Stops at the first thing missing, and its text becomes the skip message of the test.
  std::string why;
  if (!testsupport::CanMakeNetns(&why)) return "needs network namespaces and /dev/net/tun: " + why;
  if (!testsupport::HaveProgram("openvpn")) return "needs Debian's openvpn program";
  if (!testsupport::HaveProgram("openssl")) return "needs the openssl program";
  if (!testsupport::HaveProgram("python3")) return "needs python3 for the page server";
  return {};
}

// Defaults describe the common case: UDP, tls-crypt, and a login by user name and password. The
// same struct configures the server and guides the client options, so both sides can be kept in
// step.
struct OpenVPNServerOptions {
  std::string proto = "udp";  // udp or tcp
  bool tlsCrypt = true;
  bool userPass = true;       // auth-user-pass checked by a script, no client certificate
  // comp-lzo of the server: "no" frames without compressing, "yes"
  // compresses what shrinks; empty: no comp-lzo at all.
  std::string lzo;
  // The server's certificate: "server", "client" (for a client only) or
  // "noeku" (no extended key usage at all).
  std::string cert = "server";
  std::string keepalive = "10 60";
  std::string auth = "SHA256";  // the HMAC of CBC data packets
  // Inserted in the middle of the configuration as it stands, so the last line has to end with a
  // newline or it would run into the "ca" line that follows.
  std::string extra;  // more lines of server configuration
};

// Nothing here throws on a failed setup. The constructor leaves a text in Error(), which the
// caller has to check before going on to Start. After that, Start and Stop may alternate, with the
// namespace, certificates and page server staying in place between them.
class OpenVPNPeer {
 public:
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "s3cret";
  static constexpr const char* kTunnelServer = "10.8.0.1";
  static constexpr int kPort = 1194;
  static constexpr int kPagePort = 8080;
  static constexpr int kEchoPort = 9090;

  // Builds in order of dependence, the namespace, the veth pair, the certificates and then the
  // page, and returns at the first failure with error_ set.
  OpenVPNPeer() : ns_("talvane-ovpn") {
    if (!ns_.Ok()) {
      error_ = "could not make a network namespace";
      return;
    }
    // A /30 per process, so parallel test processes do not meet.
    const int pid = static_cast<int>(getpid());
    const int a = 100 + pid % 100, b = (pid / 100) % 64 * 4;
    hostAddr_ = "10." + std::to_string(a) + "." + std::to_string(b) + ".1";
    nsAddr_ = "10." + std::to_string(a) + "." + std::to_string(b) + ".2";
    // At most six digits keep the name at nine characters, or ten with the letter
    // StartDebianClient adds, within the 15 that Linux allows for an interface.
    hostIf_ = "ov" + std::to_string(pid % 1000000) + "h";
    const std::string nsIf = "ov" + std::to_string(pid % 1000000) + "n";
    // The commands are chained with &&, so one status covers them all.
    int st = 0;
    testsupport::Shell("ip link add " + hostIf_ + " type veth peer name " + nsIf + " && ip link set " + nsIf +
                           " netns " + ns_.Name() + " && ip addr add " + hostAddr_ + "/30 dev " + hostIf_ +
                           " && ip link set " + hostIf_ + " up && ip -n " + ns_.Name() + " addr add " + nsAddr_ +
                           "/30 dev " + nsIf + " && ip -n " + ns_.Name() + " link set " + nsIf + " up",
                       &st);
    if (st != 0) {
      error_ = "could not join the namespace with a veth pair";
      return;
    }
    if (!MakeCerts()) return;
    testsupport::Shell("mkdir -p " + dir_.Join("www"));
    dir_.Write("www/index.html", "hello through openvpn\n");
  }
  ~OpenVPNPeer() {
    // Removing one end of a veth pair removes the other as well. Errors are discarded, since the
    // link may never have been made.
    testsupport::Shell("ip link del " + hostIf_ + " 2>/dev/null");
    if (clientNs_) testsupport::Shell("ip -n " + ns_.Name() + " link del " + hostIf_ + "s 2>/dev/null");
  }

  const std::string& Error() const { return error_; }
  const std::string& ServerAddr() const { return nsAddr_; }
  // Reads the file anew on each call, so a caller that polls sees a growing log.
  std::string File(const std::string& name) const { return ReadFile(dir_.Join(name)); }
  std::string Log() const { return File("server.log"); }
  testsupport::Netns& Ns() { return ns_; }

  // Starts the server (and the page server once); false with Error() set.
  bool Start(const OpenVPNServerOptions& o) {
    // Writes a new configuration from o and launches openvpn as a daemon. A server already running
    // must be stopped first, because both would want the same address and port.
    std::string conf = "dev tun\nport " + std::to_string(kPort) + "\nlocal " + nsAddr_ + "\n";
    conf += o.proto == "tcp" ? "proto tcp-server\n" : "proto udp\n";
    // duplicate-cn lets several clients with one name be connected together. All password logins
    // arrive as the same user, so without it a second outbound would push the first one off.
    conf += "server 10.8.0.0 255.255.255.0\ntopology subnet\ndh none\nverb 3\nduplicate-cn\nkeepalive " + o.keepalive + "\n";
    conf += o.extra;
    conf += "ca " + dir_.Join("ca.crt") + "\n";
    const std::string& cert = o.cert;
    conf += "cert " + dir_.Join(cert + ".crt") + "\nkey " + dir_.Join(cert + ".key") + "\n";
    conf += "data-ciphers AES-128-GCM:AES-192-GCM:AES-256-GCM:CHACHA20-POLY1305:AES-128-CBC:AES-192-CBC:AES-256-CBC\n";
    conf += "auth " + o.auth + "\n";
    if (o.tlsCrypt) conf += "tls-crypt " + dir_.Join("tc.key") + "\n";
    if (!o.lzo.empty()) conf += "comp-lzo " + o.lzo + "\n";
    // Needed for the server to compress what it sends. With "no" the framing alone is in use and
    // the line is left out.
    if (o.lzo == "yes") conf += "allow-compression yes\n";
    if (o.userPass) {
      // openvpn passes a file with the user name on line one and the password on line two, and
      // takes exit status 0 as consent. The script compares both lines with the constants above.
      dir_.Write("check.sh", std::string("#!/bin/sh\n[ \"$(sed -n 1p \"$1\")\" = ") + kUser + " ] && [ \"$(sed -n 2p \"$1\")\" = " +
                                 kPassword + " ]\n");
      testsupport::Shell("chmod +x " + dir_.Join("check.sh"));
      conf += "verify-client-cert none\nscript-security 2\nusername-as-common-name\nauth-user-pass-verify " +
              dir_.Join("check.sh") + " via-file\n";
    }
    dir_.Write("server.conf", conf);
    // Without this, WaitLog could find the start message of the previous run and report a server
    // that is not up yet. It also lets tests count log lines for one run.
    testsupport::Shell("rm -f " + dir_.Join("server.log"));
    ns_.Exec("openvpn --config " + dir_.Join("server.conf") + " --log " + dir_.Join("server.log") +
             " --daemon --writepid " + dir_.Join("server.pid"));
    if (!WaitLog("Initialization Sequence Completed")) {
      error_ = "openvpn server did not start:\n" + Log();
      return false;
    }
    // The page server does not belong to the openvpn process and survives Stop, so it is started
    // once. The flag is set when the port is seen listening, and a failed start is tried again
    // next time.
    if (!pageStarted_) {
      // Bound to "::", it serves IPv4 too.
      ns_.Exec("cd " + dir_.Join("www") + " && (python3 -m http.server " + std::to_string(kPagePort) +
               " --bind :: >/dev/null 2>&1 &)");
      pageStarted_ = testsupport::WaitUntil(
          [&] { return ns_.Exec("ss -Hltn sport = :" + std::to_string(kPagePort)).find("LISTEN") != std::string::npos; },
          std::chrono::seconds(10), std::chrono::milliseconds(20));
      if (!pageStarted_) {
        error_ = "page server did not start";
        return false;
      }
    }
    return true;
  }

  // A TCP echo service on kEchoPort in the namespace, for long transfers.
  bool StartEcho() {
    if (echoStarted_) return true;
    const std::string port = std::to_string(kEchoPort);
    // Listens on all IPv4 addresses and not on the tunnel's alone, so it keeps serving when a
    // server restart removes and recreates the tunnel address.
    dir_.Write("echo.py",
               "import socketserver\n"
               "class H(socketserver.BaseRequestHandler):\n"
               "    def handle(self):\n"
               "        while d := self.request.recv(65536):\n"
               "            self.request.sendall(d)\n"
               "socketserver.ThreadingTCPServer.allow_reuse_address = True\n"
               "socketserver.ThreadingTCPServer(('0.0.0.0', " + port + "), H).serve_forever()\n");
    ns_.Exec("(python3 " + dir_.Join("echo.py") + " >/dev/null 2>&1 &)");
    echoStarted_ = testsupport::WaitUntil(
        [&] { return ns_.Exec("ss -Hltn sport = :" + port).find("LISTEN") != std::string::npos; },
        std::chrono::seconds(10), std::chrono::milliseconds(20));
    if (echoStarted_) return true;
    error_ = "echo server did not start";
    return false;
  }

  // Debian's openvpn as a client in a namespace of its own, joined to the
  // server's by a second veth pair; false with Error() set. Commands run in
  // it with ClientNs().Exec.
  bool StartDebianClient(const OpenVPNServerOptions& o, const std::string& cipher) {
    // The namespace and link are made on the first call and reused later. Of o, just the protocol
    // and tls-crypt are read: the login is always by password and the digest SHA256, so the server
    // has to run with settings that match.
    if (!clientNs_) {
      clientNs_ = std::make_unique<testsupport::Netns>("talvane-ovpnc");
      const std::string base = nsAddr_.substr(0, nsAddr_.rfind('.'));
      const std::string third = base.substr(base.rfind('.') + 1);
      const std::string net = base.substr(0, base.rfind('.')) + "." + std::to_string(std::atoi(third.c_str()) + 1);
      const std::string s = hostIf_ + "s", c = hostIf_ + "c";
      int st = 0;
      testsupport::Shell("ip -n " + ns_.Name() + " link add " + s + " type veth peer name " + c + " netns " +
                             clientNs_->Name() + " && ip -n " + ns_.Name() + " addr add " + net + ".1/30 dev " + s +
                             " && ip -n " + ns_.Name() + " link set " + s + " up && ip -n " + clientNs_->Name() +
                             " addr add " + net + ".2/30 dev " + c + " && ip -n " + clientNs_->Name() + " link set " +
                             c + " up && ip -n " + clientNs_->Name() + " route add default via " + net + ".1",
                         &st);
      if (st != 0) {
        error_ = "could not join the client namespace";
        return false;
      }
    }
    // The file that auth-user-pass reads: the user name on the first line, the password on the
    // second.
    dir_.Write("creds.txt", std::string(kUser) + "\n" + kPassword + "\n");
    std::string conf = "client\ndev tun\nnobind\nverb 3\nremote " + nsAddr_ + " " + std::to_string(kPort) + "\n";
    conf += o.proto == "tcp" ? "proto tcp-client\n" : "proto udp\n";
    conf += "ca " + dir_.Join("ca.crt") + "\nauth-user-pass " + dir_.Join("creds.txt") + "\n";
    conf += "data-ciphers " + cipher + "\nauth SHA256\nremote-cert-tls server\n";
    if (o.tlsCrypt) conf += "tls-crypt " + dir_.Join("tc.key") + "\n";
    dir_.Write("client.conf", conf);
    // As with the server's log, an old start message must not be taken for the new client's.
    testsupport::Shell("rm -f " + dir_.Join("client.log"));
    clientNs_->Exec("openvpn --config " + dir_.Join("client.conf") + " --log " + dir_.Join("client.log") +
                    " --daemon --writepid " + dir_.Join("client.pid"));
    if (testsupport::WaitUntil(
            [&] { return File("client.log").find("Initialization Sequence Completed") != std::string::npos; },
            std::chrono::seconds(15), std::chrono::milliseconds(10)))
      return true;
    error_ = "openvpn client did not connect:\n" + File("client.log");
    return false;
  }
  // Valid once StartDebianClient has been called; before that there is no namespace and the
  // pointer is null.
  testsupport::Netns& ClientNs() { return *clientNs_; }
  void StopDebianClient() { StopDaemon(std::atoi(File("client.pid").c_str())); }
  void WritePage(const std::string& name, const std::string& content) { dir_.Write("www/" + name, content); }
  // A file of n bytes served by the page server at /name.
  void ServeFile(const std::string& name, std::size_t n) {
    // Random bytes do not shrink, so the amount sent through the tunnel stays close to n even
    // where compression is on.
    testsupport::Shell("head -c " + std::to_string(n) + " /dev/urandom > " + dir_.Join("www/" + name));
  }

  // Stops the openvpn server alone, using the pid file it wrote, and returns once it has gone or
  // five seconds have passed. Page and echo servers go on running.
  void Stop() {
    StopDaemon(std::atoi(File("server.pid").c_str()));
  }

  // Searches the log from its beginning, so text that is already there counts at once.
  bool WaitLog(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(15)) {
    return testsupport::WaitUntil([&] { return Log().find(text) != std::string::npos; }, limit,
                                  std::chrono::milliseconds(10));
  }

 private:
  // Makes a CA and three certificates signed by it that differ in extended key usage: for servers,
  // for clients, and none. The key for tls-crypt comes from openvpn itself. All of it is valid for
  // or used within one short run, hence the two days.
  bool MakeCerts() {
    const std::string d = dir_.Path();
    auto ext = [&](const std::string& name, const std::string& eku) {
      dir_.Write(name + ".ext", "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyAgreement\n"
                                "extendedKeyUsage=" + eku + "\n");
    };
    ext("server", "serverAuth");
    ext("client", "clientAuth");
    dir_.Write("noeku.ext", "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyAgreement\n");
    std::string cmd = "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                      "-keyout ca.key -out ca.crt -days 2 -subj /CN=talvane-test-ca "
                      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
    for (const char* n : {"server", "client", "noeku"})
      cmd += std::string(" && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ") + n +
             ".key -out " + n + ".csr -subj /CN=" + n + " && openssl x509 -req -in " + n +
             ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out " + n + ".crt -extfile " + n + ".ext";
    cmd += " && openvpn --genkey tls-crypt tc.key";
    int st = 0;
    // The subshell gathers the output of the whole chain in certs.log, which becomes the error
    // text if a step fails.
    testsupport::Shell("(" + cmd + ") >" + d + "/certs.log 2>&1", &st);
    if (st != 0) {
      error_ = "could not make certificates: " + File("certs.log");
      return false;
    }
    return true;
  }

  // Declared before the namespaces and so destroyed after them, since members go in reverse order.
  testsupport::TempDir dir_{"talvane-ovpn"};
  testsupport::Netns ns_;
  // Made on the first StartDebianClient and null until then, which the destructor uses to tell
  // whether there is a second link to remove.
  std::unique_ptr<testsupport::Netns> clientNs_;
  std::string hostAddr_, nsAddr_, hostIf_;
  std::string error_;
  bool pageStarted_ = false;
  bool echoStarted_ = false;
};

}  // namespace ostrel::testing
