// The bridge's per-datagram hand-off: NAT keys that carry the handler id,
// the metadata and the way back, and Shadowsocks UDP through it.
#include <gtest/gtest.h>

#include <mutex>

#include "core/kernel/listener/inbound/bridge.hpp"
#include "core/kernel/listener/shadowsocks/shadowsocks.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/transport/shadowsocks/conn.hpp"

namespace ostrel::listener {
namespace {

namespace ss = transport::shadowsocks;
using testutil::RunTask;

// Keeps every datagram with its metadata; with `answer` each one is written
// back at once, prefixed with "re:", from its destination.
class PacketTunnel final : public constant::Tunnel {
 public:
  explicit PacketTunnel(bool answer = false) : answer_(answer) {}
  Task<void> HandleTCPConn(net::ConnPtr c, constant::MetadataPtr) override {
    c->Close();
    co_return;
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    {
      std::lock_guard lk(mu_);
      seen_.push_back({p, m, p->LocalAddr().String()});
    }
    if (answer_) rt::Spawn(rt::NewStrand(), Answer(p, m), "test answer");
  }
  constant::NatTablePtr NatTable() const override { return nullptr; }

  struct Seen {
    constant::UDPPacketPtr packet;
    constant::MetadataPtr metadata;
    std::string natKey;
  };
  std::vector<Seen> All() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  static Task<void> Answer(constant::UDPPacketPtr p, constant::MetadataPtr m) {
    std::string reply = "re:" + std::string(reinterpret_cast<const char*>(p->Data().data()), p->Data().size());
    (void)co_await p->WriteBack(std::as_bytes(std::span(reply)), *m->UDPAddr());
    p->Drop();
  }
  bool answer_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Records the replies it is asked to send.
class RecordingWriter final : public inbound::PacketWriter {
 public:
  explicit RecordingWriter(net::Addr local) : local_(std::move(local)) {}
  Task<IoResult> WriteTo(std::span<const std::byte> b, const net::Addr& from) override {
    froms.push_back(from.String());
    co_return IoResult{b.size(), {}};
  }
  net::Addr LocalAddr() const override { return local_; }
  std::vector<std::string> froms;

 private:
  net::Addr local_;
};

inbound::ListenerHandlerPtr Handler(constant::TunnelPtr t, constant::Type type, inbound::Additions additions = {}) {
  inbound::ListenerConfig cfg;
  cfg.Tunnel = std::move(t);
  cfg.Type = type;
  cfg.Additions = std::move(additions);
  auto [h, err] = inbound::ListenerHandler::New(std::move(cfg));
  EXPECT_FALSE(err) << err.Text();
  return h;
}

// The datagram "hi" in a pooled block.
std::pair<pool::Block, std::span<const std::byte>> Datagram() {
  pool::Block b = pool::Default().Get(64);
  std::memcpy(b.data(), "hi", 2);
  std::span<const std::byte> payload(b.data(), 2);
  return {std::move(b), payload};
}

// Two listeners that see one client address and port get different NAT
// keys, each the handler id with the client's address; the TUN keys by the
// client's address alone.
TEST(BridgePacket, NatKeysCarryTheHandlerId) {
  auto tunnel = std::make_shared<PacketTunnel>();
  auto first = Handler(tunnel, constant::Type::SHADOWSOCKS, {inbound::WithInName("first")});
  auto second = Handler(tunnel, constant::Type::SHADOWSOCKS, {inbound::WithInName("second")});
  auto tun = Handler(tunnel, constant::Type::TUN);
  const net::Addr client = net::Addr::Udp(ip::make_address("::ffff:127.0.0.1"), 5000);
  const net::Addr inAddr = net::Addr::Udp(ip::make_address("127.0.0.1"), 8388);
  const transport::socks5::Addr dest = transport::socks5::ParseAddr("example.com:53");
  auto writer = std::make_shared<RecordingWriter>(inAddr);
  for (const auto& h : {first, second, tun}) {
    auto [block, payload] = Datagram();
    h->NewPacket(client, std::move(block), payload, {client, dest}, [&] { return writer; });
  }
  auto seen = tunnel->All();
  ASSERT_EQ(seen.size(), 3u);
  // The key as the layer gave it; the source unmapped.
  EXPECT_EQ(seen[0].natKey, first->Id() + ":[::ffff:127.0.0.1]:5000");
  EXPECT_EQ(seen[1].natKey, second->Id() + ":[::ffff:127.0.0.1]:5000");
  EXPECT_NE(seen[0].natKey, seen[1].natKey);
  EXPECT_EQ(seen[2].natKey, "127.0.0.1:5000");
  EXPECT_EQ(seen[0].packet->LocalAddr().RawAddr().String(), "127.0.0.1:5000");
  const char* names[] = {"first", "second", ""};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const constant::Metadata& m = *seen[i].metadata;
    EXPECT_EQ(m.NetWork, constant::NetWork::UDP) << i;
    EXPECT_EQ(m.Host, "example.com") << i;
    EXPECT_EQ(m.DstPort, 53) << i;
    EXPECT_EQ(m.SrcIP->to_string(), "127.0.0.1") << i;
    EXPECT_EQ(m.SrcPort, 5000) << i;
    EXPECT_EQ(m.InPort, 8388) << i;
    EXPECT_EQ(m.InName, names[i]) << i;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(seen[i].packet->Data().data()), 2), "hi");
  }
  // Replies go to the writer init gave; one without an address is refused.
  auto& p = seen[0].packet;
  EXPECT_EQ(RunTask(p->WriteBack(std::as_bytes(std::span("x", 1)), net::Addr())).err().Text(), "address is invalid");
  EXPECT_FALSE(RunTask(p->WriteBack(std::as_bytes(std::span("x", 1)), *transport::socks5::UDPAddrOf(
                                                                          transport::socks5::ParseAddr("192.0.2.1:53"))))
                   .err());
  EXPECT_EQ(writer->froms, std::vector<std::string>{"192.0.2.1:53"});
  for (auto& s : seen) s.packet->Drop();
}

// A client on another host never reaches this host's loopback through a
// datagram either; the user of the hand-off overrides the listener's.
TEST(BridgePacket, RefusedTargetsAndUsers) {
  auto tunnel = std::make_shared<PacketTunnel>();
  auto h = Handler(tunnel, constant::Type::SHADOWSOCKS, {inbound::WithInUser("listener")});
  const net::Addr remote = net::Addr::Udp(ip::make_address("192.0.2.7"), 5000);
  for (const char* dest : {"127.0.0.1:53", "198.51.100.1:53"}) {
    auto [block, payload] = Datagram();
    h->NewPacket(remote, std::move(block), payload, {remote, transport::socks5::ParseAddr(dest)}, nullptr,
                 {inbound::WithInUser("client")});
  }
  auto seen = tunnel->All();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].metadata->DstIP->to_string(), "198.51.100.1");
  EXPECT_EQ(seen[0].metadata->InUser, "client");
  EXPECT_EQ(RunTask(seen[0].packet->WriteBack(std::as_bytes(std::span("x", 1)), remote)).err().Text(),
            "writeBack to closed connection");
}

std::string U16(int v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// One client socket sends to two Shadowsocks listeners: each datagram gets
// a NAT key of its own listener, and each answer comes back sealed from the
// listener the datagram went to.
TEST(BridgePacket, ShadowsocksUdpThroughTheBridge) {
  testutil::OpenAccess();
  auto tunnel = std::make_shared<PacketTunnel>(true);
  const std::string cipher = "chacha20-ietf-poly1305", password = "bridge";
  std::vector<shadowsocks::ListenerPtr> listeners;
  std::vector<int> ports;
  for (const char* name : {"ss-a", "ss-b"}) {
    shadowsocks::ShadowsocksServer cfg;
    cfg.Enable = true;
    ports.push_back(testutil::FreePort());
    cfg.Listen = "127.0.0.1:" + std::to_string(ports.back());
    cfg.Password = password;
    cfg.Cipher = cipher;
    cfg.UDP = true;
    auto [l, err] = shadowsocks::Listener::New(cfg, tunnel, {inbound::WithInName(name)});
    ASSERT_FALSE(err) << err.Text();
    listeners.push_back(l);
  }
  auto m = ss::NewMethod(cipher, password).value();
  int u = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{5, 0};
  ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    std::string plain = std::string("\x01\xc6\x33\x64\x01", 5) + U16(53) + "q" + std::to_string(i);
    ss::Bytes out(2048);
    auto [n, perr] = ss::Pack(*m, std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), out);
    ASSERT_FALSE(perr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(ports[i]));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(u, out.data(), n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::uint8_t b[2048];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t got = ::recvfrom(u, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    ASSERT_GT(got, 0) << i;
    EXPECT_EQ(ntohs(from.sin_port), ports[i]);
    auto opened = ss::Unpack(*m, std::span(b, static_cast<std::size_t>(got)));
    ASSERT_FALSE(opened.err()) << opened.err().Text();
    std::string reply(reinterpret_cast<const char*>(opened.value().data()), opened.value().size());
    // The sealed reply names the address it came from, then the answer.
    EXPECT_EQ(reply, std::string("\x01\xc6\x33\x64\x01", 5) + U16(53) + "re:q" + std::to_string(i));
  }
  ::close(u);
  auto seen = tunnel->All();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].natKey, seen[1].natKey);
  EXPECT_EQ(seen[0].metadata->InName, "ss-a");
  EXPECT_EQ(seen[1].metadata->InName, "ss-b");
  EXPECT_EQ(seen[0].metadata->SrcPort, seen[1].metadata->SrcPort);
  EXPECT_EQ(seen[1].metadata->InPort, ports[1]);
  for (auto& l : listeners) l->Close();
}

}  // namespace
}  // namespace ostrel::listener
