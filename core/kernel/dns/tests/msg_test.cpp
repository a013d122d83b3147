/*
 * Checks the DNS message codec against wire bytes built by hand, so that a mistake shared by
 * encoder and decoder cannot hide behind a plain round trip. A chained byte builder writes the
 * expected or malformed input, and two small wrappers pack or unpack while reporting the error
 * text on failure. The tests go from known wire forms through record data, EDNS options, names and
 * compression to malformed input, size limits, truncation and the message helpers. Many
 * expectations rest on byte offsets: the header takes 12 bytes, so the first name starts at offset
 * 12 and compression pointers are counted from there.
 */
#include "core/kernel/dns/msg/msg.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/kernel/dns/tests/samples.hpp"

namespace ostrel::dnsmsg {

// Short parameter texts for the record table.
void PrintTo(const RR& rr, std::ostream* os) { *os << rr.name << " " << TypeToString(rr.type); }

namespace {

using namespace samples;
using Bytes = std::vector<std::uint8_t>;

// Builds wire bytes from numbers and literal label text.
struct W {
  Bytes b;
  // Takes ints so that numbers and character literals mix freely in one list, and keeps just the
  // low 8 bits of each. Returning *this lets a whole message be written as one chain ending in .b.
  W& u8(std::initializer_list<int> v) {
    for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
    return *this;
  }
  // Writes the length byte and the text, with no limit check and no closing root byte. The caller
  // ends the name itself, with a 0 or with a two-byte pointer.
  W& label(std::string_view s) {
    b.push_back(static_cast<std::uint8_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // Adds text without a length byte, for places where the length was already written by hand,
  // possibly on purpose with an illegal value such as 64.
  W& raw(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // Writes six 16-bit fields, high byte first: id, flags and the four section counts. For flags
  // 0x8180 the bytes are 0x81 and 0x80. The counts are free to disagree with what follows, which
  // the malformed messages depend on.
  W& header(int id, int flags, int qd, int an, int ns, int ar) {
    return u8({id >> 8, id & 0xff, flags >> 8, flags & 0xff, qd >> 8, qd & 0xff, an >> 8, an & 0xff, ns >> 8,
               ns & 0xff, ar >> 8, ar & 0xff});
  }
};

// EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns a
// value. After a failure the test goes on with whatever out holds.
Bytes PackOf(const Msg& m) {
  Bytes out;
  Error e = m.Pack(out);
  EXPECT_TRUE(e.IsNil()) << e.Text();
  return out;
}

// A failure is recorded but does not stop the caller, so tests that index into the result check
// the section sizes first where a wrong count would read out of bounds.
Msg UnpackOf(const Bytes& b) {
  Msg m;
  Error e = m.Unpack(b);
  EXPECT_TRUE(e.IsNil()) << e.Text();
  return m;
}

// --- Known wire forms (RFC 1035 section 4.1) ---

TEST(DnsMsgWire, SimpleQueryMatchesHandBuiltBytes) {
  Bytes want = W{}
                   .header(0x1234, 0x0100, 1, 0, 0, 0)  // RD
                   .label("example")
                   .label("com")
                   .u8({0, 0, 1, 0, 1})  // root, A, IN
                   .b;
  Msg m = Query("example.com.", TypeA);
  // Packing and unpacking are each compared with the hand-built bytes separately, so the two
  // directions cannot cover for each other.
  EXPECT_EQ(PackOf(m), want);
  EXPECT_EQ(UnpackOf(want), m);
}

TEST(DnsMsgWire, CompressedAnswerMatchesHandBuiltBytes) {
  // "www" takes 4 bytes at offset 12, so "example" starts at 16. That is why 0xc0 0x0c stands for
  // the whole question name and 0xc0 0x10 for "example.com.".
  Bytes want = W{}
                   .header(0x1234, 0x8180, 1, 2, 0, 0)  // QR RD RA
                   .label("www")
                   .label("example")
                   .label("com")
                   .u8({0, 0, 1, 0, 1})
                   // CNAME: owner -> the question (offset 12), target -> "example.com." at 16
                   .u8({0xc0, 0x0c, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xc0, 0x10})
                   // A for example.com. (pointer 16), 93.184.216.34, TTL 300
                   .u8({0xc0, 0x10, 0, 1, 0, 1, 0, 0, 1, 0x2c, 0, 4, 93, 184, 216, 34})
                   .b;
  Msg m = Query("www.example.com.", TypeA);
  m.response = true;
  m.recursionAvailable = true;
  m.answer.push_back(Rec("www.example.com.", TypeCNAME, 60, CNAME{"example.com."}));
  m.answer.push_back(Rec("example.com.", TypeA, 300, A{ip::make_address_v4("93.184.216.34")}));
  m.compress = true;
  EXPECT_EQ(PackOf(m), want);
  EXPECT_EQ(UnpackOf(want), m);
}

TEST(DnsMsgWire, HeaderFlagsAndOpcodeRoundTrip) {
  Msg m = Query("a.", TypeA, 0xffff);
  // Sets all these flags at once, so that a flag written to the wrong bit shows up in the two
  // exact byte comparisons below: 0xaf for byte 2 with opcode 5, and 0xf5 for byte 3 with rcode 5.
  m.response = m.authoritative = m.truncated = m.recursionAvailable = m.zero = m.authenticatedData =
      m.checkingDisabled = true;
  m.opcode = OpcodeUpdate;
  m.rcode = RcodeRefused;
  Bytes b = PackOf(m);
  EXPECT_EQ(b[2], 0x80 | (5 << 3) | 0x04 | 0x02 | 0x01);
  EXPECT_EQ(b[3], 0x80 | 0x40 | 0x20 | 0x10 | 5);
  EXPECT_EQ(UnpackOf(b), m);
}

TEST(DnsMsgWire, ExtendedRcodeTravelsInOpt) {
  Msg m = Query("a.", TypeA);
  m.response = true;
  m.additional.push_back(OptRecord(1232, {}));
  m.rcode = RcodeBadVers;  // 16: low bits 0 in the header, 1 in the OPT TTL
  Bytes b = PackOf(m);
  EXPECT_EQ(b[3] & 0xf, 0);
  Msg back = UnpackOf(b);
  EXPECT_EQ(back.rcode, RcodeBadVers);
  ASSERT_NE(back.Opt(), nullptr);
  // The rcode is split as 16 = 1 * 16 + 0: the low four bits stay in the header and the rest sits
  // in the top byte of the OPT TTL. The record's class field carries the UDP size, here 1232.
  EXPECT_EQ(OptExtendedRcode(*back.Opt()), 1);
  EXPECT_EQ(OptUdpSize(*back.Opt()), 1232);

  // Without an OPT record there is no room for the upper bits. Pack has to fail then, since
  // writing only the low four bits would turn BADVERS into NOERROR.
  m.additional.clear();
  EXPECT_TRUE(m.Pack(b).Is(ErrExtendedRcode()));
}

// --- Record data ---

class DnsMsgRecordRoundTrip : public ::testing::TestWithParam<RR> {};

TEST_P(DnsMsgRecordRoundTrip, PacksAndUnpacksToTheSameRecord) {
  for (bool compress : {false, true}) {
    Msg m = Query("example.com.", TypeANY);
    m.response = true;
    // An OPT record belongs in the additional section, which is where the message looks for it;
    // the other types go in as answers.
    if (GetParam().type == TypeOPT) {
      m.additional.push_back(GetParam());
    } else {
      m.answer.push_back(GetParam());
    }
    m.compress = compress;
    Msg back = UnpackOf(PackOf(m));
    // The same equality is expected for both settings, so the compress flag must not tell two
    // messages apart.
    EXPECT_EQ(back, m) << "compress=" << compress << " type " << TypeToString(GetParam().type);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryType, DnsMsgRecordRoundTrip, ::testing::ValuesIn(EveryRecord()),
                         [](const auto& info) {
                           // gtest accepts only letters, digits and underscores in these names and
                           // needs them unique. Hence the dash of a name like "NSAP-PTR" is
                           // replaced, and the index separates several samples of one type.
                           std::string n = TypeToString(info.param.type);
                           if (info.param.template As<RawRData>()) n += "_raw";
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n + "_" + std::to_string(info.index);
                         });

TEST(DnsMsgRecord, TypedDataOnTheWire) {
  struct Case {
    const char* what;
    RR rr;
    Bytes rdata;
  };
  // The expected rdata covers details a round trip would miss: an empty TXT string is still one 0
  // byte, the SVCB target "." is a single 0, and port 443 is 1, 0xbb. The OPT case starts with
  // option code 8 and length 7, ahead of the subnet data.
  const Case cases[] = {
      {"A", Rec("a.", TypeA, 1, A{ip::make_address_v4("1.2.3.4")}), {1, 2, 3, 4}},
      {"MX", Rec("a.", TypeMX, 1, MX{10, "m.a."}), W{}.u8({0, 10}).label("m").label("a").u8({0}).b},
      {"TXT", Rec("a.", TypeTXT, 1, TXT{{"ab", ""}}), {2, 'a', 'b', 0}},
      {"SRV", Rec("a.", TypeSRV, 1, SRV{1, 2, 3, "t."}), W{}.u8({0, 1, 0, 2, 0, 3}).label("t").u8({0}).b},
      {"SVCB alpn+port", Rec("a.", TypeHTTPS, 1, SVCB{1, ".", {*SvcParam::Alpn({"h2", "h3"}), SvcParam::Port(443)}}),
       W{}.u8({0, 1, 0, 0, 1, 0, 6, 2}).raw("h2").u8({2}).raw("h3").u8({0, 3, 0, 2, 1, 0xbb}).b},
      {"OPT subnet", OptRecord(512, {Subnet("1.2.3.4", 24)}), {0, 8, 0, 7, 0, 1, 24, 0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    Msg m;
    m.additional.push_back(c.rr);
    Bytes b = PackOf(m);
    // Guards the iterator arithmetic below, which would step before the start of b if the message
    // came out too short.
    ASSERT_GE(b.size(), c.rdata.size()) << c.what;
    // The record is the last thing in the message, so its rdata is the tail and its length field
    // the two bytes before that. For the A case the message is 12 + 3 + 10 + 4 = 29 bytes: rdata
    // at 25 to 28, length at 23 and 24.
    Bytes tail(b.end() - static_cast<std::ptrdiff_t>(c.rdata.size()), b.end());
    EXPECT_EQ(tail, c.rdata) << c.what;
    std::size_t rdlen = (b[b.size() - c.rdata.size() - 2] << 8) | b[b.size() - c.rdata.size() - 1];
    EXPECT_EQ(rdlen, c.rdata.size()) << c.what;
  }
}

TEST(DnsMsgRecord, EmptyRdataOfTypedRecordStaysRaw) {
  // An update message (opcode 5) with an A record of class 255 and no rdata, the form dynamic
  // updates use for deletions. Parsed as an address it would fail the 4-byte length check, so a
  // zero length has to bypass typed decoding and survive repacking byte for byte.
  Bytes b = W{}.header(1, 0x2800, 0, 0, 0, 1).u8({1, 'a', 0, 0, 1, 0, 255, 0, 0, 0, 0, 0, 0}).b;
  Msg m = UnpackOf(b);
  ASSERT_EQ(m.additional.size(), 1u);
  EXPECT_NE(m.additional[0].As<RawRData>(), nullptr);
  EXPECT_EQ(PackOf(m), b);
}

TEST(DnsMsgRecord, RdataMustMatchType) {
  Msg m;
  m.answer.push_back(Rec("a.", TypeA, 1, AAAA{}));
  Bytes b;
  EXPECT_TRUE(m.Pack(b).Is(ErrRdataType()));
  // Two bytes are no valid IPv6 address, yet raw data is written as given: neither its type nor
  // its length is checked against the record type.
  m.answer[0] = Rec("a.", TypeAAAA, 1, RawRData{{1, 2}});  // raw fits any type
  EXPECT_TRUE(m.Pack(b).IsNil());
}

TEST(DnsMsgRecord, SvcParamReaders) {
  SVCB d = HttpsData();
  // Fatal on purpose, because the next line dereferences the result of the same lookup.
  ASSERT_NE(d.Find(SvcAlpn), nullptr);
  EXPECT_EQ(d.Find(SvcAlpn)->AsAlpn(), (std::vector<std::string>{"h2", "h3"}));
  EXPECT_EQ(d.Find(SvcPort)->AsPort(), 8443);
  EXPECT_EQ(d.Find(SvcIpv4Hint)->AsIpv4Hint()->size(), 2u);
  EXPECT_EQ(d.Find(SvcIpv6Hint)->AsIpv6Hint()->at(0), ip::make_address_v6("2606:4700::1"));
  EXPECT_EQ(d.Find(SvcEch)->value.size(), 6u);
  EXPECT_EQ(d.Find(SvcMandatory), nullptr);
  EXPECT_EQ(SvcParam::Mandatory({1, 3})->AsMandatory(), (std::vector<std::uint16_t>{1, 3}));

  // Malformed values read as nothing.
  EXPECT_FALSE((SvcParam{SvcAlpn, {3, 'h', '2'}}.AsAlpn()));
  // The value must be a non-empty list of non-empty ids: a zero-length id fails here, an empty
  // list on the next line. The case above claims 3 bytes where only 2 follow.
  EXPECT_FALSE((SvcParam{SvcAlpn, {0}}.AsAlpn()));
  EXPECT_FALSE((SvcParam{SvcAlpn, {}}.AsAlpn()));
  // Address hints must be a whole number of addresses: 3 bytes are less than one IPv4 address, and
  // 15 are one short of an IPv6 address.
  EXPECT_FALSE((SvcParam{SvcIpv4Hint, {1, 2, 3}}.AsIpv4Hint()));
  EXPECT_FALSE((SvcParam{SvcIpv6Hint, Bytes(15)}.AsIpv6Hint()));
  EXPECT_FALSE((SvcParam{SvcPort, {1}}.AsPort()));
  EXPECT_FALSE((SvcParam{SvcPort, {1, 2}}.AsAlpn()));  // wrong key
  // The builders refuse what the readers would reject or what cannot be encoded. An id of 256
  // characters does not fit its one-byte length.
  EXPECT_FALSE(SvcParam::Alpn({""}));
  EXPECT_FALSE(SvcParam::Alpn({std::string(256, 'x')}));
  EXPECT_FALSE(SvcParam::Ipv4Hint({}));
}

// --- EDNS0 and client subnet ---

TEST(DnsMsgEdns, ClientSubnetWireForm) {
  struct Case {
    const char* addr;
    std::uint8_t prefix;
    Bytes data;
  };
  // The data is family, source prefix, scope and then only as many address bytes as the prefix
  // needs, rounded up. A /20 takes 3 bytes and keeps the top 4 bits of the third, so 10.1.2
  // becomes 10.1.0. A /33 takes 5 bytes and keeps one bit of the fifth, so 0xff becomes 0x80. A /0
  // has no address bytes.
  const Case cases[] = {
      {"1.2.3.4", 24, {0, 1, 24, 0, 1, 2, 3}},
      {"10.1.2.3", 20, {0, 1, 20, 0, 10, 1, 0}},  // bits past the prefix are cleared
      {"1.2.3.4", 0, {0, 1, 0, 0}},
      {"2001:db8::1", 128, {0, 2, 128, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"2001:db8:ffff::", 33, {0, 2, 33, 0, 0x20, 0x01, 0x0d, 0xb8, 0x80}},
  };
  for (const auto& c : cases) {
    EdnsOption o = Subnet(c.addr, c.prefix);
    EXPECT_EQ(o.code, EdnsClientSubnet);
    EXPECT_EQ(o.data, c.data) << c.addr << "/" << int(c.prefix);
    auto [back, err] = ClientSubnet::Decode(o);
    ASSERT_TRUE(err.IsNil()) << c.addr;
    EXPECT_EQ(back.sourcePrefix, c.prefix);
    // Only the family is compared, since bits past the prefix are lost in encoding. The /128 case
    // after the loop loses none and so can check the full address.
    EXPECT_EQ(back.address.is_v4(), ip::make_address(c.addr).is_v4());
  }
  auto [full, err] = ClientSubnet::Decode(Subnet("2001:db8::1", 128));
  ASSERT_TRUE(err.IsNil());
  EXPECT_EQ(full.address, ip::make_address("2001:db8::1"));
}

TEST(DnsMsgEdns, ClientSubnetErrors) {
  ClientSubnet cs;
  cs.address = ip::make_address("1.2.3.4");
  // One more than the 32 bits an IPv4 address has, so encoding has to refuse it.
  cs.sourcePrefix = 33;
  EXPECT_TRUE(cs.Encode().err().Is(ErrBadSubnet()));

  const Bytes bad[] = {
      {0, 1, 24},                 // short
      {0, 3, 8, 0, 1},            // family 3
      {0, 1, 33, 0, 1, 2, 3, 4, 5},  // prefix beyond IPv4
      {0, 1, 24, 0, 1, 2},        // address shorter than the prefix
      {0, 1, 8, 0, 1, 2},         // address longer than the prefix
      {0, 2, 64, 129, 1, 2, 3, 4, 5, 6, 7, 8},  // scope beyond IPv6
  };
  for (const auto& d : bad) {
    EXPECT_TRUE(ClientSubnet::Decode(EdnsOption{EdnsClientSubnet, d}).err().Is(ErrBadSubnet()));
  }
  // The data alone would be a valid IPv4 /0 subnet. It is refused purely because option code 9 is
  // not the client subnet code.
  EXPECT_TRUE(ClientSubnet::Decode(EdnsOption{9, {0, 1, 0, 0}}).err().Is(ErrBadSubnet()));
}

TEST(DnsMsgEdns, OptFindAndSet) {
  Msg m = Query("a.", TypeA);
  // An ordinary record placed first shows that Opt() searches by type and does not just take the
  // first additional record.
  m.additional.push_back(Rec("x.", TypeA, 5, A{}));
  EXPECT_EQ(m.Opt(), nullptr);
  m.additional.push_back(OptRecord(4096, {EdnsOption{10, {1}}}));
  ASSERT_NE(m.Opt(), nullptr);
  // This reference points into m.additional, so it must not be used after the later push_back,
  // which may move the records.
  OPT& opt = *m.Opt()->As<OPT>();
  EXPECT_EQ(opt.Find(EdnsClientSubnet), nullptr);
  opt.Set(Subnet("1.2.3.4", 24));
  opt.Set(Subnet("5.6.7.8", 16));  // replaces, does not add
  // The option with code 10 plus one subnet: the second Set overwrote the first, and the unrelated
  // option was left alone.
  ASSERT_EQ(opt.options.size(), 2u);
  auto [cs, err] = ClientSubnet::Decode(*opt.Find(EdnsClientSubnet));
  ASSERT_TRUE(err.IsNil());
  EXPECT_EQ(cs.address, ip::make_address("5.6.0.0"));
  EXPECT_EQ(cs.sourcePrefix, 16);
  EXPECT_EQ(UnpackOf(PackOf(m)), m);

  m.additional.push_back(OptRecord(512, {}));
  Bytes b;
  EXPECT_TRUE(m.Pack(b).Is(ErrDuplicateOpt()));
}

// --- Names ---

TEST(DnsMsgName, EscapesOnUnpackAndPacksBack) {
  // One label holding "a.b\ c" + 0xff + '"' and letters in both cases.
  std::string label = std::string("a.b\\ c") + char(0xff) + "\"Xy";
  Bytes b = W{}.header(0, 0, 1, 0, 0, 0).label(label).label("COM").u8({0, 0, 1, 0, 1}).b;
  Msg m = UnpackOf(b);
  ASSERT_EQ(m.question.size(), 1u);
  // A dot inside a label, a backslash and a quote get a backslash in front, while the space and
  // the byte 0xff become three decimal digits, \032 and \255. Without the escaped dot the label
  // would read as two. Letter case is kept.
  EXPECT_EQ(m.question[0].name, "a\\.b\\\\\\032c\\255\\\"Xy.COM.");
  EXPECT_EQ(PackOf(m), b);
}

TEST(DnsMsgName, TextEscapesPack) {
  // \097 is decimal for "a", and the escaped dot stays inside its label, so the first label is the
  // 4 bytes "ab.c". Reading back gives "ab\.c.d.": the wire form is the same, but the text need
  // not return in its original spelling.
  Msg m = Query("\\097b\\.c.d.", TypeA);
  Bytes b = PackOf(m);
  Bytes want = W{}.header(0x1234, 0x0100, 1, 0, 0, 0).label("ab.c").label("d").u8({0, 0, 1, 0, 1}).b;
  EXPECT_EQ(b, want);
  EXPECT_EQ(UnpackOf(b).question[0].name, "ab\\.c.d.");
}

TEST(DnsMsgName, PackErrors) {
  struct Case {
    std::string name;
    const Error& want;
  };
  // "a\." counts as not fully qualified because its last dot is escaped and so part of the label.
  // Three labels of 63 and one of 62 take 3 * 64 + 63 + 1 = 256 bytes on the wire, one too many.
  const Case cases[] = {
      {"example.com", ErrNotFqdn()},
      {"", ErrNotFqdn()},
      {"a\\.", ErrNotFqdn()},
      {"a..b.", ErrEmptyLabel()},
      {".a.", ErrEmptyLabel()},
      {std::string(64, 'x') + ".", ErrLabelTooLong()},
      {std::string(63, 'x') + "." + std::string(63, 'x') + "." + std::string(63, 'x') + "." + std::string(62, 'x') + ".",
       ErrNameTooLong()},
      {"a\\", ErrBadEscape()},
      {"a\\25.", ErrBadEscape()},
      {"a\\256.", ErrBadEscape()},
  };
  for (const auto& c : cases) {
    Msg m = Query(c.name, TypeA);
    // Starts non-empty so that the check below proves a failed Pack clears the buffer, instead of
    // leaving old or half-written bytes in it.
    Bytes b{1};
    Error e = m.Pack(b);
    EXPECT_TRUE(e.Is(c.want)) << c.name << ": " << e.Text();
    EXPECT_TRUE(b.empty());
  }
  // The longest legal name: 255 bytes on the wire.
  std::string longest = std::string(63, 'x') + "." + std::string(63, 'x') + "." + std::string(63, 'x') + "." +
                        std::string(61, 'x') + ".";
  Bytes b = PackOf(Query(longest, TypeA));
  EXPECT_EQ(b.size(), 12u + 255 + 4);
  EXPECT_EQ(UnpackOf(b).question[0].name, longest);
}

TEST(DnsMsgName, FqdnHelpers) {
  EXPECT_TRUE(IsFqdn("a."));
  EXPECT_TRUE(IsFqdn("."));
  // The first backslash escapes the second, which leaves the dot as a real terminator. With a
  // single backslash, as in the next case, the dot itself is escaped.
  EXPECT_TRUE(IsFqdn("a\\\\."));
  EXPECT_FALSE(IsFqdn("a\\."));
  EXPECT_FALSE(IsFqdn("a"));
  EXPECT_FALSE(IsFqdn(""));
  EXPECT_EQ(Fqdn("example.com"), "example.com.");
  EXPECT_EQ(Fqdn("example.com."), "example.com.");
}

// --- Compression ---

TEST(DnsMsgCompression, ShrinksAndDecodesBack) {
  Msg m = TypicalAnswer();
  // The repeated owner name is what compression gains from: it takes 33 bytes in full and 2 as a
  // pointer, so a repeated A record shrinks from 47 bytes to 16.
  for (int i = 0; i < 10; ++i) {
    m.answer.push_back(Rec("www.example.com.cdn.example.net.", TypeA, 60,
                           A{ip::make_address_v4("198.51.100." + std::to_string(i))}));
  }
  m.answer.push_back(Rec("example.com.", TypeMX, 60, MX{5, "mx.example.com."}));
  m.answer.push_back(Rec("example.com.", TypeSOA, 60, SOA{"ns.example.com.", "root.example.com.", 1, 2, 3, 4, 5}));
  Bytes plain = PackOf(m);
  m.compress = true;
  Bytes packed = PackOf(m);
  EXPECT_LT(packed.size(), plain.size() / 2);
  Msg back = UnpackOf(packed);
  EXPECT_EQ(back, m);
}

TEST(DnsMsgCompression, NamesPastPointerReachStayWhole) {
  // Names that start beyond 0x3fff cannot be pointer targets; those before
  // still can be.
  Msg m = Query("early.example.", TypeA);
  // Pointers hold 14 bits, so 0x3fff (16383) is the highest offset they can reach. The 20000 bytes
  // of rdata push the records after this one beyond it, while the question at offset 12 stays
  // reachable.
  m.answer.push_back(Rec("early.example.", 99, 1, RawRData{Bytes(20000)}));
  for (int i = 0; i < 3; ++i) m.answer.push_back(Rec("late.example.", TypeA, 1, A{}));
  m.answer.push_back(Rec("early.example.", TypeA, 1, A{}));
  m.compress = true;
  Bytes b = PackOf(m);
  // Each "late" label is written again; its "example." suffix points back.
  Bytes late = W{}.label("late").u8({0xc0}).b;
  std::size_t count = 0;
  // After a match the search resumes one byte further on, so that a match is not found twice.
  for (auto it = b.begin(); (it = std::search(it, b.end(), late.begin(), late.end())) != b.end(); ++it) ++count;
  EXPECT_EQ(count, 3u);
  // An A record with a pointer as owner takes 2 + 10 + 4 = 16 bytes, so this is the first byte of
  // the last record.
  EXPECT_EQ(b[b.size() - 16], 0xc0);  // the last owner points back to the question
  EXPECT_EQ(UnpackOf(b), m);
}

TEST(DnsMsgCompression, KeepsLetterCaseAndSkipsSrvAndSvcbTargets) {
  Msg m = Query("Example.COM.", TypeA);
  // Compression compares names with their letter case. This owner cannot point at "Example.COM."
  // without changing its spelling, so it is written out once, and the two owners after it can
  // point here.
  m.answer.push_back(Rec("example.com.", TypeA, 1, A{}));
  m.answer.push_back(Rec("example.com.", TypeSRV, 1, SRV{0, 0, 1, "example.com."}));
  m.answer.push_back(Rec("example.com.", TypeHTTPS, 1, SVCB{1, "example.com.", {}}));
  m.compress = true;
  Bytes b = PackOf(m);
  Msg back = UnpackOf(b);
  EXPECT_EQ(back.question[0].name, "Example.COM.");
  EXPECT_EQ(back.answer[0].name, "example.com.");
  EXPECT_EQ(back, m);
  Bytes lower = W{}.label("example").label("com").u8({0}).b;
  // The lower-case owner once, then the SRV and the SVCB targets in full.
  std::size_t count = 0;
  for (auto it = b.begin(); (it = std::search(it, b.end(), lower.begin(), lower.end())) != b.end(); ++it) ++count;
  EXPECT_EQ(count, 3u);
}

// --- Unpack errors: every crafted message fails with its own error ---

struct BadCase {
  const char* what;
  Bytes wire;
  // Held by reference and used after the table is built, so the error object has to outlive the
  // table.
  const Error& want;
};

std::vector<BadCase> BadMessages() {
  // Both starters claim one entry and end at the header, so what a case appends begins at offset
  // 12. q() expects a question, a1() an answer record with no question before it.
  auto q = [] { return W{}.header(1, 0x0100, 1, 0, 0, 0); };
  auto a1 = [] { return W{}.header(1, 0x8180, 0, 1, 0, 0); };
  std::vector<BadCase> v;
  v.push_back({"empty", {}, ErrTruncatedMessage()});
  v.push_back({"short header", Bytes(11, 0), ErrTruncatedMessage()});
  // A question takes at least 5 bytes: root name, type and class. Counts the remaining bytes
  // cannot hold are reported as such before any entry is read, which keeps a false count from
  // driving the decoder.
  v.push_back({"question count without data", W{}.header(1, 0, 1, 0, 0, 0).b, ErrCountsTooLarge()});
  v.push_back({"answer count beyond data", W{}.header(1, 0, 0, 0xffff, 0, 0).u8({0, 0, 1, 0, 1}).b,
               ErrCountsTooLarge()});
  v.push_back({"all counts maximal", W{}.header(1, 0, 0xffff, 0xffff, 0xffff, 0xffff).b, ErrCountsTooLarge()});
  v.push_back({"pointer to itself", q().u8({0xc0, 12, 0, 1, 0, 1}).b, ErrPointerLoop()});
  // The label sits at 12 and the pointer at 14 leads back to 12, so following it would repeat "a"
  // without end.
  v.push_back({"pointer back into the same name", q().label("a").u8({0xc0, 12, 0, 1, 0, 1}).b, ErrPointerLoop()});
  v.push_back({"second name pointing at itself",
               W{}.header(1, 0, 2, 0, 0, 0)
                   .label("a").u8({0, 0, 1, 0, 1})        // offset 12
                   .label("b").u8({0xc0, 19, 0, 1, 0, 1})  // offset 19, points at itself
                   .b,
               ErrPointerLoop()});
  // The pointer occupies 12 and 13 and names 14, data that comes after it. Only earlier offsets
  // from 12 on are acceptable targets.
  v.push_back({"forward pointer", q().u8({0xc0, 14, 1, 'a', 0, 0, 1, 0, 1}).b, ErrBadPointer()});
  v.push_back({"pointer into the header", q().u8({0xc0, 4, 0, 1, 0, 1}).b, ErrBadPointer()});
  v.push_back({"pointer past the end", q().u8({0xff, 0xff, 0, 1, 0, 1}).b, ErrBadPointer()});
  // Exactly 5 bytes, the least a question can take, so the count check passes and the cut-off
  // pointer itself is what gets reported.
  v.push_back({"half a pointer", q().label("abc").u8({0xc0}).b, ErrTruncatedMessage()});
  // 64 is 0x40: length bytes with just one of the two top bits set are neither a label nor a
  // pointer. This case and 0x80 below both count as a label that is too long.
  v.push_back({"label length 64", q().u8({64}).raw(std::string(64, 'x')).u8({0, 0, 1, 0, 1}).b, ErrLabelTooLong()});
  v.push_back({"label type 0x80", q().u8({0x80, 'x', 0, 0, 1, 0, 1}).b, ErrLabelTooLong()});
  {
    W w = q();
    // Four labels of 64 bytes each and the root make 257 bytes, although each label is legal by
    // itself.
    for (int i = 0; i < 4; ++i) w.label(std::string(63, 'x'));
    v.push_back({"name over 255 bytes", w.u8({0, 0, 1, 0, 1}).b, ErrNameTooLong()});
  }
  {
    // 193 bytes of labels at offset 12, then a name adding 64 more through a pointer.
    W w = W{}.header(1, 0, 2, 0, 0, 0);
    for (int i = 0; i < 3; ++i) w.label(std::string(63, 'x'));
    // The second name has only 66 bytes of its own, but expands to 64 + 193 = 257. The limit must
    // therefore count the labels reached through pointers too.
    w.u8({0, 0, 1, 0, 1}).label(std::string(63, 'y')).u8({0xc0, 12, 0, 1, 0, 1});
    v.push_back({"name over 255 bytes through a pointer", w.b, ErrNameTooLong()});
  }
  v.push_back({"label past the end", q().u8({10, 'a', 'b', 0, 0, 0}).b, ErrTruncatedMessage()});
  v.push_back({"question without type and class", q().label("a").u8({0, 0, 1}).b, ErrTruncatedMessage()});
  // The fixed fields after the name need 10 bytes and have 9, so the rdata length is cut in half.
  // The total is still enough to get past the count check.
  v.push_back({"record without fixed fields", a1().label("a").u8({0, 0, 1, 0, 1, 0, 0, 0, 0, 0}).b,
               ErrTruncatedMessage()});
  v.push_back({"rdata longer than the message", a1().u8({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 8, 1, 2, 3, 4}).b,
               ErrTruncatedMessage()});
  v.push_back({"A with 5 bytes", a1().u8({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4, 5}).b, ErrRdataLength()});
  v.push_back({"AAAA with 4 bytes", a1().u8({0, 0, 28, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4}).b, ErrRdataLength()});
  // The rdata is declared as 2 bytes while the name needs 5. Those bytes do exist in the message,
  // so this is a length mismatch and not a truncated message; the next case is the reverse, with
  // one byte left over.
  v.push_back({"CNAME running past its rdata",
               a1().u8({0, 0, 5, 0, 1, 0, 0, 0, 1, 0, 2}).label("abc").u8({0}).b, ErrRdataLength()});
  v.push_back({"CNAME shorter than its rdata",
               a1().u8({0, 0, 5, 0, 1, 0, 0, 0, 1, 0, 4}).label("a").u8({0, 9}).b, ErrRdataLength()});
  v.push_back({"MX without name", a1().u8({0, 0, 15, 0, 1, 0, 0, 0, 1, 0, 2, 0, 10}).b, ErrRdataLength()});
  // A second byte follows the declared single one. A reader bounded by the message instead of the
  // rdata would accept it as the preference.
  v.push_back({"MX with one byte", a1().u8({0, 0, 15, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0}).b, ErrRdataLength()});
  // Two root names leave 4 bytes, where the five counters need 20.
  v.push_back({"SOA without counters", a1().u8({0, 0, 6, 0, 1, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 1}).b,
               ErrRdataLength()});
  v.push_back({"TXT string past its rdata", a1().u8({0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 3, 5, 'a', 'b', 'c'}).b,
               ErrRdataLength()});
  v.push_back({"SRV with 5 bytes", a1().u8({0, 0, 33, 0, 1, 0, 0, 0, 1, 0, 5, 0, 0, 0, 0, 0}).b, ErrRdataLength()});
  // The parameter claims 9 bytes of value, and only 2 of the 9 rdata bytes are left for it.
  v.push_back({"SVCB parameter past its rdata",
               a1().u8({0, 0, 65, 0, 1, 0, 0, 0, 1, 0, 9, 0, 1, 0, 0, 1, 0, 9, 2, 'h'}).b, ErrRdataLength()});
  v.push_back({"SVCB half a parameter header",
               a1().u8({0, 0, 65, 0, 1, 0, 0, 0, 1, 0, 5, 0, 1, 0, 0, 1}).b, ErrRdataLength()});
  v.push_back({"OPT option past its rdata",
               W{}.header(1, 0, 0, 0, 0, 1).u8({0, 0, 41, 2, 0, 0, 0, 0, 0, 0, 5, 0, 8, 0, 9, 0}).b,
               ErrRdataLength()});
  v.push_back({"two OPT records",
               W{}.header(1, 0, 0, 0, 0, 2)
                   .u8({0, 0, 41, 2, 0, 0, 0, 0, 0, 0, 0})
                   .u8({0, 0, 41, 2, 0, 0, 0, 0, 0, 0, 0})
                   .b,
               ErrDuplicateOpt()});
  {
    Bytes big = W{}.header(1, 0, 0, 0, 0, 0).b;
    // One byte more than a 16-bit length can express. The counts are all zero, so nothing but the
    // size can cause the error.
    big.resize(65536);
    v.push_back({"over 65535 bytes", big, ErrMessageTooLarge()});
  }
  return v;
}

TEST(DnsMsgUnpack, CraftedMessagesFailWithTheirError) {
  for (const auto& c : BadMessages()) {
    // Filled beforehand so that the comparison with an empty message proves a failed Unpack also
    // removes earlier content, not just its own partial result.
    Msg m = Query("left.over.", TypeA);
    m.answer.push_back(Rec("left.over.", TypeA, 1, A{}));
    Error e = m.Unpack(c.wire);
    EXPECT_TRUE(e.Is(c.want)) << c.what << ": got \"" << e.Text() << "\", want \"" << c.want.Text() << "\"";
    EXPECT_EQ(m, Msg{}) << c.what;
  }
}

TEST(DnsMsgUnpack, ErrorsSayWhere) {
  Bytes b = W{}.header(1, 0x8180, 0, 1, 0, 0).u8({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4, 5}).b;
  Msg m;
  // Pins the exact text: section, index counted from 0, then the cause. Is() still matches the
  // cause behind this prefix, as the table test shows with the same kind of message.
  EXPECT_EQ(m.Unpack(b).Text(), "answer record 0: dns: rdata length mismatch");
}

TEST(DnsMsgUnpack, TrailingBytesAreIgnored) {
  Bytes b = PackOf(Query("example.com.", TypeA));
  Msg want = UnpackOf(b);
  b.insert(b.end(), {0, 0, 0, 0});
  EXPECT_EQ(UnpackOf(b), want);
}

TEST(DnsMsgUnpack, CompressedQuestionNamesAndRdata) {
  // The second question and the CNAME target point into the first name.
  Bytes b = W{}.header(1, 0x8180, 2, 1, 0, 0)
                .label("www").label("example").label("com").u8({0, 0, 1, 0, 1})
                .label("ftp").u8({0xc0, 16, 0, 28, 0, 1})
                .u8({0xc0, 12, 0, 5, 0, 1, 0, 0, 0, 5, 0, 2, 0xc0, 16})
                .b;
  // "example.com." starts at 16, after the 4 bytes of "www". The second question joins its own
  // label to that suffix, while the CNAME owner points at 12 for the full name.
  Msg m = UnpackOf(b);
  ASSERT_EQ(m.question.size(), 2u);
  EXPECT_EQ(m.question[1].name, "ftp.example.com.");
  ASSERT_EQ(m.answer.size(), 1u);
  EXPECT_EQ(m.answer[0].name, "www.example.com.");
  EXPECT_EQ(m.answer[0].As<CNAME>()->target, "example.com.");
}

// --- Pack limits ---

TEST(DnsMsgPack, Limits) {
  Bytes b;
  Msg m;
  // 256 characters are one more than the single length byte of a TXT string can hold.
  m.answer.push_back(Rec("a.", TypeTXT, 1, TXT{{std::string(256, 'x')}}));
  EXPECT_TRUE(m.Pack(b).Is(ErrStringTooLong()));

  m.answer[0] = Rec("a.", 99, 1, RawRData{Bytes(70000)});
  EXPECT_TRUE(m.Pack(b).Is(ErrRdataTooLong()));

  m.answer.clear();
  // Each record is within the rdata limit, but together they exceed 65535 bytes, so this reaches
  // the check on the whole message.
  for (int i = 0; i < 5; ++i) m.answer.push_back(Rec("a.", 99, 1, RawRData{Bytes(15000)}));
  EXPECT_TRUE(m.Pack(b).Is(ErrMessageTooLarge()));
  EXPECT_TRUE(b.empty());
}

// --- Truncation ---

Msg BigReply(int records) {
  Msg m = Query("many.example.com.", TypeA);
  m.response = true;
  for (int i = 0; i < records; ++i) {
    m.answer.push_back(Rec("many.example.com.", TypeA, 60, A{ip::make_address_v4("10.0." + std::to_string(i / 250) +
                                                                                 "." + std::to_string(i % 250))}));
  }
  // One record for each part that truncation treats differently: an authority record, an ordinary
  // additional record and the OPT, which is meant to be kept.
  m.authority.push_back(Rec("example.com.", TypeNS, 60, NS{"ns.example.com."}));
  m.additional.push_back(Rec("ns.example.com.", TypeA, 60, A{ip::make_address_v4("10.9.9.9")}));
  m.additional.push_back(OptRecord(1232, {}));
  return m;
}

TEST(DnsMsgTruncate, FitsA512ByteLimit) {
  Msg m = BigReply(60);
  m.compress = true;
  const Msg before = m;
  ASSERT_TRUE(m.Truncate(512).IsNil());
  Bytes b = PackOf(m);
  EXPECT_LE(b.size(), 512u);
  EXPECT_TRUE(m.truncated);
  // Header and question take 34 bytes and the OPT 11, which leaves 467 of the 512: room for 29
  // records of 16 bytes, 509 bytes in all.
  EXPECT_GT(m.answer.size(), 20u);  // compressed A records take 16 bytes each
  EXPECT_LT(m.answer.size(), 60u);
  EXPECT_TRUE(std::equal(m.answer.begin(), m.answer.end(), before.answer.begin()));  // a prefix
  EXPECT_TRUE(m.authority.empty());
  ASSERT_EQ(m.additional.size(), 1u);
  EXPECT_EQ(m.additional[0].type, TypeOPT);
  // One more record would not have fitted.
  Msg more = m;
  // Together with the size check above, this shows the cut is exact: as many answers are kept as
  // fit, not just some number that is small enough.
  more.answer.push_back(before.answer[m.answer.size()]);
  EXPECT_GT(PackOf(more).size(), 512u);
  Msg back = UnpackOf(b);
  EXPECT_TRUE(back.truncated);
  EXPECT_EQ(back.answer.size(), m.answer.size());
}

TEST(DnsMsgTruncate, CountsUncompressedSizeWithoutCompression) {
  Msg m = BigReply(60);
  ASSERT_TRUE(m.Truncate(512).IsNil());
  EXPECT_LE(PackOf(m).size(), 512u);
  // Room is measured in the form that will be sent. With 32 bytes per record the same 467 bytes
  // hold only 14 answers.
  EXPECT_LT(m.answer.size(), 20u);  // 32 bytes per uncompressed record
  EXPECT_GT(m.answer.size(), 10u);
}

TEST(DnsMsgTruncate, LeavesAFittingMessageAlone) {
  Msg m = BigReply(5);
  m.compress = true;
  const Msg before = m;
  ASSERT_TRUE(m.Truncate(512).IsNil());
  EXPECT_EQ(m, before);
  // The flag would make a client ask again over TCP, so it must stay off when nothing was dropped.
  EXPECT_FALSE(m.truncated);
}

TEST(DnsMsgTruncate, DropsAdditionalRecordsFirst) {
  Msg m = BigReply(5);
  m.compress = true;
  std::size_t full = PackOf(m).size();
  // One byte too little for the whole message. Dropping the ordinary additional record is enough,
  // so answers and authority stay complete, yet the reply is still marked truncated.
  ASSERT_TRUE(m.Truncate(full - 1).IsNil());
  EXPECT_EQ(m.answer.size(), 5u);
  EXPECT_EQ(m.authority.size(), 1u);
  ASSERT_EQ(m.additional.size(), 1u);
  EXPECT_EQ(m.additional[0].type, TypeOPT);
  EXPECT_TRUE(m.truncated);
}

TEST(DnsMsgTruncate, KeepsOptForExtendedRcodeEvenWhenTiny) {
  Msg m = BigReply(3);
  m.rcode = RcodeBadVers;
  // A header and an OPT alone are 12 + 11 = 23 bytes, so this limit cannot be met. Truncate still
  // succeeds and keeps the OPT, because without it the rcode 16 could not be packed; callers
  // cannot take success as proof that the result fits.
  ASSERT_TRUE(m.Truncate(20).IsNil());
  EXPECT_TRUE(m.answer.empty());
  ASSERT_NE(m.Opt(), nullptr);
  Bytes b;
  EXPECT_TRUE(m.Pack(b).IsNil());
  EXPECT_EQ(UnpackOf(b).rcode, RcodeBadVers);
}

TEST(DnsMsgTruncate, ReturnsPackErrorsUnchanged) {
  Msg m = BigReply(3);
  // A name without its final dot makes packing fail, and Truncate needs the packed size. The error
  // comes back before the message is changed.
  m.answer[0].name = "no-dot";
  const Msg before = m;
  EXPECT_TRUE(m.Truncate(20).Is(ErrNotFqdn()));
  EXPECT_EQ(m, before);
}

// --- Helpers ---

TEST(DnsMsgHelpers, SetQuestion) {
  Msg m;
  m.SetQuestion("example.com.", TypeAAAA);
  EXPECT_TRUE(m.recursionDesired);
  ASSERT_EQ(m.question.size(), 1u);
  EXPECT_EQ(m.question[0], (Question{"example.com.", TypeAAAA, ClassINET}));
  // Ids are random: eight in a row are not all the same.
  std::vector<std::uint16_t> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(Msg{}.SetQuestion("a.", TypeA).id);
  // Comparing with the first id only fails if all eight are equal, which for random 16-bit ids is
  // practically impossible. A test for distinct ids could fail by chance.
  EXPECT_NE(std::count(ids.begin(), ids.end(), ids[0]), 8);
}

TEST(DnsMsgHelpers, SetReplyCopiesWhatARequestDecides) {
  Msg req = Query("example.com.", TypeA, 77);
  req.question.push_back({"second.", TypeMX, ClassINET});
  req.checkingDisabled = true;

  Msg r;
  // The reply is filled in beforehand to separate what SetReply overwrites (id, flags from the
  // request, rcode, question) from what it leaves to the caller (AA, RA and the answers).
  r.authoritative = true;
  r.recursionAvailable = true;
  r.rcode = RcodeRefused;
  r.answer.push_back(Rec("example.com.", TypeA, 5, A{}));
  r.question.push_back({"other.", TypeA, ClassINET});
  r.SetReply(req);
  EXPECT_EQ(r.id, 77);
  EXPECT_TRUE(r.response);
  EXPECT_TRUE(r.recursionDesired);
  EXPECT_TRUE(r.checkingDisabled);
  EXPECT_EQ(r.rcode, RcodeSuccess);
  // The request has two questions, but only the first is taken over, and it replaces the one the
  // reply already had.
  ASSERT_EQ(r.question.size(), 1u);
  EXPECT_EQ(r.question[0], req.question[0]);
  EXPECT_TRUE(r.authoritative);  // untouched
  EXPECT_TRUE(r.recursionAvailable);
  EXPECT_EQ(r.answer.size(), 1u);

  // Only a standard query hands over RD and CD.
  Msg notify = req;
  notify.opcode = OpcodeNotify;
  Msg n;
  n.SetReply(notify);
  EXPECT_EQ(n.opcode, OpcodeNotify);
  EXPECT_FALSE(n.recursionDesired);
  EXPECT_FALSE(n.checkingDisabled);

  Msg none;
  none.question.push_back({"x.", TypeA, ClassINET});
  // A request without a question empties the reply's question section, so no stale question is
  // sent.
  none.SetReply(Msg{});
  EXPECT_TRUE(none.question.empty());

  Msg self = req;
  // Request and reply are the same object here, so the question must survive being replaced by
  // itself. Of its two questions one remains.
  self.SetReply(self);
  EXPECT_EQ(self.question.size(), 1u);

  Msg fail;
  fail.SetRcode(req, RcodeServerFailure);
  EXPECT_EQ(fail.rcode, RcodeServerFailure);
  EXPECT_EQ(RcodeToString(fail.rcode), "SERVFAIL");
}

TEST(DnsMsgHelpers, CopyIsDeep) {
  Msg a = TypicalAnswer();
  Msg b = a;
  // As() gives a pointer into the record's own data, so these edits would show up in a if the two
  // copies shared it. Both a plain value and a growing list are tried.
  b.answer[1].As<A>()->addr = ip::make_address_v4("1.1.1.1");
  b.additional[0].As<OPT>()->options.push_back({8, {0, 1, 0, 0}});
  EXPECT_EQ(a.answer[1].As<A>()->addr, ip::make_address_v4("203.0.113.10"));
  EXPECT_TRUE(a.additional[0].As<OPT>()->options.empty());
}

TEST(DnsMsgHelpers, MinimalTTLAndSetTTLSkipOpt) {
  Msg m = TypicalAnswer();  // 300, 60, 60, 60 / 3600 / OPT
  // A value below the real TTLs, so the minimum of 60 shows that the OPT record was skipped. Its
  // TTL field holds the extended rcode and flags.
  m.additional[0].ttl = 1;  // OPT flags, not a TTL
  EXPECT_EQ(m.MinimalTTL(), 60u);
  EXPECT_EQ(MinimalTTL(m.answer), 60u);
  EXPECT_EQ(MinimalTTL(m.authority), 3600u);
  // The section holds nothing but the OPT, so it counts as having no TTL at all. That gives 0, the
  // same as an empty section, and a caller cannot tell this from a real TTL of 0.
  EXPECT_EQ(MinimalTTL(m.additional), 0u);
  EXPECT_EQ(MinimalTTL(std::span<const RR>{}), 0u);
  EXPECT_EQ(Msg{}.MinimalTTL(), 0u);
  m.SetTTL(7);
  for (const auto& rr : m.answer) EXPECT_EQ(rr.ttl, 7u);
  EXPECT_EQ(m.authority[0].ttl, 7u);
  // Overwriting this field would alter the extended rcode or flags, so SetTTL has to leave it
  // alone.
  EXPECT_EQ(m.additional[0].ttl, 1u);
}

TEST(DnsMsgHelpers, Mnemonics) {
  EXPECT_EQ(Question({"example.com.", TypeA, ClassINET}).String(), "example.com. IN A");
  EXPECT_EQ(Question({"Example.com.", TypeHTTPS, ClassCHAOS}).String(), "Example.com. CH HTTPS");
  EXPECT_EQ(TypeToString(TypeAAAA), "AAAA");
  EXPECT_EQ(TypeToString(TypeSVCB), "SVCB");
  EXPECT_EQ(TypeToString(23), "NSAP-PTR");
  // Numbers without a mnemonic fall back to a prefix and the decimal value. Classes, rcodes and
  // opcodes follow the same pattern below.
  EXPECT_EQ(TypeToString(65280), "TYPE65280");
  EXPECT_TRUE(IsKnownType(TypeHTTPS));
  EXPECT_TRUE(IsKnownType(32769));
  EXPECT_FALSE(IsKnownType(54));
  EXPECT_FALSE(IsKnownType(0));
  EXPECT_EQ(ClassToString(ClassINET), "IN");
  EXPECT_EQ(ClassToString(7), "CLASS7");
  EXPECT_EQ(RcodeToString(RcodeSuccess), "NOERROR");
  EXPECT_EQ(RcodeToString(RcodeRefused), "REFUSED");
  EXPECT_EQ(RcodeToString(RcodeNameError), "NXDOMAIN");
  EXPECT_EQ(RcodeToString(RcodeBadVers), "BADVERS");
  EXPECT_EQ(RcodeToString(99), "RCODE99");
  EXPECT_EQ(OpcodeToString(OpcodeUpdate), "UPDATE");
  EXPECT_EQ(OpcodeToString(3), "OPCODE3");
  EXPECT_EQ(ErrIdMismatch().Text(), "id mismatch");
}

}  // namespace
}  // namespace ostrel::dnsmsg
