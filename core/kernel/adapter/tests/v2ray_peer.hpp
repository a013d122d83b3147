// Debian's v2ray as a test peer: one process per test on free loopback
// ports, its configuration written by the test. Inbound and outbound JSON
// blocks are built here so each test states only its protocol settings.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "core/kernel/adapter/tests/daemons.hpp"

namespace ostrel::testing {

// The user id the v2ray peers of the tests and our outbounds share.
inline constexpr const char* kV2rayUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The whole of a file, for a peer's log in a failure message.
inline std::string ReadFileText(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// streamSettings for network "tcp", "ws", "h2" or "http" (TCP with the
// HTTP header disguise) with TLS on or off; the server side names the
// certificate, the client side skips verification. wsExtra goes into
// wsSettings (early data, for instance).
inline std::string V2rayStream(const std::string& network, bool tls, const TestCert* serverCert,
                               const std::string& path = "/ray", const std::string& wsExtra = "") {
  std::string s = R"({"network":")" + (network == "http" ? std::string("tcp") : network) + R"(")";
  if (tls) {
    s += R"(,"security":"tls","tlsSettings":{)";
    if (serverCert)
      s += R"("certificates":[{"certificateFile":")" + serverCert->certPath + R"(","keyFile":")" +
           serverCert->keyPath + R"("}])";
    else
      s += R"("allowInsecure":true,"serverName":"localhost")";
    s += "}";
  }
  if (network == "ws") s += R"(,"wsSettings":{"path":")" + path + R"(")" + wsExtra + "}";
  if (network == "http") s += R"(,"tcpSettings":{"header":{"type":"http","request":{"path":[")" + path + R"("]}}})";
  if (network == "h2") s += R"(,"httpSettings":{"path":")" + path + R"(","host":["localhost"]})";
  return s + "}";
}

// A v2ray whose one inbound (on the peer's port) is inbound and whose
// outbound is outbound (freedom when empty).
inline Peer StartV2ray(const std::string& inbound, const std::string& outbound = {},
                       const std::string& logLevel = "warning") {
  Peer p;
  p.port = FreePort();
  std::string in = inbound;
  std::string marker = "\"port\":0";
  if (auto at = in.find(marker); at != std::string::npos) in.replace(at, marker.size(), "\"port\":" + std::to_string(p.port));
  std::string conf = R"({"log":{"loglevel":")" + logLevel + R"("},"inbounds":[)" + in + R"(],"outbounds":[)" +
                     (outbound.empty() ? std::string(R"({"protocol":"freedom"})") : outbound) + "]}";
  std::string path = p.dir->File("v2ray.json", conf);
  std::string bin = FindProgram("v2ray");
  p.ok = p.daemon->Start({bin.empty() ? "/usr/bin/v2ray" : bin, "-config", path}, p.port, p.dir->Path() + "/v2ray.out");
  return p;
}

// An outbound's settings aimed at a local peer: loopback, the given id, UDP
// on, the test certificate taken unchecked for "localhost".
template <class Option>
void AimAtLocalPeer(Option& o, int port, const std::string& uuid) {
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UUID = uuid;
  o.UDP = true;
  o.SkipCertVerify = true;
  o.ServerName = "localhost";
}

// A dokodemo-door inbound (port filled in by StartV2ray) that forwards
// every TCP connection and UDP datagram to target port on 127.0.0.1.
inline std::string V2rayForwarder(int target) {
  return R"({"listen":"127.0.0.1","port":0,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" +
         std::to_string(target) + R"(,"network":"tcp,udp"}})";
}

}  // namespace ostrel::testing
