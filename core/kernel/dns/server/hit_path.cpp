/*
 * Turns a cached DNS answer into a reply without decoding the query into a message. ParseQuery
 * reads the datagram in place and fills a Query, whose name NameText can render as text. Pack does
 * the slow work once per answer: it encodes the full reply and records where each TTL sits. Patch
 * then copies those bytes for each query and overwrites only the id, two flag bits and the TTLs,
 * so it relies on the offsets and per-section minimums that Pack stored.
 */
#include "core/kernel/dns/server/hit_path.hpp"

#include <algorithm>
#include <limits>

#include "core/kernel/dns/msg/wire.hpp"

namespace ostrel::dns::hit {

namespace {

std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t U32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Skips a packed name at pos (labels, possibly ending in a pointer).
bool SkipName(std::span<const std::uint8_t> w, std::size_t& pos) {
  while (pos < w.size()) {
    const std::uint8_t c = w[pos];
    if (c == 0) {
      ++pos;
      return true;
    }
    if ((c & 0xC0) == 0xC0) {
      // A pointer takes two bytes and ends the name, so its target need not be followed to find
      // what comes next.
      pos += 2;
      return pos <= w.size();
    }
    if ((c & 0xC0) != 0) return false;
    pos += std::size_t{c} + 1;
  }
  return false;
}

}  // namespace

// The name in out is a view into d, so the datagram's buffer must outlive the Query. On false, out
// may already be partly filled and must not be used.
bool ParseQuery(std::span<const std::uint8_t> d, Query& out) {
  if (d.size() < dnsmsg::HeaderSize || d.size() > dnsmsg::MaxMsgSize) return false;
  const std::uint8_t b2 = d[2], b3 = d[3];
  // A response, or another opcode than a standard query.
  if ((b2 & 0x80) != 0 || ((b2 >> 3) & 0xF) != dnsmsg::OpcodeQuery) return false;
  if (U16(&d[4]) != 1 || U16(&d[6]) != 0 || U16(&d[8]) != 0) return false;
  const std::uint16_t ar = U16(&d[10]);
  if (ar > 1) return false;
  std::size_t pos = dnsmsg::HeaderSize;
  const std::size_t nameStart = pos;
  for (;;) {
    if (pos >= d.size()) return false;
    const std::uint8_t c = d[pos];
    if (c == 0) {
      ++pos;
      break;
    }
    if (c > dnsmsg::wire::MaxLabel) return false;  // pointers and old label types
    pos += std::size_t{c} + 1;
    // The extra 1 reserves room for the root byte, which has not been read yet.
    if (pos - nameStart + 1 > dnsmsg::wire::MaxNameWire) return false;
  }
  if (d.size() - pos < 4) return false;
  out.qname = d.subspan(nameStart, pos - nameStart);
  out.qtype = U16(&d[pos]);
  out.qclass = U16(&d[pos + 2]);
  pos += 4;
  out.udpLimit = dnsmsg::MinMsgSize;
  if (ar == 1) {
    // An OPT record: root owner, type 41, options that fill its data.
    if (d.size() - pos < 11 || d[pos] != 0) return false;
    if (U16(&d[pos + 1]) != dnsmsg::TypeOPT) return false;
    const std::uint16_t udpSize = U16(&d[pos + 3]);
    const std::size_t rdlen = U16(&d[pos + 9]);
    pos += 11;
    if (d.size() - pos < rdlen) return false;
    const std::size_t end = pos + rdlen;
    // Each option is a 4-byte header plus its data, so a data length of 12 fits one option of 8
    // bytes exactly.
    while (pos < end) {
      if (end - pos < 4) return false;
      const std::size_t n = U16(&d[pos + 2]);
      pos += 4;
      if (end - pos < n) return false;
      pos += n;
    }
    out.udpLimit = std::max<std::size_t>(dnsmsg::MinMsgSize, udpSize);
  }
  out.id = U16(&d[0]);
  out.recursionDesired = (b2 & 0x01) != 0;
  out.checkingDisabled = (b3 & 0x10) != 0;
  return true;
}

void NameText(std::span<const std::uint8_t> qname, std::string& out) {
  // The copy loop does no bounds checks of its own: qname must be a name whose labels and total
  // length ParseQuery has checked.
  char text[dnsmsg::wire::MaxNameText + 1];
  char* t = text;
  std::size_t p = 0;
  while (p < qname.size() && qname[p] != 0) {
    const std::size_t n = qname[p];
    t = dnsmsg::wire::LabelText(t, qname.data() + p + 1, n);
    p += n + 1;
  }
  // The root name has no labels and would otherwise come out empty.
  if (t == text) *t++ = '.';
  out.assign(text, t);
}

bool Pack(const dnsmsg::Msg& cached, const dnsmsg::Question& q, Packed& out) {
  // What the resolver handler makes of a cached answer, for a query with
  // id 0 and neither RD nor CD; Patch puts in the query's own.
  dnsmsg::Msg reply = cached;
  dnsmsg::Msg request;
  request.question.assign(1, q);
  // Kept across SetReply so that the reply carries the cached answer's code, a name error for
  // instance.
  const std::uint16_t rcode = reply.rcode;
  reply.SetReply(request);
  reply.rcode = rcode;
  reply.authoritative = true;
  reply.compress = true;
  if (reply.Pack(out.wire)) return false;

  const std::span<const std::uint8_t> w(out.wire);
  out.ttls.clear();
  std::size_t pos = dnsmsg::HeaderSize;
  const std::size_t qd = U16(&w[4]);
  for (std::size_t i = 0; i < qd; ++i) {
    if (!SkipName(w, pos)) return false;
    pos += 4;
  }
  for (int s = 0; s < 3; ++s) {
    const std::size_t count = U16(&w[6 + 2 * s]);
    std::uint32_t min = std::numeric_limits<std::uint32_t>::max();
    for (std::size_t i = 0; i < count; ++i) {
      // After the owner name come type 2, class 2, TTL 4 and data length 2, hence the TTL at
      // offset 4 and the length at 8.
      if (!SkipName(w, pos) || w.size() - pos < 10) return false;
      const std::uint32_t ttl = U32(&w[pos + 4]);
      out.ttls.push_back({static_cast<std::uint32_t>(pos + 4), ttl});
      min = std::min(min, ttl);
      pos += 10 + U16(&w[pos + 8]);
      if (pos > w.size()) return false;
    }
    // Ends are cumulative: two answers, one authority record and no additional ones give 2, 3, 3.
    out.sectionEnd[s] = static_cast<std::uint32_t>(out.ttls.size());
    out.sectionMin[s] = count ? min : 0;
  }
  return pos == w.size();
}

void Patch(const Packed& p, const Query& q, std::uint32_t left, std::vector<std::uint8_t>& out) {
  out.assign(p.wire.begin(), p.wire.end());
  out[0] = static_cast<std::uint8_t>(q.id >> 8);
  out[1] = static_cast<std::uint8_t>(q.id);
  // Bits are only ever set here, which works because Pack built the header with both clear.
  if (q.recursionDesired) out[2] |= 0x01;
  if (q.checkingDisabled) out[3] |= 0x10;
  // Each section's smallest TTL becomes the seconds left (at least 1), the
  // others drop by as much and stay at least 1.
  std::uint32_t begin = 0;
  for (int s = 0; s < 3; ++s) {
    // With TTLs 60 and 300 and 45 seconds left, delta is 15 and they become 45 and 285. If left
    // exceeds the minimum, the unsigned subtraction wraps and the TTLs would grow; the cap below
    // then restores the stored value.
    const std::uint32_t delta = p.sectionMin[s] - left;
    for (std::uint32_t i = begin; i < p.sectionEnd[s]; ++i) {
      const Packed::Ttl& r = p.ttls[i];
      std::uint32_t t = r.ttl - delta;
      if (t == 0) t = 1;
      else if (t > r.ttl) t = r.ttl;
      std::uint8_t* at = out.data() + r.offset;
      at[0] = static_cast<std::uint8_t>(t >> 24);
      at[1] = static_cast<std::uint8_t>(t >> 16);
      at[2] = static_cast<std::uint8_t>(t >> 8);
      at[3] = static_cast<std::uint8_t>(t);
    }
    begin = p.sectionEnd[s];
  }
}

}  // namespace ostrel::dns::hit
