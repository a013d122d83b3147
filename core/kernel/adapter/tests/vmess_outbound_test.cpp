/*
 * Checks how the VMess outbound settles its cipher and packet encoding, then sends TCP and UDP
 * through a v2ray process for a table of header forms, securities and carriers. VmessOptionFor
 * describes the client end and VmessInbound the server end; a case feeds the same alterId, network
 * and TLS choice to both, as they have to agree. The page server and the UDP echo outlive the
 * loop, while the peer and the outbound are made anew for each case.
 */
#include <gtest/gtest.h>

#include "core/kernel/adapter/outbound/vmess.hpp"
#include "core/kernel/adapter/parser.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/v2ray_peer.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::outbound {
namespace {

using testing::Dest;
using testing::RunTask;

using testing::kV2rayUUID;

// An alterID of 0 selects the AEAD request header, a larger one the legacy header.
VmessOption VmessOptionFor(int port, int alterID, const std::string& cipher) {
  VmessOption o;
  o.Name = "m";
  testing::AimAtLocalPeer(o, port, kV2rayUUID);
  o.AlterID = alterID;
  o.Cipher = cipher;
  return o;
}

TEST(VmessOutbound, CipherAndPacketEncoding) {
  // The cipher is matched without regard to case: "AUTO" is taken and "Blowfish" is refused as
  // "blowfish". An encoding text outranks the packetAddr flag, so "xudp" with the flag set leaves
  // PacketAddr false.
  struct Case {
    std::string cipher, encoding;
    bool packetAddr;
    std::string wantErr;
    bool wantXudp, wantPacketAddr;
    bool authLen = false, wantLegacyWarning = false;
  } cases[] = {
      {"AUTO", "", false, "", false, false},
      {"chacha20-poly1305", "xudp", true, "", true, false},
      {"none", "packet", false, "", false, true},
      {"rc4", "", false, "vmess: unsupported security type: rc4", false, false},
      {"Blowfish", "", false, "vmess: unsupported security type: blowfish", false, false},
      {"AES-128-CFB", "", false, "", false, false, false, true},
      {"aes-128-gcm", "", false, "", false, false, true, false},
  };
  for (const auto& c : cases) {
    VmessOption o = VmessOptionFor(443, 0, c.cipher);
    o.PacketEncoding = c.encoding;
    o.PacketAddr = c.packetAddr;
    o.AuthenticatedLength = c.authLen;
    // Subscribed before the construction, because the legacy cipher warning is published while
    // NewVmess runs. TryReceive drains what is queued without waiting, and the subscription ends
    // before the checks, so an early return from an ASSERT cannot leave it behind.
    auto sub = log::Subscribe();
    auto [m, err] = NewVmess(o);
    bool warned = false;
    while (auto e = sub.TryReceive())
      warned |= e->LogLevel == log::LogLevel::WARNING && e->Payload.find("aes-128-cfb") != std::string::npos &&
                e->Payload.find("legacy") != std::string::npos;
    log::UnSubscribe(sub);
    EXPECT_EQ(warned, c.wantLegacyWarning) << c.cipher;
    if (!c.wantErr.empty()) {
      EXPECT_EQ(err.Text(), c.wantErr);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(m->Option().XUDP, c.wantXudp) << c.cipher;
    EXPECT_EQ(m->Option().PacketAddr, c.wantPacketAddr) << c.cipher;
  }
  auto [p, perr] = adapter::ParseProxy(testing::Yaml("name: m\ntype: vmess\nserver: example.com\nport: 443\nuuid: " +
                                                     std::string(kV2rayUUID) + "\nalterId: 0\ncipher: auto\n"));
  ASSERT_FALSE(perr) << perr.Text();
  EXPECT_EQ(p->Type(), constant::AdapterType::Vmess);
}

// Port 0 is the marker StartV2ray replaces. The stream text is inserted as it is and has to be a
// whole JSON object, which V2rayStream returns.
std::string VmessInbound(int alterID, const std::string& stream) {
  return R"({"listen":"127.0.0.1","port":0,"protocol":"vmess","settings":{"clients":[{"id":")" +
         std::string(kV2rayUUID) + R"(","alterId":)" + std::to_string(alterID) + R"(}]},"streamSettings":)" +
         stream + "}";
}

// Each header form and security over plain TCP, then each carrier, through
// v2ray's VMess inbound; UDP as plain VMess datagrams.
TEST(VmessOutboundPeers, HeadersSecuritiesAndCarriersThroughV2ray) {
  testing::TempDir dir;
  auto cert = testing::MakeCert(dir);
  ASSERT_TRUE(cert.error.empty()) << cert.error;
  testing::HttpServerOptions po;
  // At over 100000 bytes the body cannot fit one VMess chunk, whose length field has 16 bits. The
  // searched words come last, so finding them means the stream held up to its end.
  po.body = std::string(100000, 'v') + "through vmess";
  testing::HttpServer page(po);
  testing::UdpEcho echo;
  struct Case {
    int alterID;
    std::string cipher, network;
    bool tls;
  } cases[] = {
      {0, "auto", "tcp", false},    {0, "aes-128-gcm", "tcp", false}, {0, "chacha20-poly1305", "tcp", false},
      {0, "none", "tcp", false},    {1, "auto", "tcp", false},        {1, "chacha20-poly1305", "tcp", false},
      {1, "none", "tcp", false},    {0, "auto", "tcp", true},         {0, "auto", "ws", false},
      {0, "auto", "ws", true},      {0, "auto", "h2", true},        {0, "aes-128-cfb", "tcp", false},
      {1, "aes-128-cfb", "tcp", false}, {1, "aes-128-cfb", "tcp", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("alterId " + std::to_string(c.alterID) + " " + c.cipher + " " + c.network + (c.tls ? "+tls" : ""));
    auto peer = testing::StartV2ray(VmessInbound(c.alterID, testing::V2rayStream(c.network, c.tls, &cert)));
    ASSERT_TRUE(peer.ok) << peer.Error();
    VmessOption o = VmessOptionFor(peer.port, c.alterID, c.cipher);
    o.TLS = c.tls;
    o.Network = c.network;
    o.WSOpts.Path = "/ray";
    // Host and path have to match what V2rayStream writes for h2, namely "localhost" and "/ray";
    // the ws cases use the same path.
    o.HTTP2Opts.Host = {"localhost"};
    o.HTTP2Opts.Path = "/ray";
    auto [m, err] = NewVmess(o);
    ASSERT_FALSE(err) << err.Text();
    auto f = RunTask(testing::DialAndFetch(m, "127.0.0.1:" + std::to_string(page.Port())));
    ASSERT_FALSE(f.err()) << f.err().Text() << testing::ReadFileText(peer.dir->Path() + "/v2ray.out");
    // A failure prints the size alone, as the page itself would flood the log.
    EXPECT_NE(f.value().find("through vmess"), std::string::npos) << f.value().size();

    auto dst = Dest("127.0.0.1:" + std::to_string(echo.Port()), true);
    auto l = RunTask(m->ListenPacketContext(Context::Background(), dst));
    ASSERT_FALSE(l.err()) << l.err().Text();
    std::vector<std::byte> b(65536);
    for (std::size_t size : {std::size_t{1}, std::size_t{1400}}) {
      std::string msg(size, static_cast<char>('a' + size % 26));
      IoResult w = RunTask(l.value()->WriteTo(std::as_bytes(std::span(msg)), *dst->UDPAddr()));
      ASSERT_FALSE(w.err()) << w.err().Text();
      auto r = RunTask(testing::ReadFrom(l.value(), b));
      ASSERT_FALSE(r.err) << r.err.Text() << testing::ReadFileText(peer.dir->Path() + "/v2ray.out");
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), r.n), msg);
    }
    // One byte over the largest chunk: the write has to fail, not send the datagram in two pieces.
    std::string big(transport::vmess::MaxChunkPayload + 1, 'x');
    EXPECT_EQ(RunTask(l.value()->WriteTo(std::as_bytes(std::span(big)), *dst->UDPAddr())).err().Text(),
              "packet too large");
    // This packet connection belongs to the destination it was opened for. Four bytes are well
    // within the size limit, so the address is the one reason left for the refusal.
    auto other = Dest("127.0.0.1:1", true);
    EXPECT_EQ(RunTask(l.value()->WriteTo(std::as_bytes(std::span(big).first(4)), *other->UDPAddr())).err().Text(),
              "udp packet dropped due to mismatched remote address");
    l.value()->Close();
  }
}

}  // namespace
}  // namespace ostrel::outbound
