/*
 * Fills in, compares and shrinks DNS messages, and converts client subnet options and service
 * parameters between typed values and wire bytes. Truncate encodes records through the wire
 * helpers to measure them, while the option and parameter code writes its big-endian bytes itself.
 * The OPT record is treated apart throughout, because its ttl field holds flags rather than a
 * lifetime. Parameter builders and readers come in pairs that agree on one layout, so a change to
 * one side needs the same change to the other.
 */
#include "core/kernel/dns/msg/msg.hpp"

#include <sys/random.h>

#include <algorithm>
#include <limits>

#include "core/kernel/dns/msg/wire.hpp"

namespace ostrel::dnsmsg {

std::uint16_t NewId() {
  // Ids must be unpredictable (spoofed answers), so they come from the
  // kernel's random source rather than a seeded generator.
  std::uint16_t id = 0;
  // Repeats until both bytes are filled, since getrandom returns -1 when it fails, for instance
  // when a signal interrupts it.
  while (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
  }
  return id;
}

// The name is stored as given, so it must already end with a dot or Pack will fail. Flags other
// than recursionDesired, and the record sections, keep their content.
Msg& Msg::SetQuestion(std::string name, std::uint16_t qtype) {
  id = NewId();
  recursionDesired = true;
  question.assign(1, Question{std::move(name), qtype, ClassINET});
  return *this;
}

Msg& Msg::SetReply(const Msg& request) {
  id = request.id;
  response = true;
  opcode = request.opcode;
  if (opcode == OpcodeQuery) {
    recursionDesired = request.recursionDesired;
    checkingDisabled = request.checkingDisabled;
  }
  rcode = RcodeSuccess;
  if (request.question.empty()) {
    question.clear();
  } else {
    Question q = request.question.front();  // request may be *this
    question.assign(1, std::move(q));
  }
  return *this;
}

Msg& Msg::SetRcode(const Msg& request, std::uint16_t code) {
  SetReply(request);
  // Has to follow SetReply, which resets rcode to success.
  rcode = code;
  return *this;
}

const RR* Msg::Opt() const {
  for (const auto& rr : additional) {
    if (rr.type == TypeOPT) return &rr;
  }
  return nullptr;
}

RR* Msg::Opt() {
  return const_cast<RR*>(static_cast<const Msg*>(this)->Opt());
}

std::uint32_t MinimalTTL(std::span<const RR> records) {
  bool any = false;
  std::uint32_t min = std::numeric_limits<std::uint32_t>::max();
  for (const auto& rr : records) {
    if (rr.type == TypeOPT) continue;
    any = true;
    min = std::min(min, rr.ttl);
  }
  // The flag separates an empty set from records that really carry the largest TTL.
  return any ? min : 0;
}

std::uint32_t Msg::MinimalTTL() const {
  std::uint32_t min = 0;
  bool any = false;
  for (const auto* s : {&answer, &authority, &additional}) {
    // A section holding only OPT would yield 0 and drag the result down: answers at 300 beside a
    // lone OPT record must give 300.
    bool has = std::any_of(s->begin(), s->end(), [](const RR& rr) { return rr.type != TypeOPT; });
    if (!has) continue;
    std::uint32_t m = dnsmsg::MinimalTTL(*s);
    min = any ? std::min(min, m) : m;
    any = true;
  }
  return min;
}

void Msg::SetTTL(std::uint32_t ttl) {
  for (auto* s : {&answer, &authority, &additional}) {
    for (auto& rr : *s) {
      // Writing an OPT record's ttl would overwrite its extended rcode, version and flags.
      if (rr.type != TypeOPT) rr.ttl = ttl;
    }
  }
}

// Leaves out compress, which affects only the packing and not the content. A new message field has
// to be added here by hand.
bool operator==(const Msg& a, const Msg& b) {
  return a.id == b.id && a.response == b.response && a.opcode == b.opcode &&
         a.authoritative == b.authoritative && a.truncated == b.truncated &&
         a.recursionDesired == b.recursionDesired && a.recursionAvailable == b.recursionAvailable &&
         a.zero == b.zero && a.authenticatedData == b.authenticatedData &&
         a.checkingDisabled == b.checkingDisabled && a.rcode == b.rcode && a.question == b.question &&
         a.answer == b.answer && a.authority == b.authority && a.additional == b.additional;
}

Error Msg::Truncate(std::size_t maxSize) {
  std::vector<std::uint8_t> buf;
  // Packing the whole message first also exposes encoding errors while nothing has been changed
  // yet.
  if (Error e = Pack(buf)) return e;
  if (buf.size() <= maxSize) return {};

  // Pack again record by record, keeping what fits with room left for the
  // OPT record, which goes back in at its old place.
  const RR* opt = Opt();
  std::size_t optSize = 0;
  if (opt) {
    // The OPT record is encoded alone into a scratch buffer just to learn its size.
    std::vector<std::uint8_t> scratch;
    wire::Writer sw(scratch, false);
    if (Error e = wire::WriteRR(sw, *opt, rcode)) return e;
    optSize = scratch.size();
  }

  buf.clear();
  wire::Writer w(buf, compress);
  (void)wire::WriteHeader(w, *this);  // a header cannot fail
  for (const auto& q : question) {
    if (Error e = wire::WriteQuestion(w, q)) return e;
  }
  // An extended rcode cannot travel without its OPT record.
  const bool keepOpt = opt && (w.Size() + optSize <= maxSize || rcode > 0xF);
  // With maxSize 512 and an OPT record of 11 bytes, everything else has to fit in 501.
  const std::size_t reserve = keepOpt ? optSize : 0;

  std::size_t kept[3] = {0, 0, 0};
  bool full = false;
  std::vector<RR>* sections[] = {&answer, &authority, &additional};
  for (int s = 0; s < 3 && !full; ++s) {
    for (const auto& rr : *sections[s]) {
      // Compares addresses, so only the OPT record found by Opt() is skipped. This works because
      // the sections are not modified until the loop is done.
      if (&rr == opt) continue;
      auto mark = w.Checkpoint();
      if (Error e = wire::WriteRR(w, rr, -1)) return e;
      if (w.Size() + reserve > maxSize) {
        // Takes the record that went over back out. The full flag then ends the outer loop too, so
        // a smaller record further on is not tried.
        w.Rollback(mark);
        full = true;
        break;
      }
      ++kept[s];
    }
  }

  // The kept records are a leading run of each section, so cutting the tail is enough.
  answer.resize(kept[0]);
  authority.resize(kept[1]);
  std::vector<RR> extra;
  std::size_t plain = 0;
  // The OPT record can sit anywhere here and is not counted in kept[2], so the section is rebuilt
  // in order: a, OPT, b with one kept record becomes a, OPT.
  for (auto& rr : additional) {
    if (&rr == opt) {
      if (keepOpt) extra.push_back(std::move(rr));
    } else if (plain < kept[2]) {
      extra.push_back(std::move(rr));
      ++plain;
    }
  }
  // Releases the storage opt points into; opt must not be used after this.
  additional = std::move(extra);
  truncated = true;

  // Moving the OPT record back can shift later names past the reach of
  // compression pointers; drop from the end until the result fits.
  while (Pack(buf).IsNil() && buf.size() > maxSize) {
    bool dropped = false;
    for (auto* s : {&additional, &authority, &answer}) {
      // Searches backwards for the last record that is not OPT, starting with the additional
      // section and reaching the answers last.
      auto it = std::find_if(s->rbegin(), s->rend(), [](const RR& rr) { return rr.type != TypeOPT; });
      if (it != s->rend()) {
        // erase needs a forward iterator, and base() of a reverse iterator points one element
        // later, hence the step with next.
        s->erase(std::next(it).base());
        dropped = true;
        break;
      }
    }
    // Only questions and possibly OPT are left, so the message can stay above maxSize and the call
    // still reports success.
    if (!dropped) break;
  }
  return {};
}

// Record data helpers.

const SvcParam* SVCB::Find(std::uint16_t key) const {
  // The result points into params and becomes invalid when that vector is changed.
  for (const auto& p : params) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

const EdnsOption* OPT::Find(std::uint16_t code) const {
  for (const auto& o : options) {
    if (o.code == code) return &o;
  }
  return nullptr;
}

EdnsOption* OPT::Find(std::uint16_t code) {
  return const_cast<EdnsOption*>(static_cast<const OPT*>(this)->Find(code));
}

void OPT::Set(EdnsOption option) {
  // Only the first match is replaced; further options with the same code stay.
  if (EdnsOption* o = Find(option.code)) {
    *o = std::move(option);
  } else {
    options.push_back(std::move(option));
  }
}

errors::Result<EdnsOption> ClientSubnet::Encode() const {
  const std::size_t bits = address.is_v4() ? 32 : 128;
  if (sourcePrefix > bits || scopePrefix > bits) return ErrBadSubnet();
  std::vector<std::uint8_t> full;
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    full.assign(b.begin(), b.end());
  } else {
    auto b = address.to_v6().to_bytes();
    full.assign(b.begin(), b.end());
  }
  // Rounds up to whole bytes: prefix 20 sends 3 bytes, prefix 0 sends none.
  const std::size_t n = (std::size_t{sourcePrefix} + 7) / 8;
  EdnsOption out;
  out.code = EdnsClientSubnet;
  out.data.reserve(4 + n);
  const std::uint16_t family = Family();
  out.data.push_back(static_cast<std::uint8_t>(family >> 8));
  out.data.push_back(static_cast<std::uint8_t>(family));
  out.data.push_back(sourcePrefix);
  out.data.push_back(scopePrefix);
  out.data.insert(out.data.end(), full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
  // Bits past the prefix go out as zero.
  if (sourcePrefix % 8 != 0) out.data.back() &= static_cast<std::uint8_t>(0xFF << (8 - sourcePrefix % 8));
  return {std::move(out), {}};
}

errors::Result<ClientSubnet> ClientSubnet::Decode(const EdnsOption& option) {
  const auto& d = option.data;
  // The size check has to come before the four fixed bytes are read.
  if (option.code != EdnsClientSubnet || d.size() < 4) return ErrBadSubnet();
  const std::uint16_t family = static_cast<std::uint16_t>((d[0] << 8) | d[1]);
  // An unknown family gives 0 bits, which the next line refuses.
  const std::size_t bits = family == 1 ? 32 : family == 2 ? 128 : 0;
  if (bits == 0 || d[2] > bits || d[3] > bits) return ErrBadSubnet();
  // The address must have exactly the bytes its prefix calls for: with prefix 24 that is 3, and
  // both 2 and 4 are refused.
  if (d.size() - 4 != (std::size_t{d[2]} + 7) / 8) return ErrBadSubnet();
  ClientSubnet out;
  out.sourcePrefix = d[2];
  out.scopePrefix = d[3];
  if (family == 1) {
    // Zeroed first because the option may carry fewer than 4 bytes: 192, 0, 2 with prefix 24
    // becomes 192.0.2.0. The checks above keep the copy within the array.
    boost::asio::ip::address_v4::bytes_type b{};
    std::copy(d.begin() + 4, d.end(), b.begin());
    out.address = boost::asio::ip::address_v4(b);
  } else {
    boost::asio::ip::address_v6::bytes_type b{};
    std::copy(d.begin() + 4, d.end(), b.begin());
    out.address = boost::asio::ip::address_v6(b);
  }
  return {std::move(out), {}};
}

std::optional<SvcParam> SvcParam::Alpn(const std::vector<std::string>& ids) {
  if (ids.empty()) return std::nullopt;
  SvcParam p{SvcAlpn, {}};
  for (const auto& id : ids) {
    if (id.empty() || id.size() > 255) return std::nullopt;
    // Each id follows its one-byte length, so "h2" becomes 02 68 32. That byte is why ids over 255
    // are refused.
    p.value.push_back(static_cast<std::uint8_t>(id.size()));
    p.value.insert(p.value.end(), id.begin(), id.end());
  }
  // The whole value must fit a 16-bit length.
  if (p.value.size() > 0xFFFF) return std::nullopt;
  return p;
}

SvcParam SvcParam::NoDefaultAlpn() { return SvcParam{SvcNoDefaultAlpn, {}}; }

SvcParam SvcParam::Port(std::uint16_t port) {
  // High byte first: 8443 is stored as 0x20 0xFB.
  return SvcParam{SvcPort, {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}};
}

std::optional<SvcParam> SvcParam::Ipv4Hint(const std::vector<boost::asio::ip::address_v4>& addrs) {
  // The 16-bit limit allows at most 16383 addresses.
  if (addrs.empty() || addrs.size() * 4 > 0xFFFF) return std::nullopt;
  SvcParam p{SvcIpv4Hint, {}};
  for (const auto& a : addrs) {
    auto b = a.to_bytes();
    p.value.insert(p.value.end(), b.begin(), b.end());
  }
  return p;
}

std::optional<SvcParam> SvcParam::Ipv6Hint(const std::vector<boost::asio::ip::address_v6>& addrs) {
  // At 16 bytes each, at most 4095 addresses fit.
  if (addrs.empty() || addrs.size() * 16 > 0xFFFF) return std::nullopt;
  SvcParam p{SvcIpv6Hint, {}};
  for (const auto& a : addrs) {
    auto b = a.to_bytes();
    p.value.insert(p.value.end(), b.begin(), b.end());
  }
  return p;
}

SvcParam SvcParam::Ech(std::vector<std::uint8_t> configList) { return SvcParam{SvcEch, std::move(configList)}; }

std::optional<SvcParam> SvcParam::Mandatory(const std::vector<std::uint16_t>& keys) {
  if (keys.empty() || keys.size() * 2 > 0xFFFF) return std::nullopt;
  SvcParam p{SvcMandatory, {}};
  for (auto k : keys) {
    p.value.push_back(static_cast<std::uint8_t>(k >> 8));
    p.value.push_back(static_cast<std::uint8_t>(k));
  }
  return p;
}

std::optional<std::vector<std::string>> SvcParam::AsAlpn() const {
  if (key != SvcAlpn || value.empty()) return std::nullopt;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < value.size();) {
    std::size_t n = value[i++];
    // i is already past the length byte, so this compares with what is left: 02 68 claims two
    // bytes but has one. One bad id rejects the whole list.
    if (n == 0 || value.size() - i < n) return std::nullopt;
    ids.emplace_back(reinterpret_cast<const char*>(value.data() + i), n);
    i += n;
  }
  return ids;
}

std::optional<std::uint16_t> SvcParam::AsPort() const {
  if (key != SvcPort || value.size() != 2) return std::nullopt;
  return static_cast<std::uint16_t>((value[0] << 8) | value[1]);
}

std::optional<std::vector<boost::asio::ip::address_v4>> SvcParam::AsIpv4Hint() const {
  // Requires whole addresses: 8 bytes give two, 6 are refused. The loop can then copy 4 bytes at a
  // time without a further check.
  if (key != SvcIpv4Hint || value.empty() || value.size() % 4 != 0) return std::nullopt;
  std::vector<boost::asio::ip::address_v4> out;
  for (std::size_t i = 0; i < value.size(); i += 4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::copy_n(value.begin() + static_cast<std::ptrdiff_t>(i), 4, b.begin());
    out.emplace_back(b);
  }
  return out;
}

std::optional<std::vector<boost::asio::ip::address_v6>> SvcParam::AsIpv6Hint() const {
  if (key != SvcIpv6Hint || value.empty() || value.size() % 16 != 0) return std::nullopt;
  std::vector<boost::asio::ip::address_v6> out;
  for (std::size_t i = 0; i < value.size(); i += 16) {
    boost::asio::ip::address_v6::bytes_type b;
    std::copy_n(value.begin() + static_cast<std::ptrdiff_t>(i), 16, b.begin());
    out.emplace_back(b);
  }
  return out;
}

std::optional<std::vector<std::uint16_t>> SvcParam::AsMandatory() const {
  if (key != SvcMandatory || value.empty() || value.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint16_t> out;
  // The even length checked above keeps value[i + 1] in range.
  for (std::size_t i = 0; i < value.size(); i += 2) {
    out.push_back(static_cast<std::uint16_t>((value[i] << 8) | value[i + 1]));
  }
  return out;
}

}  // namespace ostrel::dnsmsg
