/*
 * Exercises the packet mux, the TCP framing, the reliable control channel and the byte stream on
 * top of it. Except for the framing test, which uses a connected pair, a FakeIO stands in for the
 * network: tests queue server packets in its inbox, run a coroutine that reads or sends, then
 * examine the recorded writes. ChannelFixture ties these together, and its Sent decodes the writes
 * as the server would see them. Inbox order matters, since many checks depend on which packet
 * arrives first.
 */
#include "core/kernel/transport/openvpn/channel.hpp"

#include <gtest/gtest.h>

#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/transport/openvpn/tests/fake_io.hpp"

namespace ostrel::transport::openvpn {
namespace {

using testing::RunTask;

constexpr SessionID kLocal{1, 1, 1, 1, 1, 1, 1, 1};
constexpr SessionID kServer{2, 2, 2, 2, 2, 2, 2, 2};

// All 256 bytes differ, so taking a key from the wrong offset gives a different key and fails
// authentication.
Bytes Key() {
  Bytes k(256);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i ^ 0x5A);
  return k;
}

// Uses key id 0, with kServer as the sender and kLocal as the session being acknowledged. The
// latter is written only when acks is not empty, and packetID counts only when crypt is given.
Bytes ServerPacket(Opcode op, std::uint32_t id, Bytes payload = {}, std::vector<std::uint32_t> acks = {},
                   const TLSCrypt* crypt = nullptr, std::uint32_t packetID = 1) {
  ControlPacket p{op, 0, kServer, std::move(acks), kLocal, id, std::move(payload)};
  return Encode(p, crypt, packetID, 0).value();
}

TEST(OpenVPNMux, SplitsControlFromData) {
  auto io = std::make_shared<FakeIO>();
  auto mux = std::make_shared<PacketMux>(io);
  // The opcode is the first byte shifted right by three: 0x28 is an ack (5), 0x30 and 0x48 are
  // data (6 and 9), while 0x00 and 0xF8 give 0 and 31, which name no opcode.
  for (Bytes p : {Bytes{0x28, 1}, Bytes{0x30, 2}, Bytes{0x48, 3}, Bytes{}, Bytes{0x00, 4}, Bytes{0xF8, 5}})
    io->inbox.TryPush(std::move(p));
  RunTask([](std::shared_ptr<PacketMux> mux) -> Task<void> {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    rt::Spawn(co_await asio::this_coro::executor, mux->Run(ctx), "test.mux");
    auto c = co_await mux->ReadPacket(ctx);
    EXPECT_EQ(c.value(), (Bytes{0x28, 1}));
    // Unknown opcodes come out on the data side in arrival order, and the empty packet yields
    // nothing: it would otherwise turn up between 3 and 4.
    for (std::uint8_t want : {2, 3, 4, 5}) {
      auto d = co_await mux->ReadDataPacket(ctx);
      EXPECT_EQ(d.value().at(1), want);
    }
    // Closing twice must be harmless, and both kinds of read must then fail instead of waiting.
    mux->Close();
    mux->Close();
    EXPECT_EQ((co_await mux->ReadPacket(ctx)).err().Text(), "use of closed network connection");
    EXPECT_EQ((co_await mux->ReadDataPacket(ctx)).err().Text(), "use of closed network connection");
    cancel();
  }(mux));
}

TEST(OpenVPNTransport, TCPFraming) {
  RunTask([]() -> Task<void> {
    auto pair = co_await testing::MakePair();
    auto io = NewTCPPacketIO(pair.client);
    auto ctx = Context::Background();
    // The length prefix has two bytes, so 65535 is the largest frame. The refused packet must
    // leave nothing on the wire: the next bytes the server reads are the prefix of the second one.
    EXPECT_EQ((co_await io->WritePacket(ctx, Bytes(65536))).Text(), "openvpn tcp packet too large: 65536");
    EXPECT_FALSE(co_await io->WritePacket(ctx, Bytes(65535, 7)));
    auto head = co_await testing::ReadN(pair.server, 4);
    EXPECT_EQ(head.data.substr(0, 3), std::string("\xFF\xFF\x07", 3));
    // The four bytes read above were the prefix and two payload bytes; this drains the other
    // 65533.
    co_await testing::ReadN(pair.server, 65535 - 2);
    // A frame back, then an empty frame, which ends the stream of packets.
    const std::string frames("\x00\x02\x28\x01\x00\x00", 6);
    // The bytes are a frame of length 2 carrying 0x28 0x01, then a frame of length 0.
    co_await pair.server->Write(std::as_bytes(std::span(frames)));
    auto p = co_await io->ReadPacket(ctx);
    EXPECT_EQ(p.value(), (Bytes{0x28, 1}));
    EXPECT_EQ((co_await io->ReadPacket(ctx)).err().Text(), "empty openvpn tcp packet");
    io->Close();
    pair.server->Close();
  }());
}

struct ChannelFixture {
  std::shared_ptr<FakeIO> io = std::make_shared<FakeIO>();
  std::optional<TLSCrypt> crypt;
  std::shared_ptr<ControlChannel> ch;
  explicit ChannelFixture(bool tlsCrypt = false) {
    if (tlsCrypt) crypt = TLSCrypt::New(Key(), true).value();
    ch = std::make_shared<ControlChannel>(io, crypt, [] { return 5u; }, kLocal);
  }
  // The server side's view of what the client wrote.
  std::vector<ControlPacket> Sent() {
    std::optional<TLSCrypt> server;
    // Built from the same key in the server role, so its decrypting half is the one the client
    // encrypts with.
    if (crypt) server = TLSCrypt::New(Key(), false).value();
    std::vector<ControlPacket> out;
    for (const auto& w : io->Written()) out.push_back(DecodeControlPacket(server ? &*server : nullptr, w).value().packet);
    return out;
  }
};

TEST(OpenVPNControlChannel, SendAndRetransmit) {
  ChannelFixture f;
  RunTask([](ChannelFixture& f) -> Task<void> {
    auto ctx = Context::Background();
    auto bad = co_await f.ch->Send(ctx, Opcode::AckV1, {});
    // The refusal must use up no message id and write nothing: the reset that follows still gets
    // id 0, and the count of writes below leaves no room for another.
    EXPECT_EQ(bad.err().Text(), "opcode P_ACK_V1 cannot carry a reliable message");
    EXPECT_FALSE(co_await f.ch->SendReset(ctx));
    const Bytes one(1, 1);
    for (int i = 0; i < 3; ++i) {
      auto id = co_await f.ch->Send(ctx, Opcode::ControlV1, one);
      // The reset took id 0, so these get 1, 2 and 3.
      EXPECT_EQ(id.value(), i + 1u);
    }
    // The server acknowledges message 3 (and its reset answers ours).
    f.io->inbox.TryPush(ServerPacket(Opcode::ControlHardResetServerV2, 0, {}, {3}));
    auto r = co_await f.ch->Read(ctx);
    EXPECT_EQ(r.value().opcode, Opcode::ControlHardResetServerV2);
    EXPECT_EQ(f.ch->RemoteSessionID(), kServer);
    // Four messages were sent and only 3 was acknowledged, which leaves 0, 1 and 2.
    EXPECT_EQ(f.ch->PendingCount(), 3u);
    EXPECT_FALSE(co_await f.ch->RetransmitPending(ctx));
  }(f));
  auto sent = f.Sent();
  // The reset, three messages and three resends. Indexes 0 to 3 are the first copies, 4 to 6 the
  // resends, lowest id first.
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[0].opcode, Opcode::ControlHardResetClientV2);
  EXPECT_EQ(sent[0].messageID, 0u);
  std::vector<std::uint32_t> resent;
  for (std::size_t i = 4; i < 7; ++i) resent.push_back(sent[i].messageID);
  EXPECT_EQ(resent, (std::vector<std::uint32_t>{0, 1, 2}));
  // The first resend carries the acknowledgement of the server's reset.
  EXPECT_EQ(sent[4].ackIDs, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(sent[4].ackRemoteSession, kServer);
}

TEST(OpenVPNControlChannel, OrderingAndDuplicates) {
  ChannelFixture f;
  // Arrival order is 1, 0, 0, 2. The first Read has to pass over message 1 to reach 0.
  f.io->inbox.TryPush(ServerPacket(Opcode::ControlV1, 1, {0xB}));
  f.io->inbox.TryPush(ServerPacket(Opcode::ControlV1, 0, {0xA}));
  f.io->inbox.TryPush(ServerPacket(Opcode::ControlV1, 0, {0xA}));
  f.io->inbox.TryPush(ServerPacket(Opcode::ControlV1, 2, {0xC}));
  RunTask([](ChannelFixture& f) -> Task<void> {
    auto ctx = Context::Background();
    auto a = co_await f.ch->Read(ctx);
    EXPECT_EQ(a.value().payload, Bytes{0xA});
    // Message 1 was held back and comes without reading the transport.
    auto b = co_await f.ch->Read(ctx);
    EXPECT_EQ(b.value().payload, Bytes{0xB});
    // Still queued are the second copy of 0 and message 2, which shows that the second Read took
    // nothing from the transport.
    EXPECT_EQ(f.io->inbox.Len(), 2u);
    auto c = co_await f.ch->Read(ctx);
    EXPECT_EQ(c.value().payload, Bytes{0xC});
  }(f));
  auto sent = f.Sent();
  // Message 1 ahead of its turn was acknowledged at once, the copy of 0 too.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].opcode, Opcode::AckV1);
  EXPECT_EQ(sent[0].ackIDs, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(sent[1].ackIDs, (std::vector<std::uint32_t>{0}));
}

TEST(OpenVPNControlChannel, OtherKeyMessagesComeAsTheyArrive) {
  ChannelFixture f;
  f.io->inbox.TryPush(ServerPacket(Opcode::ControlV1, 0, {0xA}));
  // The server's renegotiation: key id 1, its own message ids from 0.
  ControlPacket soft{Opcode::ControlSoftResetV1, 1, kServer, {}, kLocal, 0, {}};
  // The channel has already delivered message 0 of key 0, so judging this one by that numbering
  // would discard it as a duplicate.
  f.io->inbox.TryPush(Encode(soft, nullptr, 0, 0).value());
  RunTask([](ChannelFixture& f) -> Task<void> {
    auto a = co_await f.ch->Read(Context::Background());
    EXPECT_EQ(a.value().payload, Bytes{0xA});
    auto b = co_await f.ch->Read(Context::Background());
    EXPECT_EQ(b.value().opcode, Opcode::ControlSoftResetV1);
    EXPECT_EQ(b.value().keyID, 1);
  }(f));
}

// Like ServerPacket, but with a chosen key id and never wrapped.
Bytes KeyPacket(Opcode op, std::uint8_t key, std::uint32_t id, Bytes payload = {}, std::vector<std::uint32_t> acks = {}) {
  ControlPacket p{op, key, kServer, std::move(acks), kLocal, id, std::move(payload)};
  return Encode(p, nullptr, 0, 0).value();
}

TEST(OpenVPNControlChannel, NewKeyNumbersOnItsOwn) {
  ChannelFixture f;
  RunTask([](ChannelFixture& f) -> Task<void> {
    auto ctx = Context::Background();
    EXPECT_FALSE(co_await f.ch->SendReset(ctx));
    const Bytes one(1, 1);
    EXPECT_EQ((co_await f.ch->Send(ctx, Opcode::ControlV1, one)).value(), 1u);
    // The server's soft reset starts key 1; the client answers with its own.
    f.ch->BeginKey(1, 0);
    // Starting a key forgets the unacknowledged reset and message 1 of key 0 and begins numbering
    // again. The second argument of BeginKey is the id of the server's reset, which the next
    // packet out acknowledges.
    EXPECT_EQ(f.ch->KeyID(), 1);
    EXPECT_EQ(f.ch->PendingCount(), 0u);
    const ByteView none;
    EXPECT_EQ((co_await f.ch->Send(ctx, Opcode::ControlSoftResetV1, none)).value(), 0u);
    // An ack of the old key names the old numbering: nothing of key 1 goes.
    f.io->inbox.TryPush(KeyPacket(Opcode::AckV1, 0, 0, {}, {0}));
    // A late message of the old key is no part of the new TLS stream.
    f.io->inbox.TryPush(KeyPacket(Opcode::ControlV1, 0, 2, {0xE}));
    // Message 1, because the server's soft reset was message 0 of this key.
    f.io->inbox.TryPush(KeyPacket(Opcode::ControlV1, 1, 1, {0xB}));
    auto conn = std::make_shared<ControlConn>(f.ch);
    std::vector<std::byte> buf(4);
    auto r = co_await conn->Read(buf);
    EXPECT_EQ(r.value(), 1u);
    EXPECT_EQ(buf[0], std::byte{0xB});
    // The client's soft reset is still waiting. Had the ack for key 0 been applied by number
    // alone, this would be 0.
    EXPECT_EQ(f.ch->PendingCount(), 1u);
    // The same acknowledgement under key 1 does count, and the next Read handles it on its way to
    // the message.
    f.io->inbox.TryPush(KeyPacket(Opcode::AckV1, 1, 0, {}, {0}));
    f.io->inbox.TryPush(KeyPacket(Opcode::ControlV1, 1, 2, {0xC}));
    auto r2 = co_await conn->Read(buf);
    EXPECT_EQ(r2.value(), 1u);
    EXPECT_EQ(buf[0], std::byte{0xC});
    EXPECT_EQ(f.ch->PendingCount(), 0u);
  }(f));
  auto sent = f.Sent();
  // Guards the indexing below: the first reset, message 1, then the soft reset. The exact number
  // of later writes is left open.
  ASSERT_GE(sent.size(), 3u);
  // The client's soft reset: key 1, message 0, acknowledging the server's.
  EXPECT_EQ(sent[2].opcode, Opcode::ControlSoftResetV1);
  EXPECT_EQ(sent[2].keyID, 1);
  EXPECT_EQ(sent[2].messageID, 0u);
  EXPECT_EQ(sent[2].ackIDs, (std::vector<std::uint32_t>{0}));
  for (std::size_t i = 3; i < sent.size(); ++i) EXPECT_EQ(sent[i].keyID, 1) << i;
}

TEST(OpenVPNControlChannel, ReplayedWrappedPacketRefused) {
  ChannelFixture f(true);
  const auto server = TLSCrypt::New(Key(), false).value();
  // Packet ids number the wrapped packets and are separate from message ids. They arrive as 10,
  // 10, 9, 11, 12, carrying messages 0, 0, 1, 1, 2.
  const Bytes first = ServerPacket(Opcode::ControlV1, 0, {0xA}, {}, &server, 10);
  f.io->inbox.TryPush(first);
  f.io->inbox.TryPush(first);  // a captured copy sent again
  f.io->inbox.TryPush(ServerPacket(Opcode::ControlV1, 1, {0xB}, {}, &server, 9));
  f.io->inbox.TryPush(ServerPacket(Opcode::ControlV1, 1, {0xB}, {}, &server, 11));
  f.io->inbox.TryPush(ServerPacket(Opcode::ControlV1, 2, {0xC}, {}, &server, 12));
  RunTask([](ChannelFixture& f) -> Task<void> {
    auto ctx = Context::Background();
    for (std::uint8_t want : {0xA, 0xB, 0xC}) {
      auto r = co_await f.ch->Read(ctx);
      EXPECT_EQ(r.value().payload, Bytes(1, want));
    }
  }(f));
  // The replay was dropped before it reached the channel: no duplicate ack
  // went out for it. Id 9, new within the window, counts as a fresh resend.
  EXPECT_EQ(f.ch->ReplaysDropped(), 1u);
  auto sent = f.Sent();
  // The one write is caused by the second copy of message 1, under packet id 11. It also carries
  // the acknowledgement of 0, which had been waiting since its delivery.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ackIDs, (std::vector<std::uint32_t>{0, 1}));

  // A packet that fails tls-crypt is an error of the read.
  ChannelFixture g(true);
  Bytes bad = ServerPacket(Opcode::ControlV1, 0, {0xA}, {}, &server, 1);
  // The last byte is the encrypted payload. In counter mode flipping its low bit turns 0xA into
  // 0xB after decryption, so only the tag can reveal the change.
  bad.back() ^= 1;
  g.io->inbox.TryPush(bad);
  auto r = RunTask(g.ch->Read(Context::Background()));
  EXPECT_EQ(r.err().Text(), "tls-crypt authentication failed");
}

TEST(OpenVPNControlConn, StreamOverMessages) {
  ChannelFixture f;
  f.io->inbox.TryPush(ServerPacket(Opcode::ControlV1, 0, {1, 2, 3, 4, 5}));
  f.io->inbox.TryPush(ServerPacket(Opcode::ControlV1, 1, {}));
  f.io->inbox.TryPush(ServerPacket(Opcode::ControlV1, 2, {6}));
  auto conn = std::make_shared<ControlConn>(f.ch);
  RunTask([](std::shared_ptr<ControlConn> conn) -> Task<void> {
    std::byte buf[3];
    auto a = co_await conn->Read(buf);
    EXPECT_EQ(a.value(), 3u);
    auto b = co_await conn->Read(buf);
    // A read does not join messages: the first took three of five bytes, and this one returns the
    // remaining two though the buffer has room for a third.
    EXPECT_EQ(b.value(), 2u);
    EXPECT_EQ(buf[1], std::byte{5});
    auto c = co_await conn->Read(buf);
    // The empty message 1 is skipped and not reported as a read of zero bytes, which a stream
    // reader could take for the end.
    EXPECT_EQ(c.value(), 1u);
    EXPECT_EQ(buf[0], std::byte{6});
    std::vector<std::byte> big(5000, std::byte{9});
    EXPECT_EQ((co_await conn->Write(big)).value(), 5000u);
    conn->Close();
    conn->Close();
    EXPECT_EQ((co_await conn->Read(buf)).err().Text(), "use of closed network connection");
  }(conn));
  // Only ControlV1 payloads are counted, so acks do not disturb the sum. Each piece must fit the
  // limit, and together they must add up to the whole write.
  std::size_t carried = 0;
  for (const auto& p : f.Sent())
    if (p.opcode == Opcode::ControlV1) {
      EXPECT_LE(p.payload.size(), kMaxControlPayload);
      carried += p.payload.size();
    }
  EXPECT_EQ(carried, 5000u);
}

}  // namespace
}  // namespace ostrel::transport::openvpn
