// For QUIC listener tests: a UDP relay in front of a port that keeps what
// clients send, and the ClientHello read back out of a client's Initial
// packets (their keys come from the connection ID, RFC 9001 section 5.2).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/component/tests/ech_fixtures.hpp"
#include "core/kernel/component/tests/tls_fixtures.hpp"
#include "core/kernel/transport/quic/frame.hpp"
#include "core/kernel/transport/quic/packet.hpp"
#include "core/kernel/transport/quic/protection.hpp"

namespace ostrel::listener::testutil {

class RecordingRelay {
 public:
  explicit RecordingRelay(std::uint16_t upstreamPort) {
    front_ = Bound();
    up_.sin_family = AF_INET;
    up_.sin_port = htons(upstreamPort);
    ::inet_pton(AF_INET, "127.0.0.1", &up_.sin_addr);
    thread_ = std::thread([this] { Run(); });
  }
  ~RecordingRelay() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    for (auto& [k, fd] : back_) ::close(fd);
  }
  std::uint16_t Port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // Datagrams the clients sent, in order.
  std::vector<std::vector<std::uint8_t>> FromClients() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  static int Bound() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  void Run() {
    std::uint8_t buf[65536];
    std::map<int, sockaddr_in> clientOf;  // upstream socket -> client
    while (!stop_) {
      std::vector<pollfd> fds{{front_, POLLIN, 0}};
      for (auto& [k, fd] : back_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (const auto& p : fds) {
        if (!(p.revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(p.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        if (p.fd == front_) {
          std::uint64_t key = std::uint64_t{from.sin_addr.s_addr} << 16 | from.sin_port;
          auto it = back_.find(key);
          if (it == back_.end()) {
            it = back_.emplace(key, Bound()).first;
            clientOf[it->second] = from;
          }
          {
            std::lock_guard lk(mu_);
            seen_.emplace_back(buf, buf + n);
          }
          ::sendto(it->second, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&up_), sizeof up_);
        } else {
          const sockaddr_in& to = clientOf[p.fd];
          ::sendto(front_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
      }
    }
  }
  int front_ = -1;
  sockaddr_in up_{};
  std::map<std::uint64_t, int> back_;
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The CRYPTO bytes from offset 0 of the Initial packets in datagrams that
// carry the connection ID of the first one: the client's first ClientHello.
inline std::vector<std::uint8_t> FirstClientHello(const std::vector<std::vector<std::uint8_t>>& datagrams) {
  std::map<std::uint64_t, std::vector<std::uint8_t>> pieces;
  std::optional<transport::quic::ConnectionId> first;
  for (auto d : datagrams) {
    auto h = transport::quic::ParseHeader(transport::quic::Bytes(d.data(), d.size()), 8);
    if (!h || h->type != transport::quic::PacketType::Initial) continue;
    if (!first) first = h->dcid;
    if (!(h->dcid == *first)) continue;
    auto keys = transport::quic::InitialKeys(first->bytes(), false);
    transport::quic::MutBytes pkt(d.data(), h->packetLen);
    std::size_t pnLen = transport::quic::UnprotectHeader(keys.read, pkt, h->pnOffset);
    if (!pnLen) continue;
    std::uint64_t pn = 0;
    for (std::size_t i = 0; i < pnLen; ++i) pn = pn << 8 | pkt[h->pnOffset + i];
    std::size_t hdr = h->pnOffset + pnLen;
    if (!keys.read.Open(pn, transport::quic::Bytes(pkt.data(), hdr), pkt.subspan(hdr))) continue;
    transport::quic::Reader r(transport::quic::Bytes(pkt.data() + hdr, pkt.size() - hdr - transport::quic::kTagLen));
    transport::quic::Frame f;
    while (!r.empty() && transport::quic::ParseFrame(r, f))
      if (f.type == transport::quic::FrameType::Crypto) pieces[f.offset].assign(f.data.begin(), f.data.end());
  }
  std::vector<std::uint8_t> hello;
  for (auto& [off, bytes] : pieces)
    if (off == hello.size()) hello.insert(hello.end(), bytes.begin(), bytes.end());
  return hello;
}

// Connections the clients started: distinct source IDs of Initial packets.
inline std::size_t ClientConnections(const std::vector<std::vector<std::uint8_t>>& datagrams) {
  std::vector<std::vector<std::uint8_t>> ids;
  for (const auto& d : datagrams) {
    auto h = transport::quic::ParseHeader(transport::quic::Bytes(d.data(), d.size()), 8);
    if (!h || h->type != transport::quic::PacketType::Initial) continue;
    std::vector<std::uint8_t> id(h->scid.bytes().begin(), h->scid.bytes().end());
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  return ids.size();
}

inline bool HasText(const std::vector<std::uint8_t>& b, const std::string& s) {
  return std::search(b.begin(), b.end(), s.begin(), s.end()) != b.end();
}

// A QUIC port's ECH set-up: a certificate for the real and the public name
// (ech-port.crt/.key), the port's key (ech.pem) and one of the same id it
// does not hold; the outbound pins the certificate.
struct EchPortFiles {
  tlstest::CertMaker cert{tlstest::CertMaker::Options().Cn("ech port").Names(
      {"DNS:secret.example", "DNS:public.example", "IP:127.0.0.1"})};
  tlstest::TestEchKey served = tlstest::NewEchKey(9, "public.example");
  tlstest::TestEchKey stale = tlstest::NewEchKey(9, "public.example");
  template <class Dir>
  explicit EchPortFiles(Dir& dir) {
    dir.Write("ech-port.crt", cert.CertPEM());
    dir.Write("ech-port.key", cert.KeyPEM());
    dir.Write("ech.pem", served.pem);
  }
  std::string Pin() const {
    std::string der = cert.DER(), out;
    for (std::uint8_t b : transport::tls13::Digest(transport::tls13::HashKind::kSha256, transport::tls13::View(der))) {
      out += "0123456789abcdef"[b >> 4];
      out += "0123456789abcdef"[b & 15];
    }
    return out;
  }
  // A listener's settings that serve them.
  template <class Server>
  static void Serve(Server& c) {
    c.Certificate = "ech-port.crt";
    c.PrivateKey = "ech-port.key";
    c.EchKey = "ech.pem";
  }
  // The two dials: the port's configuration (one connection) and a stale
  // one (a second connection with the port's own).
  struct Dial {
    const char* name;
    const tlstest::TestEchKey* key;
    std::size_t connections;
  };
  std::vector<Dial> Dials() const { return {{"current configuration", &served, 1}, {"stale configuration", &stale, 2}}; }
  static std::string ListOf(const tlstest::TestEchKey& k) {
    transport::tls13::Bytes list = transport::tls13::MarshalECHConfigList({k.config});
    return convert::Base64Encode(std::string(list.begin(), list.end()));
  }
};

// What the relay saw of a dial with ECH: the public name only in the hello,
// and the connections it took.
inline void ExpectPublicNameOnly(RecordingRelay& relay, std::size_t connections) {
  auto seen = relay.FromClients();
  auto hello = FirstClientHello(seen);
  ASSERT_GT(hello.size(), 100u);
  EXPECT_EQ(hello[0], 1);  // a ClientHello
  EXPECT_TRUE(HasText(hello, "public.example"));
  EXPECT_FALSE(HasText(hello, "secret.example"));
  EXPECT_EQ(ClientConnections(seen), connections);
}

}  // namespace ostrel::listener::testutil
