/*
 * Renders printf-style text at run time from a format and tagged arguments, and quotes strings
 * with escapes. Format walks the format once, gathering flags, width and precision into a Spec for
 * each verb; a helper then turns the next argument into a body, which Pad appends to the output.
 * Natural supplies the plain form and serves as the fallback of several verbs. A mismatch between
 * verbs and arguments leaves a marker such as %!d(MISSING) in the text instead of raising an
 * error.
 */
#include "core/kernel/common/errors/format.hpp"

#include <fmt/format.h>

#include <cmath>

namespace ostrel {

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because a byte such as 0xc3 is negative in a signed char and would pass the c <
    // 0x20 test below.
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else if (c < 0x80) {
          out.push_back(static_cast<char>(c));
        } else {
          // Keep valid UTF-8 sequences, escape stray bytes.
          std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
          // The top bits of the lead byte give the length: 0xc3 >> 5 is 6, so two bytes. Length 0
          // means the byte cannot start a sequence. The bound on i + len keeps the loop below
          // inside s when the text ends in mid-sequence.
          bool ok = len != 0 && i + len <= s.size();
          for (std::size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
          if (ok) {
            out.append(s.substr(i, len));
            // The loop's own ++i steps over the last byte.
            i += len - 1;
          } else {
            out += fmt::format("\\x{:02x}", c);
          }
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace fmtdetail {
namespace {

struct Spec {
  bool minus = false, zero = false, plus = false, space = false, sharp = false;
  // -1 means not given, which differs from 0: "%.0f" prints no decimals while "%f" prints six.
  int width = -1, precision = -1;
};

// Widths count bytes. A body that already fills the width goes out uncut, as does any body when no
// width was given. Zeros go between sign and digits, so -42 at width 6 with the 0 flag becomes
// -00042. The - flag wins over 0.
void Pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  int pad = sp.width - static_cast<int>(body.size());
  if (pad <= 0) {
    out.append(body);
    return;
  }
  if (sp.minus) {
    out.append(body);
    out.append(static_cast<std::size_t>(pad), ' ');
  } else if (sp.zero && numeric) {
    std::size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(static_cast<std::size_t>(pad), '0');
    out.append(body.substr(sign));
  } else {
    out.append(static_cast<std::size_t>(pad), ' ');
    out.append(body);
  }
}

std::string Natural(const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::Int: return fmt::format("{}", a.i);
    case Arg::Kind::Uint: return fmt::format("{}", a.u);
    case Arg::Kind::Double: {
      // fmt spells these inf and nan, so they are handled before it sees them.
      if (std::isinf(a.d)) return a.d > 0 ? "+Inf" : "-Inf";
      if (std::isnan(a.d)) return "NaN";
      return fmt::format("{}", a.d);
    }
    case Arg::Kind::Bool: return a.b ? "true" : "false";
    case Arg::Kind::Text: return std::string(a.s);
    case Arg::Kind::Error: return a.e->IsNil() ? "<nil>" : a.e->Text();
    case Arg::Kind::Char: return std::string(1, static_cast<char>(a.i));
    case Arg::Kind::Pointer: return fmt::format("{}", a.p);
    case Arg::Kind::Custom: return a.render(a.p);
  }
  return {};
}

std::string Signed(long long v, const Spec& sp) {
  std::string s = fmt::format("{}", v);
  if (v >= 0 && sp.plus) s.insert(0, "+");
  else if (v >= 0 && sp.space) s.insert(0, " ");
  return s;
}

std::string Hex(const Arg& a, bool upper, const Spec& sp) {
  std::string s;
  switch (a.kind) {
    case Arg::Kind::Int:
      // Negating the smallest long long would overflow, so 1 is added first and restored in
      // unsigned arithmetic: -255 goes through -254, 254 and 255 to -ff.
      s = a.i < 0 ? "-" + fmt::format("{:x}", static_cast<unsigned long long>(-(a.i + 1)) + 1)
                  : fmt::format("{:x}", a.i);
      if (sp.sharp) s.insert(a.i < 0 ? 1 : 0, "0x");
      break;
    case Arg::Kind::Uint:
    case Arg::Kind::Char:
      s = fmt::format("{:x}", a.kind == Arg::Kind::Uint ? a.u : static_cast<unsigned long long>(a.i));
      if (sp.sharp) s.insert(0, "0x");
      break;
    default: {
      // Other kinds are dumped as two digits for each byte of their text, so "Az" gives 417a; the
      // # flag has no effect here.
      std::string text = a.kind == Arg::Kind::Text ? std::string(a.s) : Natural(a);
      for (unsigned char c : text) s += fmt::format("{:02x}", c);
    }
  }
  if (upper) {
    for (char& c : s)
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
      else if (c == 'x') c = 'X';
  }
  return s;
}

std::string Real(const Arg& a, char verb, const Spec& sp) {
  double d = a.kind == Arg::Kind::Double ? a.d
             : a.kind == Arg::Kind::Int  ? static_cast<double>(a.i)
             : a.kind == Arg::Kind::Uint ? static_cast<double>(a.u)
                                         : 0.0;
  int prec = sp.precision >= 0 ? sp.precision : (verb == 'g' ? -1 : 6);
  std::string s;
  // Plain %g takes fmt's shortest text that reads back as the same double. Otherwise the pattern
  // is itself formatted first: precision 2 and verb f give {:.2f}, known only at run time, hence
  // fmt::runtime.
  if (verb == 'g' && prec < 0) s = fmt::format("{}", d);
  else s = fmt::format(fmt::runtime(fmt::format("{{:.{}{}}}", prec, verb)), d);
  if (d >= 0 && sp.plus) s.insert(0, "+");
  return s;
}

}  // namespace

std::string Format(std::string_view f, std::span<const Arg> args, Error* wrapped) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (++i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '0') sp.zero = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == ' ') sp.space = true;
      else if (fl == '#') sp.sharp = true;
      else break;
    }
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') sp.width = (sp.width < 0 ? 0 : sp.width * 10) + (f[i++] - '0');
    if (i < f.size() && f[i] == '.') {
      sp.precision = 0;
      ++i;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') sp.precision = sp.precision * 10 + (f[i++] - '0');
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i];
    if (verb == '%') {
      out.push_back('%');
      // next stays put, so %% uses up no argument.
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    std::string body;
    bool numeric = false;
    switch (verb) {
      case 'w':
        // The first non-nil error under %w becomes the cause handed back; later ones are only
        // printed. wrapped is null when the caller wants no cause, as in Sprintf.
        if (a.kind == Arg::Kind::Error && wrapped && wrapped->IsNil()) *wrapped = *a.e;
        body = Natural(a);
        break;
      case 'v':
      case 's':
        body = Natural(a);
        // Cuts by bytes: "%.3s" turns kernel into ker. Under %v only text is cut.
        if (sp.precision >= 0 && (a.kind == Arg::Kind::Text || verb == 's') &&
            body.size() > static_cast<std::size_t>(sp.precision))
          body.resize(static_cast<std::size_t>(sp.precision));
        numeric = a.kind == Arg::Kind::Int || a.kind == Arg::Kind::Uint || a.kind == Arg::Kind::Double;
        // Rebuilt so that the + and space flags take effect under %v too.
        if (verb == 'v' && a.kind == Arg::Kind::Int) body = Signed(a.i, sp);
        break;
      case 'd':
        numeric = true;
        body = a.kind == Arg::Kind::Int ? Signed(a.i, sp) : Natural(a);
        break;
      case 'q':
        body = a.kind == Arg::Kind::Char ? "'" + std::string(1, static_cast<char>(a.i)) + "'" : Quote(Natural(a));
        break;
      case 'x':
      case 'X':
        numeric = a.kind != Arg::Kind::Text;
        body = Hex(a, verb == 'X', sp);
        break;
      case 't':
        body = Natural(a);
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'g':
        numeric = true;
        body = Real(a, verb == 'F' ? 'f' : verb, sp);
        break;
      case 'c':
        body = a.kind == Arg::Kind::Int || a.kind == Arg::Kind::Char ? std::string(1, static_cast<char>(a.i)) : Natural(a);
        break;
      default:
        body = "%!" + std::string(1, verb) + "(" + Natural(a) + ")";
    }
    Pad(out, body, sp, numeric);
  }
  // This also runs after a NOVERB break. A lone %d given 1 and 2 yields 1%!(EXTRA 2).
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k != next) out += ", ";
      out += Natural(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace fmtdetail
}  // namespace ostrel
