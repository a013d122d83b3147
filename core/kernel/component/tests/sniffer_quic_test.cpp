// The QUIC reader: Initial key derivation and the RFC 9001 client Initial,
// CRYPTO reassembly over several packets, the packets that stop or do not
// stop sniffing, the 3 s wait, and damaged datagrams.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/component/sniffer/quic.hpp"
#include "core/kernel/component/tests/sniffer_util.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::sniffer {
namespace {

using namespace testing;

// Puts a QuicPacketSender between hand-built datagrams and a RecordingSender, so a test can watch
// both ends. What goes in through Send must come out in inner->sent, while Result and Closed tell
// how far sniffing got. The name callback runs when DoSniff applies a name: it logs the name in
// applied and writes it to the Metadata it was given. gtest builds a new fixture for each test, so
// no CRYPTO state carries over.
struct QuicFixture : ::testing::Test {
  std::shared_ptr<RecordingSender> inner = std::make_shared<RecordingSender>();
  std::vector<std::string> applied;
  // Members are initialised in declaration order, so inner has to stay above sender. The callback
  // captures this, so the sender must not be used once the fixture is gone.
  std::shared_ptr<QuicPacketSender> sender = std::make_shared<QuicPacketSender>(
      inner, [this](constant::Metadata& m, const std::string& host) {
        applied.push_back(host);
        m.Host = host;
      });
  constant::MetadataPtr meta = PureIPMetadata(constant::NetWork::UDP, "203.0.113.9", 443);

  // Packets of one test share the same meta object, so tests that run DoSniff hand it a copy and
  // leave this one a bare address.
  void Send(const Buf& datagram) { sender->Send(std::make_shared<FakePacket>(datagram, meta)); }
};

TEST(QuicKeys, Rfc9001AppendixA1) {
  QuicInitialKeys k;
  // ASSERT stops the test here, since comparing keys that were not derived would only add noise.
  ASSERT_TRUE(DeriveQuicInitialKeys(kQuicVersion1, B(Hex("8394c8f03e515708")), k));
  EXPECT_EQ(Buf(k.Key.begin(), k.Key.end()), Hex("1f369613dd76d5467730efcbe3b1a22d"));
  EXPECT_EQ(Buf(k.IV.begin(), k.IV.end()), Hex("fa044b2f42a3fd3b46fb255c"));
  EXPECT_EQ(Buf(k.HP.begin(), k.HP.end()), Hex("9f50449e04a0e810283a1e9933adedd2"));
  // The connection id stays the same in these two calls; the version alone decides whether
  // derivation succeeds. Draft 29 is accepted, 0x6b3343cf is refused.
  EXPECT_TRUE(DeriveQuicInitialKeys(kQuicDraft29, B(Hex("8394c8f03e515708")), k));
  EXPECT_FALSE(DeriveQuicInitialKeys(0x6b3343cf, B(Hex("8394c8f03e515708")), k));
}

TEST_F(QuicFixture, Rfc9001ClientInitialGivesItsServerName) {
  const Buf pkt = Rfc9001ClientInitial();
  Send(pkt);
  EXPECT_EQ(sender->Result(), std::optional<std::string>("example.com"));
  EXPECT_TRUE(sender->Closed());
  ASSERT_EQ(inner->sent.size(), 1u);
  EXPECT_EQ(inner->sent[0], pkt);  // passed on unchanged

  // DoSniff takes the flow's own Metadata and writes the name there. The wrapped sender must still
  // get its DoSniff call, which the sniffs count shows.
  auto m = std::make_shared<constant::Metadata>(*meta);
  EXPECT_FALSE(ostrel::testing::RunTask(sender->DoSniff(m)));
  EXPECT_EQ(m->Host, "example.com");
  EXPECT_EQ(inner->sniffs, 1);
}

TEST_F(QuicFixture, RealClientHelloInOneInitial) {
  Buf rec = OpenSSLClientHello();
  Buf hs(rec.begin() + 5, rec.end());  // the handshake message without its record header
  // QUIC carries handshake messages straight in CRYPTO frames, with no TLS record layer, so a
  // record header left in place would be read as the start of the message.
  Send(ProtectedPacket(CryptoFrame(0, hs)));
  EXPECT_EQ(sender->Result(), std::optional<std::string>("real.example.com"));
}

TEST_F(QuicFixture, Draft29IsRead) {
  Buf hs = ClientHello({.sni = "d29.example"});
  // The version selects the salt of the Initial keys, so this packet opens only if the reader
  // derives its keys from the version in the header.
  Send(ProtectedPacket(CryptoFrame(0, hs), {.version = kQuicDraft29}));
  EXPECT_EQ(sender->Result(), std::optional<std::string>("d29.example"));
}

TEST_F(QuicFixture, ClientHelloOverTwoInitials) {
  // The padding makes the message longer than 1200 bytes, so the split below leaves a real
  // remainder.
  Buf hs = ClientHello({.sni = "split.example.com", .padding = 1400});
  ASSERT_GT(hs.size(), 1200u);
  // The ranges are half open: a holds bytes 0 to 1199 and b starts at 1200, which is why the
  // second frame carries offset 1200.
  Buf a(hs.begin(), hs.begin() + 1200), b(hs.begin() + 1200, hs.end());
  // The CRYPTO frame adds its type, offset and length to 1200 bytes of data, so the packet is
  // padded to 1300.
  Send(ProtectedPacket(CryptoFrame(0, a), {.pn = 0, .padTo = 1300}));
  EXPECT_FALSE(sender->Result());
  EXPECT_FALSE(sender->Closed());
  Send(ProtectedPacket(CryptoFrame(1200, b), {.pn = 1}));
  EXPECT_EQ(sender->Result(), std::optional<std::string>("split.example.com"));
  EXPECT_EQ(inner->sent.size(), 2u);
}

TEST_F(QuicFixture, OutOfOrderAndOverlappingCryptoIsMerged) {
  Buf hs = ClientHello({.sni = "order.example.com", .padding = 900});
  // The tail starts at 500 and the head ends at 599, so bytes 500 to 599 arrive twice. After the
  // first packet bytes 0 to 499 are still missing and no name may come out.
  Buf tail(hs.begin() + 500, hs.end()), head(hs.begin(), hs.begin() + 600);
  Send(ProtectedPacket(CryptoFrame(500, tail)));
  EXPECT_FALSE(sender->Result());
  Send(ProtectedPacket(CryptoFrame(0, head)));
  EXPECT_EQ(sender->Result(), std::optional<std::string>("order.example.com"));
}

TEST_F(QuicFixture, OneMissingByteIsNotAssembled) {
  Buf hs = ClientHello({.sni = "gap.example.com", .padding = 1400});
  // The message is set to exactly 1500 bytes so that the gap below is the one thing that keeps it
  // incomplete.
  hs.resize(1500);
  // The length leaves out the 4-byte handshake header: 1500 - 4 = 1496 = 0x05d8, so byte 2 becomes
  // 0x05 and byte 3 becomes 0xd8.
  hs[2] = (1500 - 4) >> 8;  // the handshake length matches the 1500 bytes
  hs[3] = (1500 - 4) & 0xff;
  Send(ProtectedPacket(CryptoFrame(0, Buf(hs.begin(), hs.begin() + 1000)), {.padTo = 1300}));
  // The first frame covers bytes 0 to 999 and this one 1001 to 1499, so byte 1000 never arrives. A
  // reader that merely counted bytes or looked at the highest offset could take this for complete.
  // The sender has to stay open, since the byte could still come.
  Send(ProtectedPacket(CryptoFrame(1001, Buf(hs.begin() + 1001, hs.end()))));
  EXPECT_FALSE(sender->Result());
  EXPECT_FALSE(sender->Closed());
}

TEST_F(QuicFixture, ShortHeaderEndsSniffing) {
  // The top bit of the first byte is clear, which marks a short header. Such packets follow the
  // handshake, so no ClientHello is to be expected after one; the datagram itself is still
  // forwarded.
  Buf shortHeader = {0x40, 1, 2, 3, 4, 5, 6, 7, 8};
  Send(shortHeader);
  EXPECT_TRUE(sender->Closed());
  EXPECT_FALSE(sender->Result());
  EXPECT_EQ(inner->sent.size(), 1u);
}

TEST_F(QuicFixture, HandshakePacketIsPassedOver) {
  // Type 2 is a Handshake packet. It may not end sniffing, and its filler bytes may not reach the
  // CRYPTO buffer, or the ClientHello sent next at offset 0 would clash with them.
  Send(ProtectedPacket(CryptoFrame(0, Buf(100, 1)), {.packetType = 2}));
  EXPECT_FALSE(sender->Closed());
  Send(ProtectedPacket(CryptoFrame(0, ClientHello({.sni = "after.example"}))));
  EXPECT_EQ(sender->Result(), std::optional<std::string>("after.example"));
}

TEST_F(QuicFixture, CryptoPastTheBufferEndsSniffing) {
  // The frame runs from 16374 to 16394, ten bytes past the 16384 limit, so the data can't be
  // stored and sniffing ends at once.
  Send(ProtectedPacket(CryptoFrame(16384 - 10, Buf(20, 1))));
  EXPECT_TRUE(sender->Closed());
  EXPECT_FALSE(sender->Result());
}

TEST_F(QuicFixture, VersionTwoIsNotQuic) {
  Buf pkt = Rfc9001ClientInitial();
  // Bytes 1 to 4 hold the version, here 0x6b3343cf, the value that key derivation refuses too.
  // ReadQuicData is called directly because Send does not hand back the error.
  pkt[1] = 0x6b, pkt[2] = 0x33, pkt[3] = 0x43, pkt[4] = 0xcf;
  EXPECT_TRUE(sender->ReadQuicData(B(pkt)).Is(ErrNotQUIC()));
}

TEST_F(QuicFixture, AfterSniffingDatagramsOnlyPassOn) {
  Send(Rfc9001ClientInitial());
  // Two bytes that are no QUIC packet: once the name is found they must be forwarded as they are
  // and leave the result alone.
  Buf junk = {0x00, 0x01};
  Send(junk);
  EXPECT_EQ(inner->sent.size(), 2u);
  EXPECT_EQ(inner->sent[1], junk);
  EXPECT_EQ(sender->Result(), std::optional<std::string>("example.com"));
}

TEST_F(QuicFixture, CloseEndsSniffingAndClosesTheWrappedSender) {
  sender->Close();
  EXPECT_TRUE(sender->Closed());
  EXPECT_EQ(inner->closes, 1);
  // A good Initial after Close must not bring sniffing back.
  Send(Rfc9001ClientInitial());
  EXPECT_FALSE(sender->Result());
}

TEST_F(QuicFixture, WaitGivesUpAfterThreeSeconds) {
  Buf hs = ClientHello({.sni = "never.example.com", .padding = 1400});
  // The message is longer than 1200 bytes and the rest is never sent, so DoSniff can end only by
  // its timeout.
  Send(ProtectedPacket(CryptoFrame(0, Buf(hs.begin(), hs.begin() + 1200)), {.padTo = 1300}));
  auto m = std::make_shared<constant::Metadata>(*meta);
  auto start = Clock::now();
  Error e = ostrel::testing::RunTask(sender->DoSniff(m));
  auto took = Clock::now() - start;
  EXPECT_FALSE(e);
  // The bound lies 100 ms under the 3 s wait to allow for timer slack.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_TRUE(sender->Closed());
  // Running out of time is not an error. The flow goes on with its address and no name, the
  // callback is not called, and the wrapped sender still gets its DoSniff.
  EXPECT_TRUE(m->Host.empty());
  EXPECT_TRUE(m->DstIP.has_value());
  EXPECT_EQ(inner->sniffs, 1);
  EXPECT_TRUE(applied.empty());
}

TEST_F(QuicFixture, WaitEndsWhenTheSecondPacketArrives) {
  Buf hs = ClientHello({.sni = "late.example.com", .padding = 1400});
  Send(ProtectedPacket(CryptoFrame(0, Buf(hs.begin(), hs.begin() + 1200)), {.padTo = 1300}));
  // Built before the thread starts, so the thread only has to send it. Reassembly goes by the
  // CRYPTO offset 1200, so packet number 3 need not follow directly on the first one.
  Buf second = ProtectedPacket(CryptoFrame(1200, Buf(hs.begin() + 1200, hs.end())), {.pn = 3});
  // Sent once the sniff waits for it.
  std::thread late([&] {
    (void)testsupport::WaitUntil([&] { return sender->Waiting() == 1; });
    // Runs on another thread than the waiting DoSniff, so this also covers the wake-up across
    // threads.
    Send(second);
  });
  auto m = std::make_shared<constant::Metadata>(*meta);
  auto start = Clock::now();
  Error e = ostrel::testing::RunTask(sender->DoSniff(m));
  auto took = Clock::now() - start;
  // The thread uses second and the fixture by reference, so it must end before they go out of
  // scope.
  late.join();
  EXPECT_FALSE(e);
  EXPECT_EQ(m->Host, "late.example.com");
  EXPECT_LT(took, std::chrono::milliseconds(2500));  // woken, not timed out
}

TEST_F(QuicFixture, FrameTable) {
  struct Case {
    const char* name;
    Buf frames;
    const Error* err;  // null: no error
  };
  Buf hello = ClientHello({.sni = "frames.example"});
  // An ACK with largest 5, delay 0, one extra range, first range 0, then gap 1 and length 2,
  // followed by a PING (0x01). If the ACK's length were misjudged, the CRYPTO frame behind it
  // would be missed.
  Buf ackThenCrypto = {0x02, 0x05, 0x00, 0x01, 0x00, 0x01, 0x02, 0x01};
  Append(ackThenCrypto, CryptoFrame(0, hello));
  // An ACK without extra ranges, then the three ECN counts 1, 2 and 3, then a PING. Type 0x03 has
  // these counts where 0x02 has none.
  Buf ecnAck = {0x03, 0x05, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x01};
  Buf closeFrame = {0x1c, 0x01, 0x06, 0x03, 'a', 'b', 'c'};
  Buf cryptoTooLong = {0x06, 0x00, 0x44, 0x00};  // length 0x400, packet holds less
  // The truncated ACK ends inside a number, as 0x40 announces a two-byte one. The truncated close
  // claims 0x30 = 48 bytes of reason and has none.
  const std::vector<Case> cases = {
      {"ack, ping, crypto", ackThenCrypto, nullptr},
      {"ack with ecn", ecnAck, nullptr},
      {"connection close", closeFrame, nullptr},
      {"stream frame", Buf{0x08, 0x00, 0x01, 'x'}, &ErrNotQUICInitial()},
      {"truncated ack", Buf{0x02, 0x40}, &errors::UnexpectedEOF()},
      {"truncated close", Buf{0x1c, 0x01, 0x06, 0x30}, &errors::UnexpectedEOF()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sender for each row keeps one row's state from deciding the next. No name callback is
    // needed, as DoSniff is not called on it.
    auto s = std::make_shared<QuicPacketSender>(inner, nullptr);
    // No PADDING after the frames where a frame would run into it.
    Buf pkt = ProtectedPacket(c.frames, {.padTo = c.err ? 0u : 1200u});
    Error e = s->ReadQuicData(B(pkt));
    if (c.err) {
      EXPECT_TRUE(e.Is(*c.err)) << e.Text();
    } else {
      EXPECT_FALSE(e) << e.Text();
    }
  }
  // One sender takes both packets: a frame that overruns its packet is an error for that packet,
  // and the good packet after it must still give the name.
  auto s = std::make_shared<QuicPacketSender>(inner, nullptr);
  EXPECT_TRUE(s->ReadQuicData(B(ProtectedPacket(cryptoTooLong, {.padTo = 0}))).Is(errors::UnexpectedEOF()));
  EXPECT_FALSE(s->ReadQuicData(B(ProtectedPacket(ackThenCrypto))));
  EXPECT_EQ(s->Result(), std::optional<std::string>("frames.example"));
}

TEST_F(QuicFixture, BrokenClientHelloEndsSniffing) {
  Buf hs = ClientHello({.sni = "x.example"});
  // Byte 38 is the session id length, after 4 bytes of header, 2 of version and 32 of random. The
  // limit is 32, so the complete message can't be parsed and waiting for more would not help.
  hs[38] = 40;  // session id too long
  Send(ProtectedPacket(CryptoFrame(0, hs)));
  EXPECT_TRUE(sender->Closed());
  EXPECT_FALSE(sender->Result());
}

TEST(QuicDamaged, HeaderTableAndMutationsFailCleanly) {
  auto inner = std::make_shared<RecordingSender>();
  const Buf good = Rfc9001ClientInitial();
  struct Case {
    const char* name;
    Buf data;
    const Error* err;
  };
  Buf noFixed = good;
  noFixed[0] &= ~0x40;
  Buf zeroDcid = good;
  zeroDcid[5] = 0;
  // Offsets here follow from the 8-byte connection id in bytes 6 to 13: byte 5 is its length, 14
  // the source id length, 15 the token length, 16 and 17 the packet length.
  Buf hugeToken = good;
  hugeToken[15] = 0x7f;  // two-byte token length 0x3fxx, past the datagram
  hugeToken[16] = 0xff;
  Buf longLength = good;
  // With the second byte 0x9e left as it is, the length becomes 0x1f9e = 8094, while the datagram
  // has 1200 bytes.
  longLength[16] = 0x5f;  // packet length past the datagram
  Buf flipped = good;
  // One changed bit in the encrypted payload leaves the header readable, so the failure has to
  // come from the authentication tag.
  flipped[500] ^= 1;
  const std::vector<Case> cases = {
      {"empty", {}, &ErrNotQUIC()},
      {"fixed bit clear", noFixed, &ErrNotQUICInitial()},
      {"no version", Buf(good.begin(), good.begin() + 3), &ErrNotQUIC()},
      {"empty dcid", zeroDcid, &ErrNotQUIC()},
      {"dcid past the end", Buf(good.begin(), good.begin() + 10), &ErrNotQUIC()},
      {"token past the end", hugeToken, &ErrNotQUIC()},
      {"packet length past the end", longLength, &ErrNotQUIC()},
      {"too short for the sample", Buf(good.begin(), good.begin() + 30), &ErrNotQUIC()},
      {"cut payload", Buf(good.begin(), good.begin() + 600), &ErrNotQUIC()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<QuicPacketSender>(inner, nullptr);
    Error e = s->ReadQuicData(B(c.data));
    EXPECT_TRUE(e.Is(*c.err)) << e.Text();
  }
  {
    auto s = std::make_shared<QuicPacketSender>(inner, nullptr);
    Error e = s->ReadQuicData(B(flipped));
    EXPECT_EQ(e.Text(), "cipher: message authentication failed");
    EXPECT_FALSE(s->Result());
  }
  // Every prefix and random damage: an error or nothing, never a crash.
  for (std::size_t n = 0; n < good.size(); n += 7) {
    auto s = std::make_shared<QuicPacketSender>(inner, nullptr);
    EXPECT_TRUE(s->ReadQuicData(B(Buf(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n))))) << n;
  }
  // A fixed seed repeats the same damage on each run, so a failure can be reproduced.
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    Buf d = good;
    // Damage stays within the first 24 bytes, where the lengths are; further back it would mostly
    // end at the authentication tag. About half of the inputs are also cut.
    for (int k = 0; k < 3; ++k) d[rng() % 24] = static_cast<std::uint8_t>(rng());
    if (rng() % 2) d.resize(rng() % d.size());
    auto s = std::make_shared<QuicPacketSender>(inner, nullptr);
    (void)s->ReadQuicData(B(d));
  }
}

}  // namespace
}  // namespace ostrel::sniffer
