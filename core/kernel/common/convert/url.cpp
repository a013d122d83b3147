/*
 * Takes links apart into their URL parts and writes them out again, with form decoding and
 * encoding for queries. ParseURL cuts the fragment, scheme and query off before it looks at the
 * authority, and what remains is the path; the first fault ends it with an error. Host keeps the
 * port and any brackets, and Hostname and Port split it anew on each call, just as Query parses
 * RawQuery each time. User information and fragment are held both raw and decoded, so String can
 * write them as they came.
 */
#include "core/kernel/common/convert/url.hpp"

#include <algorithm>
#include <cctype>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::convert {

namespace {

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsUnreserved(char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Characters a host may hold unescaped (sub-delimiters, brackets, and a few
// that browsers let through).
bool HostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || IsUnreserved(c)) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

// Checks characters alone; "%" passes here and its escapes are checked when Unescape runs. "@" is
// allowed because ParseURL cuts at the last one.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The byte the escape "%XX" at s[i] stands for.
errors::Result<int> EscapedByte(std::string_view s, std::size_t i) {
  // Two characters must follow the "%": "%4" at the end of the text fails here, "%41" does not.
  if (i + 2 >= s.size()) return Error::New(Sprintf("invalid URL escape %q", s.substr(i)));
  int hi = Unhex(s[i + 1]), lo = Unhex(s[i + 2]);
  if (hi < 0 || lo < 0) return Error::New(Sprintf("invalid URL escape %q", s.substr(i, 3)));
  // "%2F" gives 2 * 16 + 15 = 47.
  return {hi * 16 + lo, {}};
}

errors::Result<std::string> UnescapeHost(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      auto [b, err] = EscapedByte(s, i);
      if (err) return err;
      // Escapes stand only for non-ASCII bytes here, and for "%" itself.
      if (b < 0x80 && s.substr(i, 3) != "%25") return Error::New(Sprintf("invalid URL escape %q", s.substr(i, 3)));
      out.push_back(static_cast<char>(b));
      // With the loop's own step this passes all three characters of the escape.
      i += 2;
      continue;
    }
    if (!HostChar(c)) return Error::New(Sprintf("invalid character %q in host name", std::string_view(&s[i], 1)));
    out.push_back(c);
  }
  return {std::move(out), {}};
}

// Checks the form of the port but returns host and port as one string, brackets included. An IPv6
// address needs its brackets: without them the text after its last colon is taken for the port, so
// "fe80::a" is refused.
errors::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!ValidOptionalPort(colonPort))
      return Error::New(Sprintf("invalid port %q after host", colonPort));
    return UnescapeHost(host);
  }
  std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!ValidOptionalPort(colonPort)) return Error::New(Sprintf("invalid port %q after host", colonPort));
  }
  return UnescapeHost(host);
}

std::pair<std::string, std::string> SplitHostPort(std::string_view hostPort) {
  std::string_view host = hostPort, port;
  std::size_t colon = host.rfind(':');
  // The check also tells a port from the inside of an address: in "[::1]" the last colon is
  // followed by "1]", which is no port, so nothing is cut.
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  // Has to follow the port cut, since "[::1]:443" does not end in a bracket before it.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}

constexpr char kHex[] = "0123456789ABCDEF";

// c as "%XX".
void PutEscaped(std::string& out, char c) {
  // Where char is signed, a byte such as 0xE9 would be negative and index outside kHex; unsigned,
  // it gives "%E9".
  unsigned char b = static_cast<unsigned char>(c);
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 15]);
}

// Escapes what the user information may not hold as it is; ":" too, since
// it separates the two parts.
std::string EscapeUserinfo(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (IsUnreserved(c) || std::string_view("$&+,;=").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      PutEscaped(out, c);
    }
  }
  return out;
}

}  // namespace

errors::Result<std::string> Unescape(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      auto [b, err] = EscapedByte(s, i);
      if (err) return err;
      out.push_back(static_cast<char>(b));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return {std::move(out), {}};
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (IsUnreserved(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      // A literal "+" goes to the branch below and becomes "%2B", so that form decoding does not
      // read it back as a space.
      out.push_back('+');
    } else {
      PutEscaped(out, c);
    }
  }
  return out;
}

std::string QueryValues::Get(std::string_view key) const {
  for (const auto& [k, v] : items_)
    if (k == key) return v;
  return {};
}

std::vector<std::string> QueryValues::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_)
    if (k == key) out.push_back(v);
  return out;
}

bool QueryValues::Has(std::string_view key) const {
  return std::any_of(items_.begin(), items_.end(), [&](const auto& kv) { return kv.first == key; });
}

void QueryValues::Del(std::string_view key) {
  items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const auto& kv) { return kv.first == key; }),
               items_.end());
}

std::string QueryValues::Encode() const {
  // Sorts a copy, so the object keeps the order written, on which Get relies for the first value.
  std::vector<std::pair<std::string, std::string>> sorted = items_;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    // Testing for an empty result is enough even after an empty key, since each pair writes at
    // least "=".
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

errors::Result<QueryValues> ParseQuery(std::string_view query) {
  QueryValues out;
  Error first;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Moves on before any of the checks below; a continue would otherwise meet the same pair again
    // and the loop would not end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Looks at the raw text, so an escaped "%3B" is accepted and decodes to ";" afterwards.
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = Error::New("invalid semicolon separator in query");
      continue;
    }
    std::size_t eq = pair.find('=');
    // Without "=" eq is npos and the whole pair is the key: "a" gives key "a" with an empty value.
    auto [key, kerr] = Unescape(pair.substr(0, eq), true);
    if (kerr) {
      if (!first) first = kerr;
      continue;
    }
    std::string value;
    if (eq != std::string_view::npos) {
      auto v = Unescape(pair.substr(eq + 1), true);
      if (v.err()) {
        if (!first) first = v.err();
        continue;
      }
      value = std::move(v.value());
    }
    out.Add(std::move(key), std::move(value));
  }
  // Value and error can both be set: the error is the first one met, the value holds the pairs
  // that decoded.
  return {std::move(out), first};
}

std::string URL::Hostname() const { return SplitHostPort(Host).first; }
std::string URL::Port() const { return SplitHostPort(Host).second; }

QueryValues URL::Query() const {
  // The error is not looked at, so a caller that must know about dropped pairs has to call
  // ParseQuery itself.
  return ParseQuery(RawQuery).value();
}

std::string URL::UserString() const {
  if (!HasUser) return {};
  std::string s = EscapeUserinfo(Username);
  // Tests the flag and not the text, so an empty password still writes its colon: "user:".
  if (HasPassword) {
    s.push_back(':');
    s += EscapeUserinfo(Password);
  }
  return s;
}

std::string URL::String() const {
  std::string s;
  if (!Scheme.empty()) s += Scheme + ":";
  if (HasAuthority) {
    s += "//";
    if (HasUser) s += RawUserinfo + "@";
    s += Host;
  }
  s += Path;
  if (!RawQuery.empty()) s += "?" + RawQuery;
  if (HasFragment) s += "#" + RawFragment;
  return s;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  // A lone ":" passes, because no characters are left for the digit check.
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

errors::Result<URL> ParseURL(std::string_view raw) {
  URL out;
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Error::New("invalid control character in URL");
  std::string_view rest = raw;
  // The fragment goes first, so that "?", "/" or "@" inside it cannot be taken for a separator of
  // the other parts.
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    out.HasFragment = true;
    out.RawFragment = std::string(rest.substr(hash + 1));
    auto [fragment, e] = Unescape(out.RawFragment, false);
    if (e) return e;
    out.Fragment = std::move(fragment);
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" and ".".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlnum(c) || c == '+' || c == '-' || c == '.') {
      // A first character that is no letter means no scheme: Scheme stays empty and the whole text
      // goes on to the steps below.
      if (i == 0 && !(std::isalpha(static_cast<unsigned char>(c)))) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      out.Scheme = std::string(rest.substr(0, i));
      for (auto& ch : out.Scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
    // Reached after the scheme is cut, and also at any other character, so a colon later in the
    // text, as in "/a:1", starts no scheme.
    break;
  }
  // Cut before the authority, so in "//h:1?path=/x" the slash of the query does not end the host
  // part.
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    out.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Without "//" there is no host or user: in "vmess:abc" the text "abc" becomes the path.
  if (rest.substr(0, 2) == "//") {
    out.HasAuthority = true;
    rest = rest.substr(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" separates, so "u:p@q@h:1" gives password "p@q" and host "h:1".
    std::size_t at = authority.rfind('@');
    std::string_view hostPart = authority;
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      hostPart = authority.substr(at + 1);
      if (!ValidUserinfo(userinfo)) return Error::New("invalid userinfo");
      out.HasUser = true;
      out.RawUserinfo = std::string(userinfo);
      // The first colon separates, so a password may hold more of them: "u:a:b" gives "u" and
      // "a:b". The cut comes before decoding, which lets "%3A" stand for a colon inside the user
      // name.
      std::size_t colon = userinfo.find(':');
      auto [user, e] = Unescape(userinfo.substr(0, colon), false);
      if (e) return e;
      out.Username = std::move(user);
      if (colon != std::string_view::npos) {
        out.HasPassword = true;
        auto [password, perr] = Unescape(userinfo.substr(colon + 1), false);
        if (perr) return perr;
        out.Password = std::move(password);
      }
    }
    auto [host, herr] = ParseHost(hostPart);
    if (herr) return herr;
    out.Host = std::move(host);
  }
  // The path keeps its leading slash and its escapes; it is not decoded.
  out.Path = std::string(rest);
  return {std::move(out), {}};
}

}  // namespace ostrel::convert
