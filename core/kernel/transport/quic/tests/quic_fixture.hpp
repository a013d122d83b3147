// Shared pieces of the QUIC tests: a self-signed certificate and an
// in-memory path between two connections on a virtual clock.
#pragma once

#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/kernel/transport/quic/connection.hpp"
#include "testsupport/cert.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::transport::quic::test {

// One certificate for localhost and 127.0.0.1, made once per program.
inline const testsupport::CertFiles& TestCert() { return testsupport::LocalhostCert(); }

inline TlsClientConfig ClientTls(std::vector<std::string> alpn = {"test"}) {
  TlsClientConfig t;
  t.serverName = "localhost";
  t.alpn = std::move(alpn);
  t.caFile = TestCert().cert;
  return t;
}

inline std::shared_ptr<TlsServerContext> ServerTls(std::vector<std::string> alpn = {"test"}, bool early = false) {
  TlsServerConfig c;
  c.certFile = TestCert().cert;
  c.keyFile = TestCert().key;
  c.alpn = std::move(alpn);
  c.enableEarlyData = early;
  return NewTlsServerContext(c).value();
}

// Two connections joined by a path with a one-way delay, a bandwidth and a
// loss rule, run on a virtual clock.
class Path {
 public:
  struct Options {
    Time delay = 10 * congestion::kMillisecond;
    double loss = 0;                // probability per datagram
    std::uint64_t bytesPerSecond = 0;  // 0: unlimited
    unsigned seed = 1;
    bool retry = false;  // the server's side answers the first Initial with a Retry
  };
  Path(Connection* client, Options o) : c_(client), opt_(o), rng_(o.seed) {}

  Time now = congestion::kSecond;
  std::unique_ptr<Connection> server;
  std::shared_ptr<TlsServerContext> serverTls;
  Config serverConfig;
  std::optional<std::array<std::uint8_t, 16>> serverResetToken;
  std::function<bool(bool toServer, std::vector<std::uint8_t>& d)> filter;  // false drops
  // What the path does to the ECN codepoint of each datagram it carries.
  std::function<std::uint8_t(bool toServer, std::uint8_t ecn)> ecn;
  std::uint64_t delivered = 0, dropped = 0;
  // Datagrams reach the server on the path the client sends by; the
  // client gets only those for a path it has used. Others count here.
  std::set<std::uint64_t> clientPaths = {0};
  std::uint64_t offPathBytes = 0;

  // Runs until done() or the clock passes limit; true when done.
  bool RunUntil(const std::function<bool()>& done, Time limit = 60 * congestion::kSecond) {
    Time end = now + limit;
    std::vector<std::uint8_t> buf(2048);
    while (now < end) {
      if (done()) return true;
      Flush(c_, true, buf);
      if (server) Flush(server.get(), false, buf);
      // Deliver what is due.
      bool progressed = false;
      while (!queue_.empty() && queue_.front().at <= now) {
        auto d = std::move(queue_.front());
        queue_.pop_front();
        Deliver(d);
        progressed = true;
      }
      if (progressed) continue;
      if (done()) return true;
      Time next = end;
      if (!queue_.empty()) next = std::min(next, queue_.front().at);
      Time tc = c_->NextTimer();
      if (tc) next = std::min(next, tc);
      Time ts = server ? server->NextTimer() : 0;
      if (ts) next = std::min(next, ts);
      if (next > now)
        now = next;
      else if (++stalls_ > 100000)
        return done();  // a timer that never moves on: a fault the test shows
      if (tc && tc <= now) c_->OnTimer(now);
      if (ts && ts <= now) server->OnTimer(now);
    }
    return done();
  }

 private:
  struct InFlight {
    Time at;
    bool toServer;
    std::vector<std::uint8_t> data;
    std::uint64_t path = 0;
    std::uint8_t ecn = 0;
  };
  void Flush(Connection* from, bool toServer, std::vector<std::uint8_t>& buf) {
    for (int i = 0; i < 1000; ++i) {
      std::size_t n = from->Send(buf, now);
      if (!n) break;
      std::vector<std::uint8_t> d(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      std::uint64_t onPath = from->sendPath();
      std::uint8_t mark = ecn ? ecn(toServer, from->sendEcn()) : from->sendEcn();
      if (toServer) clientPaths.insert(onPath);
      if (filter && !filter(toServer, d)) {
        ++dropped;
        continue;
      }
      if (opt_.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < opt_.loss) {
        ++dropped;
        continue;
      }
      Time at = now + opt_.delay;
      if (opt_.bytesPerSecond) {
        Time& link = toServer ? upFree_ : downFree_;
        Time tx = static_cast<Time>(n * 1'000'000'000ull / opt_.bytesPerSecond);
        link = std::max(link, now) + tx;
        at = link + opt_.delay;
      }
      auto pos = std::upper_bound(queue_.begin(), queue_.end(), at,
                                  [](Time t, const InFlight& f) { return t < f.at; });
      queue_.insert(pos, InFlight{at, toServer, std::move(d), onPath, mark});
    }
  }
  void Deliver(InFlight& d) {
    ++delivered;
    if (!d.toServer) {
      if (!clientPaths.count(d.path)) {
        offPathBytes += d.data.size();
        return;
      }
      c_->Receive(d.data, now, d.path, d.ecn);
      return;
    }
    if (!server) {
      auto h = ParseHeader(d.data, 8);
      if (!h || h->type != PacketType::Initial) return;
      std::optional<ConnectionId> odcid, retryScid;
      if (opt_.retry) {
        if (!retryScid_) {
          retryScid_ = ConnectionId::Random(8);
          retryOdcid_ = h->dcid;
          const std::uint8_t token[] = {'r', 't'};
          auto r = BuildRetry(kVersion1, h->scid, *retryScid_, h->dcid, Bytes(token, 2));
          Time at = now + opt_.delay;
          auto pos = std::upper_bound(queue_.begin(), queue_.end(), at,
                                      [](Time t, const InFlight& f) { return t < f.at; });
          queue_.insert(pos, InFlight{at, false, std::move(r), 0, 0});
          return;
        }
        if (h->token.empty()) return;
        odcid = retryOdcid_;
        retryScid = retryScid_;
      }
      auto [s, err] = Connection::Server(serverConfig, serverTls ? serverTls : ServerTls(), *h, now, odcid,
                                         retryScid, serverResetToken);
      if (err) return;
      server = std::move(s);
    }
    server->Receive(d.data, now, d.path, d.ecn);
  }
  std::optional<ConnectionId> retryScid_, retryOdcid_;
  Connection* c_;
  Options opt_;
  std::mt19937 rng_;
  std::deque<InFlight> queue_;
  Time upFree_ = 0, downFree_ = 0;
  std::uint64_t stalls_ = 0;
};

}  // namespace ostrel::transport::quic::test
