/*
 * Exercises the protocol and obfs plug-ins through their registries, first as bare encoders and
 * decoders and then wrapped round a ScriptConn. A picked protocol is a template: ForStream and
 * ForPacket give the per-connection state, and the first Encode on a stream emits the
 * authentication packet before any data packet. Filler sizes are random, so many checks give a
 * range and repeat in a loop. The obfs tests read back what reached the inner connection, since
 * some plug-ins hold data until the server has answered.
 */
#include <gtest/gtest.h>

#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/transport/ssr/obfs.hpp"
#include "core/kernel/transport/ssr/protocol.hpp"

namespace ostrel::transport::ssr {
namespace {

using testing::RunTask;
using testing::ScriptConn;

// Tests that check or forge a packet by hand rely on this default key of sixteen 7s;
// DatagramChecks builds its HMAC with the same bytes.
ProtocolPtr Pick(std::string_view name, std::string param = "", Bytes key = Bytes(16, 7)) {
  auto [p, err] = PickProtocol(name, {std::move(key), 0, std::move(param)});
  EXPECT_FALSE(err) << err.Text();
  return p;
}

// A per-connection copy whose authentication packet is already out, so
// Encode gives data packets only.
std::unique_ptr<Protocol> DataSide(const ProtocolPtr& p) {
  auto c = p->ForStream(Bytes(16, 1));
  Bytes skip;
  // One byte is enough to push out the authentication packet. The output is thrown away; what
  // matters is that c has moved on to data packets.
  EXPECT_FALSE(c->Encode(skip, Bytes{1}));
  return c;
}

TEST(SSRXorShift, Vectors) {
  XorShift128Plus g;
  g.InitFromBinAndLength(Bytes(16, 0), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(g.Next(), 0u);
  Bytes seed(16, 0);
  seed[0] = 1, seed[8] = 2;
  g.InitFromBin(seed);
  // The seed is two little-endian words, 1 and 2. 1 ^ (1 << 23) is 0x800001; xor with 2 and with
  // itself shifted right by 17 (0x40) gives 0x800043, and adding 2 gives 0x800045.
  EXPECT_EQ(g.Next(), 0x800045u);
  // Short seeds are zero-padded.
  XorShift128Plus a, b;
  a.InitFromBin(Bytes{1});
  b.InitFromBin(Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(a.Next(), b.Next());
}

TEST(SSRChecksums, PublishedVectors) {
  EXPECT_EQ(CRC32(AsBytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(Adler32(AsBytes("Wikipedia")), 0x11E60398u);
  // RC4 with key "Key" over "Plaintext".
  Bytes out(9);
  NewRC4(AsBytes("Key"))->XOR(out.data(), AsBytes("Plaintext").data(), 9);
  EXPECT_EQ(out, (Bytes{0xBB, 0xF3, 0x16, 0xE8, 0xD9, 0x40, 0xAF, 0x0A, 0xD3}));
}

TEST(SSRRegistries, NamesAndOverheads) {
  struct Case {
    const char* name;
    int overhead;
  };
  // The TLS plug-ins report 5 bytes, the size of a TLS record header. This number is what a caller
  // hands to the protocol as its overhead.
  for (Case c : {Case{"plain", 0}, {"http_simple", 0}, {"http_post", 0}, {"random_head", 0},
                 {"tls1.2_ticket_auth", 5}, {"tls1.2_ticket_fastauth", 5}}) {
    auto [o, err] = PickObfs(c.name, {});
    ASSERT_FALSE(err) << c.name;
    EXPECT_EQ(o.overhead, c.overhead) << c.name;
  }
  // Names are matched with their case, so a capital letter makes a known name unknown.
  EXPECT_EQ(PickObfs("Plain", {}).err().Text(), "Obfs Plain not supported");
  for (const char* n : {"origin", "auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"})
    EXPECT_FALSE(PickProtocol(n, {Bytes(16), 0, ""}).err()) << n;
  EXPECT_EQ(PickProtocol("auth_chain_c", {}).err().Text(), "protocol auth_chain_c not supported");
}

TEST(SSRFramework, FirstPacketLength) {
  // The length has a random part for longer data, so one pass would prove little.
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(GetDataLength(Bytes{1, 2, 3, 4, 5, 6, 7}), 7u);
    Bytes dom(1000, 'a');
    dom[0] = 3, dom[1] = 11;
    std::size_t n = GetDataLength(dom);
    // Type 3 with name length 11 makes a header of 1 + 1 + 11 + 2 = 15 bytes, to which 0 to 31
    // random bytes are added. The result never exceeds the data: seven bytes give 7 and one byte
    // gives 1.
    EXPECT_GE(n, 15u);
    EXPECT_LE(n, 46u);
    EXPECT_EQ(GetDataLength(Bytes{4}), 1u);
  }
}

TEST(SSRFramework, UserData) {
  ProtocolBase base{Bytes(16, 9), 0, "123:key"};
  UserData u = MakeUserData(base, "auth_aes128_md5", &MD5Sum);
  // The part before the colon is a decimal user id stored little-endian, 123 = 0x7B. The part
  // after it is the key text, here passed through the digest.
  EXPECT_EQ(Bytes(u.userID.begin(), u.userID.end()), (Bytes{0x7B, 0, 0, 0}));
  EXPECT_EQ(u.userKey, MD5Sum(AsBytes("key")));
  base.Param = "12a:key";
  // An id that is not a plain number, or no colon at all, makes the whole parameter useless and
  // the base key is used.
  EXPECT_EQ(MakeUserData(base, "auth_chain_a", nullptr).userKey, base.Key);
  base.Param = "nocolon";
  EXPECT_EQ(MakeUserData(base, "auth_chain_a", nullptr).userKey, base.Key);
  // An empty key text: the raw form falls back, the digest form keeps it.
  base.Param = "123:";
  EXPECT_EQ(MakeUserData(base, "auth_chain_a", nullptr).userKey, base.Key);
  u = MakeUserData(base, "auth_aes128_md5", &MD5Sum);
  EXPECT_EQ(u.userKey, MD5Sum({}));
  EXPECT_EQ(u.userID[0], 0x7B);
}

TEST(SSRFramework, ConnectionIdentity) {
  AuthIdentity id;
  AuthData a = id.Next(), b = id.Next();
  EXPECT_GE(a.connectionID, 1u);
  EXPECT_LE(a.connectionID, 0x1000000u);
  // Connections of one identity share the client id and count up from a random start of at most
  // 2^24.
  EXPECT_EQ(b.connectionID, a.connectionID + 1);
  EXPECT_EQ(a.clientID, b.clientID);
}

TEST(SSRProtocols, PacketSizes) {
  auto sha = DataSide(Pick("auth_sha1_v4"));
  Bytes out;
  ASSERT_FALSE(sha->Encode(out, Bytes(1300, 1)));
  // At this size there is no filler, so the difference of 9 bytes is the fixed cost of a packet.
  // Writes of 100 bytes below get the same 9 plus 0 to 513 bytes of filler.
  EXPECT_EQ(out.size(), 1309u);
  for (int i = 0; i < 50; ++i) {
    out.clear();
    ASSERT_FALSE(sha->Encode(out, Bytes(100, 1)));
    EXPECT_GE(out.size(), 109u);
    EXPECT_LE(out.size(), 622u);
  }
  // Long writes split into 8100-byte packets (auth_aes128), 2800 (auth_chain).
  struct Case {
    const char* name;
    std::size_t len;
    std::vector<std::size_t> chunks;
  };
  for (const Case& c : {Case{"auth_aes128_md5", 20000, {8100, 8100, 3800}}, Case{"auth_sha1_v4", 20000, {8100, 8100, 3800}}}) {
    ProtocolPtr p = Pick(c.name);
    auto enc = DataSide(p);
    auto dec = p->ForStream({});
    out.clear();
    Bytes data(c.len);
    // A changing pattern, so that packets swapped or dropped in decoding would not compare equal.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7);
    ASSERT_FALSE(enc->Encode(out, data));
    // Decoding packet by packet shows the split.
    Bytes plain;
    std::vector<std::size_t> got;
    std::size_t at = 0;
    while (at < out.size()) {
      // Each packet starts with its whole length, header included, big-endian in auth_sha1_v4 and
      // little-endian in auth_aes128. Character 5 of the name, s or a, tells them apart.
      std::size_t l = c.name[5] == 's' ? BE16(&out[at]) : LE16(&out[at]);
      Bytes one(out.begin() + std::ptrdiff_t(at), out.begin() + std::ptrdiff_t(at + l));
      std::size_t before = plain.size();
      ASSERT_FALSE(dec->Decode(plain, one)) << c.name;
      got.push_back(plain.size() - before);
      at += l;
    }
    EXPECT_EQ(got, c.chunks) << c.name;
    EXPECT_EQ(plain, data) << c.name;
  }
}

// The obfs overhead handed in is added to the plug-in's own: with tls (5)
// and auth_aes128 (9) a write of 32756 bytes (at least 32768 - 14) gets no
// filler, so every packet is its data plus 9 bytes.
TEST(SSRProtocols, OverheadDecidesFiller) {
  auto [p, err] = PickProtocol("auth_aes128_md5", {Bytes(16, 7), 5, ""});
  ASSERT_FALSE(err);
  auto enc = DataSide(p);
  for (int i = 0; i < 20; ++i) {
    Bytes out;
    ASSERT_FALSE(enc->Encode(out, Bytes(32756, 1)));
    // 32756 = 4 * 8100 + 356, so five packets of 9 bytes each on top of the data. Without the 5
    // passed in, the limit would be 32768 - 9 = 32759 and the write would fall below it.
    EXPECT_EQ(out.size(), 32756u + 5 * 9);
  }
}

TEST(SSRProtocols, AuthPacketLengths) {
  // Taken straight from ForStream and not through DataSide, because the first packet is the one
  // being measured.
  auto c = Pick("auth_sha1_v4")->ForStream(Bytes(16, 1));
  Bytes out;
  ASSERT_FALSE(c->Encode(out, Bytes{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_GE(out.size(), 36u);
  EXPECT_LE(out.size(), 549u);
  for (const char* name : {"auth_chain_a", "auth_chain_b"}) {
    out.clear();
    auto ch = Pick(name)->ForStream(Bytes(16, 1));
    ASSERT_FALSE(ch->Encode(out, Bytes{1, 2, 3, 4, 5, 6, 7}));
    // 36 bytes of authentication, then 4 + padding + 7.
    EXPECT_GE(out.size(), 36u + 4 + 7) << name;
  }
}

TEST(SSRProtocols, DatagramChecks) {
  ProtocolPtr aes = Pick("auth_aes128_sha1");
  auto pc = aes->ForPacket();
  EXPECT_EQ(pc->DecodePacket(Bytes(3)).err().Text(), "auth_aes128 decode data wrong length");
  // A packet of just its checksum: the first 4 bytes of the HMAC over nothing. It must decode to
  // an empty payload without error, which is not the same as the 3-byte packet above that is too
  // short to hold a checksum.
  Bytes h = HmacSHA1(Bytes(16, 7), {});
  auto [empty, err] = pc->DecodePacket(Bytes(h.begin(), h.begin() + 4));
  EXPECT_FALSE(err);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(pc->DecodePacket(Bytes(10)).err().Text(), "auth_aes128 decode data wrong checksum");
  auto chain = Pick("auth_chain_a")->ForPacket();
  EXPECT_EQ(chain->DecodePacket(Bytes(8)).err().Text(), "auth_chain decode data wrong length");
  // Compares only the start of the message, because the bytes of the packet decide whether its
  // length or its checksum is found wrong first.
  EXPECT_EQ(chain->DecodePacket(Bytes(40)).err().Text().find("auth_chain decode data wrong"), 0u);
  for (int i = 0; i < 50; ++i) {
    Bytes out;
    ASSERT_FALSE(chain->EncodePacket(out, Bytes(100, 5)));
    EXPECT_GE(out.size(), 108u);
    EXPECT_LE(out.size(), 234u);
  }
  // auth_sha1_v4 and origin leave datagrams alone.
  EXPECT_EQ(Pick("auth_sha1_v4")->ForPacket(), nullptr);
  EXPECT_EQ(Pick("origin")->ForPacket(), nullptr);
}

// A damaged or forged server packet fails the read and closes the
// connection; nothing of it reaches the reader, and later reads fail too.
TEST(SSRProtocols, BadServerPacketClosesConnection) {
  struct Case {
    const char* name;
    std::size_t flip;  // byte of a good server packet to damage
    const char* err;
  };
  // For the first four cases the offset picks the check that must catch it: bytes 0 and 1 lie in
  // the length field, guarded by the header check, and byte 20 lies further in, guarded by the
  // check over the whole packet. The auth_chain cases do not use the offset.
  const Case cases[] = {
      {"auth_sha1_v4", 0, "auth_sha1_v4 decode data wrong crc32"},
      {"auth_sha1_v4", 20, "auth_sha1_v4 decode data wrong adler32"},
      {"auth_aes128_md5", 1, "auth_aes128 decode data wrong mac"},
      {"auth_aes128_sha1", 20, "auth_aes128 decode data wrong checksum"},
      {"auth_chain_a", 0, "auth_chain decode data wrong"},
      {"auth_chain_b", 3, "auth_chain decode data wrong"},
  };
  for (const Case& c : cases) {
    ProtocolPtr p = Pick(c.name);
    Bytes pkt;
    if (std::string_view(c.name).starts_with("auth_chain")) {
      // A run of equal bytes stands for a forged packet here, in place of a good one with one bit
      // flipped.
      pkt.assign(300, 0x5A);
    } else {
      ASSERT_FALSE(DataSide(p)->Encode(pkt, Bytes(1300, 'q')));
      pkt[c.flip] ^= 0x40;
    }
    // The second chunk gives a later read something to find, so the failure of the second Read
    // shows that the error lasts and is not just the end of the script.
    auto inner = std::make_shared<ScriptConn>(std::vector<std::string>{std::string(pkt.begin(), pkt.end()), "more"});
    net::ConnPtr conn = StreamConn(*p, inner, Bytes(16, 1));
    std::byte b[2048];
    IoResult r = RunTask(conn->Read(b));
    EXPECT_EQ(r.value(), 0u) << c.name;
    EXPECT_EQ(r.err().Text().find(c.err), 0u) << c.name << ": " << r.err().Text();
    EXPECT_TRUE(inner->closed) << c.name;
    IoResult again = RunTask(conn->Read(b));
    EXPECT_EQ(again.value(), 0u) << c.name;
    EXPECT_TRUE(again.err()) << c.name;
  }
}

TEST(SSRProtocols, PacketSplitAcrossReads) {
  ProtocolPtr p = Pick("auth_aes128_md5");
  Bytes pkt;
  ASSERT_FALSE(DataSide(p)->Encode(pkt, AsBytes("split me")));
  std::string s(pkt.begin(), pkt.end());
  // The first cut falls inside the packet's header and the second inside its body. Nothing may be
  // decoded until the whole packet has been gathered.
  auto inner = std::make_shared<ScriptConn>(std::vector<std::string>{s.substr(0, 3), s.substr(3, 5), s.substr(8)});
  net::ConnPtr conn = StreamConn(*p, inner, {});
  testing::ReadOut r = RunTask(testing::ReadN(conn, 8));
  EXPECT_EQ(r.data, "split me");
}

net::ConnPtr Obfs(const char* name, std::shared_ptr<ScriptConn> inner, ObfsBase base = {"srv.example", 8388,
                                                                                Bytes(16, 2), 16, ""}) {
  auto [o, err] = PickObfs(name, base);
  EXPECT_FALSE(err);
  // Only the connection is returned, so it must itself keep whatever it needs from the plug-in.
  return o.obfs->StreamConn(std::move(inner));
}

TEST(SSRObfs, HttpRequestHead) {
  struct Case {
    const char* name;
    std::string param;
    int port;
    std::vector<std::string> want;  // pieces the head must contain
  };
  // The first bytes of data travel percent-encoded in the request path. The port is left out of
  // Host when it is 80. In the parameter, text before # replaces the host and text after it
  // replaces the default headers, where a backslash followed by n becomes a line break.
  const Case cases[] = {
      {"http_simple", "", 8388, {"GET /%01%02%03 HTTP/1.1\r\nHost: srv.example:8388\r\n", "User-Agent: ", "DNT: 1\r\nConnection: keep-alive\r\n\r\n"}},
      {"http_post", "", 80, {"POST /%01%02%03 HTTP/1.1\r\nHost: srv.example\r\n", "boundary="}},
      {"http_simple", "a.test#X-A: 1\\nX-B: 2", 443, {"Host: a.test:443\r\nX-A: 1\r\nX-B: 2\r\n\r\n"}},
  };
  for (const Case& c : cases) {
    auto inner = std::make_shared<ScriptConn>();
    auto conn = Obfs(c.name, inner, {"srv.example", c.port, Bytes(16), 0, c.param});
    Bytes data{1, 2, 3};
    IoResult w = RunTask(conn->Write(std::as_bytes(std::span(data))));
    // The count is of the caller's bytes, not of the much longer head that was sent.
    EXPECT_EQ(w.value(), 3u);
    for (const std::string& piece : c.want) EXPECT_NE(inner->written.find(piece), std::string::npos) << inner->written;
    if (c.param.find('#') != std::string::npos) {
      EXPECT_EQ(inner->written.find("User-Agent"), std::string::npos);
    }
    // Later writes are plain.
    (void)RunTask(conn->Write(std::as_bytes(std::span("zz", 2))));
    EXPECT_TRUE(inner->written.ends_with("zz"));
  }
  // The reply's body starts after the head, even when the head is split.
  auto inner = std::make_shared<ScriptConn>(std::vector<std::string>{"HTTP/1.1 200 OK\r\nA: b", "\r\n\r\nbody", "more"});
  auto conn = Obfs("http_simple", inner);
  testing::ReadOut r = RunTask(testing::ReadN(conn, 8));
  // The first chunk ends in the middle of a header line, and the blank line comes with the second.
  // Bytes after it, body, must be kept and joined with the next chunk.
  EXPECT_EQ(r.data, "bodymore");
}

TEST(SSRObfs, RandomHeadHoldsDataUntilAnswered) {
  auto inner = std::make_shared<ScriptConn>(std::vector<std::string>{"junk", "reply"});
  auto conn = Obfs("random_head", inner);
  (void)RunTask(conn->Write(std::as_bytes(std::span("data", 4))));
  // Taken after the first write but before any read: it holds only the random head, and its size
  // is what separates head from data at the end.
  std::string head = inner->written;
  ASSERT_GE(head.size(), 8u);
  ASSERT_LE(head.size(), 103u);
  Bytes hb(head.begin(), head.end());
  // The head ends in a little-endian checksum, the complement of the CRC32 of all the bytes before
  // it.
  EXPECT_EQ(~CRC32(BSpan(hb).first(hb.size() - 4)), LE32(&hb[hb.size() - 4]));
  // The first answer, junk, is dropped whatever it says. Receiving it is what lets the held data
  // go out, so the reader sees only the second chunk.
  testing::ReadOut r = RunTask(testing::ReadN(conn, 5));
  EXPECT_EQ(r.data, "reply");
  EXPECT_EQ(inner->written.substr(head.size()), "data");
}

TEST(SSRObfs, TicketServerFlightChecks) {
  Bytes key(16, 2);
  // Builds a 90-byte server answer with two 10-byte codes. The first covers bytes 11 to 32 and
  // sits at 33; the second covers the first 80 bytes and sits at 80, so it has to be computed
  // last. Damage at byte 50 is outside the first range and inside the second, so only the second
  // check can catch it.
  auto flight = [&](BSpan clientID, bool good) {
    Bytes f(90, 0x33);
    Bytes h = TLSTicketHmac(key, clientID, BSpan(f).subspan(11, 22));
    std::copy(h.begin(), h.end(), f.begin() + 33);
    h = TLSTicketHmac(key, clientID, BSpan(f).first(80));
    std::copy(h.begin(), h.end(), f.begin() + 80);
    if (!good) f[50] ^= 1;
    return std::string(f.begin(), f.end());
  };
  // The client id is in the hello; learn it from a first connection.
  auto [o, err] = PickObfs("tls1.2_ticket_auth", {"srv.example", 443, key, 16, ""});
  auto probe = std::make_shared<ScriptConn>();
  auto pc = o.obfs->StreamConn(probe);
  (void)RunTask(pc->Write(std::as_bytes(std::span("x", 1))));
  Bytes hello(probe->written.begin(), probe->written.end());
  // In a TLS hello 5 record bytes, 4 handshake bytes and 2 version bytes come before the 32-byte
  // random at 11. The session id length is at 43 and the id itself at 44 to 75. The random ends in
  // the code checked next, made from its first 22 bytes.
  Bytes id(hello.begin() + 44, hello.begin() + 76);
  EXPECT_EQ(Bytes(hello.begin() + 33, hello.begin() + 43), TLSTicketHmac(key, id, BSpan(hello).subspan(11, 22)));
  struct Case {
    std::vector<std::string> reads;
    const char* err;
  };
  // The third case sends a record of type 0x16 where application data, 0x17, is expected. Lengths
  // are given explicitly because the records contain a zero byte that would end a C string early.
  const Case cases[] = {
      {{std::string(75, 'a')}, "tls1.2_ticket_auth too short data"},
      {{flight(id, false)}, "tls1.2_ticket_auth hmac verifying failed"},
      {{flight(id, true), std::string("\x16\x03\x03\x00\x01x", 6)}, "tls1.2_ticket_auth incorrect magic number"},
      {{flight(id, true), std::string("\x17\x03\x03\x00\x02ok", 7)}, ""},
  };
  for (const Case& c : cases) {
    auto inner = std::make_shared<ScriptConn>(c.reads);
    // Made from the same o as the probe, since connections from one plug-in share the client id.
    // With a fresh one the prepared answers would fail their check.
    auto conn = o.obfs->StreamConn(inner);
    (void)RunTask(conn->Write(std::as_bytes(std::span("early", 5))));
    // The write before this only sends the hello. Reading takes in the server's answer, verifies
    // it and then releases the held bytes, so the read has to come before written is checked.
    testing::ReadOut r = RunTask(testing::ReadN(conn, 2));
    if (!*c.err) {
      EXPECT_EQ(r.data, "ok");
      // The change-cipher record, finished, then the held data as a record.
      EXPECT_TRUE(inner->written.ends_with(std::string("\x17\x03\x03\x00\x05" "early", 10)));
    } else {
      EXPECT_EQ(r.err.Text(), c.err);
    }
  }
}

}  // namespace
}  // namespace ostrel::transport::ssr
