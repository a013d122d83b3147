/*
 * Checks the client up to its first exchange with a server, and the helpers that recognise pings
 * and unpack LZO framing. The client runs on a FakeIO whose inbox holds either one prepared reset
 * or nothing, so a handshake here ends in a refusal or at its deadline. The LZO checks need no
 * client: they feed bytes straight to the decompressor.
 */
#include "core/kernel/transport/openvpn/client.hpp"

#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/transport/openvpn/tests/fake_io.hpp"

namespace ostrel::transport::openvpn {
namespace {

using testing::RunTask;

// Only the protocol varies between tests. Prepare has to report no error before the config is
// handed to a client.
std::shared_ptr<const ClientConfig> Config(const std::string& proto) {
  auto c = std::make_shared<ClientConfig>();
  c->RemoteHost = "10.0.0.1";
  c->RemotePort = 1194;
  c->Proto = proto;
  c->CA = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  c->Username = "u";
  EXPECT_FALSE(c->Prepare());
  return c;
}

TEST(OpenVPNClient, BeforeTheHandshake) {
  EXPECT_EQ(Client::New(nullptr, std::make_shared<FakeIO>()).err().Text(), "nil openvpn client config");
  EXPECT_EQ(Client::New(Config("udp"), nullptr).err().Text(), "nil openvpn packet io");
  auto io = std::make_shared<FakeIO>();
  auto c = Client::New(Config("udp"), io).value();
  // 0x45 is how an IPv4 header without options begins, so the packet looks plausible and the
  // refusal comes from the missing data channel.
  const Bytes packet(40, 0x45);
  EXPECT_EQ(RunTask(c->WriteIPPacket(Context::Background(), packet)).Text(), "openvpn data channel is not ready");
  EXPECT_EQ(RunTask(c->ReadIPPacket(Context::Background())).err().Text(), "openvpn data channel is not ready");
  c->Close();
  c->Close();
  // The transport went with the client.
  EXPECT_EQ(RunTask(io->inbox.Pop(Context::Background())).err().Text(), "use of closed network connection");
}

TEST(OpenVPNClient, ServerResets) {
  struct Case {
    std::string proto;
    std::optional<Opcode> answer;  // none: the server never answers
    std::chrono::milliseconds limit;
    std::string err;
    std::size_t minWrites;
  };
  // Over UDP the reset is repeated while no answer comes: two resends within 2.5 seconds make
  // three writes. Over TCP it is sent once.
  const Case cases[] = {
      {"udp", Opcode::ControlHardResetServerV1, std::chrono::seconds(5),
       "openvpn server replied with unsupported key method 1 reset", 1},
      {"udp", std::nullopt, std::chrono::milliseconds(2500),
       "read hard reset response after 2 retransmits: context deadline exceeded", 3},
      {"tcp", std::nullopt, std::chrono::milliseconds(1500),
       "read hard reset response after 0 retransmits: context deadline exceeded", 1},
  };
  for (const auto& tc : cases) {
    auto io = std::make_shared<FakeIO>();
    auto c = Client::New(Config(tc.proto), io).value();
    if (tc.answer) {
      // The answer acknowledges the client's message 0 and names the client's own session, so the
      // only thing wrong with it is the version 1 opcode.
      ControlPacket p{*tc.answer, 0, SessionID{7, 7, 7, 7, 7, 7, 7, 7}, {0}, c->Control().LocalSessionID(), 0, {}};
      io->inbox.TryPush(Encode(p, nullptr, 0, 0).value());
    }
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), tc.limit);
    auto r = RunTask(c->Handshake(ctx));
    cancel();
    ASSERT_FALSE(r.ok()) << tc.err;
    EXPECT_EQ(r.err().Text(), tc.err);
    const auto written = io->Written();
    EXPECT_GE(written.size(), tc.minWrites) << tc.err;
    // Every copy is the same hard reset, message 0.
    for (const auto& w : written) {
      auto d = DecodeControlPacket(nullptr, w);
      ASSERT_TRUE(d.ok());
      EXPECT_EQ(d.value().packet.opcode, Opcode::ControlHardResetClientV2);
      EXPECT_EQ(d.value().packet.messageID, 0u);
    }
    // minWrites is only a lower bound, so the absence of resends over TCP needs an exact check.
    if (tc.proto == "tcp") {
      EXPECT_EQ(written.size(), 1u);
    }
    c->Close();
  }
}

TEST(OpenVPNClient, FramingAndPing) {
  EXPECT_TRUE(IsPingPacket(kPingMessage));
  EXPECT_FALSE(IsPingPacket(Bytes(16, 0x2A)));
  // The first byte tells how the rest is stored: 0xFA means as is, 0x66 means compressed, and 0x01
  // is refused. With nothing after either known marker the result is empty.
  Bytes framed{0xFA, 1, 2, 3};
  EXPECT_EQ(lzo1xDecompressSafe(framed).value(), (Bytes{1, 2, 3}));
  EXPECT_EQ(lzo1xDecompressSafe(Bytes{0xFA}).value(), Bytes{});
  EXPECT_EQ(lzo1xDecompressSafe(Bytes{0x01, 2}).err().Text(), "lzo decompression failed");
  EXPECT_EQ(lzo1xDecompressSafe(Bytes{0x66}).value(), Bytes{});
  // A compressed payload, made with the library's own compressor.
  ASSERT_EQ(lzo_init(), LZO_E_OK);
  Bytes packet(1400);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i % 7);
  // LZO can enlarge data it cannot compress, by up to n / 16 + 64 + 3 bytes. One more is for the
  // marker, so 1400 gives 1555.
  Bytes compressed(packet.size() + packet.size() / 16 + 64 + 3 + 1);
  std::vector<std::uint8_t> work(LZO1X_1_MEM_COMPRESS);
  lzo_uint n = compressed.size() - 1;
  ASSERT_EQ(lzo1x_1_compress(packet.data(), packet.size(), compressed.data() + 1, &n, work.data()), LZO_E_OK);
  compressed[0] = 0x66;
  compressed.resize(n + 1);
  EXPECT_EQ(lzo1xDecompressSafe(compressed).value(), packet);
  // A truncated stream must give an error and not a partly filled packet.
  compressed.resize(compressed.size() - 2);
  EXPECT_EQ(lzo1xDecompressSafe(compressed).err().Text(), "lzo decompression failed");
}

}  // namespace
}  // namespace ostrel::transport::openvpn
