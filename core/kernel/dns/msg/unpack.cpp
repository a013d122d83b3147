// Decoding. Every read is bounds-checked against the message (and, inside
// record data, against the record's rdata length); compression pointers
// must lead strictly backwards, so a name can neither loop nor leave the
// message.
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/dns/msg/wire.hpp"

namespace ostrel::dnsmsg {

namespace {

// A cursor over the whole message with a movable limit. U8, U16 and U32 read big-endian and do no
// checking, so a caller must first know that enough bytes remain, mostly through Has. Name checks
// for itself, against size and not end, because pointers lead outside the current record.
struct Reader {
  const std::uint8_t* data;
  std::size_t size;  // the whole message
  std::size_t pos = 0;
  std::size_t end;   // the limit for fixed fields: message or rdata end

  // The first test guards the unsigned subtraction: a name may have moved pos past end, and end -
  // pos would then wrap to a huge number.
  bool Has(std::size_t n) const { return pos <= end && end - pos >= n; }
  std::uint8_t U8() { return data[pos++]; }
  std::uint16_t U16() {
    std::uint16_t v = static_cast<std::uint16_t>((data[pos] << 8) | data[pos + 1]);
    pos += 2;
    return v;
  }
  std::uint32_t U32() {
    std::uint32_t v = (std::uint32_t{data[pos]} << 24) | (std::uint32_t{data[pos + 1]} << 16) |
                      (std::uint32_t{data[pos + 2]} << 8) | std::uint32_t{data[pos + 3]};
    pos += 4;
    return v;
  }

  // A name at pos; labels may lie anywhere before it in the message.
  Error Name(std::string& out) {
    // LabelText writes here unchecked, so the wire length test in the loop has to come before each
    // call to it.
    char text[wire::MaxNameText + 1];
    char* t = text;
    std::size_t p = pos;
    // Together with the target checks below, this ends every chain of pointers: each jump must
    // land before the start of the current run of labels, so the value falls with each jump.
    std::size_t segment = pos;  // where the labels being read began
    std::size_t resume = 0;     // where reading continues after the name
    bool jumped = false;
    std::size_t wireLen = 1;    // the root byte
    for (;;) {
      if (p >= size) return ErrTruncatedMessage();
      std::uint8_t c = data[p];
      // A zero byte is the root label and the only way out of the loop without an error; the
      // breaks inside the switch just move on to the next label.
      if (c == 0) {
        ++p;
        break;
      }
      switch (c & 0xC0) {
        case 0x00: {
          // The subtraction cannot wrap, as p < size was tested at the top of the loop.
          if (size - p - 1 < c) return ErrTruncatedMessage();
          wireLen += std::size_t{c} + 1;
          if (wireLen > wire::MaxNameWire) return ErrNameTooLong();
          t = wire::LabelText(t, data + p + 1, c);
          p += std::size_t{c} + 1;
          break;
        }
        case 0xC0: {
          if (p + 1 >= size) return ErrTruncatedMessage();
          // The low 14 bits are an offset from the start of the message: C0 0C leads to 12, the
          // first byte after the header.
          std::size_t target = (std::size_t{c & 0x3Fu} << 8) | data[p + 1];
          // Only the first pointer decides where reading goes on, two bytes after it; later ones
          // lie in earlier parts of the message.
          if (!jumped) {
            resume = p + 2;
            jumped = true;
          }
          if (target < HeaderSize || target > p) return ErrBadPointer();
          // For a name at 30 with "www" and a pointer at 34, target 12 is accepted, target 30
          // would repeat the same labels and is a loop, and target 40 was already refused as lying
          // ahead.
          if (target >= segment) return ErrPointerLoop();
          segment = target;
          p = target;
          break;
        }
        default:  // 0x40 and 0x80: lengths above 63 (old extended label types)
          return ErrLabelTooLong();
      }
    }
    // Reached only on success; after an error both pos and out keep their old values.
    pos = jumped ? resume : p;
    // Each label already ended in a dot, so only the root name, which has no labels, needs one
    // here.
    if (t == text) *t++ = '.';
    out.assign(text, t);
    return {};
  }
};

// The loop condition covers the length byte, and Has covers the text. The bytes 03 61 62 63 00
// give "abc" and an empty string; no data at all gives an empty list.
Error CharStrings(Reader& r, std::vector<std::string>& out) {
  while (r.pos < r.end) {
    std::size_t n = r.U8();
    if (!r.Has(n)) return ErrRdataLength();
    out.emplace_back(reinterpret_cast<const char*>(r.data + r.pos), n);
    r.pos += n;
  }
  return {};
}

// Names inside rdata: read against the whole message, then must end inside
// the rdata.
Error RdataName(Reader& r, std::string& out) {
  // Without this test, a record whose data has run out would take its name from the bytes of the
  // next record.
  if (r.pos >= r.end) return ErrRdataLength();
  if (Error e = r.Name(out)) return e;
  if (r.pos > r.end) return ErrRdataLength();
  return {};
}

// Narrows r.end to this record's data, so rdlen must already have been checked against the
// message. ReadRR widens the limit again afterwards.
Error ReadRData(Reader& r, std::uint16_t type, std::size_t rdlen, RData& out) {
  const std::size_t start = r.pos;
  r.end = start + rdlen;
  // Empty data of a typed record (updates delete RRsets this way) stays raw.
  if (rdlen == 0 && type != TypeTXT && type != TypeOPT) {
    out = RawRData{};
    return {};
  }
  switch (type) {
    case TypeA: {
      if (rdlen != 4) return ErrRdataLength();
      boost::asio::ip::address_v4::bytes_type b;
      for (auto& x : b) x = r.U8();
      out = A{boost::asio::ip::address_v4(b)};
      break;
    }
    case TypeAAAA: {
      if (rdlen != 16) return ErrRdataLength();
      boost::asio::ip::address_v6::bytes_type b;
      for (auto& x : b) x = r.U8();
      out = AAAA{boost::asio::ip::address_v6(b)};
      break;
    }
    case TypeCNAME: {
      CNAME d;
      if (Error e = RdataName(r, d.target)) return e;
      out = std::move(d);
      break;
    }
    case TypeNS: {
      NS d;
      if (Error e = RdataName(r, d.host)) return e;
      out = std::move(d);
      break;
    }
    case TypePTR: {
      PTR d;
      if (Error e = RdataName(r, d.ptr)) return e;
      out = std::move(d);
      break;
    }
    case TypeMX: {
      MX d;
      if (!r.Has(2)) return ErrRdataLength();
      d.preference = r.U16();
      if (Error e = RdataName(r, d.exchange)) return e;
      out = std::move(d);
      break;
    }
    case TypeTXT: {
      TXT d;
      if (Error e = CharStrings(r, d.txt)) return e;
      out = std::move(d);
      break;
    }
    case TypeSOA: {
      SOA d;
      if (Error e = RdataName(r, d.ns)) return e;
      if (Error e = RdataName(r, d.mbox)) return e;
      // Five 32-bit fields follow the two names. Has also fails if fewer than 20 bytes are left
      // after them.
      if (!r.Has(20)) return ErrRdataLength();
      d.serial = r.U32();
      d.refresh = r.U32();
      d.retry = r.U32();
      d.expire = r.U32();
      d.minttl = r.U32();
      out = std::move(d);
      break;
    }
    case TypeSRV: {
      SRV d;
      if (!r.Has(6)) return ErrRdataLength();
      d.priority = r.U16();
      d.weight = r.U16();
      d.port = r.U16();
      // Accepts a compressed target here too, although the packer writes this one in full.
      if (Error e = RdataName(r, d.target)) return e;
      out = std::move(d);
      break;
    }
    case TypeSVCB:
    case TypeHTTPS: {
      SVCB d;
      if (!r.Has(2)) return ErrRdataLength();
      d.priority = r.U16();
      if (Error e = RdataName(r, d.target)) return e;
      while (r.pos < r.end) {
        // Each parameter starts with a 2-byte key and a 2-byte length; the value is tested
        // separately once its length is known.
        if (!r.Has(4)) return ErrRdataLength();
        SvcParam p;
        p.key = r.U16();
        std::size_t n = r.U16();
        if (!r.Has(n)) return ErrRdataLength();
        p.value.assign(r.data + r.pos, r.data + r.pos + n);
        r.pos += n;
        d.params.push_back(std::move(p));
      }
      out = std::move(d);
      break;
    }
    case TypeOPT: {
      OPT d;
      while (r.pos < r.end) {
        if (!r.Has(4)) return ErrRdataLength();
        EdnsOption o;
        o.code = r.U16();
        std::size_t n = r.U16();
        if (!r.Has(n)) return ErrRdataLength();
        o.data.assign(r.data + r.pos, r.data + r.pos + n);
        r.pos += n;
        d.options.push_back(std::move(o));
      }
      out = std::move(d);
      break;
    }
    default:
      out = RawRData{std::vector<std::uint8_t>(r.data + start, r.data + start + rdlen)};
      r.pos = start + rdlen;
      break;
  }
  // The fields must use up the data exactly. An MX record with length 10 whose preference and name
  // take only 7 bytes is refused, not read with 3 bytes ignored.
  if (r.pos != start + rdlen) return ErrRdataLength();
  return {};
}

Error ReadRR(Reader& r, RR& rr) {
  r.end = r.size;
  if (Error e = r.Name(rr.name)) return e;
  // Ten bytes of fixed fields: type 2, class 2, TTL 4 and data length 2.
  if (!r.Has(10)) return ErrTruncatedMessage();
  rr.type = r.U16();
  rr.cls = r.U16();
  rr.ttl = r.U32();
  std::size_t rdlen = r.U16();
  if (!r.Has(rdlen)) return ErrTruncatedMessage();
  // The error is held, not returned at once, so that the limit is widened again on failure as
  // well.
  Error e = ReadRData(r, rr.type, rdlen, rr.data);
  r.end = r.size;
  return e;
}

// Fills m step by step and may leave it half filled on error; Msg::Unpack discards it in that
// case.
Error UnpackInto(Msg& m, std::span<const std::uint8_t> wireBytes) {
  if (wireBytes.size() > MaxMsgSize) return ErrMessageTooLarge();
  Reader r{wireBytes.data(), wireBytes.size(), 0, wireBytes.size()};
  if (!r.Has(HeaderSize)) return Errorf("header: %w", ErrTruncatedMessage());
  m.id = r.U16();
  std::uint8_t b2 = r.U8();
  std::uint8_t b3 = r.U8();
  m.response = b2 & 0x80;
  m.opcode = (b2 >> 3) & 0xF;
  m.authoritative = b2 & 0x04;
  m.truncated = b2 & 0x02;
  m.recursionDesired = b2 & 0x01;
  m.recursionAvailable = b3 & 0x80;
  m.zero = b3 & 0x40;
  m.authenticatedData = b3 & 0x20;
  m.checkingDisabled = b3 & 0x10;
  // Only the low four bits; the upper ones are added at the end, once the OPT record has been
  // read.
  m.rcode = b3 & 0xF;
  // Separate declarators are evaluated left to right, so the four reads follow the wire order.
  // With 17 bytes left, one question and one record pass the check below (5 + 11 = 16), but two
  // records (22) do not.
  std::size_t qd = r.U16(), an = r.U16(), ns = r.U16(), ar = r.U16();

  // The smallest question takes 5 bytes and the smallest record 11, so
  // counts beyond the data are refused before anything is allocated.
  if (qd * 5 + (an + ns + ar) * 11 > r.size - r.pos) return ErrCountsTooLarge();

  m.question.resize(qd);
  for (std::size_t i = 0; i < qd; ++i) {
    Question& q = m.question[i];
    if (Error e = r.Name(q.name)) return Errorf("question %d: %w", i, e);
    if (!r.Has(4)) return Errorf("question %d: %w", i, ErrTruncatedMessage());
    q.qtype = r.U16();
    q.qclass = r.U16();
  }
  std::vector<RR>* sections[] = {&m.answer, &m.authority, &m.additional};
  const std::size_t counts[] = {an, ns, ar};
  const char* names[] = {"answer", "authority", "additional"};
  for (int s = 0; s < 3; ++s) {
    auto& recs = *sections[s];
    recs.resize(counts[s]);
    for (std::size_t i = 0; i < counts[s]; ++i) {
      if (Error e = ReadRR(r, recs[i])) return Errorf("%s record %d: %w", names[s], i, e);
    }
  }

  // Looks for the OPT record only among the additional records, the same section in which the
  // packer counts it.
  const RR* opt = nullptr;
  for (const auto& rr : m.additional) {
    if (rr.type != TypeOPT) continue;
    if (opt) return ErrDuplicateOpt();
    opt = &rr;
  }
  // Reverses the split made by the packer: header bits 7 with an extended part of 1 give 7 | 1 <<
  // 4 = 23, BADCOOKIE.
  if (opt) m.rcode = static_cast<std::uint16_t>(m.rcode | (OptExtendedRcode(*opt) << 4));
  return {};
}

}  // namespace

// Resets the message before decoding, so nothing from an earlier use remains, and again after an
// error, so a caller sees no partial result. The compress setting is reset too, as it is not read
// from the wire.
Error Msg::Unpack(std::span<const std::uint8_t> wireBytes) {
  *this = Msg{};
  Error e = UnpackInto(*this, wireBytes);
  if (e) *this = Msg{};
  return e;
}

}  // namespace ostrel::dnsmsg
