/*
 * Encodes a Msg into wire format. Msg::Pack empties the buffer and hands it to PackInto, which
 * checks the limits first, then writes the header, the questions and the three record sections in
 * wire order through one Writer. That shared Writer lets a name in a later record point back to an
 * earlier one. Each record is written with a blank length that is filled in once its data is out.
 * An error at any point leaves the caller with an empty buffer.
 */
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/dns/msg/wire.hpp"

namespace ostrel::dnsmsg {
namespace wire {

namespace {

// Merges several lambdas into one object whose call operators overload each other, so std::visit
// picks a branch by the type held. A variant alternative that no lambda accepts stops the build.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The length goes in a single byte, hence the limit of 255. An empty string is legal and takes one
// zero byte.
Error CharString(Writer& w, const std::string& s) {
  if (s.size() > 255) return ErrStringTooLong();
  w.U8(static_cast<std::uint8_t>(s.size()));
  w.Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  return {};
}

// The type field and the alternative held in rr.data are set separately, so each typed branch
// checks that they agree; otherwise a reader would decode the bytes under the wrong layout. Raw
// data is accepted under any type, because the decoder produces it for types without a branch and
// for empty data.
Error WriteRData(Writer& w, const RR& rr) {
  const std::uint16_t t = rr.type;
  auto mismatch = [] { return ErrRdataType(); };
  return std::visit(
      Overload{
          [&](const RawRData& d) -> Error {
            w.Bytes(d.data.data(), d.data.size());
            return {};
          },
          [&](const A& d) -> Error {
            if (t != TypeA) return mismatch();
            auto b = d.addr.to_bytes();
            w.Bytes(b.data(), b.size());
            return {};
          },
          [&](const AAAA& d) -> Error {
            if (t != TypeAAAA) return mismatch();
            auto b = d.addr.to_bytes();
            w.Bytes(b.data(), b.size());
            return {};
          },
          [&](const CNAME& d) -> Error {
            if (t != TypeCNAME) return mismatch();
            return w.Name(d.target, true);
          },
          [&](const NS& d) -> Error {
            if (t != TypeNS) return mismatch();
            return w.Name(d.host, true);
          },
          [&](const PTR& d) -> Error {
            if (t != TypePTR) return mismatch();
            return w.Name(d.ptr, true);
          },
          [&](const MX& d) -> Error {
            if (t != TypeMX) return mismatch();
            w.U16(d.preference);
            return w.Name(d.exchange, true);
          },
          [&](const TXT& d) -> Error {
            if (t != TypeTXT) return mismatch();
            for (const auto& s : d.txt) {
              if (Error e = CharString(w, s)) return e;
            }
            return {};
          },
          [&](const SOA& d) -> Error {
            if (t != TypeSOA) return mismatch();
            if (Error e = w.Name(d.ns, true)) return e;
            if (Error e = w.Name(d.mbox, true)) return e;
            w.U32(d.serial);
            w.U32(d.refresh);
            w.U32(d.retry);
            w.U32(d.expire);
            w.U32(d.minttl);
            return {};
          },
          [&](const SRV& d) -> Error {
            if (t != TypeSRV) return mismatch();
            w.U16(d.priority);
            w.U16(d.weight);
            w.U16(d.port);
            // With false the target is written in full and is not entered in the suffix table
            // either, so later names do not point into it.
            return w.Name(d.target, false);
          },
          [&](const SVCB& d) -> Error {
            if (t != TypeSVCB && t != TypeHTTPS) return mismatch();
            w.U16(d.priority);
            if (Error e = w.Name(d.target, false)) return e;
            for (const auto& p : d.params) {
              // Checked before the cast to 16 bits below, which would otherwise drop the upper
              // bits and write a length that disagrees with the bytes.
              if (p.value.size() > 0xFFFF) return ErrRdataTooLong();
              w.U16(p.key);
              w.U16(static_cast<std::uint16_t>(p.value.size()));
              w.Bytes(p.value.data(), p.value.size());
            }
            return {};
          },
          [&](const OPT& d) -> Error {
            if (t != TypeOPT) return mismatch();
            for (const auto& o : d.options) {
              if (o.data.size() > 0xFFFF) return ErrRdataTooLong();
              w.U16(o.code);
              w.U16(static_cast<std::uint16_t>(o.data.size()));
              w.Bytes(o.data.data(), o.data.size());
            }
            return {};
          },
      },
      rr.data);
}

}  // namespace

// Must run before WriteHeader, which narrows the section counts to 16 bits and masks the rcode
// without checking.
Error CheckPackable(const Msg& m) {
  if (m.question.size() > 0xFFFF || m.answer.size() > 0xFFFF || m.authority.size() > 0xFFFF ||
      m.additional.size() > 0xFFFF) {
    return ErrMessageTooLarge();
  }
  int opts = 0;
  for (const auto& rr : m.additional) opts += rr.type == TypeOPT;
  if (opts > 1) return ErrDuplicateOpt();
  // An rcode has 12 bits: four in the header and eight in the OPT record. Without an OPT record,
  // 16 would go out as 0, which reads as NOERROR.
  if (m.rcode > 0xFFF || (m.rcode > 0xF && opts == 0)) return ErrExtendedRcode();
  return {};
}

Error WriteHeader(Writer& w, const Msg& m) {
  w.U16(m.id);
  // The opcode sits in bits 3 to 6. A response with opcode 0 and recursion desired gives 0x80 |
  // 0x01 = 0x81.
  std::uint8_t b2 = static_cast<std::uint8_t>((m.response ? 0x80 : 0) | ((m.opcode & 0xF) << 3) |
                                              (m.authoritative ? 0x04 : 0) |
                                              (m.truncated ? 0x02 : 0) |
                                              (m.recursionDesired ? 0x01 : 0));
  std::uint8_t b3 = static_cast<std::uint8_t>((m.recursionAvailable ? 0x80 : 0) | (m.zero ? 0x40 : 0) |
                                              (m.authenticatedData ? 0x20 : 0) |
                                              (m.checkingDisabled ? 0x10 : 0) | (m.rcode & 0xF));
  w.U8(b2);
  w.U8(b3);
  w.U16(static_cast<std::uint16_t>(m.question.size()));
  w.U16(static_cast<std::uint16_t>(m.answer.size()));
  w.U16(static_cast<std::uint16_t>(m.authority.size()));
  w.U16(static_cast<std::uint16_t>(m.additional.size()));
  return {};
}

Error WriteQuestion(Writer& w, const Question& q) {
  if (Error e = w.Name(q.name, true)) return e;
  w.U16(q.qtype);
  w.U16(q.qclass);
  return {};
}

// Pass -1 in optTtlRcode to write the TTL as stored; the message's full rcode is passed only for
// the OPT record of the additional section.
Error WriteRR(Writer& w, const RR& rr, int optTtlRcode) {
  if (Error e = w.Name(rr.name, true)) return e;
  w.U16(rr.type);
  w.U16(rr.cls);
  std::uint32_t ttl = rr.ttl;
  if (optTtlRcode >= 0) {
    // Replaces the top TTL byte and keeps the other 24 bits. With rcode 23 and TTL 0x00008000, 23
    // >> 4 is 1, so 0x01008000 is written; the header carries the remaining 7.
    ttl = (ttl & 0x00FFFFFFu) | (static_cast<std::uint32_t>(optTtlRcode >> 4) << 24);
  }
  w.U32(ttl);
  // The data length is unknown until names have been compressed, so a zero holds its place and is
  // patched below. The 2 subtracted there is the length field itself.
  std::size_t lenAt = w.Size();
  w.U16(0);
  if (Error e = WriteRData(w, rr)) return e;
  std::size_t rdlen = w.Size() - lenAt - 2;
  if (rdlen > 0xFFFF) return ErrRdataTooLong();
  w.PutU16At(lenAt, static_cast<std::uint16_t>(rdlen));
  return {};
}

}  // namespace wire

namespace {

Error PackInto(const Msg& m, std::vector<std::uint8_t>& out) {
  const bool compress = m.compress;
  const auto& question = m.question;
  const auto& answer = m.answer;
  const auto& authority = m.authority;
  const auto& additional = m.additional;
  const auto rcode = m.rcode;
  if (Error e = wire::CheckPackable(m)) return e;
  wire::Writer w(out, compress);
  (void)wire::WriteHeader(w, m);  // a header cannot fail
  for (std::size_t i = 0; i < question.size(); ++i) {
    if (Error e = wire::WriteQuestion(w, question[i])) return Errorf("question %d: %w", i, e);
  }
  const std::vector<RR>* sections[] = {&answer, &authority, &additional};
  const char* names[] = {"answer", "authority", "additional"};
  for (int s = 0; s < 3; ++s) {
    const auto& recs = *sections[s];
    for (std::size_t i = 0; i < recs.size(); ++i) {
      int opt = (s == 2 && recs[i].type == TypeOPT) ? rcode : -1;
      if (Error e = wire::WriteRR(w, recs[i], opt)) return Errorf("%s record %d: %w", names[s], i, e);
    }
  }
  // Checked once at the end, so the buffer may grow past the limit before the message is refused.
  if (out.size() > MaxMsgSize) return ErrMessageTooLarge();
  return {};
}

}  // namespace

// Clearing matters beyond dropping old content: compression offsets are taken from the buffer
// size, so the message has to start at index 0.
Error Msg::Pack(std::vector<std::uint8_t>& out) const {
  out.clear();
  out.reserve(MinMsgSize);
  Error e = PackInto(*this, out);
  if (e) out.clear();
  return e;
}

}  // namespace ostrel::dnsmsg
