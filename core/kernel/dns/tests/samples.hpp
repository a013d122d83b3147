// Sample messages shared by the codec tests and the fuzz regression.
#pragma once

#include <string>
#include <vector>

#include "core/kernel/dns/msg/msg.hpp"

namespace ostrel::dnsmsg::samples {

namespace ip = boost::asio::ip;

// The class keeps the RR default. Type and data are independent arguments and nothing here checks
// that they match, which lets EveryRecord pair TypeA with an empty RawRData.
inline RR Rec(std::string name, std::uint16_t type, std::uint32_t ttl, RData data) {
  RR rr;
  rr.name = std::move(name);
  rr.type = type;
  rr.ttl = ttl;
  rr.data = std::move(data);
  return rr;
}

// An OPT record reuses the fixed fields of RR: the owner is the root name and the class field
// carries the sender's UDP payload size, so OptRecord(1232, {}) ends up with rr.cls == 1232.
inline RR OptRecord(std::uint16_t udpSize, std::vector<EdnsOption> options) {
  RR rr;
  rr.name = ".";
  rr.type = TypeOPT;
  rr.cls = udpSize;
  rr.data = OPT{std::move(options)};
  return rr;
}

// make_address throws on malformed text and value() unwraps the encoding, so callers must pass an
// address and prefix that encode.
inline EdnsOption Subnet(const char* addr, std::uint8_t prefix) {
  ClientSubnet cs;
  cs.address = ip::make_address(addr);
  cs.sourcePrefix = prefix;
  return cs.Encode().value();
}

// The parameters go in by ascending key number (alpn 1, port 3, ipv4hint 4, ech 5, ipv6hint 6),
// the order the SVCB wire format demands; a new one belongs at its place in that order. Target "."
// stands for the owner name itself.
inline SVCB HttpsData() {
  SVCB d;
  d.priority = 1;
  d.target = ".";
  d.params.push_back(*SvcParam::Alpn({"h2", "h3"}));
  d.params.push_back(SvcParam::Port(8443));
  d.params.push_back(*SvcParam::Ipv4Hint({ip::make_address_v4("104.16.1.1"), ip::make_address_v4("104.16.2.2")}));
  d.params.push_back(SvcParam::Ech({0x00, 0x04, 0xfe, 0x0d, 0x00, 0x00}));
  d.params.push_back(*SvcParam::Ipv6Hint({ip::make_address_v6("2606:4700::1")}));
  return d;
}

// One record of every typed form, plus raw ones.
inline std::vector<RR> EveryRecord() {
  // The last TXT string needs its explicit length of 6: it begins with a NUL byte, so building it
  // from the bare literal would give an empty string.
  return {
      Rec("example.com.", TypeA, 300, A{ip::make_address_v4("93.184.216.34")}),
      Rec("example.com.", TypeAAAA, 300, AAAA{ip::make_address_v6("2606:2800:220:1:248:1893:25c8:1946")}),
      Rec("www.example.com.", TypeCNAME, 60, CNAME{"example.com."}),
      Rec("example.com.", TypeNS, 86400, NS{"a.iana-servers.net."}),
      Rec("34.216.184.93.in-addr.arpa.", TypePTR, 3600, PTR{"example.com."}),
      Rec("example.com.", TypeMX, 3600, MX{10, "mail.example.com."}),
      Rec("example.com.", TypeTXT, 120, TXT{{"v=spf1 -all", "", std::string("\x00\xff\"bin", 6)}}),
      Rec("example.com.", TypeSOA, 900,
          SOA{"ns.icann.org.", "noc.dns.icann.org.", 2024010101, 7200, 3600, 1209600, 3600}),
      Rec("_sip._tcp.example.com.", TypeSRV, 600, SRV{10, 60, 5060, "sip.example.com."}),
      Rec("example.com.", TypeHTTPS, 300, HttpsData()),
      Rec("_dns.resolver.arpa.", TypeSVCB, 300, SVCB{0, "dns.example.net.", {}}),
      Rec("example.com.", 257, 300, RawRData{{0x00, 0x05, 'i', 's', 's', 'u', 'e', 'c', 'a'}}),
      Rec("example.com.", 65280, 1, RawRData{{1, 2, 3}}),
      Rec("example.com.", TypeA, 0, RawRData{}),  // an update's "delete RRset"
      OptRecord(1232, {Subnet("198.51.100.7", 24), EdnsOption{10, {1, 2, 3, 4, 5, 6, 7, 8}}}),
  };
}

// Names are passed fully qualified, with the trailing dot. The response samples below start from
// this too and then set the response flag.
inline Msg Query(std::string name, std::uint16_t qtype, std::uint16_t id = 0x1234) {
  Msg m;
  m.id = id;
  m.recursionDesired = true;
  m.question.push_back({std::move(name), qtype, ClassINET});
  return m;
}

// A typical answer: CNAME chain, addresses, an OPT record.
inline Msg TypicalAnswer() {
  Msg m = Query("www.example.com.", TypeA, 0xbeef);
  m.response = true;
  m.recursionAvailable = true;
  // The CNAME target is also the owner of the three address records, so one long name occurs four
  // times and gives name compression something to shorten.
  m.answer.push_back(Rec("www.example.com.", TypeCNAME, 300, CNAME{"www.example.com.cdn.example.net."}));
  m.answer.push_back(Rec("www.example.com.cdn.example.net.", TypeA, 60, A{ip::make_address_v4("203.0.113.10")}));
  m.answer.push_back(Rec("www.example.com.cdn.example.net.", TypeA, 60, A{ip::make_address_v4("203.0.113.11")}));
  m.answer.push_back(Rec("www.example.com.cdn.example.net.", TypeA, 60, A{ip::make_address_v4("203.0.113.12")}));
  m.authority.push_back(Rec("example.net.", TypeNS, 3600, NS{"ns1.example.net."}));
  m.additional.push_back(OptRecord(1232, {}));
  return m;
}

// Messages that exercise every section and record form.
inline std::vector<Msg> SampleMessages() {
  std::vector<Msg> out;
  out.push_back(Query("example.com.", TypeA));
  out.push_back(TypicalAnswer());
  Msg every = Query("example.com.", TypeANY, 7);
  every.response = true;
  // OPT belongs in the additional section; the other records go to the answer. The loop keeps the
  // returned vector alive, so the reference stays valid.
  for (auto& rr : EveryRecord()) {
    if (rr.type == TypeOPT) {
      every.additional.push_back(rr);
    } else {
      every.answer.push_back(rr);
    }
  }
  // The five SOA numbers all differ, so two swapped fields would show up in a comparison.
  every.authority.push_back(Rec("example.com.", TypeSOA, 900, SOA{"ns.example.com.", "h.example.com.", 1, 2, 3, 4, 5}));
  out.push_back(every);
  Msg nx = Query("nope.example.", TypeAAAA, 9);
  nx.response = true;
  nx.rcode = RcodeNameError;
  // A negative answer has an empty answer section and carries the zone's SOA in the authority
  // section.
  nx.authority.push_back(Rec("example.", TypeSOA, 900, SOA{"a.example.", "b.example.", 1, 2, 3, 4, 5}));
  out.push_back(nx);
  return out;
}

}  // namespace ostrel::dnsmsg::samples
