#include <array>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>

#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/component/tls/certs.hpp"
#include "core/kernel/component/tls/server.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/hub/route/common.hpp"
#include "core/kernel/hub/route/route.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/inbound/auth_listener.hpp"
#include "core/kernel/listener/inbound/namedpipe.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/ntp/time.hpp"

namespace ostrel::hub::route {
namespace {

enum Kind { kPlain, kTLS, kUnix, kPipe };

// The route tree a server carries now. A re-creation that keeps the server
// puts the new tree in place; each request takes the one in force when it
// begins, so connections kept alive are served by the new one.
struct Routes {
  h::Handler handler;
  std::function<bool(const h::RequestHead&)> readBody;
};
class RouteHolder {
 public:
  explicit RouteHolder(std::shared_ptr<const Routes> r) : routes_(std::move(r)) {}
  void Set(std::shared_ptr<const Routes> r) {
    std::lock_guard lk(mu_);
    routes_ = std::move(r);
  }
  std::shared_ptr<const Routes> Get() const {
    std::lock_guard lk(mu_);
    return routes_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Routes> routes_;
};
using RouteHolderPtr = std::shared_ptr<RouteHolder>;

// A plain object, so no capturing lambda becomes a coroutine.
struct Forward {
  RouteHolderPtr holder;
  Task<void> operator()(h::ServerRequest& req, h::ResponseWriter& w) const { return Run(holder->Get(), req, w); }
  static Task<void> Run(std::shared_ptr<const Routes> r, h::ServerRequest& req, h::ResponseWriter& w) {
    co_await r->handler(req, w);
  }
};

struct Slot {
  std::mutex mu;
  std::shared_ptr<h::Server> server;
  std::string addr;
  // What the server was listened with (address, certificates, secret):
  // while a re-creation brings the same, the server and its connections
  // stay and only the route tree is replaced.
  std::string key;
  RouteHolderPtr routes;
};
std::array<Slot, 4>& Slots() {
  static std::array<Slot, 4> slots;
  return slots;
}

std::mutex uiMu;
std::string uiPath;

// An address whose host is a loopback address or "localhost".
bool IsLoopbackAddr(const std::string& addr) {
  auto colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  return !ec && ip.is_loopback();
}

// Requests amid their reply when the server goes (the PUT or PATCH that
// brought the change among them) finish first.
void Stop(Kind k) {
  Slot& s = Slots()[k];
  std::lock_guard lk(s.mu);
  if (s.server) s.server->Drain();
  s.server.reset();
  s.addr.clear();
  s.key.clear();
  s.routes.reset();
}

std::shared_ptr<const Routes> RoutesOf(const Config& c) {
  auto r = std::make_shared<Routes>();
  r->handler = Router(c.IsDebug, c.Secret, c.DohServer, c.Cors);
  r->readBody = BodyGate(c.Secret, c.DohServer);
  return r;
}

// Whether the server in the slot was listened with key: then it stays, with
// the route tree of c.
bool Keep(Kind k, const std::string& key, const Config& c) {
  Slot& s = Slots()[k];
  std::lock_guard lk(s.mu);
  if (!s.server || s.server->Closed() || s.key != key || !s.routes) return false;
  s.routes->Set(RoutesOf(c));
  return true;
}

struct ServeArgs {
  Kind kind;
  std::shared_ptr<h::Server> server;
  net::ListenerPtr listener;
  const char* serveError;
};

Task<void> ServeTask(ServeArgs a) {
  Error e = co_await a.server->Serve(a.listener);
  if (e && a.serveError) log::Errorln(RuntimeFormat{a.serveError}, e.Text());
}

// A server carrying the route tree of c, and the holder of its tree.
struct Served {
  std::shared_ptr<h::Server> server;
  RouteHolderPtr routes;
};
Served ServerOf(const Config& c) {
  auto holder = std::make_shared<RouteHolder>(RoutesOf(c));
  auto s = std::make_shared<h::Server>(Forward{holder});
  s->readBody = [holder](const h::RequestHead& head) { return holder->Get()->readBody(head); };
  return {s, holder};
}

// Stores the server in its slot and serves it.
void Install(Kind k, Served served, net::ListenerPtr l, std::string addr, std::string key, const char* serveError) {
  Slot& s = Slots()[k];
  std::lock_guard lk(s.mu);
  if (s.server) s.server->Drain();
  s.server = served.server;
  s.routes = std::move(served.routes);
  s.addr = std::move(addr);
  s.key = std::move(key);
  rt::Spawn(rt::IoContext().get_executor(), ServeTask({k, served.server, std::move(l), serveError}), "control server");
}

// An empty secret opens the whole interface to everyone who can reach the
// address; that is only acceptable on loopback.
bool SecretRefused(const Config& c, const std::string& addr, const char* listenError) {
  if (!c.Secret.empty() || IsLoopbackAddr(addr)) return false;
  log::Errorln(RuntimeFormat{listenError},
               Sprintf("an empty secret is refused on the non-loopback address %s", addr));
  return true;
}

// A field list that cannot run two fields together.
std::string KeyOf(std::initializer_list<std::string_view> fields) {
  std::string key;
  for (std::string_view f : fields) key += std::to_string(f.size()) + ":" + std::string(f) + ";";
  return key;
}

void start(const Config& c) {
  const std::string key = KeyOf({c.Addr, c.Secret});
  if (!c.Addr.empty() && Keep(kPlain, key, c)) return;
  Stop(kPlain);
  if (c.Addr.empty()) return;
  if (SecretRefused(c, c.Addr, "External controller listen error: %s")) return;
  auto [l, err] = listener::inbound::Listen("tcp", c.Addr);
  if (err) {
    log::Errorln("External controller listen error: %s", err.Text());
    return;
  }
  std::string bound = l->LocalAddr().String();
  log::Infoln("RESTful API listening at: %s", bound);
  Install(kPlain, ServerOf(c), l, bound, key, nullptr);
}

// The handshake comes first, so the chosen protocol decides the framing.
struct TLSWrap {
  tls::ServerContextPtr ctx;
  Task<errors::Result<net::ConnPtr>> operator()(net::ConnPtr conn) const { return Wrap(ctx, std::move(conn)); }
  static Task<errors::Result<net::ConnPtr>> Wrap(tls::ServerContextPtr ctx, net::ConnPtr conn) {
    auto [hctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
    tls::ServerResult r = co_await tls::Server(hctx, conn, ctx);
    cancel();
    if (r.err) co_return errors::Result<net::ConnPtr>{nullptr, r.err};
    co_return errors::Result<net::ConnPtr>{r.conn, {}};
  }
};

bool NegotiatedH2(const net::ConnPtr& c) {
  auto* t = dynamic_cast<tls::Conn*>(c.get());
  return t && t->NegotiatedProtocol() == "h2";
}

void startTLS(const Config& c) {
  const std::string key =
      KeyOf({c.TLSAddr, c.Secret, c.Certificate, c.PrivateKey, c.ClientAuthType, c.ClientAuthCert, c.EchKey});
  if (!c.TLSAddr.empty() && Keep(kTLS, key, c)) return;
  Stop(kTLS);
  if (c.TLSAddr.empty()) return;
  if (SecretRefused(c, c.TLSAddr, "External controller tls listen error: %s")) return;
  auto [loader, lerr] = tls::NewTLSKeyPairLoader(c.Certificate, c.PrivateKey);
  if (lerr) {
    log::Errorln("External controller tls listen error: %s", lerr.Text());
    return;
  }
  auto scfg = std::make_shared<tls::ServerConfig>();
  scfg->Certificate = loader;
  scfg->NextProtos = {"h2", "http/1.1"};
  scfg->Time = [] { return ntp::Now(); };
  if (Error e = listener::inbound::ApplyClientAuth(c.ClientAuthType, c.ClientAuthCert, *scfg)) {
    log::Errorln("External controller tls listen error: %s", e.Text());
    return;
  }
  if (Error e = listener::inbound::ApplyEchKey(c.EchKey, *scfg)) {
    log::Errorln("External controller tls serve error: %s", e.Text());
    return;
  }
  auto [sctx, cerr] = tls::NewServerContext(scfg);
  if (cerr) {
    log::Errorln("External controller tls listen error: %s", cerr.Text());
    return;
  }
  auto [l, err] = listener::inbound::Listen("tcp", c.TLSAddr);
  if (err) {
    log::Errorln("External controller tls listen error: %s", err.Text());
    return;
  }
  std::string bound = l->LocalAddr().String();
  log::Infoln("RESTful API tls listening at: %s", bound);
  Served served = ServerOf(c);
  served.server->wrap = TLSWrap{sctx};
  served.server->isH2 = NegotiatedH2;
  Install(kTLS, std::move(served), l, bound, key, "External controller tls serve error: %s");
}

void startUnix(const Config& c) {
  const std::string key = KeyOf({c.UnixAddr, c.Secret});
  if (!c.UnixAddr.empty() && Keep(kUnix, key, c)) return;
  Stop(kUnix);
  if (c.UnixAddr.empty()) return;
  std::string path = constant::KernelPaths().Resolve(c.UnixAddr);
  if (!constant::KernelPaths().IsSafePath(path)) {
    log::Errorln("External controller unix listen error: %s", constant::KernelPaths().NotSafe(path).Text());
    return;
  }
  std::error_code fec;
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty() && !std::filesystem::exists(parent, fec)) {
    std::filesystem::create_directories(parent, fec);
    if (fec) {
      log::Errorln("External controller unix listen error: %s", fec.message());
      return;
    }
    std::filesystem::permissions(parent, std::filesystem::perms(0755), fec);
  }
  // Only a socket left by an earlier run is replaced; any other file stays.
  // Created owner-only: whoever may connect may control the kernel, the
  // secret is its only other guard.
  auto [l, err] = listener::inbound::ListenUnix(path, 0600);
  if (err) {
    log::Errorln("External controller unix listen error: %s", err.Text());
    return;
  }
  log::Infoln("RESTful API unix listening at: %s", path);
  Install(kUnix, ServerOf(c), l, path, key, "External controller unix serve error: %s");
}

void startPipe(const Config& c) {
  const std::string key = KeyOf({c.PipeAddr, c.Secret});
  if (!c.PipeAddr.empty() && Keep(kPipe, key, c)) return;
  Stop(kPipe);
  if (c.PipeAddr.empty()) return;
  if (!c.PipeAddr.starts_with("\\\\.\\pipe\\")) {
    log::Errorln("External controller pipe listen error: windows namedpipe must start with \"\\\\.\\pipe\\\"");
    return;
  }
  auto [l, err] = listener::inbound::ListenNamedPipe(c.PipeAddr);
  if (err) {
    log::Errorln("External controller pipe listen error: %s", err.Text());
    return;
  }
  log::Infoln("RESTful API pipe listening at: %s", c.PipeAddr);
  Install(kPipe, ServerOf(c), l, c.PipeAddr, key, "External controller pipe serve error: %s");
}

}  // namespace

void ReCreateServer(const Config& cfg) {
  // One task per kind; each replaces only its own slot.
  asio::post(rt::BlockingPool(), [cfg] { start(cfg); });
  asio::post(rt::BlockingPool(), [cfg] { startTLS(cfg); });
  asio::post(rt::BlockingPool(), [cfg] { startUnix(cfg); });
  asio::post(rt::BlockingPool(), [cfg] { startPipe(cfg); });
}

std::string ListeningAddr() {
  std::lock_guard lk(Slots()[kPlain].mu);
  return Slots()[kPlain].addr;
}

std::string ListeningTLSAddr() {
  std::lock_guard lk(Slots()[kTLS].mu);
  return Slots()[kTLS].addr;
}

void SetUIPath(std::string path) {
  std::lock_guard lk(uiMu);
  uiPath = std::move(path);
}

std::string UIPath() {
  std::lock_guard lk(uiMu);
  return uiPath;
}

}  // namespace ostrel::hub::route
