// The HTTP and TLS readers: names they find, the errors they give, and that
// cut or damaged input fails cleanly.
#include <gtest/gtest.h>

#include <random>

#include "core/kernel/component/sniffer/sniffers.hpp"
#include "core/kernel/component/tests/sniffer_util.hpp"

namespace ostrel::sniffer {
namespace {

using namespace testing;

// One row of the HTTP table. With err set, only the error is compared and host is ignored; the
// sentinel is held by address, so rows refer to the shared error object.
struct HttpCase {
  const char* name;
  std::string data;
  std::string host;        // expected host when err is null
  const Error* err;        // expected sentinel, or null
};

TEST(SniffHTTP, Table) {
  // The rows fix how a host is cleaned: "Example.COM:8080" loses its port and becomes
  // "example.com". Lines end at "\n", so a line holding just "\r" is not empty and the search goes
  // on, while "\n\n" stops it. The binary row gives its length of 8, because a string built from
  // the literal alone would end at the first zero byte, after four.
  const std::vector<HttpCase> cases = {
      {"host with port", "GET / HTTP/1.1\r\nHost: Example.COM:8080\r\n\r\n", "example.com", nullptr},
      {"lower-case method", "get / HTTP/1.1\r\nHost: a.com\r\n\r\n", "a.com", nullptr},
      {"after other header", "POST /x HTTP/1.1\r\nX: y\r\nHost: b.com\r\n\r\n", "b.com", nullptr},
      {"key case and spaces", "PUT / HTTP/1.1\r\nhOsT:   Mixed.Case.Org  \r\n\r\n", "mixed.case.org", nullptr},
      {"empty port", "GET / HTTP/1.1\r\nHost: example.com:\r\n\r\n", "example.com", nullptr},
      {"unterminated head", "OPTIONS * HTTP/1.1\r\nHost: c.org", "c.org", nullptr},
      {"carriage-return line is not the end", "GET / HTTP/1.1\r\n\r\nHost: d.org\r\n", "d.org", nullptr},
      {"ipv4", "GET / HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n", "", &ErrHostIsIP()},
      {"ipv4 with port", "GET / HTTP/1.1\r\nHost: 10.0.0.1:80\r\n\r\n", "", &ErrHostIsIP()},
      {"ipv6 in brackets", "GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", "", &ErrHostIsIP()},
      {"ipv6 with port", "GET / HTTP/1.1\r\nHost: [::1]:443\r\n\r\n", "", &ErrHostIsIP()},
      {"two bytes", "GE", "", &ErrNoClue()},
      {"five bytes", "HELLO", "", &ErrNoClue()},
      {"not a method", "HELLO WORLD", "", &ErrNotHTTPMethod()},
      {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01", 8), "", &ErrNotHTTPMethod()},
      {"empty", "", "", &ErrNoClue()},
      {"leading space is not the host line", "GET / HTTP/1.1\r\n Host: a.com\r\n\r\n", "", &ErrNoClue()},
      {"no host line", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", "", &ErrNoClue()},
      {"host after empty line", "GET / HTTP/1.1\n\nHost: a.com\n", "", &ErrNoClue()},
      {"host on request line only", "GET Host:a.com HTTP/1.1", "", &ErrNoClue()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SniffResult r = SniffHTTP(B(c.data));
    if (c.err) {
      EXPECT_TRUE(r.err().Is(*c.err)) << r.err().Text();
    } else {
      EXPECT_FALSE(r.err()) << r.err().Text();
      EXPECT_EQ(r.value(), c.host);
    }
  }
}

TEST(SniffHTTP, BadHostPortIsPassedOn) {
  // Two colons without brackets can't be split into host and port. That error has to reach the
  // caller instead of becoming one of the sniffer's own sentinels.
  SniffResult r = SniffHTTP(B(std::string("GET / HTTP/1.1\r\nHost: a:b:c\r\n\r\n")));
  ASSERT_TRUE(r.err());
  EXPECT_NE(r.err().Text().find("too many colons"), std::string::npos) << r.err().Text();
}

TEST(SniffHTTP, EveryPrefixFailsCleanly) {
  const std::string req = "GET /index.html HTTP/1.1\r\nUser-Agent: t\r\nHost: www.example.net:80\r\n\r\n";
  for (std::size_t n = 0; n < req.size(); ++n) {
    SniffResult r = SniffHTTP(B(std::string_view(req).substr(0, n)));
    // Only a cut Host value can come out.
    if (!r.err()) {
      EXPECT_EQ(std::string_view("www.example.net").substr(0, r.value().size()), r.value()) << n;
    }
  }
  EXPECT_EQ(SniffHTTP(B(req)).value(), "www.example.net");
}

TEST(SniffTLS, RealClientHello) {
  Buf hello = OpenSSLClientHello();
  // The record header takes 5 bytes, so this stops the test when the helper produced no usable
  // hello.
  ASSERT_GT(hello.size(), 5u);
  SniffResult r = SniffTLS(B(hello));
  EXPECT_FALSE(r.err()) << r.err().Text();
  EXPECT_EQ(r.value(), "real.example.com");
}

TEST(SniffTLS, IncompleteRecordAsksForItsLength) {
  // The true size of this message does not matter, as the record length is overwritten next; it
  // just has to be longer than the 300 bytes kept.
  Buf rec = Record(ClientHello({.sni = "a.example.com", .padding = 600 - 120}));
  // 600 is 0x0258, stored high byte first as 0x02 and 0x58.
  rec[3] = 600 >> 8;
  rec[4] = 600 & 0xff;
  rec.resize(300);
  SniffResult r = SniffTLS(B(rec));
  std::size_t need = 0;
  ASSERT_TRUE(IsNeedAtLeastData(r.err(), need)) << r.err().Text();
  // The length asked for counts from the start of the data: 5 bytes of record header plus 600 of
  // body.
  EXPECT_EQ(need, 605u);
  // The error wraps ErrNoClue, so callers that check for that alone still see "not decided yet".
  // The reverse does not hold: a plain ErrNoClue carries no length.
  EXPECT_TRUE(r.err().Is(ErrNoClue()));
  EXPECT_EQ(r.err().Text(), "not enough information for making a decision, need at least length: 605");
  EXPECT_EQ(r.err().Unwrap(), ErrNoClue());
  EXPECT_FALSE(IsNeedAtLeastData(ErrNoClue(), need));
  EXPECT_FALSE(IsNeedAtLeastData(ErrNotTLSHeader(), need));
}

TEST(SniffTLS, Table) {
  struct Case {
    const char* name;
    Buf data;
    std::string host;
    const Error* err;
  };
  Buf noSni = Record(ClientHello({}));
  // A server name may not end in a dot, so this hello is refused as malformed rather than trimmed.
  Buf dot = Record(ClientHello({.sni = "a.example.com."}));
  Buf good = Record(ClientHello({.sni = "a.example.com"}));
  Buf appData = good;
  // Byte 0 is the record type: 22 is a handshake, 23 application data. Byte 1, changed below, is
  // the major version.
  appData[0] = 23;
  Buf sslv2 = good;
  sslv2[1] = 2;
  // The four-byte row is one byte short of a record header, so it is undecided rather than
  // refused.
  const std::vector<Case> cases = {
      {"sni", good, "a.example.com", nullptr},
      {"no server name", noSni, "", &ErrNotTLSHeader()},
      {"final dot", dot, "", &ErrNotClientHello()},
      {"four bytes", Buf{22, 3, 1, 0}, "", &ErrNoClue()},
      {"application data", appData, "", &ErrNotTLSHeader()},
      {"major version 2", sslv2, "", &ErrNotTLSHeader()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SniffResult r = SniffTLS(B(c.data));
    if (c.err) {
      EXPECT_TRUE(r.err().Is(*c.err)) << r.err().Text();
    } else {
      EXPECT_FALSE(r.err()) << r.err().Text();
      EXPECT_EQ(r.value(), c.host);
    }
  }
}

// Offsets inside ClientHello({.sni = "a.example.com"}): 4 header, 2 version,
// 32 random, then the session id at 38.
TEST(ReadClientHello, DamagedFields) {
  // The offsets below rely on what the helper builds: a 32-byte session id, one cipher suite, one
  // compression method and the server name as first extension. With these the cipher length is at
  // 71, compression at 75, extensions at 77, the server-name length at 81, its list at 83, the
  // name type at 85 and the name length at 86. A change to the helper's layout shifts them.
  const Buf base = ClientHello({.sni = "a.example.com"});
  const std::size_t ciphers = 39 + 32;       // cipher-suite length
  const std::size_t comp = ciphers + 2 + 2;  // compression length
  const std::size_t exts = comp + 2;         // extensions length
  const std::size_t sniLen = exts + 2 + 2;   // server-name extension length
  const std::size_t list = sniLen + 2;       // server-name list length
  const std::size_t nameType = list + 2;
  const std::size_t nameLen = nameType + 1;
  struct Case {
    const char* name;
    std::size_t at;
    std::vector<std::uint8_t> bytes;
    const Error* err;
  };
  // The two cipher rows test separate checks: 3 is odd, while 0xfffe is even and fails just
  // because it passes the end. The expected sentinel differs too: some bad lengths count as
  // undecided, others as no ClientHello.
  const std::vector<Case> cases = {
      {"session id longer than 32", 38, {33}, &ErrNoClue()},
      {"odd cipher length", ciphers, {0, 3}, &ErrNotClientHello()},
      {"cipher length past the end", ciphers, {0xff, 0xfe}, &ErrNotClientHello()},
      {"compression past the end", comp, {0xff}, &ErrNoClue()},
      {"extensions length too small", exts, {0, 1}, &ErrNotClientHello()},
      {"extensions length too large", exts, {0xff, 0xff}, &ErrNotClientHello()},
      {"extension past the end", sniLen, {0xff, 0xff}, &ErrNotClientHello()},
      {"list length off", list, {0, 1}, &ErrNotClientHello()},
      {"name past the end", nameLen, {0, 200}, &ErrNotClientHello()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buf h = base;
    // Bytes are overwritten in place, so the message keeps its size and a single length field
    // disagrees with the rest.
    std::copy(c.bytes.begin(), c.bytes.end(), h.begin() + static_cast<std::ptrdiff_t>(c.at));
    SniffResult r = ReadClientHello(B(h));
    EXPECT_TRUE(r.err().Is(*c.err)) << r.err().Text();
  }
  // A name of another type is passed over; then nothing is left.
  Buf other = base;
  // Type 0 is a host name. With type 1 the message is still well formed but holds no name to use,
  // hence the same error as a hello without one.
  other[nameType] = 1;
  EXPECT_TRUE(ReadClientHello(B(other)).err().Is(ErrNotTLSHeader()));
  EXPECT_TRUE(ReadClientHello(B(Buf(41, 0))).err().Is(ErrNoClue()));
  // The undamaged message parses, which shows that the errors above come from the damage.
  EXPECT_EQ(ReadClientHello(B(base)).value(), "a.example.com");
}

TEST(ReadClientHello, TruncatedAndRandomInputFailCleanly) {
  const Buf hello = Record(ClientHello({.sni = "cut.example.com", .padding = 40}));
  for (std::size_t n = 0; n < hello.size(); ++n) {
    Buf cut(hello.begin(), hello.begin() + static_cast<std::ptrdiff_t>(n));
    // The record length still names the full body, so a prefix fails before the handshake is
    // looked at.
    EXPECT_TRUE(SniffTLS(B(cut)).err()) << n;
    // The same bytes with a record length that matches them reach the parser.
    if (n >= 5) {
      // For n = 300 the body is 295 = 0x0127 bytes, stored as 0x01 and 0x27. The record now looks
      // complete, so the lengths inside the message have to reveal the cut.
      cut[3] = static_cast<std::uint8_t>((n - 5) >> 8);
      cut[4] = static_cast<std::uint8_t>(n - 5);
      EXPECT_TRUE(SniffTLS(B(cut)).err()) << n;
    }
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    Buf h = hello;
    // Damage starts behind the 5-byte record header, so the input is not turned away there.
    for (int k = 0; k < 4; ++k) h[5 + rng() % (h.size() - 5)] = static_cast<std::uint8_t>(rng());
    SniffResult r = SniffTLS(B(h));
    if (!r.err()) {
      // Damage may hit the name's own letters and still parse, so success is allowed; a name
      // longer than the input would mean a read outside it.
      EXPECT_LE(r.value().size(), h.size());
    }
  }
}

TEST(Readers, ProtocolsAndPorts) {
  // An empty port list in the reader itself accepts port 1 too. The default ports come from
  // NewSniffer, not from these constructors.
  HTTPSniffer http({});
  TLSSniffer tls(PortRanges({utils::NewRange<std::uint16_t>(443, 443)}));
  QuicSniffer quic({});
  EXPECT_EQ(http.Protocol(), "http1");
  EXPECT_EQ(tls.Protocol(), "tls");
  EXPECT_EQ(quic.Protocol(), "quic");
  EXPECT_EQ(http.SupportNetwork(), constant::NetWork::TCP);
  EXPECT_EQ(quic.SupportNetwork(), constant::NetWork::UDP);
  EXPECT_TRUE(http.SupportPort(1));
  EXPECT_TRUE(tls.SupportPort(443));
  EXPECT_FALSE(tls.SupportPort(444));
  // QUIC names are read from datagrams through QuicPacketSender, so the single-buffer call refuses
  // even a good Initial.
  EXPECT_TRUE(quic.SniffData(B(Rfc9001ClientInitial())).err().Is(ErrUnsupported()));
  BaseSniffer base({}, constant::NetWork::ALLNet);
  EXPECT_EQ(base.Protocol(), "unknown");
  EXPECT_EQ(base.SniffData({}).err().Text(), "TODO");
}

}  // namespace
}  // namespace ostrel::sniffer
