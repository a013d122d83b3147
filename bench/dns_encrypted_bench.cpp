// Query rate of the encrypted upstream clients against a local unbound:
// DNS over TLS (pooled connections) beside plain UDP to the same server in
// the same run, with 64 queries in flight; DNS over HTTPS against nghttpd
// serving a prepared answer over HTTP/2. Skips when a peer is missing.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/kernel/component/tls/config.hpp"
#include "core/kernel/common/queue/wait_group.hpp"
#include "core/kernel/dns/client/encrypted.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::dns {
namespace {

// A root pool holding only the given PEM certificates.
tls::CertPoolPtr PoolOf(const std::string& pem) {
  auto pool = std::make_shared<tls::CertPool>();
  pool->AppendPEM(pem);
  return pool;
}


// Run starts this many workers and each awaits one exchange at a time, so at most 64 queries are
// outstanding.
constexpr int kInFlight = 64;

// Setup failures are kept in `error` instead of thrown, so BM_Upstream has to test it before using
// a port. The destructor runs either way, also after an early return from the constructor.
struct Peers {
  std::string dir, error;
  int tlsPort = 0, udpPort = 0, dohPort = 0;
  testsupport::Daemon unbound, nghttpd;

  Peers() {
    dir = testsupport::MakeTempDir("talvane-dnsbench");
    std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
    std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext "
                       "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      error = "openssl is needed";
      return;
    }
    std::ifstream f(cert);
    std::stringstream pem;
    pem << f.rdbuf();
    // Clients trust the self-signed certificate made above only through this hook, so it is set
    // before any client exists. The pool is built once and shared by each call of the hook.
    SetUpstreamTLSHook([pool = PoolOf(pem.str())](tls::Config& c) { c.RootCAs = pool; });
    tlsPort = testsupport::FreePort();
    udpPort = testsupport::FreeTcpUdpPort();
    // The stream is a temporary, closed at the end of this statement, so the whole config is on
    // disk before unbound reads it.
    std::ofstream(dir + "/u.conf") << "server:\n  interface: 127.0.0.1@" << tlsPort << "\n  interface: 127.0.0.1@" << udpPort
                                   << "\n  tls-port: " << tlsPort << "\n  tls-service-key: \"" << key
                                   << "\"\n  tls-service-pem: \"" << cert << "\"\n  do-daemonize: no\n  username: \"\"\n"
                                   << "  chroot: \"\"\n  directory: \"" << dir << "\"\n  pidfile: \"" << dir
                                   << "/u.pid\"\n  use-syslog: no\n  verbosity: 0\n  do-ip6: no\n  num-threads: 2\n"
                                   << "  access-control: 127.0.0.0/8 allow\n  local-zone: \"test.\" static\n"
                                   << "  local-data: \"bench.test. 60 IN A 192.0.2.1\"\n";
    if (!unbound.Start({testsupport::FindProgram("unbound"), "-d", "-c", dir + "/u.conf"}, tlsPort, dir + "/u.log")) {
      error = "unbound: " + unbound.Error();
      return;
    }
    dnsmsg::Msg q;
    q.SetQuestion("bench.test.", dnsmsg::TypeA);
    // The reply is a fixed file, so one ID has to do for all requests. It carries the question and
    // no answer records.
    q.id = 0;
    dnsmsg::Msg r = q;
    r.response = true;
    std::vector<std::uint8_t> wire;
    (void)r.Pack(wire);
    // nghttpd serves `dir` as its root, so the file name has to match the /dns-query path in the
    // URL BM_Upstream builds.
    std::ofstream(dir + "/dns-query", std::ios::binary).write(reinterpret_cast<const char*>(wire.data()), wire.size());
    dohPort = testsupport::FreePort();
    if (!nghttpd.Start({testsupport::FindProgram("nghttpd"), "-d", dir, "--address=127.0.0.1", std::to_string(dohPort), key,
                        cert},
                       dohPort, dir + "/n.log"))
      error = "nghttpd: " + nghttpd.Error();
  }
  // Both daemons stop before the directory with their config and keys goes. The error_code
  // overload keeps a failed removal from throwing out of a destructor.
  ~Peers() {
    unbound.Stop();
    nghttpd.Stop();
    SetUpstreamTLSHook({});
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Built on the first call and shared by the three cases; a failed setup is kept too, so each later
// case skips with the same error.
Peers& P() {
  static Peers p;
  return p;
}

Task<void> Worker(ClientPtr c, std::shared_ptr<std::atomic<int>> left, std::shared_ptr<std::atomic<int>> failed,
                  std::shared_ptr<queue::WaitGroup> wg) {
  // fetch_sub returns the value before the decrement, so 5000 queries give exactly 5000 claims.
  // Each of the 64 workers then makes one losing claim, leaving the counter at -64.
  while (left->fetch_sub(1) > 0) {
    dnsmsg::Msg q;
    q.SetQuestion("bench.test.", dnsmsg::TypeA);
    MsgResult r = co_await c->ExchangeContext(Context::Background(), q);
    // A failed exchange has used up its claim and is not retried, so it still counts towards the
    // query rate.
    if (r.err()) ++*failed;
  }
  wg->Done();
}

// Blocks the calling thread until the last worker is done, so the failure count it reads is final.
int Run(ClientPtr c, int queries) {
  auto left = std::make_shared<std::atomic<int>>(queries);
  auto failed = std::make_shared<std::atomic<int>>(0);
  auto wg = std::make_shared<queue::WaitGroup>();
  for (int i = 0; i < kInFlight; ++i) {
    // Counted before the spawn, as a worker could otherwise call Done before it was added.
    wg->Add(1);
    rt::Spawn(rt::NewStrand(), Worker(c, left, failed, wg), "bench.dns");
  }
  wg->Wait();
  return failed->load();
}

ClientPtr Make(const std::string& net, const std::string& addr) {
  NameServer ns;
  ns.Net = net;
  ns.Addr = addr;
  return Transform({ns}, nullptr).front();
}

void BM_Upstream(benchmark::State& state) {
  Peers& p = P();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  ClientPtr c;
  // The argument picks the transport: 0 is UDP, 1 is TLS, 2 is HTTPS. The first two take
  // host:port, the last a full URL.
  switch (state.range(0)) {
    case 0: c = Make("udp", "127.0.0.1:" + std::to_string(p.udpPort)); break;
    case 1: c = Make("tls", "127.0.0.1:" + std::to_string(p.tlsPort)); break;
    default: c = Make("https", "https://localhost:" + std::to_string(p.dohPort) + "/dns-query"); break;
  }
  state.SetLabel(c->Address());
  Run(c, 200);  // warm: connections and sessions are up
  int failed = 0;
  constexpr int kQueries = 5000;
  for (auto _ : state) failed += Run(c, kQueries);
  state.counters["queries_per_s"] =
      benchmark::Counter(static_cast<double>(kQueries) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["failed"] = failed;
}

// The queries run on other threads while this one waits, so the rate has to be taken over wall
// time and not over its CPU time.
BENCHMARK(BM_Upstream)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel::dns

BENCHMARK_MAIN();
