#include "core/kernel/listener/shadowsocks/shadowsocks.hpp"

#include <cstring>

#include <nlohmann/json.hpp>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/packet/packet.hpp"
#include "core/kernel/common/pool/pool.hpp"
#include "core/kernel/common/sockopt/sockopt.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/log/log.hpp"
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
  j["kcp-tun"] = {{"enable", KcpTunEnable}};
  j["simple-obfs"] = {{"Enable", SimpleObfs.Enable}, {"Mode", SimpleObfs.Mode}};
  return j.dump();
}

using ObfsWrap = net::ConnPtr (*)(net::ConnPtr);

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

}  // namespace

class TCPListener final : public inbound::PortListener {
 public:
  static errors::Result<std::shared_ptr<TCPListener>> New(std::string_view address, ss::MethodPtr method,
                                                            std::shared_ptr<ss::SaltFilter> filter, ObfsWrap obfs,
                                                            constant::TunnelPtr tunnel, Additions additions) {
    auto [ln, err] = inbound::ListenContext(Context::Background(), "tcp", address);
    if (err) return {nullptr, err};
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
    net::ConnPtr raw = conn;
    if (obfs_) conn = obfs_(std::move(conn));
    net::ConnPtr c = ss::NewServerConn(std::move(conn), method_, filter_);
    // The salt, the first chunk and the address within a bounded time; a
    // failure closes the stream without an answer.
    raw->SetReadDeadline(std::chrono::steady_clock::now() + kHandshakeTimeout);
    socks5::ReadAddr0Result target = co_await socks5::ReadAddr0(*c);
    if (target.err) {
      raw->Close();
      co_return;
    }
    raw->SetReadDeadline(TimePoint{});
    if (int version = UoTVersion(target.addr)) {
      co_await ServeUoT(std::move(c), raw->RemoteAddr(), version);
      co_return;
    }
    auto [sc, metadata] = inbound::NewSocket(target.addr, std::move(c), constant::Type::SHADOWSOCKS, *additions_);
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

namespace {

// One received datagram; it owns its block until Drop.
class ssPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  ssPacket(std::shared_ptr<net::UdpConn> pc, ss::MethodPtr m, net::Addr rAddr, pool::Block block,
           std::span<const std::byte> payload, std::shared_ptr<ss::UDPServer2022> server2022 = nullptr,
           ss::UDPServer2022::SessionPtr session = nullptr)
      : pc_(std::move(pc)), m_(std::move(m)), rAddr_(std::move(rAddr)), block_(std::move(block)), payload_(payload),
        server2022_(std::move(server2022)), session_(std::move(session)) {}
  ~ssPacket() override { Drop(); }

  std::span<const std::byte> Data() const override { return payload_; }
  void Drop() override {
    if (dropped_.exchange(true, std::memory_order_acq_rel)) return;
    payload_ = {};
    if (block_.data()) pool::Default().Put(std::move(block_));
  }
  net::Addr LocalAddr() const override { return rAddr_; }
  net::Addr InAddr() const override { return pc_->LocalAddr(); }

  Task<IoResult> WriteBack(std::span<const std::byte> b, net::Addr from) override {
    socks5::Addr src = socks5::ParseAddrToSocksAddr(from);
    if (src.empty()) co_return IoResult{0, Error::New("address is invalid")};
    if (src.size() + b.size() + ss::PacketOverhead(*m_) > ss::kMaxPacket) co_return IoResult{0, ss::ErrShortBuffer()};
    pool::Block plain = pool::Default().Get(static_cast<std::ptrdiff_t>(ss::kMaxPacket));
    pool::Block out = pool::Default().Get(static_cast<std::ptrdiff_t>(ss::kMaxPacket));
    auto* p = reinterpret_cast<std::uint8_t*>(plain.data());
    std::memcpy(p, src.data(), src.size());
    std::memcpy(p + src.size(), b.data(), b.size());
    std::span<const std::uint8_t> plainSpan(p, src.size() + b.size());
    std::span<std::uint8_t> outSpan(reinterpret_cast<std::uint8_t*>(out.data()), ss::kMaxPacket);
    auto [n, err] = server2022_ ? server2022_->Seal(*session_, plainSpan, outSpan) : ss::Pack(*m_, plainSpan, outSpan);
    IoResult w{0, err};
    if (!err) w = co_await pc_->WriteTo(std::span(out.data(), n), rAddr_);
    pool::Default().Put(std::move(plain));
    pool::Default().Put(std::move(out));
    co_return IoResult{w.err() ? 0 : b.size(), w.err()};
  }

 private:
  std::shared_ptr<net::UdpConn> pc_;
  ss::MethodPtr m_;
  net::Addr rAddr_;
  pool::Block block_;
  std::span<const std::byte> payload_;
  std::shared_ptr<ss::UDPServer2022> server2022_;
  ss::UDPServer2022::SessionPtr session_;
  std::atomic<bool> dropped_{false};
};

}  // namespace

class UDPListener {
 public:
  static errors::Result<std::shared_ptr<UDPListener>> New(std::string_view address, ss::MethodPtr method,
                                                            constant::TunnelPtr tunnel, Additions additions) {
    auto [conn, err] = inbound::ListenPacketContext(Context::Background(), "udp", address);
    if (err) return {nullptr, err};
    if (Error e = sockopt::UDPReuseaddr(*conn)) log::Warnln("Failed to Reuse UDP Address: %s", e);
    std::shared_ptr<UDPListener> l(new UDPListener());
    l->conn_ = conn;
    l->method_ = std::move(method);
    l->tunnel_ = std::move(tunnel);
    l->additions_ = std::move(additions);
    if (l->method_->Kind() == ss::Family::SS2022) l->server2022_ = std::make_shared<ss::UDPServer2022>(l->method_);
    rt::Spawn(conn->GetExecutor(), ReadLoop(l), "shadowsocks udp");
    return {l, {}};
  }
  Error Close() {
    closed_.store(true, std::memory_order_release);
    return conn_->Close();
  }
  net::Addr LocalAddr() const { return conn_->LocalAddr(); }

 private:
  UDPListener() = default;
  static Task<void> ReadLoop(std::shared_ptr<UDPListener> self) {
    for (;;) {
      pool::Block block = pool::Default().Get(static_cast<std::ptrdiff_t>(ss::kMaxPacket));
      net::PacketReadResult r = co_await self->conn_->ReadFrom(std::span(block.data(), ss::kMaxPacket));
      if (r.err) {
        pool::Default().Put(std::move(block));
        if (self->closed_.load(std::memory_order_acquire)) co_return;
        continue;
      }
      std::span<std::uint8_t> packet(reinterpret_cast<std::uint8_t*>(block.data()), r.n);
      std::span<std::uint8_t> plain;
      ss::UDPServer2022::SessionPtr session;
      Error err;
      if (self->server2022_) {
        auto opened = self->server2022_->Open(packet);
        err = opened.err();
        if (!err) plain = opened.value().plain, session = opened.value().session;
      } else {
        auto unpacked = ss::Unpack(*self->method_, packet);
        err = unpacked.err();
        if (!err) plain = unpacked.value();
      }
      socks5::AddrView target = err ? socks5::AddrView{} : socks5::SplitAddr(plain);
      if (target.empty()) {
        pool::Default().Put(std::move(block));
        continue;
      }
      auto payload = std::as_bytes(plain.subspan(target.size()));
      socks5::Addr t(target);
      auto pkt = std::make_shared<ssPacket>(self->conn_, self->method_, r.addr, std::move(block), payload,
                                            self->server2022_, std::move(session));
      auto [p, metadata] = inbound::NewPacket(t, pkt, constant::Type::SHADOWSOCKS, self->additions_);
      self->tunnel_->HandleUDPPacket(std::move(p), std::move(metadata));
    }
  }

  std::shared_ptr<net::UdpConn> conn_;
  ss::MethodPtr method_;
  std::shared_ptr<ss::UDPServer2022> server2022_;
  constant::TunnelPtr tunnel_;
  Additions additions_;
  std::atomic<bool> closed_{false};
};

errors::Result<ss::MethodPtr> ServerMethod(const std::string& cipher, const std::string& password) {
  auto [m, err] = ss::NewMethod(cipher, password);
  if (!err) return {m, {}};
  if (err.Text().rfind("unknown method: ", 0) != 0) return {nullptr, err};
  return ss::PickCipher(cipher, {}, password);
}

errors::Result<std::shared_ptr<Listener>> Listener::New(const ShadowsocksServer& config, constant::TunnelPtr tunnel,
                                                          Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-SHADOWSOCKS"), inbound::WithSpecialRules("")};
  auto [method, err] = ServerMethod(config.Cipher, config.Password);
  if (err) return {nullptr, err};
  if (!config.Users.empty()) {
    auto [withUsers, uerr] = ss::WithUsers(method, config.Users);
    if (uerr) return {nullptr, uerr};
    method = withUsers;
  }
  if (config.ShadowTLSEnable) return {nullptr, Error::New("shadow-tls: not supported in this build")};
  if (config.KcpTunEnable) return {nullptr, Error::New("kcp-tun: not supported in this build")};
  ObfsWrap obfs = nullptr;
  if (config.SimpleObfs.Enable) {
    if (config.SimpleObfs.Mode == "tls") obfs = &simpleobfs::NewTLSObfsServer;
    else if (config.SimpleObfs.Mode == "http") obfs = &simpleobfs::NewHTTPObfsServer;
    else return {nullptr, Errorf("unsupported simple obfs mode: %s", config.SimpleObfs.Mode)};
  }
  std::shared_ptr<Listener> l(new Listener());
  l->config_ = config;
  auto filter = std::make_shared<ss::SaltFilter>();
  std::size_t start = 0;
  while (start <= config.Listen.size()) {
    std::size_t comma = config.Listen.find(',', start);
    std::string addr = config.Listen.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? config.Listen.size() + 1 : comma + 1;
    if (addr.empty()) continue;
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
  Error last;
  for (auto& t : listeners_)
    if (Error e = t->Close()) last = e;
  for (auto& u : udpListeners_)
    if (Error e = u->Close()) last = e;
  return last;
}

std::vector<net::Addr> Listener::AddrList() const {
  std::vector<net::Addr> out;
  for (const auto& t : listeners_) out.push_back(t->LocalAddr());
  for (const auto& u : udpListeners_) out.push_back(u->LocalAddr());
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
