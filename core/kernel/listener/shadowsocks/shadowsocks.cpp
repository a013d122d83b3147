#include "core/kernel/listener/shadowsocks/shadowsocks.hpp"

#include <nlohmann/json.hpp>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/packet/packet.hpp"
#include "core/kernel/common/queue/chan.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/shadowsocks/fallback.hpp"
#include "core/kernel/listener/shadowsocks/udp.hpp"
#include "core/kernel/transport/simpleobfs/obfs.hpp"
#include "core/kernel/transport/shadowsocks/ss2022.hpp"
#include "core/kernel/transport/socks5/socks5.hpp"
#include "core/kernel/transport/uot/uot.hpp"

namespace ostrel::listener::shadowsocks {

namespace ss = ::ostrel::shadowsocks;

std::string ShadowsocksServer::String() const {
  nlohmann::ordered_json j;
  j["Enable"] = Enable;
  j["Listen"] = Listen;
  j["Password"] = Password;
  j["Cipher"] = Cipher;
  j["Users"] = nlohmann::ordered_json::array();
  for (const auto& [name, key] : Users) j["Users"].push_back({{"Name", name}, {"Password", key}});
  j["Udp"] = Udp;
  j["shadow-tls"] = {{"Enable", ShadowTLSEnable}};
  const kcptun::Config& k = KcpTun.Config;
  j["kcp-tun"] = {{"enable", KcpTun.Enable}, {"key", k.Key}, {"crypt", k.Crypt}, {"mode", k.Mode},
                  {"conn", k.Conn}, {"autoexpire", k.AutoExpire}, {"scavengettl", k.ScavengeTTL}, {"mtu", k.MTU},
                  {"ratelimit", k.RateLimit}, {"sndwnd", k.SndWnd}, {"rcvwnd", k.RcvWnd},
                  {"datashard", k.DataShard}, {"parityshard", k.ParityShard}, {"dscp", k.DSCP},
                  {"nocomp", k.NoComp}, {"acknodelay", k.AckNodelay}, {"nodelay", k.NoDelay},
                  {"interval", k.Interval}, {"resend", k.Resend}, {"nc", k.NoCongestion}, {"sockbuf", k.SockBuf},
                  {"smuxver", k.SmuxVer}, {"smuxbuf", k.SmuxBuf}, {"framesize", k.FrameSize},
                  {"streambuf", k.StreamBuf}, {"keepalive", k.KeepAlive}};
  j["simple-obfs"] = {{"Enable", SimpleObfs.Enable}, {"Mode", SimpleObfs.Mode}};
  return j.dump();
}

namespace {

// The UDP-over-TCP version a stream's target asks for, or 0.
int UoTVersion(const socks5::Addr& a) {
  if (a.size() < 2 || a.data()[0] != socks5::AtypDomainName) return 0;
  std::string_view host(reinterpret_cast<const char*>(a.data() + 2), a.data()[1]);
  if (host == uot::kMagicAddressV1) return 1;
  if (host == uot::kMagicAddressV2) return 2;
  return 0;
}

// A datagram that came over a UDP-over-TCP stream; replies go back on it.
class uotPacket final : public constant::UDPPacket {
 public:
  uotPacket(net::PacketConnPtr pc, net::Addr from, std::vector<std::byte> data)
      : pc_(std::move(pc)), from_(std::move(from)), data_(std::move(data)) {}
  std::span<const std::byte> Data() const override { return data_; }
  void Drop() override { data_.clear(), data_.shrink_to_fit(); }
  net::Addr LocalAddr() const override { return from_; }
  Task<IoResult> WriteBack(std::span<const std::byte> b, net::Addr addr) override {
    co_return co_await pc_->WriteTo(b, addr);
  }

 private:
  net::PacketConnPtr pc_;
  net::Addr from_;
  std::vector<std::byte> data_;
};

// The streams of kcptun's sessions on one UDP socket, handed out as the
// accepted connections of a listener.
class KcpStreams final : public net::Listener, public std::enable_shared_from_this<KcpStreams> {
 public:
  static std::shared_ptr<KcpStreams> Start(std::shared_ptr<net::UdpConn> pc, const kcptun::Config& cfg) {
    auto l = std::make_shared<KcpStreams>(std::move(pc), cfg);
    rt::Spawn(l->pc_->GetExecutor(), Run(l), "shadowsocks kcptun");
    return l;
  }
  KcpStreams(std::shared_ptr<net::UdpConn> pc, const kcptun::Config& cfg)
      : pc_(std::move(pc)), server_(std::make_shared<kcptun::Server>(cfg)) {}

  Task<net::AcceptResult> Accept() override {
    std::optional<net::ConnPtr> c = co_await streams_.AsyncReceive();
    if (!c) co_return net::AcceptResult{nullptr, errors::NetClosed()};
    co_return net::AcceptResult{std::move(*c), {}};
  }
  Error Close() override {
    server_->Close();
    streams_.Close();
    return pc_->Close();
  }
  net::Addr LocalAddr() const override { return pc_->LocalAddr(); }

 private:
  static Task<void> Run(std::shared_ptr<KcpStreams> self) {
    std::weak_ptr<KcpStreams> weak = self;
    (void)co_await self->server_->Serve(self->pc_, [weak](net::ConnPtr s) {
      auto l = weak.lock();
      // More streams waiting than the accept loop takes: the newest waits no more.
      if (!l || !l->streams_.TrySend(s)) s->Close();
    });
    self->streams_.Close();
  }

  std::shared_ptr<net::UdpConn> pc_;
  std::shared_ptr<kcptun::Server> server_;
  queue::Chan<net::ConnPtr> streams_{256};
};

}  // namespace

Task<OpenedStream> OpenServerStream(net::ConnPtr conn, ObfsWrap obfs, ss::MethodPtr method,
                                    std::shared_ptr<ss::SaltFilter> filter) {
  OpenedStream s;
  s.raw = conn;
  if (obfs) conn = obfs(std::move(conn));
  net::ConnPtr c = ss::NewServerConn(std::move(conn), std::move(method), std::move(filter));
  s.raw->SetReadDeadline(std::chrono::steady_clock::now() + kHandshakeTimeout);
  socks5::ReadAddr0Result target = co_await socks5::ReadAddr0(*c);
  if (target.err) {
    s.raw->Close();
    co_return s;
  }
  s.raw->SetReadDeadline(TimePoint{});
  s.conn = std::move(c);
  s.target = std::move(target.addr);
  co_return s;
}

class TCPListener final : public inbound::PortListener {
 public:
  static errors::Result<std::shared_ptr<TCPListener>> New(std::string_view address, ss::MethodPtr method,
                                                            std::shared_ptr<ss::SaltFilter> filter, ObfsWrap obfs,
                                                            constant::TunnelPtr tunnel, Additions additions) {
    auto [ln, err] = inbound::ListenContext(Context::Background(), "tcp", address);
    if (err) return {nullptr, err};
    return On(std::move(ln), address, std::move(method), std::move(filter), obfs, std::move(tunnel),
              std::move(additions));
  }
  // The same streams from another listener (kcptun's).
  static errors::Result<std::shared_ptr<TCPListener>> On(net::ListenerPtr ln, std::string_view address,
                                                           ss::MethodPtr method, std::shared_ptr<ss::SaltFilter> filter,
                                                           ObfsWrap obfs, constant::TunnelPtr tunnel,
                                                           Additions additions) {
    std::shared_ptr<TCPListener> l(new TCPListener());
    l->method_ = std::move(method);
    l->filter_ = std::move(filter);
    l->obfs_ = obfs;
    l->local_ = ln->LocalAddr();
    Start(l, std::move(ln), address, std::move(tunnel), std::move(additions), "shadowsocks");
    return {l, {}};
  }
  const net::Addr& LocalAddr() const { return local_; }

 private:
  TCPListener() = default;

  Task<void> Handle(net::ConnPtr conn) override {
    OpenedStream s = co_await OpenServerStream(std::move(conn), obfs_, method_, filter_);
    if (!s.conn) co_return;
    if (int version = UoTVersion(s.target)) {
      co_await ServeUoT(std::move(s.conn), s.raw->RemoteAddr(), version);
      co_return;
    }
    auto [sc, metadata] = inbound::NewSocket(s.target, std::move(s.conn), constant::Type::SHADOWSOCKS, *additions_);
    co_await tunnel_->HandleTCPConn(std::move(sc), std::move(metadata));
  }

  // Datagrams carried in the stream, each handed to the tunnel as UDP from
  // the stream's client, until the stream ends.
  Task<void> ServeUoT(net::ConnPtr c, net::Addr client, int version) {
    net::PacketConnPtr pc = packet::NewThreadSafePacketConn(uot::NewServerConn(std::move(c), version));
    std::vector<std::byte> buf(65536);
    for (;;) {
      net::PacketReadResult r = co_await pc->ReadFrom(buf);
      if (r.err) break;
      socks5::Addr target = socks5::ParseAddrToSocksAddr(r.addr);
      if (target.empty()) continue;
      auto pkt = std::make_shared<uotPacket>(pc, client, std::vector<std::byte>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n)));
      auto [p, metadata] = inbound::NewPacket(target, pkt, constant::Type::SHADOWSOCKS, *additions_);
      tunnel_->HandleUDPPacket(std::move(p), std::move(metadata));
    }
    pc->Close();
  }

  ss::MethodPtr method_;
  std::shared_ptr<ss::SaltFilter> filter_;
  ObfsWrap obfs_ = nullptr;
  net::Addr local_;
};

errors::Result<ss::MethodPtr> ServerMethod(const std::string& cipher, const std::string& password) {
  auto [m, err] = ss::NewMethod(cipher, password);
  if (!err) return {m, {}};
  if (err.Text().rfind("unknown method: ", 0) != 0) return {nullptr, err};
  return ss::PickCipher(cipher, {}, password);
}

std::vector<std::string> ListenAddrs(const std::string& listen) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= listen.size()) {
    std::size_t comma = listen.find(',', start);
    std::string addr = listen.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? listen.size() + 1 : comma + 1;
    if (!addr.empty()) out.push_back(std::move(addr));
  }
  return out;
}

errors::Result<ObfsWrap> SimpleObfsOf(const ShadowsocksServer& config) {
  if (!config.SimpleObfs.Enable) return {nullptr, {}};
  if (config.SimpleObfs.Mode == "tls") return {&simpleobfs::NewTLSObfsServer, {}};
  if (config.SimpleObfs.Mode == "http") return {&simpleobfs::NewHTTPObfsServer, {}};
  return {nullptr, Errorf("unsupported simple obfs mode: %s", config.SimpleObfs.Mode)};
}

errors::Result<std::shared_ptr<Listener>> Listener::New(const ShadowsocksServer& config, constant::TunnelPtr tunnel,
                                                          Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-SHADOWSOCKS"), inbound::WithSpecialRules("")};
  // Only "none", the AEAD and the 2022 methods by their exact names are
  // served here; every other name goes to the fallback server.
  auto [method, err] = ss::NewMethod(config.Cipher, config.Password);
  const bool unknown = err && err.Text().rfind("unknown method: ", 0) == 0;
  if (err && !unknown) return {nullptr, err};
  if (unknown || method->Kind() == ss::Family::Stream) {
    auto [fallback, ferr] = FallbackListener::New(config, std::move(tunnel), std::move(additions));
    if (ferr) return {nullptr, ferr};
    std::shared_ptr<Listener> l(new Listener());
    l->config_ = config;
    l->fallback_ = std::move(fallback);
    return {l, {}};
  }
  if (!config.Users.empty()) {
    auto [withUsers, uerr] = ss::WithUsers(method, config.Users);
    if (uerr) return {nullptr, uerr};
    method = withUsers;
  }
  if (config.ShadowTLSEnable) return {nullptr, Error::New("shadow-tls: not supported in this build")};
  auto [obfs, oerr] = SimpleObfsOf(config);
  if (oerr) return {nullptr, oerr};
  std::shared_ptr<Listener> l(new Listener());
  l->config_ = config;
  auto filter = std::make_shared<ss::SaltFilter>();
  for (const std::string& addr : ListenAddrs(config.Listen)) {
    if (config.KcpTun.Enable) {
      // The UDP socket carries kcptun, whose streams are served as TCP ones.
      auto [pc, perr] = inbound::ListenPacketContext(Context::Background(), "udp", addr);
      if (perr) {
        l->Close();
        return {nullptr, perr};
      }
      auto [t, terr] = TCPListener::On(KcpStreams::Start(pc, config.KcpTun.Config), addr, method, filter, obfs, tunnel,
                                       additions);
      if (terr) {
        l->Close();
        return {nullptr, terr};
      }
      l->kcpListeners_.push_back(t);
      continue;
    }
    if (config.Udp) {
      auto [u, uerr] = UDPListener::New(addr, method, tunnel, additions);
      if (uerr) {
        l->Close();
        return {nullptr, uerr};
      }
      l->udpListeners_.push_back(u);
    }
    auto [t, terr] = TCPListener::New(addr, method, filter, obfs, tunnel, additions);
    if (terr) {
      l->Close();
      return {nullptr, terr};
    }
    l->listeners_.push_back(t);
  }
  return {l, {}};
}

Listener::~Listener() { Close(); }

Error Listener::Close() {
  if (fallback_) return fallback_->Close();
  Error last;
  for (auto& t : listeners_)
    if (Error e = t->Close()) last = e;
  for (auto& u : udpListeners_)
    if (Error e = u->Close()) last = e;
  for (auto& k : kcpListeners_)
    if (Error e = k->Close()) last = e;
  return last;
}

std::vector<net::Addr> Listener::AddrList() const {
  if (fallback_) return fallback_->AddrList();
  std::vector<net::Addr> out;
  for (const auto& t : listeners_) out.push_back(t->LocalAddr());
  for (const auto& u : udpListeners_) out.push_back(u->LocalAddr());
  for (const auto& k : kcpListeners_) out.push_back(k->LocalAddr());
  return out;
}

errors::Result<SSURL> ParseSSURL(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return {{}, Errorf("parse %q: net/url: invalid control character in URL", std::string(text))};
  std::string_view t = text.substr(0, text.find('#'));
  if (auto s = t.find("://"); s != std::string_view::npos) t = t.substr(s + 3);
  t = t.substr(0, t.find_first_of("/?"));
  SSURL u;
  if (auto at = t.rfind('@'); at != std::string_view::npos) {
    std::string_view info = t.substr(0, at);
    t = t.substr(at + 1);
    auto colon = info.find(':');
    u.cipher = std::string(info.substr(0, colon));
    if (colon != std::string_view::npos) u.password = std::string(info.substr(colon + 1));
  }
  u.addr = std::string(t);
  return {u, {}};
}

}  // namespace ostrel::listener::shadowsocks
