#include "core/kernel/adapter/outbound/ssr.hpp"

#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/transport/shadowsocks/conn.hpp"
#include "core/kernel/transport/socks5/socks5.hpp"
#include "core/kernel/transport/ssr/stream.hpp"

namespace ostrel::outbound {

OSTREL_DESCRIBE(ShadowSocksROption, f) {
  f.Base<BasicOption>("BasicOption", "proxy:,squash");
  f.Field("Name", &ShadowSocksROption::Name, "proxy:name");
  f.Field("Server", &ShadowSocksROption::Server, "proxy:server");
  f.Field("Port", &ShadowSocksROption::Port, "proxy:port");
  f.Field("Password", &ShadowSocksROption::Password, "proxy:password");
  f.Field("Cipher", &ShadowSocksROption::Cipher, "proxy:cipher");
  f.Field("Obfs", &ShadowSocksROption::Obfs, "proxy:obfs");
  f.Field("ObfsParam", &ShadowSocksROption::ObfsParam, "proxy:obfs-param,omitempty");
  f.Field("Protocol", &ShadowSocksROption::Protocol, "proxy:protocol");
  f.Field("ProtocolParam", &ShadowSocksROption::ProtocolParam, "proxy:protocol-param,omitempty");
  f.Field("UDP", &ShadowSocksROption::UDP, "proxy:udp,omitempty");
}

namespace {

// Datagrams: SOCKS address and payload, framed by the protocol, then the
// cipher's datagram form.
class SsrPacketConn final : public net::PacketConnWrapper<SsrPacketConn> {
 public:
  SsrPacketConn(net::PacketConnPtr pc, transport::shadowsocks::MethodPtr m, std::unique_ptr<transport::ssr::Protocol> p, net::Addr server)
      : PacketConnWrapper(std::move(pc)), m_(std::move(m)), p_(std::move(p)), server_(std::move(server)) {}

  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override {
    transport::socks5::Addr a = transport::socks5::ParseAddrToSocksAddr(to);
    if (a.empty()) co_return IoResult{0, Error::New("address is invalid")};
    transport::ssr::Bytes plain = a.Bytes();
    transport::ssr::Append(plain, {reinterpret_cast<const std::uint8_t*>(p.data()), p.size()});
    transport::ssr::Bytes framed;
    if (!p_) framed = std::move(plain);
    else if (Error e = p_->EncodePacket(framed, plain)) co_return IoResult{0, e};
    transport::ssr::Bytes out(framed.size() + transport::shadowsocks::PacketOverhead(*m_));
    auto [n, err] = transport::shadowsocks::Pack(*m_, framed, out);
    if (err) co_return IoResult{0, err};
    IoResult w = co_await conn_->WriteTo(std::as_bytes(std::span(out.data(), n)), server_);
    co_return IoResult{w.err() ? 0 : p.size(), w.err()};
  }

  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override {
    transport::ssr::Bytes b(transport::shadowsocks::kMaxPacket);
    net::PacketReadResult r = co_await conn_->ReadFrom(std::as_writable_bytes(std::span(b)));
    if (r.err) co_return r;
    auto [opened, err] = transport::shadowsocks::Unpack(*m_, std::span(b.data(), r.n));
    if (err) co_return net::PacketReadResult{0, r.addr, err};
    transport::ssr::BSpan plain = opened;
    if (p_) {
      auto [d, derr] = p_->DecodePacket(plain);
      if (derr) co_return net::PacketReadResult{0, r.addr, derr};
      plain = d;
    }
    transport::socks5::AddrView a = transport::socks5::SplitAddr(plain);
    std::optional<net::Addr> from;
    if (!a.empty() && a[0] != transport::socks5::AtypDomainName) from = transport::socks5::UDPAddrOf(a);
    if (!from) co_return net::PacketReadResult{0, r.addr, Error::New("parse addr error")};
    std::size_t n = std::min(p.size(), plain.size() - a.size());
    std::memcpy(p.data(), plain.data() + a.size(), n);
    co_return net::PacketReadResult{n, *from, {}};
  }

 private:
  transport::shadowsocks::MethodPtr m_;
  std::unique_ptr<transport::ssr::Protocol> p_;
  net::Addr server_;
};

}  // namespace

ShadowSocksR::ShadowSocksR(BaseOption base, ShadowSocksROption option, transport::shadowsocks::MethodPtr cipher,
                           transport::ssr::ObfsPtr obfs, transport::ssr::ProtocolPtr protocol)
    : StreamOutbound(std::move(base), option),
      option_(std::move(option)),
      cipher_(std::move(cipher)),
      obfs_(std::move(obfs)),
      protocol_(std::move(protocol)) {}

Task<ShadowSocksR::StreamResult> ShadowSocksR::StreamConnContext(ContextPtr ctx, net::ConnPtr c,
                                                                 const constant::Metadata& metadata) {
  auto done = ContextGuard(ctx, c);
  net::ConnPtr o = obfs_->StreamConn(c);
  transport::ssr::CipherConn cc = transport::ssr::NewCipherConn(o, cipher_);
  net::ConnPtr pc = transport::ssr::StreamConn(*protocol_, cc.conn, std::move(cc.writeIV));
  std::vector<std::uint8_t> target = serializesSocksAddr(metadata);
  Error err;
  if (target.empty()) err = Error::New("destination host too long");
  else err = (co_await pc->Write(std::as_bytes(std::span(target)))).err();
  done(&err);
  if (err) {
    c->Close();
    co_return StreamResult{nullptr, err};
  }
  co_return StreamResult{pc, {}};
}

Task<constant::ListenPacketResult> ShadowSocksR::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  auto self = shared_from_this();
  if (Error e = co_await Base::ResolveUDP(ctx, metadata)) co_return constant::ListenPacketResult{nullptr, e};
  errors::Result<ServerSocket> s = co_await ListenTowardsServer(std::move(ctx));
  if (s.err()) co_return constant::ListenPacketResult{nullptr, s.err()};
  auto spc = std::make_shared<SsrPacketConn>(s.value().pc, cipher_, protocol_->ForPacket(), s.value().server);
  co_return constant::ListenPacketResult{NewPacketConn(std::move(spc), self), {}};
}

errors::Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option) {
  ShadowSocksROption opt = option;
  if (opt.Cipher == "none") opt.Cipher = "dummy";
  std::string addr = JoinServerPort(opt.Server, opt.Port);
  auto [cipher, err] = transport::shadowsocks::PickCipher(opt.Cipher, {}, opt.Password);
  if (err) return Errorf("ssr %s cipher: %s initialize error: %w", addr, opt.Cipher, err);
  transport::ssr::Bytes key;
  int ivSize = 0;
  if (opt.Cipher == "dummy") {
    key = transport::shadowsocks::Kdf(opt.Password, 16);
  } else {
    if (cipher->Kind() != transport::shadowsocks::Family::Stream)
      return Error::New(Sprintf("%s is not none or a supported stream cipher in ssr", opt.Cipher));
    key = cipher->Key();
    ivSize = int(cipher->SaltSize());
  }
  transport::ssr::ObfsBase ob{opt.Server, opt.Port, key, ivSize, opt.ObfsParam};
  auto [obfs, oerr] = transport::ssr::PickObfs(opt.Obfs, ob);
  if (oerr) return Errorf("ssr %s initialize obfs error: %w", addr, oerr);
  auto [protocol, perr] = transport::ssr::PickProtocol(opt.Protocol, transport::ssr::ProtocolBase{key, obfs.overhead, opt.ProtocolParam});
  if (perr) return Errorf("ssr %s initialize protocol error: %w", addr, perr);
  BaseOption b = opt.Base(opt.Name, addr, AdapterType::ShadowsocksR);
  b.UDP = opt.UDP;
  return {std::make_shared<ShadowSocksR>(std::move(b), std::move(opt), std::move(cipher), std::move(obfs.obfs),
                                         std::move(protocol)),
          {}};
}

}  // namespace ostrel::outbound
