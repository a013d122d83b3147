/*
 * Turns subscription text into a list of proxy entries. ConvertsV2Ray undoes an outer Base64 layer
 * if there is one, walks the lines and hands each link to the converter for its scheme. A
 * converter parses the link and appends to the shared output list, or returns without appending
 * when the link does not fit, so a bad line does not stop the rest. The name registry lives for
 * one call and is passed to the converters, which makes the suffix of a repeated name depend on
 * line order.
 */
#include "core/kernel/common/convert/converter.hpp"

#include <cctype>

#include <nlohmann/json.hpp>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/convert/decrypt.hpp"
#include "core/kernel/common/convert/sharelink_internal.hpp"
#include "core/kernel/common/convert/util.hpp"
#include "core/kernel/common/errors/format.hpp"

namespace ostrel::convert {

using namespace detail;

namespace {

// URL-alphabet Base64: the standard decoder over the text with "-" and "_"
// mapped back, refusing "+" and "/" which that alphabet lacks.
Error DecodeURLAlphabet(std::string_view in, bool padded, std::string& out) {
  std::string t(in);
  for (char& c : t) {
    if (c == '+' || c == '/') {
      // This path does not reach Base64Decode, which clears out itself, so old content has to be
      // dropped here.
      out.clear();
      return Error::New("illegal base64 data");
    }
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  return Base64Decode(t, padded, out);
}

// What a Base64 decoder yields before it meets the first bad 4-character
// group: the whole groups decoded up to there (a padded last group counts).
std::string DecodePartial(std::string_view in) {
  // Line breaks go first, because the loop below counts characters in fours.
  std::string clean;
  for (char c : in)
    if (c != '\r' && c != '\n') clean.push_back(c);
  auto value = [](char c) -> int {
    std::size_t p = kStdBase64Alphabet.find(c);
    return p == std::string_view::npos ? -1 : static_cast<int>(p);
  };
  std::string out;
  for (std::size_t i = 0; i + 4 <= clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    bool bad = false;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        v[k] = 0;
        ++pad;
      } else {
        if (pad > 0) bad = true;
        v[k] = value(c);
        if (v[k] < 0) bad = true;
      }
    }
    // A group counts only if "=" stands at its end, at most twice, and nothing follows the group.
    // The first one that breaks this ends the decoding, and a tail shorter than four characters is
    // never looked at.
    if (bad || pad > 2 || (pad > 0 && i + 4 != clean.size())) break;
    // Four 6-bit values make 24 bits: "TWFu" is 19, 22, 5, 46, which gives 0x4D616E, "Man". Each
    // "=" takes away one of the last two bytes.
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

// Unpadded standard Base64; on failure, whatever came before the fault.
std::string DecodeRawStdPartial(std::string_view in) {
  std::string out;
  if (!Base64Decode(in, false, out)) return out;
  // The unpadded form has no "=": decode whole groups, then a short tail.
  std::string clean;
  for (char c : in)
    if (c != '\r' && c != '\n') clean.push_back(c);
  std::size_t bad = clean.size();
  for (std::size_t i = 0; i < clean.size(); ++i)
    if (kStdBase64Alphabet.find(clean[i]) == std::string_view::npos) {
      bad = i;
      break;
    }
  // Rounding down drops the group that holds the fault: a bad character at index 10 leaves 8
  // characters, hence 6 bytes.
  return DecodePartial(clean.substr(0, bad / 4 * 4));
}

// Whether the Shadowsocks codec takes this method and password. The
// 2022 methods need Base64 keys of their exact size (several joined by
// ":" for multi-user servers); the others any non-empty password.
bool VerifyMethod(std::string_view method, std::string_view password) {
  static const std::vector<std::string_view> kClassic = {
      "aes-128-gcm",          "aes-192-gcm",          "aes-256-gcm",         "chacha20-ietf-poly1305",
      "xchacha20-ietf-poly1305", "chacha20-poly1305", "xchacha20-poly1305",  "aes-128-ctr",
      "aes-192-ctr",          "aes-256-ctr",          "aes-128-cfb",         "aes-192-cfb",
      "aes-256-cfb",          "rc4-md5",              "chacha20-ietf",       "xchacha20",
      "chacha20",             "lea-128-gcm",          "lea-192-gcm",         "lea-256-gcm",
      "rabbit128-poly1305",   "aegis-128l",           "aegis-256",           "aez-384",
      "deoxys-ii-256-128",
  };
  // These methods pass with any password, even an empty one.
  if (method == "none" || method == "plain" || method == "dummy") return true;
  std::size_t keySize = 0;
  if (method == "2022-blake3-aes-128-gcm") keySize = 16;
  else if (method == "2022-blake3-aes-256-gcm" || method == "2022-blake3-chacha20-poly1305") keySize = 32;
  if (keySize != 0) {
    if (password.empty()) return false;
    // Each part must decode to the full key size by itself. An empty part, as after a trailing
    // ":", decodes to 0 bytes and fails the check.
    for (const std::string& part : Split(password, ':')) {
      std::string key;
      if (Base64Decode(part, true, key) || key.size() != keySize) return false;
    }
    return true;
  }
  for (auto m : kClassic)
    if (m == method) return !password.empty();
  return false;
}

// Takes either alphabet, since urlSafe first brings "+" and "/" into the URL form. Padded or
// broken text gives an empty string, so a caller cannot tell a failure from an empty value.
std::string DecodeURLSafeUnpadded(std::string_view x) {
  std::string out;
  if (DecodeURLAlphabet(urlSafe(x), false, out)) return {};
  return out;
}

// Builds the fields shared by several link types. It enters the name in the registry, so call it
// once per entry and after the checks that may drop the link; otherwise a dropped link would shift
// the suffixes of later ones. The port is stored as text, empty if the link has none.
Value Base(NameRegistry& names, std::string_view type, const URL& u, std::string_view nameText) {
  Value e = Map();
  e.Set("name", S(uniqueName(names, nameText)));
  e.Set("type", S(std::string(type)));
  e.Set("server", S(u.Hostname()));
  e.Set("port", S(u.Port()));
  return e;
}

void ConvertSS(NameRegistry& names, std::string_view line, std::vector<Value>& out) {
  auto [u, uerr] = ParseURL(line);
  if (uerr) return;
  // Taken before u may be replaced below, because the fragment belongs to the outer link and would
  // be lost with it.
  std::string name = uniqueName(names, u.Fragment);
  // Without a port the link is the wholly encoded form: the host part is unpadded Base64 of
  // "method:password@host:port". It is decoded and parsed again as a link of its own.
  if (u.Port().empty()) {
    std::string decoded;
    if (Base64Decode(u.Hostname(), false, decoded)) return;
    auto [inner, ierr] = ParseURL("ss://" + decoded);
    if (ierr) return;
    u = std::move(inner);
  }
  std::string cipher, password;
  if (u.HasPassword) {
    cipher = u.Username;
    password = u.Password;
  } else {
    std::string dc;
    // Here the user part is Base64 of "method:password". If the strict URL-alphabet reading fails,
    // the whole groups before the first fault are used, which also copes with padded text.
    if (DecodeURLAlphabet(u.Username, false, dc)) dc = DecodePartial(u.Username);
    std::size_t colon = dc.find(':');
    if (colon == std::string::npos) return;
    cipher = dc.substr(0, colon);
    // Splitting at the first colon keeps the later ones in the password, as the multi-key form of
    // the 2022 methods needs.
    password = dc.substr(colon + 1);
    if (!VerifyMethod(cipher, password)) {
      // An unknown method or an unfit password leads to a second reading as unpadded standard
      // Base64. If that has no colon, the whole text becomes the cipher and the password stays
      // empty.
      dc = DecodeRawStdPartial(u.Username);
      colon = dc.find(':');
      cipher = dc.substr(0, colon);
      password = colon == std::string::npos ? std::string() : dc.substr(colon + 1);
    }
  }
  Params p(u.Query());
  Value e = Map();
  e.Set("name", S(name));
  e.Set("type", S("ss"));
  e.Set("server", S(u.Hostname()));
  e.Set("port", S(u.Port()));
  e.Set("cipher", S(cipher));
  e.Set("password", S(password));
  e.Set("udp", B(true));
  if (p.q("udp-over-tcp") == "true" || p.q("uot") == "1") e.Set("udp-over-tcp", B(true));
  std::string plugin = p.q("plugin");
  if (plugin.find(';') != std::string::npos) {
    // The plugin text is a name followed by ";"-separated options. With a key put before the name
    // and ";" turned into "&" it reads as a query: "obfs-local;obfs=http" becomes
    // "pluginName=obfs-local&obfs=http". A plugin without options adds nothing to the entry.
    std::string text = "pluginName=" + plugin;
    for (char& c : text)
      if (c == ';') c = '&';
    QueryValues pv = ParseQuery(text).value();
    std::string pluginName = pv.Get("pluginName");
    if (pluginName.find("obfs") != std::string::npos) {
      e.Set("plugin", S("obfs"));
      Value opts = Map();
      opts.Set("mode", S(pv.Get("obfs")));
      opts.Set("host", S(pv.Get("obfs-host")));
      e.Set("plugin-opts", std::move(opts));
    } else if (pluginName.find("v2ray-plugin") != std::string::npos) {
      e.Set("plugin", S("v2ray-plugin"));
      Value opts = Map();
      std::string mode = pv.Get("mode");
      opts.Set("mode", S(mode.empty() ? pv.Get("obfs") : mode));
      std::string host = pv.Get("host");
      opts.Set("host", S(host.empty() ? pv.Get("obfs-host") : host));
      opts.Set("path", S(pv.Get("path")));
      // The option may be a bare word with no value to read, so its presence in the plugin text is
      // what counts.
      opts.Set("tls", B(plugin.find("tls") != std::string::npos));
      e.Set("plugin-opts", std::move(opts));
    }
  }
  out.push_back(std::move(e));
}

void ConvertSSR(NameRegistry& names, std::string_view rest, std::vector<Value>& out) {
  std::string decoded;
  if (TryDecodeBase64(rest, decoded)) return;
  std::size_t sep = decoded.find("/?");
  if (sep == std::string::npos) return;
  // The part before "/?" is server, port, protocol, cipher, obfs and encoded password, in that
  // order. Any other field count drops the link, which includes a server address with colons of
  // its own.
  std::vector<std::string> fields = Split(std::string_view(decoded).substr(0, sep), ':');
  if (fields.size() != 6) return;
  // urlSafe comes before the query parsing because "+" in a query conventionally stands for a
  // space, which would spoil the Base64 values. As "-" it survives and still decodes to the same
  // bits.
  auto [params, perr] = ParseQuery(urlSafe(std::string_view(decoded).substr(sep + 2)));
  if (perr) return;
  auto rawURL = [](const std::string& s) {
    std::string o;
    if (DecodeURLAlphabet(s, false, o)) return std::string();
    return o;
  };
  std::string remarks = rawURL(params.Get("remarks"));
  std::string obfsParam = rawURL(params.Get("obfsparam"));
  std::string protoParam = rawURL(params.Get("protoparam"));
  Value e = Map();
  e.Set("name", S(uniqueName(names, remarks)));
  e.Set("type", S("ssr"));
  e.Set("server", S(fields[0]));
  e.Set("port", S(fields[1]));
  e.Set("cipher", S(fields[3]));
  e.Set("password", S(DecodeURLSafeUnpadded(fields[5])));
  e.Set("obfs", S(fields[4]));
  e.Set("protocol", S(fields[2]));
  e.Set("udp", B(true));
  if (!obfsParam.empty()) e.Set("obfs-param", S(obfsParam));
  if (!protoParam.empty()) e.Set("protocol-param", S(protoParam));
  out.push_back(std::move(e));
}

void ConvertTrojan(NameRegistry& names, std::string_view line, std::vector<Value>& out) {
  auto [u, uerr] = ParseURL(line);
  if (uerr) return;
  Params p(u.Query());
  Value e = Base(names, "trojan", u, u.Fragment);
  e.Set("password", S(u.Username));
  e.Set("udp", B(true));
  e.Set("skip-cert-verify", B(p.boolean("allowInsecure")));
  if (std::string sni = p.q("sni"); !sni.empty()) e.Set("sni", S(sni));
  p.SetList(e, "alpn", "alpn");
  std::string network = Lower(p.q("type"));
  if (!network.empty()) {
    e.Set("network", S(network));
    if (network == "ws") {
      Value headers = Map();
      headers.Set("User-Agent", S(RandUserAgent()));
      Value ws = Map();
      ws.Set("path", S(p.q("path")));
      ws.Set("headers", std::move(headers));
      e.Set("ws-opts", std::move(ws));
    } else if (network == "grpc") {
      Value grpc = Map();
      grpc.Set("grpc-service-name", S(p.q("serviceName")));
      e.Set("grpc-opts", std::move(grpc));
    }
  }
  std::string fp = p.q("fp");
  // Two separate settings: client-fingerprint comes from "fp" and defaults to "chrome", while
  // fingerprint comes from "pcs" and is left out when that is empty.
  e.Set("client-fingerprint", S(fp.empty() ? "chrome" : fp));
  if (std::string pcs = p.q("pcs"); !pcs.empty()) e.Set("fingerprint", S(pcs));
  out.push_back(std::move(e));
}

void ConvertHysteria(NameRegistry& names, std::string_view line, std::vector<Value>& out) {
  auto [u, uerr] = ParseURL(line);
  if (uerr) return;
  Params p(u.Query());
  Value e = Base(names, "hysteria", u, u.Fragment);
  // The text parameters here are set even when empty; alpn alone is left out then, by SetList.
  e.Set("sni", S(p.q("peer")));
  e.Set("obfs", S(p.q("obfs")));
  p.SetList(e, "alpn", "alpn");
  e.Set("auth_str", S(p.q("auth")));
  e.Set("protocol", S(p.q("protocol")));
  // The short names win; "upmbps" and "downmbps" are read only when "up" or "down" is empty.
  std::string up = p.q("up"), down = p.q("down");
  e.Set("up", S(up.empty() ? p.q("upmbps") : up));
  e.Set("down", S(down.empty() ? p.q("downmbps") : down));
  e.Set("skip-cert-verify", B(p.boolean("insecure")));
  out.push_back(std::move(e));
}

void ConvertHysteria2(NameRegistry& names, std::string_view line, std::vector<Value>& out) {
  auto [u, uerr] = ParseURL(line);
  if (uerr) return;
  Params p(u.Query());
  Value e = Base(names, "hysteria2", u, u.Fragment);
  // Must follow Base, which has already set the port from the link, empty in this case.
  if (u.Port().empty()) e.Set("port", S("443"));
  e.Set("obfs", S(p.q("obfs")));
  e.Set("obfs-password", S(p.q("obfs-password")));
  e.Set("sni", S(p.q("sni")));
  e.Set("skip-cert-verify", B(p.boolean("insecure")));
  p.SetList(e, "alpn", "alpn");
  if (std::string auth = u.UserString(); !auth.empty()) e.Set("password", S(auth));
  e.Set("fingerprint", S(p.q("pinSHA256")));
  e.Set("down", S(p.q("down")));
  e.Set("up", S(p.q("up")));
  out.push_back(std::move(e));
}

void ConvertTuic(NameRegistry& names, std::string_view line, std::vector<Value>& out) {
  auto [u, uerr] = ParseURL(line);
  if (uerr) return;
  Params p(u.Query());
  Value e = Base(names, "tuic", u, u.Fragment);
  e.Set("udp", B(true));
  // The user part decides the kind of credentials: "uuid:password" gives both fields, a single
  // value is a token.
  if (u.HasPassword) {
    e.Set("uuid", S(u.Username));
    e.Set("password", S(u.Password));
  } else {
    e.Set("token", S(u.Username));
  }
  if (std::string v = p.q("congestion_control"); !v.empty()) e.Set("congestion-controller", S(v));
  p.SetList(e, "alpn", "alpn");
  if (std::string v = p.q("sni"); !v.empty()) e.Set("sni", S(v));
  if (p.q("disable_sni") == "1") e.Set("disable-sni", B(true));
  if (std::string v = p.q("udp_relay_mode"); !v.empty()) e.Set("udp-relay-mode", S(v));
  out.push_back(std::move(e));
}

void ConvertAnyTLS(NameRegistry& names, std::string_view line, std::vector<Value>& out) {
  auto [u, uerr] = ParseURL(line);
  if (uerr) return;
  std::string server = u.Hostname(), port = u.Port();
  if (server.empty() || port.empty()) return;
  Params p(u.Query());
  // A link with a single credential uses it as both user name and password.
  std::string password = u.HasPassword ? u.Password : u.Username;
  std::string nameText = u.Fragment.empty() ? Sprintf("%s:%s", server, port) : u.Fragment;
  Value e = Base(names, "anytls", u, nameText);
  e.Set("username", S(u.Username));
  e.Set("password", S(password));
  e.Set("sni", S(p.q("sni")));
  e.Set("fingerprint", S(p.q("hpkp")));
  // Only "1" counts here, unlike Params::boolean, which also takes "true" and its like.
  e.Set("skip-cert-verify", B(p.q("insecure") == "1"));
  e.Set("udp", B(true));
  out.push_back(std::move(e));
}

void ConvertMieru(NameRegistry& names, std::string_view line, std::vector<Value>& out) {
  auto [u, uerr] = ParseURL(line);
  if (uerr) return;
  std::string server = u.Hostname();
  if (server.empty()) return;
  Params p(u.Query());
  std::string base = u.Fragment.empty() ? p.q("profile") : u.Fragment;
  if (base.empty()) base = server;
  std::vector<std::string> ports = p.all("port"), protocols = p.all("protocol");
  // Ports and protocols pair up by position, so lists of different length drop the whole link.
  // With ports 6666 and 9998-9999 and protocols TCP and UDP, the loop makes two entries, named
  // "base:6666/TCP" and "base:9998-9999/UDP".
  if (ports.empty() || ports.size() != protocols.size()) return;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    Value e = Map();
    e.Set("name", S(uniqueName(names, Sprintf("%s:%s/%s", base, ports[i], protocols[i]))));
    e.Set("type", S("mieru"));
    e.Set("server", S(server));
    e.Set("transport", S(protocols[i]));
    e.Set("udp", B(true));
    e.Set("username", S(u.Username));
    e.Set("password", S(u.Password));
    // A "-" marks a range, which stays text. Testing for it first means Atoi is never given a
    // negative number.
    if (ports[i].find('-') != std::string::npos) {
      e.Set("port-range", S(ports[i]));
    } else {
      std::int64_t port = 0;
      std::string err;
      // Skips this pair only; the other pairs still give entries. Its name has already been
      // entered in the registry.
      if (!Atoi(ports[i], port, err)) continue;
      e.Set("port", I(port));
    }
    for (const char* k : {"multiplexing", "handshake-mode", "traffic-pattern"})
      if (std::string v = p.q(k); !v.empty()) e.Set(k, S(v));
    out.push_back(std::move(e));
  }
}

void ConvertHttpSocks(NameRegistry& names, std::string_view scheme, std::string_view line, std::vector<Value>& out) {
  auto [u, uerr] = ParseURL(line);
  if (uerr) return;
  std::string server = u.Hostname(), port = u.Port();
  if (server.empty() || port.empty()) return;
  std::string nameText = u.Fragment.empty() ? Sprintf("%s:%s", server, port) : u.Fragment;
  bool http = scheme == "http" || scheme == "https";
  Value e = Base(names, http ? "http" : "socks5", u, nameText);
  std::string username, password;
  std::string auth = u.UserString();
  if (!auth.empty()) {
    std::string decoded;
    // Credentials may be Base64 or plain. Plain "user:password" fails to decode because ":" is
    // outside the alphabet, and is then used as it stands.
    if (tryDecodeBase64(auth, decoded)) decoded = auth;
    std::vector<std::string> parts = Split(decoded, ':');
    username = parts[0];
    // parts[0] is always there, as Split returns at least one item. With more than one colon the
    // password stays empty.
    if (parts.size() == 2) password = parts[1];
  }
  e.Set("username", S(username));
  e.Set("password", S(password));
  e.Set("skip-cert-verify", B(false));
  e.Set("tls", B(scheme == "https"));
  out.push_back(std::move(e));
}

}  // namespace

std::string urlSafe(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

// Differs from tryDecodeBase64 by more than the capital: it does not trim, it tries both
// alphabets, and it picks one padding form by length. "TWE=" has 4 characters and is read as
// padded, "TWE" has 3 and is read as unpadded.
Error TryDecodeBase64(std::string_view text, std::string& out) {
  bool padded = text.size() % 4 == 0;
  if (!Base64Decode(text, padded, out)) return {};
  if (!DecodeURLAlphabet(text, padded, out)) return {};
  out.clear();
  return Error::New("invalid base64-encoded string");
}

// The first use of a name returns it unchanged and later ones add a counter: "a", "a-01", "a-02".
// Every call counts, so call it once per entry.
std::string uniqueName(NameRegistry& registry, std::string_view name) {
  auto it = registry.find(name);
  if (it != registry.end()) {
    ++it->second;
    return Sprintf("%s-%02d", name, it->second);
  }
  registry.emplace(std::string(name), 0);
  return std::string(name);
}

errors::Result<std::vector<Value>> ConvertsV2Ray(std::string_view data) {
  std::string decoded;
  std::string_view text = data;
  if (!tryDecodeBase64(data, decoded)) {
    // text is now a view into decoded, which must therefore stay unchanged and alive until the
    // loop is done.
    text = decoded;
  } else {
    // URL-safe subscriptions: a plain list of links never decodes so, as
    // "://" is outside that alphabet.
    std::string_view t = TrimSpace(data);
    // Short-circuiting stops at the form that succeeds, so decoded holds its result. If both fail,
    // text still points at the original data.
    if (!t.empty() && (!DecodeURLAlphabet(t, false, decoded) || !DecodeURLAlphabet(t, true, decoded))) text = decoded;
  }

  NameRegistry names;
  std::vector<Value> out;
  std::size_t pos = 0;
  // The bound is inclusive and the last line sets pos to size + 1. A final line without a newline
  // is thus still read, and after a trailing newline one empty line is seen and skipped.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    std::size_t sep = line.find("://");
    if (sep == std::string_view::npos) continue;
    std::string scheme = Lower(line.substr(0, sep));
    std::string_view rest = line.substr(sep + 3);
    // ss and most others get the full line, since they parse it as a URL; ssr gets only what
    // follows "://", which is one Base64 text. An unknown scheme matches no branch and is ignored.
    if (scheme == "ss") ConvertSS(names, line, out);
    else if (scheme == "ssr") ConvertSSR(names, rest, out);
    else if (scheme == "vmess") ConvertVmess(names, line, rest, out);
    else if (scheme == "vless") ConvertVless(names, line, out);
    else if (scheme == "trojan") ConvertTrojan(names, line, out);
    else if (scheme == "hysteria") ConvertHysteria(names, line, out);
    else if (scheme == "hysteria2" || scheme == "hy2") ConvertHysteria2(names, line, out);
    else if (scheme == "tuic") ConvertTuic(names, line, out);
    else if (scheme == "anytls") ConvertAnyTLS(names, line, out);
    else if (scheme == "mierus") ConvertMieru(names, line, out);
    else if (scheme == "http" || scheme == "https" || scheme == "socks" || scheme == "socks5" || scheme == "socks5h")
      ConvertHttpSocks(names, scheme, line, out);
  }
  // Dropped lines are not reported one by one; the call fails only when no line gave an entry.
  if (out.empty()) return {{}, Error::New("convert v2ray subscribe error: format invalid")};
  return {std::move(out), {}};
}

namespace detail {

Value List(const std::vector<std::string>& items) {
  Value v = Value::MakeSeq();
  for (const auto& s : items) v.AsSeq().push_back(S(s));
  return v;
}

std::vector<std::string> Params::list(std::string_view k) const { return Split(q(k), ','); }

// Any other spelling, such as "yes", and a missing parameter count as false.
bool Params::boolean(std::string_view k) const {
  std::string v = q(k);
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

void Params::SetList(Value& entry, std::string key, std::string_view k) const {
  // The test is needed because splitting an empty value would give a list with one empty string.
  // "h2,http/1.1" gives two items.
  if (!q(k).empty()) entry.Set(std::move(key), List(list(k)));
}

std::string Lower(std::string_view s) {
  std::string o(s);
  // The cast to unsigned char matters: std::tolower has undefined behaviour for negative values
  // other than EOF, which bytes above 127 can be as plain char.
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Keeps empty fields: "a::b" gives three items and an empty text gives one empty item, so the
// result is never an empty vector.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t i = s.find(sep, pos);
    out.emplace_back(s.substr(pos, i == std::string_view::npos ? std::string_view::npos : i - pos));
    if (i == std::string_view::npos) break;
    pos = i + 1;
  }
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first, as the unsigned subtraction would wrap for a suffix longer than
  // s.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Parses an optional sign and decimal digits. out is written only on success and err only on
// failure.
bool Atoi(std::string_view s, std::int64_t& out, std::string& err) {
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) {
    err = Sprintf("strconv.Atoi: parsing %q: invalid syntax", s);
    return false;
  }
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : d) {
    if (c < '0' || c > '9') {
      err = Sprintf("strconv.Atoi: parsing %q: invalid syntax", s);
      return false;
    }
    // The limit is the magnitude 2^63. Testing before the multiplication catches values whose
    // product would pass it. The flag is kept rather than returned at once, so a bad character
    // further on is still reported as invalid syntax, not as out of range.
    if (v > (std::uint64_t{1} << 63) / 10) overflow = true;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > (std::uint64_t{1} << 63)) overflow = true;
  }
  // 2^63 itself fits only as a negative number.
  if (overflow || (!neg && v == (std::uint64_t{1} << 63))) {
    err = Sprintf("strconv.Atoi: parsing %q: value out of range", s);
    return false;
  }
  // Negating v - 1 and then subtracting 1 reaches -2^63 without forming +2^63, which std::int64_t
  // cannot hold.
  out = neg ? -static_cast<std::int64_t>(v - 1) - 1 : static_cast<std::int64_t>(v);
  return true;
}

// Copies a JSON tree into a Value tree, with every number turned into a double, so integers beyond
// 2^53 may lose precision. Recursion follows the nesting depth of the input.
Value FromJSONFloat(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value();
    case nlohmann::json::value_t::boolean: return B(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return Value::Float(j.get<double>());
    case nlohmann::json::value_t::string: return S(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Value v = Value::MakeSeq();
      for (const auto& x : j) v.AsSeq().push_back(FromJSONFloat(x));
      return v;
    }
    case nlohmann::json::value_t::object: {
      Value v = Map();
      for (auto it = j.begin(); it != j.end(); ++it) v.Set(it.key(), FromJSONFloat(it.value()));
      return v;
    }
    default: return Value();
  }
}

// Keeps the scheme readable and puts one "*" for each byte of the rest, so credentials in a link
// are not shown but its length is.
std::string MaskLine(std::string_view scheme, std::string_view rest) {
  return std::string(scheme) + "://" + std::string(rest.size(), '*');
}

}  // namespace detail

}  // namespace ostrel::convert
