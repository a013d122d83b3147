// A URL reader for nameserver texts, with the error texts of the usual
// reader: `parse "<text>": <reason>`.
#include <cctype>

#include "core/kernel/common/convert/url.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/config/parse_internal.hpp"

namespace ostrel::config {

namespace {

// Returns 0 to 15, or -1 for a character that is no hex digit, which Unescape uses to reject the
// escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes s; a bad escape is an error.
errors::Result<std::string> Unescape(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      r += s[i];
      continue;
    }
    // Two characters must follow the percent sign. For "a%4", i is 1 and the size 3, so this fails
    // and quotes "%4"; substr clips at the end of the text.
    if (i + 2 >= s.size()) return Errorf("invalid URL escape %q", s.substr(i, 3));
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return Errorf("invalid URL escape %q", s.substr(i, 3));
    // For "%41" the digits are 4 and 1, giving 65, the letter A.
    r += static_cast<char>(hi * 16 + lo);
    // Steps onto the second digit; the loop's own increment then moves past it.
    i += 2;
  }
  return {std::move(r), {}};
}

// Characters a host may hold as written.
bool HostChar(unsigned char c) {
  // Bytes from 0x80 up pass, so UTF-8 host names are accepted. The parameter is unsigned because
  // std::isalnum is undefined for negative values.
  if (c >= 0x80 || std::isalnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
    case '"': case '%':
      return true;
    default:
      return false;
  }
}

// "@" is allowed because ParseURL splits at the last one, so earlier ones belong to the user part.
bool UserinfoChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
      return true;
    default:
      return false;
  }
}

// Only checks the host and returns no pieces; the caller keeps the text as written, port included.
Error ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // Colons inside brackets belong to the address, so the port is what follows the last bracket:
    // "[::1]:53" leaves ":53".
    std::size_t end = host.rfind(']');
    if (end == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view port = host.substr(end + 1);
    if (!convert::ValidOptionalPort(port)) return Errorf("invalid port %q after host", port);
  } else if (std::size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view port = host.substr(i);
    if (!convert::ValidOptionalPort(port)) return Errorf("invalid port %q after host", port);
  }
  for (std::size_t i = 0; i < host.size(); ++i) {
    auto c = static_cast<unsigned char>(host[i]);
    if (!HostChar(c)) return Errorf("invalid character %q in host name", host.substr(i, 1));
  }
  // Decoding is done for its error alone. HostChar lets "%" through, and a broken escape is caught
  // here.
  return Unescape(host).err();
}

}  // namespace

errors::Result<URL> ParseURL(std::string_view text) {
  // Quotes the whole input, not the shrinking rest, so the message shows what the user wrote.
  auto fail = [&](const Error& why) { return errors::Result<URL>(Errorf("parse %q: %s", text, why.Text())); };
  URL u;
  std::string_view rest = text;
  // Goes first so that "?", "/" or ":" inside the fragment cannot be taken for structure. The
  // control character check below therefore does not see it.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto [fragment, e] = Unescape(rest.substr(hash + 1));
    if (e) return fail(e);
    u.Fragment = std::move(fragment);
    rest = rest.substr(0, hash);
  }
  for (char c : rest) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return fail(Error::New("net/url: invalid control character in URL"));
  }
  if (rest.empty()) return {std::move(u), {}};
  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    auto c = static_cast<unsigned char>(rest[i]);
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(Error::New("missing protocol scheme"));
      u.Scheme = constant::ToLower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  // Taken off before the authority is split, so an "@" or "/" in the query has no effect there. It
  // is stored undecoded.
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // The slash stays with the path; without one the path is empty.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      for (char c : user)
        if (!UserinfoChar(static_cast<unsigned char>(c))) return fail(Error::New("net/url: invalid userinfo"));
      u.User = std::string(user);
      // Tells an empty user part, as in "//@h", from none at all.
      u.HasUser = true;
      authority.remove_prefix(at + 1);
    }
    if (Error e = ParseHost(authority)) return fail(e);
    u.Host = std::string(authority);
  } else if (!u.Scheme.empty() && !rest.starts_with("/")) {
    // An opaque form such as "udp:1.1.1.1": no host.
    u.Path = std::string(rest);
    // Leaves before the escape check below, so an opaque path is kept without one.
    return {std::move(u), {}};
  } else if (u.Scheme.empty() && rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
    return fail(Error::New("first path segment in URL cannot contain colon"));
  }
  // Checks the escapes only; the path is stored with them still in place.
  if (Error e = Unescape(rest).err()) return fail(e);
  u.Path = std::string(rest);
  return {std::move(u), {}};
}

}  // namespace ostrel::config
