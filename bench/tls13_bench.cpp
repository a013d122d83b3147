// The kernel's own TLS engine against OpenSSL's, measured in one run on the
// same machine, both over loopback TCP with TLS 1.3, X25519, an ECDSA P-256
// certificate and AES-128-GCM:
//
//   - handshakes per second, one client after another;
//   - bulk MB/s of one connection, client to server, in 64 KiB writes.
//
// Each figure is measured in every round; the medians of the rounds are
// printed with the engine's share of OpenSSL's. The share is reported, not
// enforced.
//
//   tls13_bench [--rounds N] [--seconds S]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/report.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/transport/tls13/conn.hpp"

namespace {

using namespace ostrel;
using namespace boost::asio::experimental::awaitable_operators;
namespace ip = boost::asio::ip;
using WallClock = std::chrono::steady_clock;

// Bytes per write and size of each read buffer, for the engine and OpenSSL alike. The writers send
// whole chunks while the readers stop at the total, so a total must be a multiple of this or bytes
// are left unread: 512 MiB is exactly 8192 chunks.
constexpr std::size_t kChunk = 64 * 1024;

// One key and certificate for both stacks, so that both sign with the same key. OpenSSL takes the
// raw pointers; the engine takes the DER form and a reference of its own to the key.
struct Pair {
  EVP_PKEY* key;
  X509* cert;
  transport::tls13::Certificate engineCert;
};

Pair MakeCertificate() {
  Pair p{};
  p.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  p.cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(p.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(p.cert), 1);
  // Valid from an hour before now to an hour after, so a run has to end within the hour.
  X509_gmtime_adj(X509_getm_notBefore(p.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(p.cert), 3600);
  X509_NAME* n = X509_get_subject_name(p.cert);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  // Issuer and subject are the same name and the key signs its own certificate: it is self-signed,
  // which is why both clients are set not to verify it.
  X509_set_issuer_name(p.cert, n);
  X509_set_pubkey(p.cert, p.key);
  X509_sign(p.cert, p.key, EVP_sha256());
  // The first call only returns the encoded length; the second writes the bytes. It also advances
  // the pointer it is given, hence the separate q.
  int len = i2d_X509(p.cert, nullptr);
  transport::tls13::Bytes der(len);
  unsigned char* q = der.data();
  i2d_X509(p.cert, &q);
  p.engineCert.chain.push_back(der);
  // The shared_ptr frees one reference when it goes, so it gets its own; p.key stays valid for the
  // OpenSSL contexts made later.
  EVP_PKEY_up_ref(p.key);
  p.engineCert.key = std::shared_ptr<EVP_PKEY>(p.key, EVP_PKEY_free);
  return p;
}

// --- the engine ----------------------------------------------------------------

struct EngineSide {
  std::shared_ptr<transport::tls13::ClientConfig> client;
  std::shared_ptr<transport::tls13::ServerConfig> server;
};

// Takes the connection by value, so the coroutine's frame keeps it alive while it runs on the
// other strand.
Task<Error> ServerHandshake(std::shared_ptr<transport::tls13::Conn> d) { co_return co_await d->Handshake(); }

// Returns the number of handshakes finished, or -1 on an error. The deadline is looked at only
// between handshakes, so one begun before it is completed and counted.
Task<int> EngineHandshakes(EngineSide s, double seconds) {
  auto [ln, err] = net::ListenTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  if (err) co_return -1;
  int n = 0;
  auto end = WallClock::now() + std::chrono::duration<double>(seconds);
  Strand other = rt::NewStrand();
  auto addr = ln->LocalAddr();
  while (WallClock::now() < end) {
    // The server's side on a strand of its own, as OpenSSL's server thread.
    auto dialed = co_await net::DialTcp(ip::tcp::endpoint(addr.IpAddr(), addr.Port()));
    // Dialling can finish before this accept is called, because the kernel completes the TCP
    // connection from the listen backlog.
    auto accepted = co_await static_cast<net::TcpListener&>(*ln).AcceptOn(other);
    net::ConnPtr a = dialed.value(), b = accepted.value();
    auto c = transport::tls13::Conn::Client(a, s.client);
    auto d = transport::tls13::Conn::Server(b, s.server);
    // Both ends must run at once, since each waits for the other's messages. The && resumes when
    // both are done and yields the client's error first, the server's second.
    auto r = co_await (c->Handshake() && asio::co_spawn(other, ServerHandshake(d), asio::use_awaitable));
    if (std::get<0>(r) || std::get<1>(r)) co_return -1;
    a->Close();
    b->Close();
    ++n;
  }
  ln->Close();
  co_return n;
}

Task<Error> WriteAll(std::shared_ptr<transport::tls13::Conn> c, std::size_t total) {
  std::vector<std::byte> buf(kChunk, std::byte{'x'});
  for (std::size_t done = 0; done < total; done += kChunk) {
    IoResult r = co_await c->Write(buf);
    if (r.err()) co_return r.err();
  }
  co_return Error{};
}

// A read may return less than the buffer holds, so the bytes are summed. It stops at the total and
// not at an end of stream, as the connections are closed only after both sides return.
Task<Error> ReadAllOf(std::shared_ptr<transport::tls13::Conn> c, std::size_t total) {
  std::vector<std::byte> buf(kChunk);
  std::size_t got = 0;
  while (got < total) {
    IoResult r = co_await c->Read(buf);
    if (r.err()) co_return r.err();
    got += r.value();
  }
  co_return Error{};
}

// Client and server on strands of their own, as OpenSSL's two threads.
Task<double> EngineBulk(EngineSide s, std::size_t total) {
  auto [ln, err] = net::ListenTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  if (err) co_return -1;
  auto addr = ln->LocalAddr();
  auto dialed = co_await net::DialTcp(ip::tcp::endpoint(addr.IpAddr(), addr.Port()));
  Strand other = rt::NewStrand();
  auto accepted = co_await static_cast<net::TcpListener&>(*ln).AcceptOn(other);
  ln->Close();
  net::ConnPtr a = dialed.value(), b = accepted.value();
  auto c = transport::tls13::Conn::Client(a, s.client);
  auto d = transport::tls13::Conn::Server(b, s.server);
  auto h = co_await (c->Handshake() && asio::co_spawn(other, ServerHandshake(d), asio::use_awaitable));
  if (std::get<0>(h) || std::get<1>(h)) co_return -1;
  // The clock starts after the handshake, and stops once the reader has the last byte, not when
  // the writer has handed it over.
  auto start = WallClock::now();
  auto r = co_await (WriteAll(c, total) && asio::co_spawn(other, ReadAllOf(d, total), asio::use_awaitable));
  double secs = std::chrono::duration<double>(WallClock::now() - start).count();
  a->Close();
  b->Close();
  if (std::get<0>(r) || std::get<1>(r)) co_return -1;
  // Decimal megabytes: 536870912 bytes in 0.5 s give about 1073.7.
  co_return total / secs / 1e6;
}

// --- OpenSSL -------------------------------------------------------------------

void TcpFds(int& client, int& server) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(l, 1);
  socklen_t len = sizeof a;
  // The bind asked for port 0; this puts the port the kernel chose into a, where the connect below
  // takes it from.
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  client = socket(AF_INET, SOCK_STREAM, 0);
  connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
  server = accept(l, nullptr, nullptr);
  int one = 1;
  // Without Nagle's algorithm, a short last segment is not held back until earlier data is
  // acknowledged.
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  close(l);
}

struct OpensslSide {
  SSL_CTX* client;
  SSL_CTX* server;
};

OpensslSide MakeOpenssl(const Pair& p) {
  OpensslSide o{SSL_CTX_new(TLS_client_method()), SSL_CTX_new(TLS_server_method())};
  for (SSL_CTX* c : {o.client, o.server}) {
    // The version floor, one cipher suite and one group leave nothing to negotiate, which keeps
    // the work equal to the engine's.
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(c, "TLS_AES_128_GCM_SHA256");
    SSL_CTX_set1_groups_list(c, "X25519");
  }
  // By default the server sends session tickets after each handshake, work that the figure should
  // not include.
  SSL_CTX_set_num_tickets(o.server, 0);
  SSL_CTX_use_certificate(o.server, p.cert);
  SSL_CTX_use_PrivateKey(o.server, p.key);
  SSL_CTX_set_verify(o.client, SSL_VERIFY_NONE, nullptr);
  return o;
}

// One server thread for the whole run; each handshake counts once both
// ends have finished it, as for the engine.
int OpensslHandshakes(const OpensslSide& o, double seconds) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(l, 16);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  int toServer[2], done[2];
  if (pipe(toServer) != 0 || pipe(done) != 0) return -1;
  // The thread serves one connection for each 'g' it reads and answers 'y' or 'n' on the other
  // pipe. At most one handshake is therefore under way, as in the engine's loop.
  std::thread srv([&] {
    char go;
    while (read(toServer[0], &go, 1) == 1 && go == 'g') {
      int sf = accept(l, nullptr, nullptr);
      SSL* s = SSL_new(o.server);
      SSL_set_fd(s, sf);
      char ok = SSL_accept(s) == 1 ? 'y' : 'n';
      SSL_free(s);
      close(sf);
      if (write(done[1], &ok, 1) != 1) break;
    }
  });
  int n = 0;
  auto end = WallClock::now() + std::chrono::duration<double>(seconds);
  bool failed = false;
  while (WallClock::now() < end) {
    char go = 'g', ok = 'n';
    if (write(toServer[1], &go, 1) != 1) break;
    int cf = socket(AF_INET, SOCK_STREAM, 0);
    connect(cf, reinterpret_cast<sockaddr*>(&a), sizeof a);
    SSL* c = SSL_new(o.client);
    SSL_set_fd(c, cf);
    int r = SSL_connect(c);
    // SSL_connect can return before the server has checked the client's Finished, so the server's
    // answer is awaited before counting.
    if (read(done[0], &ok, 1) != 1) ok = 'n';
    SSL_free(c);
    close(cf);
    if (r != 1 || ok != 'y') {
      failed = true;
      break;
    }
    ++n;
  }
  // Any byte but 'g' ends the server's loop; without one it would stay blocked in read and the
  // join would never return.
  char stop = 's';
  if (write(toServer[1], &stop, 1) != 1) failed = true;
  srv.join();
  // Closed only after the join, since the thread uses these descriptors.
  for (int fd : {toServer[0], toServer[1], done[0], done[1], l}) close(fd);
  return failed ? -1 : n;
}

double OpensslBulk(const OpensslSide& o, std::size_t total) {
  int cf, sf;
  TcpFds(cf, sf);
  SSL* s = SSL_new(o.server);
  SSL_set_fd(s, sf);
  SSL* c = SSL_new(o.client);
  SSL_set_fd(c, cf);
  // Both calls block on each other's messages, so the accept needs its own thread. It is joined
  // before the reader starts, because two threads must not use one SSL object at once.
  std::thread srv([s] { SSL_accept(s); });
  SSL_connect(c);
  srv.join();
  auto start = WallClock::now();
  // Reading has to go on beside the writing: the socket buffers hold far less than the total, and
  // SSL_write would block for good once they filled.
  std::thread reader([s, total] {
    std::vector<char> buf(kChunk);
    std::size_t got = 0;
    while (got < total) {
      int r = SSL_read(s, buf.data(), static_cast<int>(buf.size()));
      if (r <= 0) break;
      got += r;
    }
  });
  std::vector<char> buf(kChunk, 'x');
  for (std::size_t done = 0; done < total; done += kChunk) SSL_write(c, buf.data(), static_cast<int>(buf.size()));
  reader.join();
  double secs = std::chrono::duration<double>(WallClock::now() - start).count();
  SSL_free(c);
  SSL_free(s);
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
  close(cf);
  close(sf);
  return total / secs / 1e6;
}

using benchreport::Median;

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  double seconds = 1.0;
  // Arguments are taken as flag and value pairs; an unknown pair, or a last flag without a value,
  // is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  Pair p = MakeCertificate();
  EngineSide e;
  e.client = std::make_shared<transport::tls13::ClientConfig>();
  e.client->serverName = "bench";
  e.client->insecureSkipVerify = true;
  auto shape = std::make_shared<transport::tls13::HelloShape>(transport::tls13::DefaultHelloShape());
  // Offering a single suite keeps the server from choosing another, to match the OpenSSL contexts.
  shape->cipherSuites = {transport::tls13::kAes128GcmSha256};
  e.client->shape = shape;
  e.server = std::make_shared<transport::tls13::ServerConfig>();
  e.server->certificate = p.engineCert;
  e.server->groups = {transport::tls13::kGroupX25519};
  OpensslSide o = MakeOpenssl(p);
  const std::size_t total = 512u << 20;

  std::vector<double> hsE, hsO, bulkE, bulkO;
  // Each get() blocks until its run ends, so the four measurements never overlap. Taking all four
  // in every round spreads a slow spell of the machine over both stacks.
  for (int r = 0; r < rounds; ++r) {
    int he = asio::co_spawn(rt::NewStrand(), EngineHandshakes(e, seconds), asio::use_future).get();
    int ho = OpensslHandshakes(o, seconds);
    double be = asio::co_spawn(rt::NewStrand(), EngineBulk(e, total), asio::use_future).get();
    double bo = OpensslBulk(o, total);
    if (he < 0 || ho < 0 || be < 0 || bo < 0) {
      std::fprintf(stderr, "tls13_bench: a measurement failed\n");
      return 1;
    }
    // Counts become rates over the requested time: 5000 handshakes with --seconds 2 are 2500 per
    // second.
    hsE.push_back(he / seconds);
    hsO.push_back(ho / seconds);
    bulkE.push_back(be);
    bulkO.push_back(bo);
  }
  double a = Median(hsE), b = Median(hsO), c = Median(bulkE), d = Median(bulkO);
  // The share is the engine's median over OpenSSL's: 3000 against 4000 prints 75.0 %.
  std::printf("handshakes/s  engine %9.1f  openssl %9.1f  engine/openssl %5.1f %%\n", a, b, 100 * a / b);
  std::printf("bulk MB/s     engine %9.1f  openssl %9.1f  engine/openssl %5.1f %%\n", c, d, 100 * c / d);
  rt::Shutdown();
  return 0;
}
