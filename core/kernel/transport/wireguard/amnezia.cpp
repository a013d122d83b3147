/*
 * Parses the textual settings that vary WireGuard's packets in two dialects, then uses them to
 * build the packets sent ahead of a handshake and to recognise incoming messages. Config::Apply
 * takes one key at a time and turns packet texts into Templates through ParseTemplate;
 * Config::Check comes after the last key, as its rules tie several fields together. Schedule::Next
 * renders the templates and random junk into a Burst, while Classify matches a datagram against
 * the same size and header settings. The dialect must be fixed before the first Apply, because it
 * picks the parser, the limits and the accepted keys.
 */
#include "core/kernel/transport/wireguard/amnezia.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>

#include "core/kernel/transport/wireguard/noise.hpp"

namespace ostrel::transport::wireguard::awg {
namespace {

// Indexed by message kind, in step with Config's s and h and with the kind Classify returns:
// initiation, response, cookie, transport. The last entry is a minimum, the others are exact
// sizes.
constexpr std::array<std::size_t, 4> kSizes = {kInitiationSize, kResponseSize, kCookieSize, kMinTransportSize};

template <class T>
bool ParseInt(std::string_view v, T& out) {
  // from_chars stops at the first character it can't use, so "12x" would pass as 12 without the
  // end check below. out has a meaning only when true is returned.
  auto r = std::from_chars(v.data(), v.data() + v.size(), out);
  return !v.empty() && r.ec == std::errc() && r.ptr == v.data() + v.size();
}

std::uint64_t Random64() { return std::uint64_t{RandomUint32()} << 32 | RandomUint32(); }

// The cast matters: isspace is undefined for a negative char, which bytes above 127 are where char
// is signed.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The words are views into s and live no longer than its text. Runs of whitespace give no empty
// words.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> w;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    std::size_t b = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > b) w.push_back(s.substr(b, i - b));
  }
  return w;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Hex digits to bytes; false on a character that is none.
bool DecodeHex(std::string_view h, std::vector<std::uint8_t>& out) {
  out.clear();
  // Works on whole pairs, so an odd last digit would be dropped silently; both callers make the
  // length even first.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    std::uint8_t b = 0;
    auto r = std::from_chars(h.data() + i, h.data() + i + 2, b, 16);
    // The pointer check catches a pair such as "1g", where from_chars succeeds after one digit.
    if (r.ec != std::errc() || r.ptr != h.data() + i + 2) return false;
    out.push_back(b);
  }
  return true;
}

// The bytes a tag takes in the built packet. It has to agree with Template::Build, or the size
// limit in AddV2 would measure something else.
std::size_t TagSize(const Tag& t, Dialect d) {
  switch (t.kind) {
    case Tag::Kind::Bytes: return t.bytes.size();
    case Tag::Kind::Time: return d == Dialect::V2 ? 4 : 8;
    case Tag::Kind::Counter: return 8;
    default: return t.n;
  }
}

// One tag of the current dialect; the message of a failure, or empty.
std::string AddV2(Template& t, std::string_view name, std::string_view arg) {
  const std::string built = "failed to build <" + std::string(name) + ">: ";
  Tag tag;
  if (name == "b") {
    // The prefix is optional here, while the older dialect insists on it.
    if (arg.starts_with("0x")) arg.remove_prefix(2);
    if (arg.empty()) return built + "empty argument";
    if (arg.size() % 2 != 0) return built + "odd amount of symbols";
    if (!DecodeHex(arg, tag.bytes)) return built + "invalid hex";
  } else if (name == "r" || name == "rc" || name == "rd" || name == "dz") {
    // Parsed wider than needed so that a large count is reported as too large rather than as no
    // number.
    long long n = 0;
    if (!ParseInt(arg, n)) return built + "invalid number";
    if (n < 0) return built + "negative length";
    if (n > static_cast<long long>(kMaxPacket)) return built + "packet too large";
    tag.kind = name == "r" ? Tag::Kind::Random : name == "rc" ? Tag::Kind::Letters
             : name == "rd" ? Tag::Kind::Digits : Tag::Kind::Zeros;
    tag.n = static_cast<std::size_t>(n);
  } else if (name == "t") {
    tag.kind = Tag::Kind::Time;
  } else if (name == "d" || name == "ds") {
    return {};  // the payload they stand for is empty here
  } else {
    return "unknown tag <" + std::string(name) + ">";
  }
  // The limit holds for the packet as a whole: two tags that fit alone are refused when their sum
  // exceeds kMaxPacket.
  std::size_t total = TagSize(tag, Dialect::V2);
  for (const auto& x : t.tags) total += TagSize(x, Dialect::V2);
  if (total > kMaxPacket) return built + "packet too large";
  t.tags.push_back(std::move(tag));
  return {};
}

// Gathers the errors of all tags into one message joined by "; " instead of stopping at the first.
// Text outside the angle brackets is ignored.
errors::Result<std::optional<Template>> ParseV2(std::string_view text) {
  Template t;
  std::string errs;
  bool any = false;
  for (std::size_t pos = 0;;) {
    std::size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos) break;
    std::size_t gt = text.find('>', lt + 1);
    any = true;
    std::string e;
    if (gt == std::string_view::npos) {
      e = "missing enclosing >";
    } else {
      auto w = Words(text.substr(lt + 1, gt - lt - 1));
      e = w.empty() ? "empty tag" : AddV2(t, w[0], w.size() > 1 ? w[1] : std::string_view{});
    }
    if (!e.empty()) errs += (errs.empty() ? "" : "; ") + e;
    if (gt == std::string_view::npos) break;
    pos = gt + 1;
  }
  if (!errs.empty()) return Error::New(errs);
  // Differs from a text such as "<d>", which has a tag but adds no bytes and so yields a template
  // that builds an empty packet.
  if (!any) return {std::nullopt, {}};  // no tag: no packet
  return {std::optional<Template>(std::move(t)), {}};
}

// One tag of the older dialect.
std::string AddV15(Template& t, std::string_view name, std::string_view arg, bool& time, bool& counter) {
  Tag tag;
  if (name == "b") {
    if (!arg.starts_with("0x") && !arg.starts_with("0X")) return "not correct hex";
    std::string h(arg.substr(2));
    // An odd count gets a leading zero: "0xabc" becomes "0abc" and decodes to the bytes 0a bc.
    if (h.size() % 2 != 0) h.insert(h.begin(), '0');
    if (h.empty() || !DecodeHex(h, tag.bytes)) return "not correct hex";
  } else if (name == "r" || name == "wt") {
    const int limit = name == "r" ? 1000 : 5000;
    int n = 0;
    if (!ParseInt(arg, n) || n < 0 || n > limit)
      return "<" + std::string(name) + "> takes a number from 0 to " + std::to_string(limit);
    if (name == "wt") {
      // Adds no tag: the waits of a template are summed, and Schedule::Next adds the sum to the
      // burst's total.
      t.waitMs += n;
      return {};
    }
    tag.kind = Tag::Kind::Random;
    tag.n = static_cast<std::size_t>(n);
  } else if (name == "t" || name == "c") {
    // Bound to the caller's flag, so a second <t> or <c> anywhere in the same text is refused.
    bool& seen = name == "t" ? time : counter;
    if (!arg.empty()) return "<" + std::string(name) + "> takes no argument";
    if (seen) return "<" + std::string(name) + "> is not unique";
    seen = true;
    tag.kind = name == "t" ? Tag::Kind::Time : Tag::Kind::Counter;
  } else {
    return "invalid tag";
  }
  t.tags.push_back(std::move(tag));
  return {};
}

// Stricter than ParseV2: the first bad tag ends the parse with its error. Text before the first
// '<' is skipped.
errors::Result<std::optional<Template>> ParseV15(std::string_view text) {
  Template t;
  t.dialect = Dialect::V15;
  if (text.empty()) return {std::nullopt, {}};
  if (text.find('<') == std::string_view::npos) return Error::New("empty input");
  bool time = false, counter = false;
  std::size_t pos = text.find('<') + 1;
  for (;;) {
    std::size_t next = text.find('<', pos);
    // A piece runs from after one '<' to the next, so it must hold exactly one '>'; what follows
    // that '>' is dropped.
    std::string_view piece = text.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    if (piece.size() <= 1) return Error::New("empty tag in input");
    if (std::count(piece.begin(), piece.end(), '>') != 1) return Error::New("ill formated input");
    std::string_view body = piece.substr(0, piece.find('>'));
    std::size_t letters = 0;
    while (letters < body.size() && std::isalpha(static_cast<unsigned char>(body[letters]))) ++letters;
    // The name must end at whitespace or at the end of the tag: "<r 10>" gives the name r and the
    // argument 10, while "<r10>" is refused.
    if (letters == 0 || (letters < body.size() && !IsSpace(body[letters]))) return Error::New("invalid tag");
    std::string e = AddV15(t, body.substr(0, letters), Trim(body.substr(letters)), time, counter);
    if (!e.empty()) return Error::New(e);
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return {std::optional<Template>(std::move(t)), {}};
}

// A header value or range; the message of a failure, or empty.
std::string ParseHeader(std::string_view v, Dialect d, int k, HeaderRange& out) {
  std::size_t dash = v.find('-');
  // A single value is a range of one: "7" gives 7 to 7, "5-9" gives 5 to 9.
  std::string_view a = v.substr(0, dash), b = dash == std::string_view::npos ? a : v.substr(dash + 1);
  HeaderRange r;
  if (!ParseInt(a, r.lo) || !ParseInt(b, r.hi)) return "invalid header value";
  if (r.lo > r.hi) return "wrong range specified";
  // In the older dialect a value up to 4 stands for WireGuard's own.
  if (d == Dialect::V15 && r.lo <= 4) r.lo = r.hi = static_cast<std::uint32_t>(k + 1);
  // Written only on success, so a refused value leaves the earlier range in place.
  out = r;
  return {};
}

}  // namespace

std::vector<std::uint8_t> Template::Build(std::uint64_t unixSeconds, std::uint64_t counter) const {
  std::vector<std::uint8_t> out;
  // Big-endian, keeping the low bytes of v; with 4 bytes the upper half of the time is cut off.
  auto putBe = [&out](std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (const auto& t : tags) {
    const std::size_t at = out.size();
    switch (t.kind) {
      case Tag::Kind::Bytes: out.insert(out.end(), t.bytes.begin(), t.bytes.end()); break;
      case Tag::Kind::Time: putBe(unixSeconds, dialect == Dialect::V2 ? 4 : 8); break;
      case Tag::Kind::Counter: putBe(counter, 8); break;
      case Tag::Kind::Zeros: out.resize(at + t.n, 0); break;
      default:
        // Random, Letters and Digits all start as random bytes, and the last two are then mapped
        // in place: a byte of 60 becomes letter 60 % 52 = 8, 'i', and a byte of 137 becomes digit
        // '7'.
        out.resize(at + t.n);
        if (t.n > 0) RandomBytes(out.data() + at, t.n);
        for (std::size_t i = at; i < out.size(); ++i) {
          if (t.kind == Tag::Kind::Letters) out[i] = static_cast<std::uint8_t>(kLetters[out[i] % kLetters.size()]);
          else if (t.kind == Tag::Kind::Digits) out[i] = static_cast<std::uint8_t>('0' + out[i] % 10);
        }
    }
  }
  return out;
}

errors::Result<Template> ParseTemplate(std::string_view text, Dialect d) {
  auto r = d == Dialect::V2 ? ParseV2(text) : ParseV15(text);
  if (r.err()) return r.err();
  // "No packet" is folded into a template without tags, which is why Config::Apply looks at the
  // text again to tell the two apart.
  if (!r.value()) {
    Template none;
    none.dialect = d;
    return {std::move(none), {}};
  }
  return {std::move(*r.value()), {}};
}

// Three outcomes: nullopt when the key isn't one of these in the current dialect, an empty Error
// when the value was taken, and a filled one when it was refused.
std::optional<Error> Config::Apply(std::string_view key, std::string_view v) {
  if (key == "jc" || key == "jmin" || key == "jmax") {
    int n = 0;
    if (!ParseInt(v, n)) return Error::New("invalid number");
    // The current dialect refuses an explicit zero; the older one accepts it.
    if (dialect == Dialect::V2 && n <= 0) return Error::New(std::string(key) + " must be a positive value");
    if (n < 0) return Error::New(std::string(key) + " must not be negative");
    (key == "jc" ? jc : key == "jmin" ? jmin : jmax) = n;
    return Error{};
  }
  // Only the lower bound of the digit is tested here; each letter below sets its own upper bound,
  // which keeps the array indexes in range.
  const bool indexed = key.size() == 2 && key[1] >= '1';
  if (indexed && key[0] == 's' && key[1] <= '4') {
    int n = 0;
    if (!ParseInt(v, n)) return Error::New("invalid number");
    if (n < 0) return Error::New(std::string(key) + " must not be negative");
    s[key[1] - '1'] = n;
    return Error{};
  }
  if (indexed && key[0] == 'h' && key[1] <= '4') {
    std::string e = ParseHeader(v, dialect, key[1] - '1', h[key[1] - '1']);
    return e.empty() ? Error{} : Error::New(e);
  }
  const bool isI = indexed && key[0] == 'i' && key[1] <= '5';
  const bool isJ = indexed && key[0] == 'j' && key[1] <= '3' && dialect == Dialect::V15;
  if (isI || isJ) {
    auto t = ParseTemplate(v, dialect);
    if (t.err()) return Error::New("failed to parse " + std::string(1, isI ? 'I' : 'J') + key[1] + ": " + t.err().Text());
    // One numbering for both sets, shared with Schedule::Next: i1 to i5 are 0 to 4 and j1 to j3
    // are 5 to 7. For j2, k is 1 + 5 = 6 and the slot is j[1].
    const int k = key[1] - '1' + (isI ? 0 : 5);
    auto& slot = isI ? i[k] : j[k - 5];
    // Setting a key again moves it to the end without a duplicate. Clearing a slot must also
    // remove its number, since Schedule::Next dereferences each listed slot it sends without
    // testing it.
    std::erase(order, k);
    // A text with no tag (or an empty one in the older dialect) sends nothing.
    const bool none = t.value().tags.empty() && t.value().waitMs == 0 &&
                      (v.find('<') == std::string_view::npos || (dialect == Dialect::V15 && v.empty()));
    if (none) slot.reset();
    else slot = std::move(t.value()), order.push_back(k);
    return Error{};
  }
  if (key == "itime" && dialect == Dialect::V15) {
    if (!ParseInt(v, itime)) return Error::New("invalid number");
    if (itime < 0) return Error::New("itime must not be negative");
    return Error{};
  }
  return std::nullopt;
}

Error Config::Check() const {
  // The older servers refuse it outright; the current ones fail on it once
  // they build junk, so a sender with junk to send refuses it too.
  if ((jc > 0 || dialect == Dialect::V15) && jmax < jmin)
    return Error::New("maxSize: " + std::to_string(jmax) + "; should be greater than minSize: " + std::to_string(jmin));
  if (static_cast<std::size_t>(jmax) >= kMaxSegment) return Error::New("jmax should be below 65535");
  for (std::size_t k = 0; k < 4; ++k)
    if (kSizes[k] + static_cast<std::size_t>(s[k]) >= kMaxSegment)
      return Error::New("s" + std::to_string(k + 1) + " makes its messages reach 65535 bytes");
  // Padded sizes must differ pairwise here. With WireGuard's 148-byte initiation and 92-byte
  // response, s1 = 0 and s2 = 56 would clash at 148.
  if (dialect == Dialect::V15) {
    for (std::size_t a = 0; a < 4; ++a)
      for (std::size_t b = a + 1; b < 4; ++b)
        if (kSizes[a] + s[a] == kSizes[b] + s[b]) return Error::New("new sizes should differ");
    for (std::size_t k = 1; k < i.size(); ++k)
      if (i[k] && !i[k - 1]) return Error::New("junk packet index should be consecutive");
    for (std::size_t k = 1; k < j.size(); ++k)
      if (j[k] && !j[k - 1]) return Error::New("junk packet index should be consecutive");
  }
  // Sorts a copy, because the position in h names the message kind. Once ordered by lower end,
  // comparing neighbours is enough; a shared end counts as overlap, so 5-9 and 9-12 are refused.
  std::array<HeaderRange, 4> sorted = h;
  std::sort(sorted.begin(), sorted.end(), [](const HeaderRange& a, const HeaderRange& b) { return a.lo < b.lo; });
  for (std::size_t k = 1; k < 4; ++k)
    if (sorted[k].lo <= sorted[k - 1].hi)
      return Error::New(dialect == Dialect::V2 ? "headers must not overlap" : "magic headers should differ");
  return {};
}

std::uint32_t Config::Header(int k) const {
  const HeaderRange& r = h[static_cast<std::size_t>(k)];
  // Also keeps the older dialect's modulo below from dividing by zero.
  if (r.lo == r.hi) return r.lo;
  // 64 bits wide because span + 1 reaches 2^32 for the full range. For 5-8 the span is 3: the
  // current dialect draws 5 to 8, the older one 5 to 7.
  const std::uint64_t span = std::uint64_t{r.hi} - r.lo;
  // The older senders never send the range's top value.
  return static_cast<std::uint32_t>(r.lo + Random64() % (dialect == Dialect::V2 ? span + 1 : span));
}

// A key known only to the older dialect, found before the first public_key line, decides for it;
// otherwise the current one is assumed.
Dialect DialectOf(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.starts_with("public_key=")) break;  // the device keys come first
    for (std::string_view k : {"j1=", "j2=", "j3=", "itime="})
      if (line.starts_with(k)) return Dialect::V15;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return Dialect::V2;
}

// One counter for the whole process, so schedules running side by side draw from the same
// sequence.
std::atomic<std::uint64_t>& Counter() {
  static std::atomic<std::uint64_t> c{0};
  return c;
}

Burst Schedule::Next(const Config& c, TimePoint now) {
  Burst b;
  const auto unix = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto send = [&](const Template& t) {
    // Each template uses up a counter value, even one without a counter tag.
    b.packets.push_back(t.Build(unix, Counter().fetch_add(1)));
    b.wait += std::chrono::milliseconds(t.waitMs);
  };
  if (c.dialect == Dialect::V2) {
    for (const auto& t : c.i)
      if (t) send(*t);
  } else {
    const bool anyI = std::any_of(c.i.begin(), c.i.end(), [](const auto& t) { return t.has_value(); });
    const bool due = anyI && (!sentSinceSet || c.itime == 0 || now - lastI > std::chrono::seconds(c.itime));
    if (due) sentSinceSet = true, lastI = now;
    // Follows the order in which the keys were last set, unlike the current dialect above, which
    // goes by index.
    for (int k : c.order) {
      if (due && k < 5) send(*c.i[static_cast<std::size_t>(k)]);
      else if (!due && k >= 5) send(*c.j[static_cast<std::size_t>(k - 5)]);
    }
    // Junk carries no counter, yet in this dialect each junk packet advances it by one.
    if (c.jc > 0) Counter().fetch_add(static_cast<std::uint64_t>(c.jc));
  }
  for (int k = 0; k < c.jc; ++k) {
    int n = c.jmin;
    // The current dialect includes jmax and the older one doesn't: with jmin 40 and jmax 70 the
    // sizes are 40 to 70 here and 40 to 69 below. Equal bounds skip the draw, which would
    // otherwise divide by zero in the older dialect.
    if (c.dialect == Dialect::V2 && c.jmax > c.jmin) n += static_cast<int>(RandomUint32() % (c.jmax - c.jmin + 1));
    if (c.dialect == Dialect::V15 && c.jmax > c.jmin) n += static_cast<int>(RandomUint32() % (c.jmax - c.jmin));
    std::vector<std::uint8_t> junk(static_cast<std::size_t>(n));
    if (n > 0) RandomBytes(junk.data(), junk.size());
    b.packets.push_back(std::move(junk));
  }
  return b;
}

// Yields the message kind and the count of padding bytes before the message, or nullopt when
// nothing fits. It only reads m.
std::optional<Classified> Classify(const Config& c, const std::uint8_t* m, std::size_t n) {
  if (n < kMinTransportSize) return std::nullopt;
  for (int k = 0; k < 3; ++k) {
    const auto s = static_cast<std::size_t>(c.s[static_cast<std::size_t>(k)]);
    // The length test must come first: it guarantees that the four header bytes at m + s lie
    // inside the datagram.
    if (n == s + kSizes[static_cast<std::size_t>(k)] && c.h[static_cast<std::size_t>(k)].Contains(Le32(m + s)))
      return Classified{k, s};
  }
  const auto s4 = static_cast<std::size_t>(c.s[3]);
  // Transport messages vary in length, so only a minimum is asked for, and the header range has to
  // do the rest.
  if (n >= s4 + kMinTransportSize && c.h[3].Contains(Le32(m + s4))) return Classified{3, s4};
  // Older senders leave keepalives unpadded; a padded transport packet is
  // always longer.
  if (s4 > 0 && n == kMinTransportSize && c.h[3].Contains(Le32(m))) return Classified{3, 0};
  return std::nullopt;
}

}  // namespace ostrel::transport::wireguard::awg
