/*
 * Tests the hysteria2 transport from its byte formats up to a client talking to a server in the
 * same process. The first groups feed fixed or generated bytes to the UDP message, Salamander and
 * Gecko code; one Gecko test sends real datagrams between loopback sockets. The Hysteria2 fixture
 * tests pair a Server, whose callbacks echo the traffic and record what they saw, with a client
 * from NewClient. The test thread runs each coroutine to its end with rt::RunAndWait, while the
 * server's coroutines run beside it, so what they share is atomic or guarded by Server::mu.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "core/kernel/transport/http/h3.hpp"
#include "core/kernel/transport/hysteria/tests/hysteria_fixture.hpp"
#include "core/kernel/transport/hysteria/v2/client.hpp"
#include "core/kernel/transport/hysteria/v2/gecko.hpp"
#include "core/kernel/transport/hysteria/v2/protocol.hpp"
#include "core/kernel/transport/hysteria/v2/salamander.hpp"
#include "core/kernel/transport/hysteria/v2/server.hpp"
#include "core/kernel/transport/quic/congestion/brutal.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::transport::hysteria2 {
namespace {

using hysteria::test::Pattern;

TEST(Hysteria2Udp, PackUnpackKeepsEveryField) {
  UdpMessage m;
  m.sessionId = 0x01020304;
  m.packetId = 0xbeef;
  m.fragId = 2;
  m.fragCount = 3;
  m.address = "[2001:db8::1]:53";
  m.data = Pattern(100);
  auto b = Pack(m);
  ASSERT_EQ(b.size(), m.Size());
  // The session id fills bytes 0 to 3 and the packet id bytes 4 and 5, high byte first. fragId and
  // fragCount follow, which puts the address length at offset 8. The address has 16 characters,
  // and a QUIC varint below 64 takes one byte.
  EXPECT_EQ(b[0], 0x01);
  EXPECT_EQ(b[4], 0xbe);
  EXPECT_EQ(b[8], m.address.size());  // one-byte varint length
  auto [u, err] = Unpack(b);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(u.sessionId, m.sessionId);
  EXPECT_EQ(u.packetId, m.packetId);
  EXPECT_EQ(u.fragId, 2);
  EXPECT_EQ(u.fragCount, 3);
  EXPECT_EQ(u.address, m.address);
  EXPECT_EQ(u.data, m.data);
}

// Each case is cut or wrong at a different point behind the 8 fixed bytes. In the last one 0x48
// 0x01 is a two-byte varint: without the two length bits, 0x0801 = 2049.
TEST(Hysteria2Udp, UnpackRefusesBrokenHeaders) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"short of the address length", {0, 0, 0, 1, 0, 0, 0, 1}},
      {"empty address", {0, 0, 0, 1, 0, 0, 0, 1, 0}},
      {"address longer than the datagram", {0, 0, 0, 1, 0, 0, 0, 1, 9, 'a', 'b'}},
      {"address beyond the limit", {0, 0, 0, 1, 0, 0, 0, 1, 0x48, 0x01, 'a'}},
  };
  for (auto& c : cases) EXPECT_TRUE(Unpack(c.bytes).err()) << c.name;
}

TEST(Hysteria2Udp, FragmentationBounds) {
  UdpMessage m;
  m.sessionId = 9;
  m.address = "127.0.0.1:9";
  m.data = Pattern(3000);
  // The room for data in a fragment is maxSize minus this header. With header + 12 that is 12
  // bytes each, and 3000 / 12 gives the 250 fragments expected below, still within a one-byte
  // count.
  std::size_t header = m.HeaderSize();
  struct Case {
    std::size_t maxSize;
    bool ok;
    std::size_t count;
  } cases[] = {
      {m.Size(), true, 1},          // fits: sent as it is
      {m.Size() - 1, true, 2},      // one byte too many: two fragments
      {header + 1, false, 0},       // 3000 fragments: more than 255
      {header, false, 0},           // no room for data: refused, not a division by zero
      {0, false, 0},
      {header + 12, true, 250},
  };
  for (auto& c : cases) {
    auto [frags, err] = Fragment(m, c.maxSize);
    EXPECT_EQ(!err, c.ok) << c.maxSize;
    if (!c.ok) continue;
    ASSERT_EQ(frags.size(), c.count) << c.maxSize;
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < frags.size(); ++i) {
      // Three things are held together here: no fragment exceeds the limit, the ids follow the
      // order of the vector, and the pieces join to the original data without gap or overlap.
      EXPECT_LE(frags[i].Size(), c.maxSize);
      EXPECT_EQ(frags[i].fragId, i);
      joined.insert(joined.end(), frags[i].data.begin(), frags[i].data.end());
    }
    EXPECT_EQ(joined, m.data);
  }
}

TEST(Hysteria2Udp, DefraggerKeepsSessionsApart) {
  auto split = [](std::uint32_t session, std::uint16_t packet, std::vector<std::uint8_t> data) {
    UdpMessage m;
    m.sessionId = session;
    m.packetId = packet;
    m.address = "10.0.0.1:53";
    m.data = std::move(data);
    // Room for 500 bytes of data cuts 1200 bytes into 500, 500 and 200, so every split yields
    // three fragments; the index arithmetic below relies on that.
    return Fragment(m, m.HeaderSize() + 500).value();
  };
  auto a = split(1, 7, Pattern(1200, 1)), b = split(2, 7, Pattern(1200, 2));
  Defragger d;
  // Interleaved, with the same packet id and reverse order for one of them.
  std::optional<UdpMessage> ra, rb;
  // a goes in as 0, 1, 2 and b as 2, 1, 0, both with packet id 7. A defragger keyed by packet id
  // alone would mix the two.
  for (std::size_t i = 0; i < 3; ++i) {
    if (auto r = d.Feed(a[i])) ra = r;
    if (auto r = d.Feed(b[2 - i])) rb = r;
  }
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->data, Pattern(1200, 1));
  EXPECT_EQ(rb->data, Pattern(1200, 2));
  // A joined message looks like one that was never split.
  EXPECT_EQ(ra->fragCount, 1);

  // A duplicate is ignored, an out-of-range fragment dropped, a new packet
  // id restarts the assembly.
  auto c = split(3, 8, Pattern(1200, 3)), e = split(3, 9, Pattern(1200, 4));
  EXPECT_FALSE(d.Feed(c[0]));
  EXPECT_FALSE(d.Feed(c[0]));
  auto bad = c[1];
  // The message has 3 fragments, so the valid ids end at 2.
  bad.fragId = 5;
  EXPECT_FALSE(d.Feed(bad));
  // Same session, packet id 9 instead of 8. That e completes with its own three fragments and the
  // right data shows that nothing of c was left in the assembly.
  EXPECT_FALSE(d.Feed(e[0]));  // c is given up
  EXPECT_FALSE(d.Feed(e[1]));
  auto r = d.Feed(e[2]);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, Pattern(1200, 4));
}

// Reads two digits per byte; a single digit left at the end is ignored, so test strings need an
// even length.
std::vector<std::uint8_t> Hex(std::string_view h) {
  std::vector<std::uint8_t> v;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return v;
}

TEST(Hysteria2Salamander, MatchesAnIndependentBlake2b) {
  // Made with Python's hashlib.blake2b(digest_size=32): salt 01..08, the
  // payload XORed with BLAKE2b-256(password || salt).
  auto packet = Hex("0102030405060708be828ec0fd93110acd35a909ccbfdee514f9d45977aefb2b1920559c4ed649785e626e201db3312a");
  // 40 bytes, longer than the 32-byte hash, so this also checks that the key starts over after
  // byte 31.
  auto payload = Hex("030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d14");
  Salamander s("cry me a river");
  std::vector<std::uint8_t> back(payload.size());
  ASSERT_EQ(s.Deobfuscate(packet, back), payload.size());
  EXPECT_EQ(back, payload);

  // Since the salt is new on every call, the output cannot be compared with fixed bytes; undoing
  // it with the same object is the check.
  std::vector<std::uint8_t> out(payload.size() + 8), again(out.size());
  ASSERT_EQ(s.Obfuscate(payload, out), payload.size() + 8);
  ASSERT_EQ(s.Deobfuscate(out, back), payload.size());
  EXPECT_EQ(back, payload);
  s.Obfuscate(payload, again);
  EXPECT_NE(again, out);  // a fresh salt each time
  EXPECT_EQ(s.Deobfuscate(std::span(out.data(), 8), back), 0u);  // salt only
  EXPECT_EQ(s.Deobfuscate(out, std::span(back.data(), 3)), 0u);  // no room
}

// --- gecko -------------------------------------------------------------------

TEST(Hysteria2Gecko, FramesRefusedAndKept) {
  // Salamander plaintexts that are no fragment.
  for (const char* bad : {"", "80552200", "0000220000", "8000000000", "8000010000", "8000090000", "8000440000",
                          "80000200120102"}) {
    // The third byte holds the index in its high half and the total in its low half, followed by a
    // two-byte padding length. So 8000440000 claims index 4 of 4, and 80000200120102 declares 18
    // bytes of padding where two follow.
    EXPECT_FALSE(DecodeGeckoFrame(Hex(bad))) << bad;
  }
  // Runs every valid pair of index and total, from 2 to 8 fragments, with several padding sizes,
  // including none.
  for (std::uint8_t total = 2; total <= 8; ++total) {
    for (std::uint8_t index = 0; index < total; ++index) {
      for (std::size_t pad : {0, 1, 64, 127, 512, 1100}) {
        GeckoFrame f{0xa5, index, total, std::vector<std::uint8_t>(pad, 0x5c), Hex("a1b2c3d4")};
        auto [wire, err] = EncodeGeckoFrame(f);
        ASSERT_FALSE(err);
        // The 4 is the chunk a1b2c3d4. It has no length field of its own: whatever follows the
        // padding is the chunk.
        ASSERT_EQ(wire.size(), kGeckoHeader + pad + 4);
        auto back = DecodeGeckoFrame(wire);
        ASSERT_TRUE(back) << int(total) << " " << int(index) << " " << pad;
        EXPECT_EQ(back->msgId, 0xa5);
        EXPECT_EQ(back->index, index);
        EXPECT_EQ(back->total, total);
        EXPECT_EQ(back->padding, f.padding);
        EXPECT_EQ(back->chunk, f.chunk);
      }
    }
  }
  // The encoder must refuse what the decoder refuses: a total below 2 or above 8, or an index not
  // below the total.
  for (auto [index, total] : {std::pair{0, 0}, {0, 1}, {0, 9}, {4, 4}, {7, 3}}) {
    GeckoFrame f{1, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(total), {}, {1}};
    EXPECT_TRUE(EncodeGeckoFrame(f).err()) << index << "/" << total;
  }
}

// A fragment inside Salamander, from bytes computed independently (Python's
// hashlib BLAKE2b): password "test", salt 00..07.
TEST(Hysteria2Gecko, FragmentInsideSalamander) {
  Salamander s("test");
  std::vector<std::uint8_t> plain(64);
  auto wire = Hex("00010203040506075463090bf2322f1ff78a777a");
  // 20 bytes on the wire less the 8 of salt.
  ASSERT_EQ(s.Deobfuscate(wire, plain), 12u);
  plain.resize(12);
  // Read in order: 80, message id 01, 13 for index 1 of 3, padding length 0002, the padding aabb,
  // and the rest as chunk.
  EXPECT_EQ(plain, Hex("80011300" "02aabbc300000001"));
  auto f = DecodeGeckoFrame(plain);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->msgId, 1);
  EXPECT_EQ(f->index, 1);
  EXPECT_EQ(f->total, 3);
  EXPECT_EQ(f->padding, Hex("aabb"));
  EXPECT_EQ(f->chunk, Hex("c300000001"));
  // Longer than the 32-byte key, which repeats.
  auto longWire = Hex("0001020304050607d4631808f49d92dbff837d70ac3bdf12c2d052979390a6749f6b43a83355d055f4433828d4bdb2fb");
  std::vector<std::uint8_t> back(64);
  // 48 bytes on the wire less the 8 of salt. The plaintext simply counts from 0 to 39, so a key
  // that failed to repeat correctly would show from byte 32 on.
  ASSERT_EQ(s.Deobfuscate(longWire, back), 40u);
  back.resize(40);
  std::vector<std::uint8_t> counting(40);
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(back, counting);
}

// The expected padding is the least that reaches 512 bytes plus random modulo the number of sizes
// left up to 1200. For a chunk of 300 that is 512 - 313 = 199 plus a value from 0 to 688, so 688
// gives 887 and 689 wraps round to 199. For 600 the least is 0 and 3 stays 3.
TEST(Hysteria2Gecko, PaddingFillsTheSizeRange) {
  const GeckoSizes defaults;
  struct Case {
    std::size_t chunk;
    std::uint32_t random;
    std::size_t pad;
  } cases[] = {
      {300, 0, 199},    // 8 + 5 + 300 = 313 bytes bare: padded up to 512 at least
      {300, 688, 887},  // and to 1200 at most
      {300, 689, 199},  // the range has 689 values
      {1190, 12345, 0}, // 1203 bytes bare: above the maximum, no padding
      {1187, 7, 0},     // exactly the maximum
      {600, 3, 3},      // 613 bare, above the minimum
  };
  for (const auto& c : cases) EXPECT_EQ(GeckoPadLen(c.chunk, defaults, c.random), c.pad) << c.chunk << " " << c.random;
}

// The datagram and address are taken by value, so the coroutine owns them while it is suspended.
Task<void> SendRaw(net::PacketConnPtr pc, std::vector<std::uint8_t> d, net::Addr to) {
  co_await pc->WriteTo(std::as_bytes(std::span(d)), to);
}

// Datagrams that reach pc before a short quiet spell.
Task<std::vector<std::vector<std::uint8_t>>> Drain(net::PacketConnPtr pc) {
  std::vector<std::vector<std::uint8_t>> got;
  std::vector<std::byte> buf(4096);
  // The deadline is renewed before each read, so the 50 ms count from the last datagram and not
  // from the start. The timeout error is the normal way out.
  for (;;) {
    (void)pc->SetReadDeadline(Clock::now() + std::chrono::milliseconds(50));
    auto r = co_await pc->ReadFrom(buf);
    if (r.err) break;
    auto* b = reinterpret_cast<const std::uint8_t*>(buf.data());
    got.emplace_back(b, b + r.n);
  }
  co_return got;
}

Task<void> GeckoWrite(std::shared_ptr<GeckoPacketConn> g, std::vector<std::uint8_t> d, net::Addr to) {
  co_await g->WriteTo(std::as_bytes(std::span(d)), to);
}

std::vector<std::uint8_t> Salted(Salamander& s, const std::vector<std::uint8_t>& plain) {
  std::vector<std::uint8_t> out(plain.size() + Salamander::kSaltLen);
  out.resize(s.Obfuscate(plain, out));
  return out;
}

// Builds a frame without padding. value() expects success, so index and total must be a pair the
// encoder accepts.
std::vector<std::uint8_t> FrameBytes(std::uint8_t id, std::uint8_t index, std::uint8_t total, std::vector<std::uint8_t> chunk) {
  return EncodeGeckoFrame(GeckoFrame{id, index, total, {}, std::move(chunk)}).value();
}

// Long headers leave as 2 to 8 salted fragments of a size within the range,
// short ones as they are; the receiver joins fragments in any order and
// drops repeats, strangers and fragments past its per-sender limit.
TEST(Hysteria2Gecko, FragmentsOnTheWireAndJoinedAgain) {
  // One Salamander serves every end. raw is a bare socket without any wrapping: it sees what the
  // sender really puts on the wire and can send handmade datagrams to the receiver. receiverSocket
  // is kept apart because its address is needed later.
  auto salamander = std::make_shared<Salamander>("gecko pw");
  auto raw = hysteria::test::Udp();
  auto sender = std::make_shared<GeckoPacketConn>(hysteria::test::Obfs(hysteria::test::Udp(), salamander), GeckoSizes{});
  auto receiverSocket = hysteria::test::Udp();
  auto receiver = std::make_shared<GeckoPacketConn>(hysteria::test::Obfs(receiverSocket, salamander), GeckoSizes{});
  std::vector<std::uint8_t> longPacket = hysteria::test::Pattern(1200), shortPacket = hysteria::test::Pattern(100);
  // The top bit of a QUIC packet's first byte marks a long header: 0xc3 has it and 0x41 does not.
  // This bit decides whether the packet is split.
  longPacket[0] = 0xc3;
  shortPacket[0] = 0x41;

  rt::RunAndWait(GeckoWrite(sender, longPacket, raw->LocalAddr()));
  // The write has already finished; its datagrams wait in the socket's buffer until they are
  // drained here.
  auto wire = rt::RunAndWait(Drain(raw));
  ASSERT_GE(wire.size(), kGeckoMinChunks);
  ASSERT_LE(wire.size(), kGeckoMaxChunks);
  std::vector<std::uint8_t> joined;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    // Measured with the salt still on, so the range from 512 to 1200 applies to the whole
    // datagram.
    EXPECT_GE(wire[i].size(), 512u);
    EXPECT_LE(wire[i].size(), 1200u);
    // Sized for the whole datagram, which is 8 bytes more than needed, then cut to the length
    // returned.
    std::vector<std::uint8_t> plain(wire[i].size());
    plain.resize(salamander->Deobfuscate(wire[i], plain));
    auto f = DecodeGeckoFrame(plain);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->msgId, 1);  // the first message
    EXPECT_EQ(f->index, i);
    EXPECT_EQ(f->total, wire.size());
    joined.insert(joined.end(), f->chunk.begin(), f->chunk.end());
  }
  EXPECT_EQ(joined, longPacket);
  rt::RunAndWait(GeckoWrite(sender, shortPacket, raw->LocalAddr()));
  auto one = rt::RunAndWait(Drain(raw));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].size(), shortPacket.size() + Salamander::kSaltLen);

  // To the receiver: backwards, the last fragment twice, a fragment of the
  // same message that counts differently, a broken frame.
  const net::Addr to = receiverSocket->LocalAddr();
  // The test and decrement in one step let the unsigned index run from size - 1 down to 0 without
  // wrapping: three fragments go out as 2, 1, 0.
  for (std::size_t i = wire.size(); i-- > 0;) {
    rt::RunAndWait(SendRaw(raw, wire[i], to));
    // The extra datagrams follow the first one sent, the message's last fragment, so they arrive
    // while the message is still incomplete.
    if (i + 1 != wire.size()) continue;
    rt::RunAndWait(SendRaw(raw, wire[i], to));
    // The count has to differ from the real one, which may be anything from 2 to 8: a message of 8
    // gets 7, all others get 8.
    auto otherCount = static_cast<std::uint8_t>(wire.size() == 8 ? 7 : 8);
    // Message id 1 and the sending socket match the real message, so the differing count is what
    // must keep this fragment out.
    rt::RunAndWait(SendRaw(raw, Salted(*salamander, FrameBytes(1, 0, otherCount, {9})), to));
    rt::RunAndWait(SendRaw(raw, Salted(*salamander, Hex("8001090000")), to));
  }
  rt::RunAndWait(SendRaw(raw, one[0], to));
  // The receiver reads here for the first time; all datagrams sent so far are waiting in its
  // socket. The five kinds sent must come out as two packets.
  auto got = rt::RunAndWait(Drain(receiver));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], longPacket);
  EXPECT_EQ(got[1], shortPacket);
  // The repeat and the strays must not have opened an assembly that is never completed.
  EXPECT_EQ(receiver->Pending(), 0u);

  // Eight messages wait for their second half; a ninth is not taken in.
  for (std::uint8_t id = 10; id < 18; ++id) rt::RunAndWait(SendRaw(raw, Salted(*salamander, FrameBytes(id, 0, 2, {id})), to));
  rt::RunAndWait(SendRaw(raw, Salted(*salamander, FrameBytes(30, 0, 2, {30})), to));
  // With eight messages still open, the second half of 30 is turned away like the first, so 30
  // never comes out.
  rt::RunAndWait(SendRaw(raw, Salted(*salamander, FrameBytes(30, 1, 2, {31})), to));
  // Completes message 12, whose halves are the single bytes 12 and 13, hence 0c0d below. One of
  // eight is done, so 7 stay pending.
  rt::RunAndWait(SendRaw(raw, Salted(*salamander, FrameBytes(12, 1, 2, {13})), to));
  got = rt::RunAndWait(Drain(receiver));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Hex("0c0d"));
  EXPECT_EQ(receiver->Pending(), 7u);
  sender->Close();
  receiver->Close();
  raw->Close();
}

// --- client against server ----------------------------------------------------

struct Server {
  std::shared_ptr<quic::QuicListener> l;
  std::shared_ptr<ServerConfig> cfg = std::make_shared<ServerConfig>();
  // Counted by callbacks on the server's side and read by the test thread, hence atomic.
  std::atomic<int> streams{0}, sessions{0};
  std::string lastUser, lastAddress;
  // Guards lastUser, lastAddress and conns, which the server's coroutines write and the tests read
  // or clear.
  std::mutex mu;

  // Sets the callbacks and opens the listener but accepts nothing yet. Tests change cfg between
  // construction and Start, before any connection reads it.
  explicit Server(hysteria::ObfuscatorPtr obfs = nullptr, net::PacketConnPtr socket = nullptr) {
    cfg->authenticate = [](std::string_view pw) -> std::optional<std::string> {
      if (SecretEqual(pw, "secret")) return "alice";
      return std::nullopt;
    };
    // The receive rate offered to clients. It caps what a client may send, so tests of the rate
    // depend on it.
    cfg->down = 50'000'000;
    cfg->onStream = [this](net::ConnPtr s, std::string addr, std::string user) {
      ++streams;
      {
        std::lock_guard lk(mu);
        lastUser = user;
        lastAddress = addr;
      }
      rt::Spawn(s->GetExecutor(), hysteria::test::EchoStream(s), "echo");
    };
    cfg->onUdp = [this](net::PacketConnPtr pc, net::Addr, std::string) {
      ++sessions;
      rt::Spawn(rt::NewStrand(), hysteria::test::EchoPackets(pc), "echo udp");
    };
    l = hysteria::test::Listen({"h3"}, std::move(obfs), std::move(socket));
  }
  std::vector<quic::QuicConnPtr> conns;
  void Start() { rt::Spawn(rt::NewStrand(), Accept(this), "hysteria2 server"); }
  static Task<void> Accept(Server* self) {
    // A copy of the pointer keeps the listener alive while this coroutine waits in Accept, even
    // when the Server that started it is gone.
    auto l = self->l;
    for (;;) {
      auto [c, err] = co_await l->Accept();
      if (err) co_return;
      {
        std::lock_guard lk(self->mu);
        self->conns.push_back(c);
      }
      rt::Spawn(c->strand(), ServeConn(c, self->cfg), "hysteria2 connection");
    }
  }
  // Closes the accepted connections but leaves the listener open, so a client can come back to the
  // same address.
  void DropAll() {
    std::lock_guard lk(mu);
    for (auto& c : conns) (void)c->CloseWithError(kCloseOK, "going away");
    conns.clear();
  }
  // Closing the listener makes the pending Accept fail, which ends the accept loop.
  ~Server() { l->Close(); }
};

ClientPtr NewClient(net::Addr to, std::string password, hysteria::ObfuscatorPtr obfs = nullptr,
                    std::uint64_t up = 0) {
  ClientConfig c;
  c.password = std::move(password);
  c.sendBps = up;
  c.recvBps = 10'000'000;
  c.dial = [to, obfs]() { return hysteria::test::DialLoopback(to, {"h3"}, obfs); };
  return Client::New(std::move(c));
}

class Hysteria2 : public ::testing::Test {
 protected:
  // The QUIC server needs a certificate. Where none could be made the test is skipped, not failed.
  void SetUp() override {
    if (!quic::test::TestCert().ok) GTEST_SKIP() << "openssl is needed (Debian package openssl)";
  }
};

Task<errors::Result<std::vector<std::uint8_t>>> TcpThrough(ClientPtr c, std::string addr, std::vector<std::uint8_t> d) {
  auto [s, err] = co_await c->DialTCP(addr);
  if (err) co_return err;
  co_return co_await hysteria::test::RoundTrip(s, std::move(d));
}

// UDP: one datagram out, its echo back.
Task<errors::Result<std::vector<std::uint8_t>>> UdpThrough(ClientPtr c, std::vector<std::uint8_t> d, net::Addr& from) {
  auto [s, err] = co_await c->ListenUDP();
  if (err) co_return err;
  auto to = AddrFromText("192.0.2.7:5353");
  auto w = co_await s->WriteTo(std::as_bytes(std::span(d)), to);
  if (w.err()) co_return w.err();
  std::vector<std::byte> buf(65536);
  auto r = co_await s->ReadFrom(buf);
  if (r.err) co_return r.err;
  // from refers to a variable of the test. It stays valid because the test blocks in RunAndWait
  // until this coroutine is done.
  from = r.addr;
  auto* b = reinterpret_cast<const std::uint8_t*>(buf.data());
  s->Close();
  co_return errors::Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(b, b + r.n), Error{});
}

TEST_F(Hysteria2, TcpAndUdpThroughOurServer) {
  Server srv;
  srv.Start();
  auto c = NewClient(srv.l->LocalAddr(), "secret", nullptr, 20'000'000);
  // Far more than one UDP datagram can hold, so the echo has to be put together from many packets
  // in the right order.
  auto data = Pattern(200000);
  auto [got, err] = rt::RunAndWait(TcpThrough(c, "example.com:443", data));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got, data);
  {
    std::lock_guard lk(srv.mu);
    EXPECT_EQ(srv.lastUser, "alice");
    EXPECT_EQ(srv.lastAddress, "example.com:443");
  }
  // Brutal at the lower of our upload and the server's receive rate.
  EXPECT_EQ(c->SendRate(), 20'000'000u);
  // What the server said about UDP during authentication, which the round trip above has already
  // completed.
  EXPECT_TRUE(c->ServerUDP());

  for (std::size_t size : {100u, 3000u}) {
    net::Addr from;
    auto [echo, uerr] = rt::RunAndWait(UdpThrough(c, Pattern(size), from));
    ASSERT_FALSE(uerr) << uerr.Text();
    EXPECT_EQ(echo, Pattern(size)) << size;
    // The echo handler sends back to the address it received, so this text has passed through both
    // directions of the message format.
    EXPECT_EQ(from.String(), "192.0.2.7:5353");
  }
  EXPECT_EQ(srv.streams.load(), 1);
  // UdpThrough opens a session of its own on each call, and the loop calls it twice, while the one
  // TCP round trip accounts for the single stream.
  EXPECT_EQ(srv.sessions.load(), 2);
  c->Close();
}

// The rate is the lower of the client's upload and the server's receive rate, as with 5,000,000
// against 20,000,000. If either is 0, or the server ignores bandwidth, there is no fixed rate and
// SendRate gives 0.
TEST_F(Hysteria2, RateNegotiation) {
  struct Case {
    const char* name;
    std::uint64_t serverDown;
    bool ignore;
    std::uint64_t clientUp;
    std::uint64_t rate;  // 0: BBR
  } cases[] = {
      {"server's receive rate caps ours", 5'000'000, false, 20'000'000, 5'000'000},
      {"ours below the server's", 50'000'000, false, 20'000'000, 20'000'000},
      {"server says auto", 0, false, 20'000'000, 0},
      {"server ignores bandwidth", 50'000'000, true, 20'000'000, 0},
      {"no upload rate of ours", 50'000'000, false, 0, 0},
  };
  for (auto& c : cases) {
    Server srv;
    srv.cfg->down = c.serverDown;
    srv.cfg->ignoreClientBandwidth = c.ignore;
    srv.Start();
    auto client = NewClient(srv.l->LocalAddr(), "secret", nullptr, c.clientUp);
    // The rate is agreed when the client authenticates, so one exchange has to succeed before
    // SendRate is read.
    auto [got, err] = rt::RunAndWait(TcpThrough(client, "a.example:1", Pattern(10)));
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(client->SendRate(), c.rate) << c.name;
    client->Close();
  }
}

TEST_F(Hysteria2, UdpRefusedWhenTheServerOffersNone) {
  Server srv;
  srv.cfg->udp = false;
  srv.Start();
  auto c = NewClient(srv.l->LocalAddr(), "secret");
  auto [s, err] = rt::RunAndWait(c->ListenUDP());
  EXPECT_EQ(err.Text(), "hysteria2: UDP not enabled by the server");
}

TEST_F(Hysteria2, WrongPasswordFailsWithTheStatus) {
  Server srv;
  srv.Start();
  auto c = NewClient(srv.l->LocalAddr(), "wrong");
  auto [s, err] = rt::RunAndWait(c->DialTCP("example.com:80"));
  ASSERT_TRUE(err);
  // The refusal comes as an ordinary HTTP status, and the client reports it from the call that
  // needed the connection.
  EXPECT_EQ(err.Text(), "hysteria2: authentication failed, status code 404");
  EXPECT_EQ(srv.streams.load(), 0);
}

// A browser-like GET without authentication, then a proxy request that
// must be refused.
Task<errors::Result<transport::http3::Response>> VisitWithoutAuth(net::Addr to) {
  std::vector<std::string> alpn = {"h3"};
  auto [q, err] = co_await hysteria::test::DialLoopback(to, alpn);
  if (err) co_return err;
  auto [h3, herr] = co_await transport::http3::Client::New(q);
  if (herr) co_return herr;
  transport::http3::Request req;
  req.authority = "localhost";
  req.path = "/index.html";
  req.headers.emplace_back("user-agent", "Mozilla/5.0");
  req.headers.emplace_back("accept", "text/html");
  auto r = co_await h3->RoundTrip(req);
  // The second attempt uses the same QUIC connection, straight after a valid HTTP/3 answer, to
  // show that the answer did not open the way for proxy streams.
  auto [s, serr] = co_await q->OpenStream();
  if (!serr) {
    auto req2 = PackTcpRequest("127.0.0.1:22");
    co_await s->Write(std::as_bytes(std::span(req2)));
    std::vector<std::byte> buf(16);
    auto rr = co_await s->Read(buf);
    // A failed read is the expected result. If bytes do come back, the good response is replaced
    // by an error, so the caller's check on err fails the test.
    if (!rr.err()) {
      Error served = Error::New("unauthenticated stream was served");
      r = errors::Result<transport::http3::Response>(served);
    }
  }
  h3->Close();
  co_return r;
}

Task<Error> WaitForClose(net::Addr to) {
  std::vector<std::string> alpn = {"h3"};
  auto [q, err] = co_await hysteria::test::DialLoopback(to, alpn);
  if (err) co_return err;
  // Connects and then sends no request; Done yields the reason once the other side has ended the
  // connection.
  co_return co_await q->Done();
}

TEST_F(Hysteria2, UnauthenticatedVisitorsSeeTheMasquerade) {
  Server srv;
  // The path is put into the body, so the test can tell that this handler saw the visitor's own
  // request.
  srv.cfg->masquerade = SyncMasquerade([](const transport::http3::Request& r) {
    return transport::http3::Response{200, {{"content-type", "text/html"}}, "<h1>welcome " + r.path + "</h1>"};
  });
  srv.Start();
  auto [resp, err] = rt::RunAndWait(VisitWithoutAuth(srv.l->LocalAddr()));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "<h1>welcome /index.html</h1>");
  EXPECT_EQ(srv.streams.load(), 0);
}

TEST_F(Hysteria2, SilentClientIsClosedAtTheAuthDeadline) {
  Server srv;
  // A short limit keeps the test quick, as it has to wait the whole time out.
  srv.cfg->authTimeout = std::chrono::milliseconds(300);
  srv.Start();
  auto err = rt::RunAndWait(WaitForClose(srv.l->LocalAddr()));
  ASSERT_TRUE(err);
  // The reason given by the server travels in the close and is part of the error's text, hence a
  // search and not a comparison.
  EXPECT_NE(err.Text().find("authentication timeout"), std::string::npos) << err.Text();
}

TEST_F(Hysteria2, SalamanderOnBothEnds) {
  auto obfs = std::make_shared<Salamander>("obfs-pass");
  Server srv(obfs);
  srv.Start();
  auto good = NewClient(srv.l->LocalAddr(), "secret", obfs);
  auto [got, err] = rt::RunAndWait(TcpThrough(good, "example.com:443", Pattern(5000)));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got, Pattern(5000));
  // Without the obfuscation the server sees only noise.
  auto plain = NewClient(srv.l->LocalAddr(), "secret");
  auto [s, perr] = rt::RunAndWait(plain->DialTCP("example.com:443"));
  EXPECT_TRUE(perr);
  good->Close();
}

TEST_F(Hysteria2, ReconnectsAfterTheConnectionEnded) {
  Server srv;
  srv.Start();
  auto c = NewClient(srv.l->LocalAddr(), "secret");
  // This exchange makes the first connection, the one that DropAll closes.
  auto [a, err] = rt::RunAndWait(TcpThrough(c, "a.example:1", Pattern(10)));
  ASSERT_FALSE(err) << err.Text();
  // The server ends the connection with an application close.
  srv.DropAll();
  // Once the client has seen the close, the next stream takes a new connection.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return c->ConnectionEnded(); }));
  // The same client object has to dial again by itself and authenticate anew, since the server
  // knows nothing of the new connection.
  auto r = rt::RunAndWait(TcpThrough(c, "a.example:1", Pattern(10)));
  ASSERT_FALSE(r.err()) << r.err().Text();
  EXPECT_EQ(r.value(), Pattern(10));
}

}  // namespace
}  // namespace ostrel::transport::hysteria2
