// VLESS and VMess share links: the URL forms with the common query
// vocabulary, and VMess's Base64 JSON form.
#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/convert/report.hpp"
#include "core/kernel/common/convert/sharelink_internal.hpp"
#include "core/kernel/common/convert/util.hpp"
#include "core/kernel/common/errors/format.hpp"

namespace ostrel::convert::detail {

namespace {

using json = nlohmann::json;

// A missing key, a value of another type and an empty string all count as absent.
bool NonEmptyText(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Returns an empty string both for a missing or non-string value and for a real "". Callers that
// must tell these apart ask IsText first.
std::string Text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool IsText(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string();
}

// The pointer refers into j, so it is valid only while j lives unchanged. Null covers both a
// missing key and a value that is not an object.
const json* Object(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return nullptr;
  return &*it;
}

// A JSON number with its fraction cut off; numbers beyond 64 bits saturate
// (converting them would be undefined).
bool Integer(const json& j, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return false;
  if (it->is_number_integer()) {
    // An unsigned value above the signed maximum is clamped before the cast, so 2^63 becomes 2^63
    // - 1 rather than a negative number.
    out = it->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                         it->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()))
                                   : it->get<std::int64_t>();
    return true;
  }
  // Truncation goes toward zero: 1.9 gives 1 and -1.9 gives -1.
  const double d = std::trunc(it->get<double>());
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // The bounds differ on purpose: 2^63 is one past the largest int64 and must be clamped, while
  // -2^63 is itself a valid int64, so only values below it are.
  if (d >= kLimit) out = std::numeric_limits<std::int64_t>::max();
  else if (d < -kLimit) out = std::numeric_limits<std::int64_t>::min();
  else out = static_cast<std::int64_t>(d);
  return true;
}

// Leaves `to` untouched when the source is absent or empty, so the key is not created with an
// empty value.
void CopyText(const json& j, const char* from, Value& to, const char* key) {
  if (NonEmptyText(j, from)) to.Set(key, S(Text(j, from)));
}

// Only a JSON number is taken here; digits in quotes, such as "443", are ignored.
void CopyInteger(const json& j, const char* from, Value& to, const char* key) {
  std::int64_t n = 0;
  if (Integer(j, from, n)) to.Set(key, I(n));
}

// A number as decimal text, or a non-empty text copied.
void CopyNumberOrText(const json& j, const char* from, Value& to, const char* key) {
  std::int64_t n = 0;
  if (Integer(j, from, n)) to.Set(key, S(std::to_string(n)));
  else CopyText(j, from, to, key);
}

// Turns the camel-case xmux keys into the option names. The first five end up as text whether they
// came as a number or a string, so 16 becomes "16", and only the keep-alive period stays an
// integer. The map is empty if no key was usable, which is why callers check its size before
// storing it.
Value ReuseMap(const json& xmux) {
  Value m = Map();
  for (auto [from, to] : {std::pair{"maxConnections", "max-connections"}, {"maxConcurrency", "max-concurrency"},
                          {"cMaxReuseTimes", "c-max-reuse-times"}, {"hMaxRequestTimes", "h-max-request-times"},
                          {"hMaxReusableSecs", "h-max-reusable-secs"}})
    CopyNumberOrText(xmux, from, m, to);
  CopyInteger(xmux, "hKeepAlivePeriod", m, "h-keep-alive-period");
  return m;
}

// Builds the separate server, TLS and transport options for the download direction from
// "downloadSettings". Absent or unusable fields are simply left out, so the result may be empty
// and parseXHTTPExtra then stores nothing.
Value DownloadMap(const json& d) {
  Value m = Map();
  CopyText(d, "address", m, "server");
  CopyInteger(d, "port", m, "port");
  std::string security = Lower(Text(d, "security"));
  // "reality" also switches "tls" on and reads tlsSettings; its own key and short id are added
  // further down. Any other security value leaves all TLS options out.
  if (security == "tls" || security == "reality") {
    m.Set("tls", B(true));
    if (const json* tls = Object(d, "tlsSettings")) {
      CopyText(*tls, "serverName", m, "servername");
      CopyText(*tls, "fingerprint", m, "client-fingerprint");
      auto alpn = tls->find("alpn");
      if (alpn != tls->end() && alpn->is_array()) {
        std::vector<std::string> items;
        for (const auto& a : *alpn)
          if (a.is_string()) items.push_back(a.get<std::string>());
        // Entries that are not strings have been dropped, so a list with nothing usable sets no
        // "alpn" at all.
        if (!items.empty()) m.Set("alpn", List(items));
      }
      auto insecure = tls->find("allowInsecure");
      // Only a JSON true turns verification off; a text such as "true" or a number has no effect.
      if (insecure != tls->end() && insecure->is_boolean() && insecure->get<bool>()) m.Set("skip-cert-verify", B(true));
    }
    if (security == "reality") {
      if (const json* reality = Object(d, "realitySettings")) {
        Value r = Map();
        CopyText(*reality, "publicKey", r, "public-key");
        CopyText(*reality, "shortId", r, "short-id");
        if (r.Size() > 0) m.Set("reality-opts", std::move(r));
      }
    }
  }
  if (const json* x = Object(d, "xhttpSettings")) {
    CopyText(*x, "path", m, "path");
    CopyText(*x, "host", m, "host");
    if (const json* headers = Object(*x, "headers"); headers && !headers->empty())
      m.Set("headers", FromJSONFloat(*headers));
    // The reuse settings of the download side sit one level deeper, under
    // xhttpSettings.extra.xmux, and are converted by the same ReuseMap as the main ones.
    if (const json* extra = Object(*x, "extra")) {
      if (const json* xmux = Object(*extra, "xmux"); xmux && !xmux->empty()) {
        Value reuse = ReuseMap(*xmux);
        if (reuse.Size() > 0) m.Set("reuse-settings", std::move(reuse));
      }
    }
  }
  return m;
}

// Prepares a link for the skipped-link report, since the text after the scheme can hold the user's
// id. A line without "://" has no part known to be harmless, so it becomes asterisks of the same
// length.
std::string MaskedLine(std::string_view line) {
  std::size_t sep = line.find("://");
  if (sep == std::string_view::npos) return std::string(line.size(), '*');
  return MaskLine(line.substr(0, sep), line.substr(sep + 3));
}

}  // namespace

// Adds the options found in the "extra" JSON to a map the caller has already begun. It writes no
// "path", "host" or "mode", so those values from the link stay as they are. Fields of an
// unexpected type are ignored one by one and do not spoil the rest.
void parseXHTTPExtra(const json& extra, Value& options) {
  if (!extra.is_object()) return;
  auto noGrpc = extra.find("noGRPCHeader");
  if (noGrpc != extra.end() && noGrpc->is_boolean() && noGrpc->get<bool>()) options.Set("no-grpc-header", B(true));
  CopyText(extra, "xPaddingBytes", options, "x-padding-bytes");
  auto obfsMode = extra.find("xPaddingObfsMode");
  // Unlike noGRPCHeader, where only true is stored, an explicit false is passed on here as well.
  if (obfsMode != extra.end() && obfsMode->is_boolean()) options.Set("x-padding-obfs-mode", B(obfsMode->get<bool>()));
  CopyText(extra, "xPaddingKey", options, "x-padding-key");
  CopyText(extra, "xPaddingHeader", options, "x-padding-header");
  CopyText(extra, "xPaddingPlacement", options, "x-padding-placement");
  CopyText(extra, "xPaddingMethod", options, "x-padding-method");
  CopyText(extra, "uplinkHttpMethod", options, "uplink-http-method");
  // The "sessionID..." spelling wins when both are present; an empty one counts as absent and
  // falls back to the shorter name. The key below follows the same rule.
  if (NonEmptyText(extra, "sessionIDPlacement")) CopyText(extra, "sessionIDPlacement", options, "session-placement");
  else CopyText(extra, "sessionPlacement", options, "session-placement");
  if (NonEmptyText(extra, "sessionIDKey")) CopyText(extra, "sessionIDKey", options, "session-key");
  else CopyText(extra, "sessionKey", options, "session-key");
  CopyText(extra, "sessionIDTable", options, "session-table");
  // The length may be a text or a number but is stored as text either way: 16 becomes "16".
  if (NonEmptyText(extra, "sessionIDLength")) {
    CopyText(extra, "sessionIDLength", options, "session-length");
  } else {
    std::int64_t n = 0;
    if (Integer(extra, "sessionIDLength", n)) options.Set("session-length", S(std::to_string(n)));
  }
  CopyText(extra, "seqPlacement", options, "seq-placement");
  CopyText(extra, "seqKey", options, "seq-key");
  CopyText(extra, "uplinkDataPlacement", options, "uplink-data-placement");
  CopyText(extra, "uplinkDataKey", options, "uplink-data-key");
  CopyInteger(extra, "uplinkChunkSize", options, "uplink-chunk-size");
  CopyInteger(extra, "scMaxEachPostBytes", options, "sc-max-each-post-bytes");
  CopyInteger(extra, "scMinPostsIntervalMs", options, "sc-min-posts-interval-ms");
  if (const json* xmux = Object(extra, "xmux"); xmux && !xmux->empty()) {
    Value reuse = ReuseMap(*xmux);
    if (reuse.Size() > 0) options.Set("reuse-settings", std::move(reuse));
  }
  if (const json* d = Object(extra, "downloadSettings")) {
    Value download = DownloadMap(*d);
    if (download.Size() > 0) options.Set("download-settings", std::move(download));
  }
}

// Fills `entry` with everything the VLESS and VMess URL forms share; the callers add their own
// fields, such as flow or cipher, afterwards. On an error `entry` is only partly filled, so the
// caller must discard it.
Error handleVShareLink(NameRegistry& registry, const URL& link, std::string_view scheme, Value& entry) {
  entry.Set("name", S(uniqueName(registry, link.Fragment)));
  std::string server = link.Hostname(), port = link.Port();
  if (server.empty()) return Error::New("url.Hostname() is empty");
  if (port.empty()) return Error::New("url.Port() is empty");
  Params p(link.Query());
  entry.Set("type", S(std::string(scheme)));
  entry.Set("server", S(server));
  entry.Set("port", S(port));
  entry.Set("uuid", S(link.Username));
  entry.Set("udp", B(true));

  std::string security = Lower(p.q("security"));
  // The suffix test accepts "xtls" as well as "tls".
  if (EndsWith(security, "tls") || security == "reality") {
    entry.Set("tls", B(true));
    std::string fp = p.q("fp");
    // Without "fp" the fingerprint is "chrome", so an entry with TLS on always names one.
    entry.Set("client-fingerprint", S(fp.empty() ? "chrome" : fp));
    p.SetList(entry, "alpn", "alpn");
    if (std::string pcs = p.q("pcs"); !pcs.empty()) entry.Set("fingerprint", S(pcs));
  }
  if (std::string sni = p.q("sni"); !sni.empty()) entry.Set("servername", S(sni));
  // The presence of a public key decides this, not the security value. The short id is stored even
  // when the link has none, as an empty text.
  if (std::string pbk = p.q("pbk"); !pbk.empty()) {
    Value reality = Map();
    reality.Set("public-key", S(pbk));
    reality.Set("short-id", S(p.q("sid")));
    entry.Set("reality-opts", std::move(reality));
  }
  std::string packetEncoding = p.q("packetEncoding");
  // "packet" selects packet-addr and "none" selects neither; anything else, including a missing
  // parameter, turns xudp on.
  if (packetEncoding == "packet") entry.Set("packet-addr", B(true));
  else if (packetEncoding != "none") entry.Set("xudp", B(true));

  std::string network = Lower(p.q("type"));
  if (network.empty()) network = "tcp";
  std::string headerType = Lower(p.q("headerType"));
  // The link's "http" and the entry's "http" differ. type=tcp with headerType=http becomes "http",
  // while type=http becomes "h2". The else matters: as two separate ifs, the first result would at
  // once be turned into "h2".
  if (network == "tcp" && headerType == "http") network = "http";
  else if (network == "http") network = "h2";
  entry.Set("network", S(network));

  if (network == "h2") {
    // Here the path is a single text and the host a list, whereas the "http" branch below wants
    // the path as a list and keeps the host under its headers.
    Value h2 = Map();
    std::string path = p.q("path");
    h2.Set("path", S(path.empty() ? "/" : path));
    if (std::string host = p.q("host"); !host.empty()) h2.Set("host", List({host}));
    entry.Set("h2-opts", std::move(h2));
  } else if (network == "grpc") {
    Value grpc = Map();
    grpc.Set("grpc-service-name", S(p.q("serviceName")));
    entry.Set("grpc-opts", std::move(grpc));
  } else if (network == "http") {
    Value http = Map();
    std::string path = p.q("path");
    http.Set("path", List({path.empty() ? "/" : path}));
    if (std::string method = p.q("method"); !method.empty()) http.Set("method", S(method));
    Value headers = Map();
    if (std::string host = p.q("host"); !host.empty()) headers.Set("Host", List({host}));
    http.Set("headers", std::move(headers));
    entry.Set("http-opts", std::move(http));
  } else if (network == "xhttp") {
    Value x = Map();
    for (const char* k : {"path", "host", "mode"})
      if (std::string v = p.q(k); !v.empty()) x.Set(k, S(v));
    if (std::string extra = p.q("extra"); !extra.empty()) {
      // With exceptions turned off, bad JSON comes back as a discarded value. The link is then
      // kept with just its path, host and mode.
      json j = json::parse(extra, nullptr, false);
      if (!j.is_discarded() && j.is_object()) parseXHTTPExtra(j, x);
    }
    entry.Set("xhttp-opts", std::move(x));
  } else if (network == "ws" || network == "httpupgrade") {
    Value headers = Map();
    // Each converted link gets its own random pick, so converting the same link twice can give
    // different entries.
    headers.Set("User-Agent", S(RandUserAgent()));
    headers.Set("Host", S(p.q("host")));
    Value ws = Map();
    ws.Set("path", S(p.q("path")));
    ws.Set("headers", std::move(headers));
    if (std::string ed = p.q("ed"); !ed.empty()) {
      std::int64_t n = 0;
      std::string err;
      // A size that is not a number rejects the whole link, unlike the JSON form, which keeps the
      // entry and leaves its path as written.
      if (!Atoi(ed, n, err)) return Error::New(Sprintf("bad WebSocket max early data size: %v", err));
      // WebSocket takes the size itself: ed=2048 gives max-early-data 2048. For httpupgrade the
      // number only has to parse; its value is dropped and a flag is set.
      if (network == "ws") {
        ws.Set("max-early-data", I(n));
        ws.Set("early-data-header-name", S("Sec-WebSocket-Protocol"));
      } else {
        ws.Set("v2ray-http-upgrade-fast-open", B(true));
      }
    }
    // Must come after the "ed" block, so that an explicit header name replaces the default set
    // there.
    if (std::string eh = p.q("eh"); !eh.empty()) ws.Set("early-data-header-name", S(eh));
    entry.Set("ws-opts", std::move(ws));
  }
  return {};
}

// Appends one entry for a usable link and nothing otherwise. A line that does not parse as a URL
// is dropped silently, while a link that parses but lacks a host or port, or has a bad "ed", is
// reported in masked form.
void ConvertVless(NameRegistry& names, std::string_view line, std::vector<Value>& out) {
  auto [u, uerr] = ParseURL(line);
  if (uerr) return;
  // Host and port may come as one Base64 block.
  std::string decoded;
  // tryDecodeBase64 returns true when the text was not Base64, so the negated test is the success
  // case. The host has to be replaced before handleVShareLink asks for the host name and port.
  if (!tryDecodeBase64(u.Host, decoded)) u.Host = decoded;
  Value e = Map();
  if (Error err = handleVShareLink(names, u, "vless", e)) {
    ReportSkippedLink(Sprintf("error:%s line:%s", err.Text(), MaskedLine(line)));
    return;
  }
  Params p(u.Query());
  if (std::string flow = Lower(p.q("flow")); !flow.empty()) e.Set("flow", S(flow));
  if (std::string enc = p.q("encryption"); !enc.empty()) e.Set("encryption", S(enc));
  out.push_back(std::move(e));
}

namespace {

// Converts the JSON form, whose short keys differ from the URL parameters. "ps" must be a string,
// though it may be empty; without it the link is dropped silently. Other missing fields get a
// default or are left out.
void VmessJSON(NameRegistry& names, const json& j, std::vector<Value>& out) {
  if (!IsText(j, "ps")) return;
  Value e = Map();
  e.Set("name", S(uniqueName(names, Text(j, "ps"))));
  e.Set("type", S("vmess"));
  // Passes on the JSON value itself instead of requiring a string, as links may write the port or
  // "aid" as a number or as text. A missing key gives a default Value.
  auto copy = [&](const char* from) {
    auto it = j.find(from);
    return it == j.end() ? Value() : FromJSONFloat(*it);
  };
  e.Set("server", copy("add"));
  e.Set("port", copy("port"));
  e.Set("uuid", copy("id"));
  e.Set("alterId", j.contains("aid") ? copy("aid") : I(0));
  e.Set("udp", B(true));
  e.Set("xudp", B(true));
  // A missing or non-string "tls" gives false here, so the key is always set, unlike in the URL
  // form.
  e.Set("tls", B(IsText(j, "tls") && EndsWith(Lower(Text(j, "tls")), "tls")));
  e.Set("skip-cert-verify", B(false));
  e.Set("cipher", S(NonEmptyText(j, "scy") ? Text(j, "scy") : "auto"));
  CopyText(j, "sni", e, "servername");

  std::string network;
  if (IsText(j, "net")) {
    network = Lower(Text(j, "net"));
    // Here type "http" wins over whatever "net" says, while the URL form asks for tcp as well. As
    // there, a plain "http" net means "h2". Without a "net" string, network stays empty and no
    // transport options are written below.
    if (IsText(j, "type") && Text(j, "type") == "http") network = "http";
    else if (network == "http") network = "h2";
    e.Set("network", S(network));
  }
  // The list comes as one comma-separated text: "h2,http/1.1" becomes two items.
  if (IsText(j, "tls") && IsText(j, "alpn")) e.Set("alpn", List(Split(Text(j, "alpn"), ',')));

  if (network == "h2") {
    Value h2 = Map();
    h2.Set("path", S(NonEmptyText(j, "path") ? Text(j, "path") : "/"));
    if (NonEmptyText(j, "host")) h2.Set("host", List({Text(j, "host")}));
    e.Set("h2-opts", std::move(h2));
  } else if (network == "ws" || network == "httpupgrade") {
    Value ws = Map();
    Value headers = Map();
    if (NonEmptyText(j, "host")) headers.Set("Host", S(Text(j, "host")));
    std::string path = "/";
    if (NonEmptyText(j, "path")) {
      path = Text(j, "path");
      // The path may carry early-data settings as a query. For "/ray?ed=2048" on ws, n becomes
      // 2048, "ed" is removed and the path is rebuilt from what remains, so the setting is not
      // sent to the server as part of the path.
      auto [pu, puerr] = ParseURL(path);
      if (!puerr) {
        QueryValues query = pu.Query();
        std::string ed = query.Get("ed");
        std::int64_t n = 0;
        std::string err;
        // An "ed" that is not a number is skipped, leaving the path exactly as written.
        if (!ed.empty() && Atoi(ed, n, err)) {
          if (network == "ws") {
            ws.Set("max-early-data", I(n));
            ws.Set("early-data-header-name", S("Sec-WebSocket-Protocol"));
          } else {
            ws.Set("v2ray-http-upgrade-fast-open", B(true));
          }
          query.Del("ed");
          pu.RawQuery = query.Encode();
          path = pu.String();
        }
        // Runs after the "ed" block so that an explicit name replaces the default one. "eh" itself
        // is not taken out of the path.
        if (std::string eh = query.Get("eh"); !eh.empty()) ws.Set("early-data-header-name", S(eh));
      }
    }
    ws.Set("path", S(path));
    ws.Set("headers", std::move(headers));
    e.Set("ws-opts", std::move(ws));
  } else if (network == "grpc") {
    Value grpc = Map();
    // The JSON form has no service name key of its own; the name travels in "path".
    grpc.Set("grpc-service-name", copy("path"));
    e.Set("grpc-opts", std::move(grpc));
  } else if (network == "http") {
    Value http = Map();
    http.Set("path", List({NonEmptyText(j, "path") ? Text(j, "path") : "/"}));
    Value headers = Map();
    if (NonEmptyText(j, "host")) headers.Set("Host", List({Text(j, "host")}));
    http.Set("headers", std::move(headers));
    e.Set("http-opts", std::move(http));
  }
  out.push_back(std::move(e));
}

}  // namespace

// Handles both link forms: `rest` is tried as Base64 first, and true from tryDecodeBase64 means it
// was not, so the line is read as a URL. Otherwise the decoded text must be a JSON object, and
// anything else is dropped without a report.
void ConvertVmess(NameRegistry& names, std::string_view line, std::string_view rest, std::vector<Value>& out) {
  std::string decoded;
  if (tryDecodeBase64(rest, decoded)) {
    auto [u, uerr] = ParseURL(line);
    if (uerr) return;
    Value e = Map();
    if (Error err = handleVShareLink(names, u, "vmess", e)) {
      ReportSkippedLink(Sprintf("error:%s line:%s", err.Text(), MaskedLine(line)));
      return;
    }
    // handleVShareLink leaves the two VMess-only fields unset, so both are filled in here: alterId
    // is fixed at 0, and the cipher comes from "encryption" or defaults to "auto".
    e.Set("alterId", I(0));
    std::string cipher = Params(u.Query()).q("encryption");
    e.Set("cipher", S(cipher.empty() ? "auto" : cipher));
    out.push_back(std::move(e));
    return;
  }
  json j = json::parse(decoded, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  VmessJSON(names, j, out);
}

}  // namespace ostrel::convert::detail
