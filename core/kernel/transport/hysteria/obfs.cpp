#include "core/kernel/transport/hysteria/obfs.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::transport::hysteria {

namespace {
// The key for one packet is the SHA-256 of the shared key followed by that packet's salt, so both
// ends derive the same 32 bytes from the salt sent in front.
void XPlusKey(const std::string& key, const std::uint8_t* salt, std::uint8_t out[32]) {
  std::string in = key;
  in.append(reinterpret_cast<const char*>(salt), XPlusObfuscator::kSaltLen);
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out);
}
}  // namespace

std::size_t XPlusObfuscator::Obfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (out.size() < in.size() + kSaltLen) return 0;
  // The salt goes into the output first, since XPlusKey reads it from there.
  RAND_bytes(out.data(), kSaltLen);
  std::uint8_t k[32];
  XPlusKey(key_, out.data(), k);
  // The 32 key bytes repeat: byte 32 of the payload is combined with k[0] again.
  for (std::size_t i = 0; i < in.size(); ++i) out[kSaltLen + i] = in[i] ^ k[i % 32];
  return in.size() + kSaltLen;
}

std::size_t XPlusObfuscator::Deobfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  // A packet of just the salt, or shorter, carries no payload and is refused; the test also keeps
  // the subtraction from wrapping.
  if (in.size() <= kSaltLen || out.size() < in.size() - kSaltLen) return 0;
  std::size_t n = in.size() - kSaltLen;
  std::uint8_t k[32];
  XPlusKey(key_, in.data(), k);
  for (std::size_t i = 0; i < n; ++i) out[i] = in[kSaltLen + i] ^ k[i % 32];
  return n;
}

std::size_t DummyObfuscator::Obfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  std::size_t n = std::min(in.size(), out.size());
  if (n && in.data() != out.data()) std::memmove(out.data(), in.data(), n);
  return n;
}

std::size_t DummyObfuscator::Deobfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (out.size() < in.size()) return 0;
  if (!in.empty() && in.data() != out.data()) std::memmove(out.data(), in.data(), in.size());
  return in.size();
}

WeChatPacketConn::WeChatPacketConn(net::PacketConnPtr pc, ObfuscatorPtr obfs)
    : PacketConnWrapper(std::move(pc)),
      obfs_(obfs ? std::move(obfs) : std::make_shared<DummyObfuscator>()),
      sn_(RandomUint32() % 65536),
      rbuf_(65536),
      wbuf_(65536) {
  log::Infoln("new wechat");
}

Task<net::PacketReadResult> WeChatPacketConn::ReadFrom(std::span<std::byte> p) {
  for (;;) {
    auto r = co_await conn_->ReadFrom(std::as_writable_bytes(std::span(rbuf_)));
    if (r.n <= kHeaderLen) co_return net::PacketReadResult{0, r.addr, r.err};
    std::size_t n = obfs_->Deobfuscate(std::span(rbuf_.data() + kHeaderLen, r.n - kHeaderLen),
                                       {reinterpret_cast<std::uint8_t*>(p.data()), p.size()});
    if (n > 0 || r.err) co_return net::PacketReadResult{n, r.addr, r.err};
  }
}

Task<IoResult> WeChatPacketConn::WriteTo(std::span<const std::byte> p, const net::Addr& to) {
  if (p.size() + kHeaderLen + obfs_->Overhead() > wbuf_.size())
    co_return IoResult{0, Error::New("hysteria: packet too large to obfuscate")};
  // The number is used up even if the write fails. It goes out high byte first: 0x00012345 becomes
  // 00 01 23 45.
  std::uint32_t sn = sn_++;
  const std::uint8_t head[kHeaderLen] = {0xa1, 0x08, static_cast<std::uint8_t>(sn >> 24),
                                         static_cast<std::uint8_t>(sn >> 16), static_cast<std::uint8_t>(sn >> 8),
                                         static_cast<std::uint8_t>(sn), 0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
  std::memcpy(wbuf_.data(), head, kHeaderLen);
  std::size_t n = obfs_->Obfuscate({reinterpret_cast<const std::uint8_t*>(p.data()), p.size()},
                                   std::span(wbuf_).subspan(kHeaderLen));
  IoResult r = co_await conn_->WriteTo(std::as_bytes(std::span(wbuf_.data(), kHeaderLen + n)), to);
  if (r.err()) co_return IoResult{0, r.err()};
  co_return IoResult{p.size(), Error{}};
}

Task<errors::Result<net::PacketConnPtr>> QuicPacketConn(std::string_view protocol, const net::Addr& server,
                                                          std::string_view ports, ObfuscatorPtr obfs,
                                                          Duration hopInterval, HopPacketConn::Opener open) {
  if (protocol.empty() || protocol == "udp") {
    if (!ports.empty()) {
      auto [list, err] = ParsePorts(ports);
      if (err) co_return err;
      std::vector<net::Addr> servers;
      // The hop targets share the server's IP address and differ in port. The port in server
      // itself is used only if the list contains it.
      for (auto p : list) servers.push_back(net::Addr::Udp(server.IpAddr(), p));
      // A zero or negative interval would make the hop loop open sockets without a pause.
      if (hopInterval <= Duration::zero()) hopInterval = std::chrono::seconds(10);
      // Every answer seems to come from the server as dialled, whichever
      // port sent it.
      auto [h, herr] = co_await HopPacketConn::New(
          std::move(servers), [hopInterval] { return hopInterval; }, std::move(open), std::move(obfs),
          net::Addr::Text("udp-hop", server.String()));
      if (herr) co_return herr;
      co_return errors::Result<net::PacketConnPtr>(h, Error{});
    }
    auto [pc, err] = co_await open();
    if (err) co_return err;
    if (obfs) pc = std::make_shared<ObfsPacketConn>(std::move(pc), std::move(obfs));
    co_return errors::Result<net::PacketConnPtr>(pc, Error{});
  }
  // This carrier does not use ports or hopInterval.
  if (protocol == "wechat-video") {
    auto [pc, err] = co_await open();
    if (err) co_return err;
    net::PacketConnPtr w = std::make_shared<WeChatPacketConn>(std::move(pc), std::move(obfs));
    co_return errors::Result<net::PacketConnPtr>(w, Error{});
  }
  if (protocol == "faketcp") co_return Error::New("faketcp is not supported on this platform");
  co_return Error::New(Sprintf("unsupported protocol: %s", std::string(protocol)));
}

}  // namespace ostrel::transport::hysteria
