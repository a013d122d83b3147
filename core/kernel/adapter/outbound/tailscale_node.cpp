#include "core/kernel/adapter/outbound/tailscale_node.hpp"

#include "core/kernel/adapter/outbound/tailscale_hooks.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/relay.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/component/dialer/system_dialer.hpp"
#include "core/kernel/constant/version.hpp"
#include "core/kernel/log/log.hpp"
#include "libtsbridge.h"
#include "tsbridge_digest.hpp"

namespace ostrel::outbound::tsnode {

namespace {

using Json = nlohmann::json;

std::mutex sinksMu;
std::map<std::uint64_t, std::shared_ptr<const Sink>> sinks;
std::atomic<std::uint64_t> sinkSeq{0};

std::shared_ptr<const Sink> FindSink(std::uint64_t id) {
  std::lock_guard lk(sinksMu);
  auto it = sinks.find(id);
  return it == sinks.end() ? nullptr : it->second;
}

std::string ErrText(const Error& e) { return e ? e.Text() : std::string("<nil>"); }

// The report of a bridge call reaches the task that waits for it.
void OnDone(std::uint64_t arg, int final, const char* err, const char* data, std::size_t len, int fd) {
  auto* holder = reinterpret_cast<std::shared_ptr<ReportChan>*>(arg);
  Report r;
  r.final = final != 0;
  if (err) r.err = Error::New(err);
  if (data) r.data.assign(data, len);
  r.fd = fd;
  if (!(*holder)->Send(std::move(r)) && fd >= 0) ::close(fd);
  if (final) {
    (*holder)->Close();
    delete holder;
  }
}

void OnLog(std::uint64_t sink, int debug, const char* msg, std::size_t len) {
  auto s = FindSink(sink);
  if (!s) return;
  std::string_view text(msg, len);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (debug) log::Debugln("[Tailscale](%s) %s", s->name, text);
  else log::Infoln("[Tailscale](%s) %s", s->name, text);
}

Task<errors::Result<int>> DialForNode(std::shared_ptr<const Sink> s, std::string network, std::string address) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), dialer::SystemDialer::kDefaultConnectTimeout);
  constant::DialResult r = co_await s->dialer->DialContext(ctx, network, address);
  cancel();
  if (r.err()) co_return r.err();
  net::ConnPtr conn = r.value();
  // A plain socket goes over as it is; anything else through a local pair.
  if (net::TcpConn* tcp = net::SocketBelow(conn.get())) {
    int fd = ::fcntl(tcp->NativeHandle(), F_DUPFD_CLOEXEC, 0);
    int saved = errno;
    conn->Close();
    if (fd < 0) co_return Error::New(std::strerror(saved));
    co_return errors::Result<int>(fd, {});
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    int saved = errno;
    conn->Close();
    co_return Error::New(std::strerror(saved));
  }
  net::ConnPtr local = co_await AdoptStream(sv[1], net::Addr(), net::Addr());
  auto ex = co_await asio::this_coro::executor;
  rt::Spawn(ex, net::Relay(conn, local), "tailscale system dial");
  co_return errors::Result<int>(sv[0], {});
}

// The node's dial over the host network, on a thread of the library's.
int OnDial(std::uint64_t sink, const char* network, const char* address, char** err) {
  auto s = FindSink(sink);
  if (!s) {
    *err = ::strdup("tailscale outbound closed");
    return -1;
  }
  log::Debugln("[Tailscale](%s) SystemDialer: start dial %s %s", s->name, network, address);
  errors::Result<int> r = rt::RunAndWait(DialForNode(s, network, address));
  log::Debugln("[Tailscale](%s) SystemDialer: finish dial %s %s, err: %s", s->name, network, address,
               ErrText(r.err()));
  if (r.err()) {
    *err = ::strdup(r.err().Text().c_str());
    return -1;
  }
  return r.value();
}

errors::Result<asio::ip::tcp::endpoint> ParseEndpoint(const std::string& text) {
  auto hp = net::SplitHostPort(text);
  if (hp.err()) return hp.err();
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
  if (!net::ParseIp(hp.value().host, ip) || !net::ParsePort(hp.value().port, port))
    return Errorf("tailscale: bad address %s", text);
  return {asio::ip::tcp::endpoint(ip, port), {}};
}

// Each datagram on the local pair starts with its peer: the family (4 or
// 6), sixteen address bytes and the port, big-endian.
constexpr std::size_t kHeader = 19;

void PutHeader(std::array<std::uint8_t, kHeader>& h, const boost::asio::ip::address& ip, std::uint16_t port) {
  auto a = constant::Unmap(ip);
  h[0] = a.is_v4() ? 4 : 6;
  auto b = a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes() : a.to_v6().to_bytes();
  std::memcpy(h.data() + 1, b.data(), 16);
  h[17] = static_cast<std::uint8_t>(port >> 8);
  h[18] = static_cast<std::uint8_t>(port);
}

std::optional<net::Addr> ParseHeader(const std::array<std::uint8_t, kHeader>& h) {
  if (h[0] != 4 && h[0] != 6) return std::nullopt;
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), h.data() + 1, 16);
  boost::asio::ip::address ip = asio::ip::address_v6(b);
  if (h[0] == 4) ip = constant::Unmap(ip);
  return net::Addr::Udp(ip, static_cast<std::uint16_t>(h[17] << 8 | h[18]));
}

// The node's datagram socket, through the local pair the bridge relays.
class BridgePacketConn final : public net::PacketConn {
 public:
  BridgePacketConn(std::shared_ptr<net::UdpConn> sock, net::Addr local) : sock_(std::move(sock)), local_(std::move(local)) {}
  ~BridgePacketConn() override { sock_->Close(); }

  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override {
    std::array<std::uint8_t, kHeader> h{};
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) co_return net::PacketReadResult{0, {}, errors::NetClosed()};
      iovec iov[2] = {{h.data(), h.size()}, {p.data(), p.size()}};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = 2;
      ssize_t n = ::recvmsg(sock_->NativeHandle(), &msg, MSG_DONTWAIT);
      if (n >= 0) {
        auto from = static_cast<std::size_t>(n) >= kHeader ? ParseHeader(h) : std::nullopt;
        if (!from) continue;
        co_return net::PacketReadResult{static_cast<std::size_t>(n) - kHeader, *from, {}};
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        co_return net::PacketReadResult{0, {}, closed_ ? errors::NetClosed() : Error::New(std::strerror(errno))};
      if (Error e = co_await sock_->WaitReadable(net::Seen::kWouldBlock)) co_return net::PacketReadResult{0, {}, e};
    }
  }

  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override {
    if (!to.IsIp()) co_return IoResult{0, Error::New("udp write to " + to.String() + ": address is not an IP")};
    std::array<std::uint8_t, kHeader> h{};
    PutHeader(h, to.IpAddr(), to.Port());
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) co_return IoResult{0, errors::NetClosed()};
      iovec iov[2] = {{h.data(), h.size()}, {const_cast<std::byte*>(p.data()), p.size()}};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = 2;
      ssize_t n = ::sendmsg(sock_->NativeHandle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) co_return IoResult{p.size(), {}};
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        co_return IoResult{0, closed_ ? errors::NetClosed() : Error::New(std::strerror(errno))};
      boost::system::error_code ec;
      co_await sock_->Socket().async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return IoResult{0, closed_ ? errors::NetClosed() : Error::FromCode(ec)};
    }
  }

  void Close() override {
    closed_.store(true, std::memory_order_release);
    sock_->Close();
  }
  net::Addr LocalAddr() const override { return local_; }
  Error SetReadDeadline(TimePoint t) override { return sock_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return sock_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<net::UdpConn> sock_;
  net::Addr local_;
  std::atomic<bool> closed_{false};
};

// The bridge library's calls, once it is open.
struct Api {
  decltype(&TsInit) init = nullptr;
  decltype(&TsNodeNew) nodeNew = nullptr;
  decltype(&TsNodeFree) nodeFree = nullptr;
  decltype(&TsCancel) cancel = nullptr;
  decltype(&TsCall) call = nullptr;
  // Absent from a library built without the host hooks.
  int (*setHostHooks)(ts_listen_fn, ts_lookup_fn) = nullptr;
};

// The library beside the program first (where it is installed), else where
// this build made it.
std::vector<std::string> BridgeCandidates() {
  std::vector<std::string> out;
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::string dir(exe, static_cast<std::size_t>(n));
    dir.resize(dir.rfind('/') + 1);
    out.push_back(dir + "libtsbridge.so");
  }
  out.push_back(TALVANE_TSBRIDGE_BUILD_PATH);
  return out;
}

std::string HexDigest(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : md) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 15]);
  }
  return hex;
}

}  // namespace

errors::Result<std::string> ReadBridge(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: %s", path, std::strerror(errno));
  std::string bytes;
  in.seekg(0, std::ios::end);
  bytes.resize(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)));
  in.seekg(0);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return Errorf("read %s: short read", path);
  if (HexDigest(bytes) != TALVANE_TSBRIDGE_DIGEST) return Error::New(path + " is not the library this core was built with");
  return {std::move(bytes), {}};
}

namespace {

// Opens the library from a private copy whose digest is the one this build
// was made with, so no file changed after the check is ever run.
errors::Result<Api> OpenBridge() {
  std::string why = "not found";
  for (const std::string& path : BridgeCandidates()) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    auto read = ReadBridge(path);
    if (read.err()) {
      why = read.err().Text();
      continue;
    }
    const std::string& bytes = read.value();
    int fd = ::memfd_create("libtsbridge.so", MFD_CLOEXEC);
    if (fd < 0) return Errorf("tailscale: the Tailscale client library cannot be opened: %s", std::strerror(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    void* h = done == bytes.size() ? ::dlopen(self.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    const char* err = h ? nullptr : ::dlerror();
    ::close(fd);
    if (!h) return Errorf("tailscale: the Tailscale client library cannot be opened: %s", err ? err : "short write");
    Api api;
    api.init = reinterpret_cast<decltype(api.init)>(::dlsym(h, "TsInit"));
    api.nodeNew = reinterpret_cast<decltype(api.nodeNew)>(::dlsym(h, "TsNodeNew"));
    api.nodeFree = reinterpret_cast<decltype(api.nodeFree)>(::dlsym(h, "TsNodeFree"));
    api.cancel = reinterpret_cast<decltype(api.cancel)>(::dlsym(h, "TsCancel"));
    api.call = reinterpret_cast<decltype(api.call)>(::dlsym(h, "TsCall"));
    api.setHostHooks = reinterpret_cast<decltype(api.setHostHooks)>(::dlsym(h, "TsSetHostHooks"));
    if (!api.init || !api.nodeNew || !api.nodeFree || !api.cancel || !api.call)
      return Error::New("tailscale: the Tailscale client library lacks a call this core needs");
    return {api, {}};
  }
  return Errorf("tailscale: the Tailscale client library cannot be opened: %s", why);
}

std::string ProcessVersion() { return std::string(constant::KernelName) + " " + std::string(constant::KernelVersion); }

// The library, opened and set up once per process.
const errors::Result<Api>& Bridge() {
  static const errors::Result<Api> api = [] {
    errors::Result<Api> r = OpenBridge();
    if (!r.err()) {
      std::string v = ProcessVersion();
      r.value().init(&OnDone, &OnLog, &OnDial, v.data());
      if (r.value().setHostHooks) r.value().setHostHooks(&OnListen, &OnLookup);
    }
    return r;
  }();
  return api;
}

}  // namespace

void SetProcessEnvironment() {
  ::setenv("TS_NO_LOGS_NO_SUPPORT", "true", 1);
  // Named now, while no other thread reads the environment: the bridge sets
  // it to each node's state folder as the node starts, and replacing a
  // variable that exists leaves every earlier value readable.
  ::setenv("TS_LOGS_DIR", "", 1);
}

Error InitProcess() { return Bridge().err(); }

bool HostHooksIn() { return !Bridge().err() && Bridge().value().setHostHooks != nullptr; }

std::shared_ptr<const Sink> SinkOf(std::uint64_t id) { return FindSink(id); }

net::PacketConnPtr AdoptFramedPackets(std::shared_ptr<net::UdpConn> sock, net::Addr local) {
  return std::make_shared<BridgePacketConn>(std::move(sock), std::move(local));
}

Node::Node(Settings s, std::shared_ptr<const Sink> sink) : settings_(std::move(s)) {
  sinkId_ = ++sinkSeq;
  std::lock_guard lk(sinksMu);
  sinks[sinkId_] = std::move(sink);
}

Node::~Node() {
  if (id_ > 0) Bridge().value().nodeFree(id_);
  std::lock_guard lk(sinksMu);
  sinks.erase(sinkId_);
}

Task<Error> Node::Open() {
  if (id_ > 0) co_return Error{};
  // The first open reads and checks the library: off the io threads.
  Error e = co_await rt::Offload(&InitProcess);
  if (e) co_return e;
  Json cfg = {{"dir", settings_.stateDir},         {"hostname", settings_.hostname},
              {"authKey", settings_.authKey},      {"controlURL", settings_.controlURL},
              {"ephemeral", settings_.ephemeral}, {"sink", sinkId_}};
  std::string text = cfg.dump();
  id_ = Bridge().value().nodeNew(text.data(), text.size());
  if (id_ <= 0) co_return Error::New("tailscale: the node's settings were refused");
  co_return Error{};
}

std::shared_ptr<ReportChan> Node::Stream(const char* method, std::string args, const ContextPtr& ctx) {
  auto ch = std::make_shared<ReportChan>(16);
  auto* holder = new std::shared_ptr<ReportChan>(ch);
  std::int64_t op = Bridge().value().call(id_, const_cast<char*>(method), args.data(), args.size(), reinterpret_cast<std::uint64_t>(holder));
  ctx->AfterFunc([op] { Bridge().value().cancel(op); });
  return ch;
}

Task<Report> Node::Call(const char* method, std::string args, ContextPtr ctx) {
  auto ch = std::make_shared<ReportChan>(1);
  auto* holder = new std::shared_ptr<ReportChan>(ch);
  std::int64_t op = Bridge().value().call(id_, const_cast<char*>(method), args.data(), args.size(), reinterpret_cast<std::uint64_t>(holder));
  Context::CallbackId cb = ctx->AfterFunc([op] { Bridge().value().cancel(op); });
  std::optional<Report> r = co_await ch->AsyncReceive();
  ctx->Stop(cb);
  if (!r) co_return Report{true, Error::New("tailscale: the bridge gave no report"), {}, -1};
  // A call cut short by ctx reports the context's own error, with what
  // the bridge added to it.
  constexpr std::string_view kCanceled = "context canceled";
  if (r->err && ctx->Err() && r->err.Text().rfind(kCanceled, 0) == 0) {
    if (r->fd >= 0) ::close(r->fd);
    std::string rest = r->err.Text().substr(kCanceled.size());
    co_return Report{true, rest.empty() ? ctx->Err() : Error::New(ctx->Err().Text() + rest), {}, -1};
  }
  co_return std::move(*r);
}

Task<errors::Result<Node::Addrs>> Node::OwnAddrs(ContextPtr ctx) {
  Report r = co_await Call("addrs", std::string(), std::move(ctx));
  if (r.err) co_return r.err;
  Json j = Json::parse(r.data, nullptr, false);
  if (!j.is_object()) co_return Error::New("tailscale: bad address report");
  co_return errors::Result<Addrs>(Addrs{j.value("ip4", std::string()), j.value("ip6", std::string())}, {});
}

Task<net::ConnPtr> AdoptStream(int fd, net::Addr local, net::Addr remote) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  boost::system::error_code ec;
  s.assign(asio::ip::tcp::v4(), fd, ec);
  auto ep = [](const net::Addr& a) {
    return a.IsIp() ? asio::ip::tcp::endpoint(a.IpAddr(), a.Port()) : asio::ip::tcp::endpoint();
  };
  co_return std::make_shared<net::TcpConn>(std::move(s), ep(remote), ep(local), true);
}

Task<constant::DialResult> Node::DialTCP(ContextPtr ctx, std::string local, std::string remote) {
  Json args = {{"Local", local}, {"Remote", remote}};
  Report r = co_await Call("dialTCP", args.dump(), std::move(ctx));
  if (r.err) co_return constant::DialResult(r.err);
  Json j = Json::parse(r.data, nullptr, false);
  auto l = ParseEndpoint(j.is_object() ? j.value("local", std::string()) : std::string());
  auto rm = ParseEndpoint(j.is_object() ? j.value("remote", std::string()) : std::string());
  net::Addr la = l.err() ? net::Addr() : net::Addr::Tcp(l.value().address(), l.value().port());
  net::Addr ra = rm.err() ? net::Addr() : net::Addr::Tcp(rm.value().address(), rm.value().port());
  net::ConnPtr c = co_await AdoptStream(r.fd, la, ra);
  co_return constant::DialResult(std::move(c), {});
}

Task<errors::Result<net::PacketConnPtr>> Node::ListenUDP(ContextPtr ctx, std::string local) {
  Json args = {{"Local", local}};
  Report r = co_await Call("listenUDP", args.dump(), std::move(ctx));
  if (r.err) co_return r.err;
  Json j = Json::parse(r.data, nullptr, false);
  auto l = ParseEndpoint(j.is_object() ? j.value("local", std::string()) : std::string());
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket s(ex);
  boost::system::error_code ec;
  s.assign(asio::ip::udp::v4(), r.fd, ec);
  auto sock = std::make_shared<net::UdpConn>(std::move(s));
  net::Addr la = l.err() ? net::Addr() : net::Addr::Udp(l.value().address(), l.value().port());
  co_return errors::Result<net::PacketConnPtr>(std::make_shared<BridgePacketConn>(std::move(sock), la), {});
}

}  // namespace ostrel::outbound::tsnode
