#include <random>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/convert/converter.hpp"
#include "core/kernel/common/convert/url.hpp"
#include "core/kernel/common/convert/util.hpp"

namespace ostrel::convert {
namespace {

using nlohmann::json;
using structure::Value;

constexpr std::string_view kFormatInvalid = "convert v2ray subscribe error: format invalid";

// The random User-Agent texts become "<ua>" so entries compare exactly.
json Scrub(json j) {
  if (j.is_object()) {
    for (auto& [k, v] : j.items()) {
      if (k == "User-Agent" && v.is_string() && !v.get<std::string>().empty()) v = "<ua>";
      else v = Scrub(v);
    }
  } else if (j.is_array()) {
    for (auto& v : j) v = Scrub(v);
  }
  return j;
}

json ToJson(const std::vector<Value>& entries) {
  json out = json::array();
  for (const auto& e : entries) out.push_back(Scrub(json::parse(structure::ToJSON(e).dump())));
  return out;
}

std::string B64(std::string_view s, bool padded = true) { return Base64Encode(s, padded); }
std::string B64URL(std::string_view s, bool padded = false) {
  std::string t = Base64Encode(s, padded);
  for (char& c : t) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return t;
}

struct Case {
  const char* name;
  std::string input;
  const char* expected;  // JSON array of entries
};

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [entries, err] = ConvertsV2Ray(c.input);
    json want = json::parse(c.expected);
    if (want.empty()) {
      EXPECT_EQ(err.Text(), kFormatInvalid);
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    EXPECT_EQ(ToJson(entries), want) << ToJson(entries).dump(1);
  }
}

TEST(ConvertsV2Ray, NothingUsableFails) {
  for (std::string in : {"", "\n\n\r\n", "not a link\nfoo:/bar\n", "unknown://x@y:1", "  ss://YWVz@h:1#x"}) {
    auto [entries, err] = ConvertsV2Ray(in);
    EXPECT_EQ(err.Text(), kFormatInvalid) << in;
    EXPECT_TRUE(entries.empty());
  }
}

TEST(ConvertsV2Ray, OneGoodLineAmongBad) {
  auto [entries, err] = ConvertsV2Ray(
      "garbage\nss://@:#\ntrojan://pw@h.example:443#good\nssr://!!!\nvmess://%%%\nmierus://u:p@h?port=1\n");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Find("name")->AsString(), "good");
}

TEST(ConvertsV2Ray, InputForms) {
  const std::string plain =
      "trojan://pw@a.example:443#A\r\nSS://aes-128-gcm:secret@b.example:8388#B\r\nhy2://auth@c.example#C\r\n";
  auto [want, werr] = ConvertsV2Ray(plain);
  ASSERT_FALSE(werr) << werr.Text();
  ASSERT_EQ(want.size(), 3u);
  json wantJson = ToJson(want);

  std::string std64 = B64(plain);
  std::string wrapped;
  for (std::size_t i = 0; i < std64.size(); i += 20) wrapped += std64.substr(i, 20) + "\r\n";
  std::string url64 = B64URL(plain + "?>?", false);
  const std::vector<std::pair<const char*, std::string>> forms = {
      {"standard padded", std64},
      {"standard unpadded", B64(plain, false)},
      {"CRLF-wrapped Base64", wrapped},
      {"surrounding white space", "\n  " + std64 + "  \n"},
      {"URL-safe padded", B64URL(plain, true)},
      {"URL-safe unpadded", B64URL(plain, false)},
  };
  for (const auto& [name, text] : forms) {
    SCOPED_TRACE(name);
    auto [got, err] = ConvertsV2Ray(text);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ToJson(got), wantJson);
  }
  // The URL-safe form really needed the URL alphabet.
  EXPECT_NE(url64.find_first_of("-_"), std::string::npos);
  EXPECT_EQ(ConvertsV2Ray(url64).value().size(), 3u);
  // The scheme is read without regard to case.
  EXPECT_EQ(wantJson[1]["type"], "ss");
}

TEST(UniqueName, RepeatsGetTwoDigitSuffixes) {
  NameRegistry r;
  EXPECT_EQ(uniqueName(r, "N"), "N");
  EXPECT_EQ(uniqueName(r, "N"), "N-01");
  EXPECT_EQ(uniqueName(r, "N"), "N-02");
  std::string last;
  for (int i = 3; i <= 100; ++i) last = uniqueName(r, "N");
  EXPECT_EQ(last, "N-100");
  // Suffixed names are not registered themselves.
  EXPECT_EQ(uniqueName(r, "A"), "A");
  EXPECT_EQ(uniqueName(r, "A"), "A-01");
  EXPECT_EQ(uniqueName(r, "A-01"), "A-01");
  EXPECT_EQ(uniqueName(r, ""), "");
  EXPECT_EQ(uniqueName(r, ""), "-01");

  auto [entries, err] = ConvertsV2Ray("trojan://a@h:1#N\ntrojan://a@h:1#N\nhttp://h:1#N\n");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].Find("name")->AsString(), "N-02");
}

TEST(TryDecodeBase64, Alphabets) {
  struct C {
    std::string in;
    bool ok;
    std::string out;
  };
  const std::vector<C> cases = {
      {B64("hi?>"), true, "hi?>"},                  // padded standard
      {B64URL("hi?>", true), true, "hi?>"},         // padded URL
      {B64("a?>", false), true, "a?>"},             // length 4: padded rules, no padding needed
      {B64("ab?>~", false), true, "ab?>~"},         // unpadded standard
      {B64URL("ab?>~", false), true, "ab?>~"},      // unpadded URL
      {"YWJj=", false, ""},
      {"a-b+", false, ""},                          // mixed alphabets
      {"!!!!", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    Error e = TryDecodeBase64(c.in, out);
    EXPECT_EQ(!e, c.ok) << c.in;
    if (c.ok) { EXPECT_EQ(out, c.out) << c.in; }
    else EXPECT_EQ(e.Text(), "invalid base64-encoded string");
  }
  EXPECT_EQ(urlSafe("a+b/c+"), "a-b_c-");
}

TEST(ShareLinks, Shadowsocks) {
  RunCases({
      {"SIP002 with URL-safe user info", "ss://" + B64URL("aes-256-gcm:pass") + "@1.2.3.4:8388#name",
       R"([{"name":"name","type":"ss","server":"1.2.3.4","port":"8388","cipher":"aes-256-gcm","password":"pass","udp":true}])"},
      {"padded standard user info", "ss://" + B64("chacha20-ietf-poly1305:pw") + "@h.example:1#x",
       R"([{"name":"x","type":"ss","server":"h.example","port":"1","cipher":"chacha20-ietf-poly1305","password":"pw","udp":true}])"},
      {"plain method and password", "ss://aes-128-gcm:se%40cret@[::1]:443#v6",
       R"([{"name":"v6","type":"ss","server":"::1","port":"443","cipher":"aes-128-gcm","password":"se@cret","udp":true}])"},
      {"2022 key", "ss://" + B64URL("2022-blake3-aes-128-gcm:" + B64("0123456789abcdef")) + "@h:2#k",
       R"([{"name":"k","type":"ss","server":"h","port":"2","cipher":"2022-blake3-aes-128-gcm","password":"MDEyMzQ1Njc4OWFiY2RlZg==","udp":true}])"},
      {"unknown method still read", "ss://" + B64URL("foo:bar") + "@h:3#u",
       R"([{"name":"u","type":"ss","server":"h","port":"3","cipher":"foo","password":"bar","udp":true}])"},
      {"whole block, outer name", "ss://" + B64("aes-256-gcm:pass@1.2.3.4:8388", false) + "#outer",
       R"([{"name":"outer","type":"ss","server":"1.2.3.4","port":"8388","cipher":"aes-256-gcm","password":"pass","udp":true}])"},
      {"udp over tcp", "ss://aes-128-gcm:p@h:1?uot=1#a\nss://aes-128-gcm:p@h:1?udp-over-tcp=true#b\nss://aes-128-gcm:p@h:1?uot=true#c",
       R"([{"name":"a","type":"ss","server":"h","port":"1","cipher":"aes-128-gcm","password":"p","udp":true,"udp-over-tcp":true},
           {"name":"b","type":"ss","server":"h","port":"1","cipher":"aes-128-gcm","password":"p","udp":true,"udp-over-tcp":true},
           {"name":"c","type":"ss","server":"h","port":"1","cipher":"aes-128-gcm","password":"p","udp":true}])"},
      {"obfs plugin", "ss://aes-128-gcm:p@h:1?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dcdn.example#o",
       R"([{"name":"o","type":"ss","server":"h","port":"1","cipher":"aes-128-gcm","password":"p","udp":true,
            "plugin":"obfs","plugin-opts":{"mode":"http","host":"cdn.example"}}])"},
      {"v2ray plugin with tls", "ss://aes-128-gcm:p@h:1?plugin=v2ray-plugin%3Btls%3Bhost%3Dw.example%3Bpath%3D%2Fws#v",
       R"([{"name":"v","type":"ss","server":"h","port":"1","cipher":"aes-128-gcm","password":"p","udp":true,
            "plugin":"v2ray-plugin","plugin-opts":{"mode":"","host":"w.example","path":"/ws","tls":true}}])"},
      {"plugin without options is ignored", "ss://aes-128-gcm:p@h:1?plugin=obfs-local#n",
       R"([{"name":"n","type":"ss","server":"h","port":"1","cipher":"aes-128-gcm","password":"p","udp":true}])"},
      {"no colon in decoded user info", "ss://" + B64URL("nocolon") + "@h:1#x", "[]"},
      {"padded whole block is not read", "ss://" + B64("aes-256-gcm:pass@1.2.3.4:8388") + "#x", "[]"},
      {"bad port", "ss://aes-128-gcm:p@h:8x#x", "[]"},
      {"bad escape in fragment", "ss://aes-128-gcm:p@h:1#%zz", "[]"},
  });
}

TEST(ShareLinks, ShadowsocksR) {
  std::string good = "h.example:8443:auth_aes128_md5:aes-256-cfb:tls1.2_ticket_auth:" + B64URL("pa ss") +
                     "/?obfsparam=" + B64URL("cdn.example") + "&protoparam=" + B64URL("1:k") +
                     "&remarks=" + B64URL("Node") + "&group=" + B64URL("g");
  std::string bare = "1.2.3.4:80:origin:rc4-md5:plain:" + B64URL("pw") + "/?remarks=";
  RunCases({
      {"full", "ssr://" + B64URL(good),
       R"([{"name":"Node","type":"ssr","server":"h.example","port":"8443","cipher":"aes-256-cfb","password":"pa ss",
            "obfs":"tls1.2_ticket_auth","protocol":"auth_aes128_md5","udp":true,"obfs-param":"cdn.example","protocol-param":"1:k"}])"},
      {"no parameters", "ssr://" + B64(bare),
       R"([{"name":"","type":"ssr","server":"1.2.3.4","port":"80","cipher":"rc4-md5","password":"pw","obfs":"plain","protocol":"origin","udp":true}])"},
      {"five fields", "ssr://" + B64URL("h:1:origin:rc4-md5:" + B64URL("pw") + "/?remarks="), "[]"},
      {"no /?", "ssr://" + B64URL("h:1:origin:rc4-md5:plain:" + B64URL("pw")), "[]"},
      {"not Base64", "ssr://%%%", "[]"},
      {"bad parameters", "ssr://" + B64URL("h:1:origin:rc4-md5:plain:cHc/?remarks=%zz"), "[]"},
  });
}

TEST(ShareLinks, Trojan) {
  RunCases({
      {"allowInsecure 1, ws", "trojan://pw@t.example:443?allowInsecure=1&sni=s.example&alpn=h2,http/1.1&type=WS&path=%2Fp&pcs=ab#T",
       R"([{"name":"T","type":"trojan","server":"t.example","port":"443","password":"pw","udp":true,"skip-cert-verify":true,
            "sni":"s.example","alpn":["h2","http/1.1"],"network":"ws","ws-opts":{"path":"/p","headers":{"User-Agent":"<ua>"}},
            "client-fingerprint":"chrome","fingerprint":"ab"}])"},
      {"allowInsecure yes, grpc", "trojan://pw@t.example:443?allowInsecure=yes&type=grpc&serviceName=svc&fp=firefox#G",
       R"([{"name":"G","type":"trojan","server":"t.example","port":"443","password":"pw","udp":true,"skip-cert-verify":false,
            "network":"grpc","grpc-opts":{"grpc-service-name":"svc"},"client-fingerprint":"firefox"}])"},
      {"no user information", "trojan://t.example:443?allowInsecure=True",
       R"([{"name":"","type":"trojan","server":"t.example","port":"443","password":"","udp":true,"skip-cert-verify":true,"client-fingerprint":"chrome"}])"},
      {"space in host", "trojan://pw@t example:443#x", "[]"},
  });
}

TEST(ShareLinks, Hysteria) {
  RunCases({
      {"full", "hysteria://h.example:8443?peer=p.example&obfs=xplus&alpn=h3&auth=secret&protocol=udp&upmbps=10&downmbps=50&insecure=1#H",
       R"([{"name":"H","type":"hysteria","server":"h.example","port":"8443","sni":"p.example","obfs":"xplus","alpn":["h3"],
            "auth_str":"secret","protocol":"udp","up":"10","down":"50","skip-cert-verify":true}])"},
      {"bare", "hysteria://h.example:1?up=5&upmbps=9",
       R"([{"name":"","type":"hysteria","server":"h.example","port":"1","sni":"","obfs":"","auth_str":"","protocol":"",
            "up":"5","down":"","skip-cert-verify":false}])"},
  });
}

TEST(ShareLinks, Hysteria2) {
  RunCases({
      {"hy2 without port", "hy2://auth@h.example?sni=s&insecure=1&obfs=salamander&obfs-password=op#A",
       R"([{"name":"A","type":"hysteria2","server":"h.example","port":"443","obfs":"salamander","obfs-password":"op","sni":"s",
            "skip-cert-verify":true,"password":"auth","fingerprint":"","down":"","up":""}])"},
      {"user and password kept escaped", "hysteria2://us%3Aer:p%40ss@h.example:9?alpn=h3&pinSHA256=ff&up=10&down=20#B",
       R"([{"name":"B","type":"hysteria2","server":"h.example","port":"9","obfs":"","obfs-password":"","sni":"",
            "skip-cert-verify":false,"alpn":["h3"],"password":"us%3Aer:p%40ss","fingerprint":"ff","down":"20","up":"10"}])"},
      {"no user", "hysteria2://h.example:9",
       R"([{"name":"","type":"hysteria2","server":"h.example","port":"9","obfs":"","obfs-password":"","sni":"",
            "skip-cert-verify":false,"fingerprint":"","down":"","up":""}])"},
  });
}

TEST(ShareLinks, Tuic) {
  RunCases({
      {"uuid and password", "tuic://uuid-1:pw@t.example:443?congestion_control=bbr&alpn=h3&sni=s&disable_sni=1&udp_relay_mode=quic#V5",
       R"([{"name":"V5","type":"tuic","server":"t.example","port":"443","udp":true,"uuid":"uuid-1","password":"pw",
            "congestion-controller":"bbr","alpn":["h3"],"sni":"s","disable-sni":true,"udp-relay-mode":"quic"}])"},
      {"token", "tuic://tok@t.example:443?disable_sni=true#V4",
       R"([{"name":"V4","type":"tuic","server":"t.example","port":"443","udp":true,"token":"tok"}])"},
  });
}

TEST(ShareLinks, AnyTLS) {
  RunCases({
      {"user only, name from address", "anytls://secret@a.example:443?sni=s&hpkp=h&insecure=1",
       R"([{"name":"a.example:443","type":"anytls","server":"a.example","port":"443","username":"secret","password":"secret",
            "sni":"s","fingerprint":"h","skip-cert-verify":true,"udp":true}])"},
      {"user and password", "anytls://u:p@a.example:443?insecure=true#N",
       R"([{"name":"N","type":"anytls","server":"a.example","port":"443","username":"u","password":"p",
            "sni":"","fingerprint":"","skip-cert-verify":false,"udp":true}])"},
      {"no port", "anytls://u@a.example#x", "[]"},
  });
}

TEST(ShareLinks, Mieru) {
  RunCases({
      {"port range and port", "mierus://u:p@m.example?port=1000-2000&port=3000&protocol=TCP&protocol=UDP&multiplexing=MULTIPLEXING_LOW#M",
       R"([{"name":"M:1000-2000/TCP","type":"mieru","server":"m.example","transport":"TCP","udp":true,"username":"u","password":"p",
            "port-range":"1000-2000","multiplexing":"MULTIPLEXING_LOW"},
           {"name":"M:3000/UDP","type":"mieru","server":"m.example","transport":"UDP","udp":true,"username":"u","password":"p",
            "port":3000,"multiplexing":"MULTIPLEXING_LOW"}])"},
      {"profile name, then server", "mierus://u:p@m.example?profile=prof&port=1&protocol=TCP\nmierus://m.example?port=2&protocol=TCP",
       R"([{"name":"prof:1/TCP","type":"mieru","server":"m.example","transport":"TCP","udp":true,"username":"u","password":"p","port":1},
           {"name":"m.example:2/TCP","type":"mieru","server":"m.example","transport":"TCP","udp":true,"username":"","password":"","port":2}])"},
      {"two ports one protocol", "mierus://u:p@m.example?port=1&port=2&protocol=TCP#M", "[]"},
      {"bad port drops the pair, name stays taken", "mierus://u:p@m.example?port=x&port=5&protocol=TCP&protocol=TCP#M\nmierus://u:p@m.example?port=x&protocol=TCP#M",
       R"([{"name":"M:5/TCP","type":"mieru","server":"m.example","transport":"TCP","udp":true,"username":"u","password":"p","port":5}])"},
  });
  // The dropped pair registered its name.
  auto [entries, err] = ConvertsV2Ray("mierus://m.example?port=x&protocol=T#M\ntrojan://pw@h:1#M:x/T");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Find("name")->AsString(), "M:x/T-01");
}

TEST(ShareLinks, HttpAndSocks) {
  RunCases({
      {"https with Base64 user info", "https://" + B64("user:pass", false) + "@p.example:443",
       R"([{"name":"p.example:443","type":"http","server":"p.example","port":"443","username":"user","password":"pass",
            "skip-cert-verify":false,"tls":true}])"},
      {"http plain user", "http://user:pw@p.example:8080#H",
       R"([{"name":"H","type":"http","server":"p.example","port":"8080","username":"user","password":"pw","skip-cert-verify":false,"tls":false}])"},
      {"socks5h, three parts", "socks5h://a:b@s.example:1080#S\nsocks://s.example:1080#T",
       R"([{"name":"S","type":"socks5","server":"s.example","port":"1080","username":"a","password":"b","skip-cert-verify":false,"tls":false},
           {"name":"T","type":"socks5","server":"s.example","port":"1080","username":"","password":"","skip-cert-verify":false,"tls":false}])"},
      {"socks5 with colons in Base64", "socks5://" + B64("a:b:c", false) + "@s.example:1",
       R"([{"name":"s.example:1","type":"socks5","server":"s.example","port":"1","username":"a","password":"","skip-cert-verify":false,"tls":false}])"},
      {"no port", "socks5://s.example#x\nhttp://:80#y", "[]"},
  });
}

TEST(ShareLinks, Vless) {
  RunCases({
      {"reality without fp", "vless://id-1@v.example:443?security=reality&pbk=PUB&sid=01&sni=s.example&flow=XTLS-RPRX-VISION&encryption=none#R",
       R"([{"name":"R","type":"vless","server":"v.example","port":"443","uuid":"id-1","udp":true,"tls":true,
            "client-fingerprint":"chrome","servername":"s.example","reality-opts":{"public-key":"PUB","short-id":"01"},
            "xudp":true,"network":"tcp","flow":"xtls-rprx-vision","encryption":"none"}])"},
      {"packet encodings", "vless://i@v:1?packetEncoding=none#a\nvless://i@v:1?packetEncoding=packet#b\nvless://i@v:1?packetEncoding=XUDP#c",
       R"([{"name":"a","type":"vless","server":"v","port":"1","uuid":"i","udp":true,"network":"tcp"},
           {"name":"b","type":"vless","server":"v","port":"1","uuid":"i","udp":true,"packet-addr":true,"network":"tcp"},
           {"name":"c","type":"vless","server":"v","port":"1","uuid":"i","udp":true,"xudp":true,"network":"tcp"}])"},
      {"tls, ws with early data", "vless://i@v:1?security=tls&fp=safari&alpn=h2&pcs=f&type=ws&path=%2Fw&host=h.example&ed=2048#w",
       R"([{"name":"w","type":"vless","server":"v","port":"1","uuid":"i","udp":true,"tls":true,"client-fingerprint":"safari",
            "alpn":["h2"],"fingerprint":"f","xudp":true,"network":"ws",
            "ws-opts":{"path":"/w","headers":{"User-Agent":"<ua>","Host":"h.example"},"max-early-data":2048,
                       "early-data-header-name":"Sec-WebSocket-Protocol"}}])"},
      {"httpupgrade fast open, eh", "vless://i@v:1?type=httpupgrade&ed=1&eh=X-Ed#u",
       R"([{"name":"u","type":"vless","server":"v","port":"1","uuid":"i","udp":true,"xudp":true,"network":"httpupgrade",
            "ws-opts":{"path":"","headers":{"User-Agent":"<ua>","Host":""},"v2ray-http-upgrade-fast-open":true,"early-data-header-name":"X-Ed"}}])"},
      {"tcp with http header", "vless://i@v:1?type=tcp&headerType=http&path=%2Fx&host=h&method=GET#t",
       R"([{"name":"t","type":"vless","server":"v","port":"1","uuid":"i","udp":true,"xudp":true,"network":"http",
            "http-opts":{"path":["/x"],"method":"GET","headers":{"Host":["h"]}}}])"},
      {"http means h2; grpc", "vless://i@v:1?type=http&host=h#h\nvless://i@v:1?type=grpc&serviceName=g#g",
       R"([{"name":"h","type":"vless","server":"v","port":"1","uuid":"i","udp":true,"xudp":true,"network":"h2",
            "h2-opts":{"path":"/","host":["h"]}},
           {"name":"g","type":"vless","server":"v","port":"1","uuid":"i","udp":true,"xudp":true,"network":"grpc",
            "grpc-opts":{"grpc-service-name":"g"}}])"},
      {"xhttp with bad extra", "vless://i@v:1?type=xhttp&path=%2Fx&host=h&mode=auto&extra=%7Bnot-json#x",
       R"([{"name":"x","type":"vless","server":"v","port":"1","uuid":"i","udp":true,"xudp":true,"network":"xhttp",
            "xhttp-opts":{"path":"/x","host":"h","mode":"auto"}}])"},
      {"Base64 host and port", "vless://i@" + B64("v.example:8443", false) + "?security=tls#b",
       R"([{"name":"b","type":"vless","server":"v.example","port":"8443","uuid":"i","udp":true,"tls":true,
            "client-fingerprint":"chrome","xudp":true,"network":"tcp"}])"},
      {"no port", "vless://i@v.example#n", "[]"},
  });
}

TEST(ShareLinks, XHTTPExtra) {
  json extra = {
      {"noGRPCHeader", true},
      {"xPaddingBytes", "100-1000"},
      {"xPaddingObfsMode", false},
      {"sessionPlacement", "path"},
      {"sessionIDKey", "sid"},
      {"sessionKey", "ignored"},
      {"sessionIDLength", 16.9},
      {"uplinkChunkSize", 1024.7},
      {"scMaxEachPostBytes", "not a number"},
      {"seqKey", ""},
      {"xmux", {{"maxConcurrency", "16-32"}, {"cMaxReuseTimes", 8}, {"hKeepAlivePeriod", 30.5}}},
      {"downloadSettings",
       {{"address", "d.example"},
        {"port", 443},
        {"security", "REALITY"},
        {"tlsSettings", {{"serverName", "s"}, {"alpn", {"h2", 3, "http/1.1"}}, {"allowInsecure", true}}},
        {"realitySettings", {{"publicKey", "pk"}, {"shortId", ""}}},
        {"xhttpSettings", {{"path", "/d"}, {"headers", {{"X", "y"}}}, {"extra", {{"xmux", {{"maxConnections", 4}}}}}}}}},
  };
  std::string line = "vless://i@v:1?type=xhttp&extra=" + QueryEscape(extra.dump()) + "#x";
  auto [entries, err] = ConvertsV2Ray(line);
  ASSERT_FALSE(err) << err.Text();
  json want = json::parse(R"({
    "no-grpc-header": true, "x-padding-bytes": "100-1000", "x-padding-obfs-mode": false,
    "session-placement": "path", "session-key": "sid", "session-length": "16", "uplink-chunk-size": 1024,
    "reuse-settings": {"max-concurrency": "16-32", "c-max-reuse-times": "8", "h-keep-alive-period": 30},
    "download-settings": {"server": "d.example", "port": 443, "tls": true, "servername": "s",
                          "alpn": ["h2", "http/1.1"], "skip-cert-verify": true,
                          "reality-opts": {"public-key": "pk"}, "path": "/d", "headers": {"X": "y"},
                          "reuse-settings": {"max-connections": "4"}}})");
  EXPECT_EQ(ToJson(entries)[0]["xhttp-opts"], want) << ToJson(entries)[0].dump(1);
}

// Each key of the XHTTP "extra" object is taken only with the kind its row
// names; everything else is left out.
TEST(ShareLinks, XHTTPExtraKinds) {
  struct Case {
    std::string name;
    json extra;
    std::string want;  // the "xhttp-opts" object
  };
  const Case cases[] = {
      {"no-grpc-header only when true", {{"noGRPCHeader", false}}, "{}"},
      {"no-grpc-header not from text", {{"noGRPCHeader", "true"}}, "{}"},
      {"obfs mode false is copied", {{"xPaddingObfsMode", false}}, R"({"x-padding-obfs-mode":false})"},
      {"obfs mode not from a number", {{"xPaddingObfsMode", 1}}, "{}"},
      {"texts", {{"xPaddingKey", "k"}, {"xPaddingHeader", "H"}, {"xPaddingPlacement", "query"},
                 {"xPaddingMethod", "tokenish"}, {"uplinkHttpMethod", "PUT"}, {"sessionIDTable", "abc"},
                 {"seqPlacement", "header"}, {"uplinkDataPlacement", "body"}, {"uplinkDataKey", "d"}},
       R"({"x-padding-key":"k","x-padding-header":"H","x-padding-placement":"query","x-padding-method":"tokenish",
           "uplink-http-method":"PUT","session-table":"abc","seq-placement":"header",
           "uplink-data-placement":"body","uplink-data-key":"d"})"},
      {"empty and non-text texts are left out", {{"xPaddingBytes", ""}, {"xPaddingKey", 5}, {"seqKey", nullptr}}, "{}"},
      {"session keys fall back to the older names", {{"sessionPlacement", "cookie"}, {"sessionKey", "s"}},
       R"({"session-placement":"cookie","session-key":"s"})"},
      {"an empty newer name falls back", {{"sessionIDPlacement", ""}, {"sessionPlacement", "query"}},
       R"({"session-placement":"query"})"},
      {"session length from text", {{"sessionIDLength", "8-16"}}, R"({"session-length":"8-16"})"},
      {"session length from a negative number", {{"sessionIDLength", -3.7}}, R"({"session-length":"-3"})"},
      {"session length not from a flag", {{"sessionIDLength", true}}, "{}"},
      {"integers cut toward zero", {{"uplinkChunkSize", -2.9}, {"scMaxEachPostBytes", 1e6}, {"scMinPostsIntervalMs", 30}},
       R"({"uplink-chunk-size":-2,"sc-max-each-post-bytes":1000000,"sc-min-posts-interval-ms":30})"},
      {"integers not from text", {{"uplinkChunkSize", "1024"}}, "{}"},
      {"huge numbers saturate", {{"scMaxEachPostBytes", 1e300}, {"uplinkChunkSize", -1e300}},
       R"({"sc-max-each-post-bytes":9223372036854775807,"uplink-chunk-size":-9223372036854775808})"},
      {"empty xmux", {{"xmux", json::object()}}, "{}"},
      {"xmux of unknown keys only", {{"xmux", {{"other", 1}}}}, "{}"},
      {"xmux texts, numbers and the keep-alive integer",
       {{"xmux", {{"maxConnections", 2.5}, {"hMaxRequestTimes", "600-900"}, {"hMaxReusableSecs", ""},
                  {"hKeepAlivePeriod", "30"}}}},
       R"({"reuse-settings":{"max-connections":"2","h-max-request-times":"600-900"}})"},
      {"download settings that give nothing", {{"downloadSettings", {{"security", "none"}}}}, "{}"},
      {"download settings not an object", {{"downloadSettings", "d.example"}}, "{}"},
      {"download tls without its settings", {{"downloadSettings", {{"security", "TLS"}, {"port", 8443.9}}}},
       R"({"download-settings":{"port":8443,"tls":true}})"},
      {"download reality without keys", {{"downloadSettings", {{"security", "reality"}, {"realitySettings", {{"publicKey", ""}}}}}},
       R"({"download-settings":{"tls":true}})"},
      {"download alpn without text items", {{"downloadSettings", {{"address", "d"}, {"security", "tls"},
                                                                 {"tlsSettings", {{"alpn", {1, 2}}, {"allowInsecure", "yes"}}}}}},
       R"({"download-settings":{"server":"d","tls":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = "vless://i@v:1?type=xhttp&extra=" + QueryEscape(c.extra.dump()) + "#x";
    auto [entries, err] = ConvertsV2Ray(line);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(ToJson(entries)[0]["xhttp-opts"], json::parse(c.want)) << ToJson(entries)[0].dump(1);
  }
}

TEST(ShareLinks, VmessJSON) {
  auto link = [](const json& j) { return "vmess://" + B64(j.dump()); };
  RunCases({
      {"ws with ed in path", link({{"ps", "W"}, {"add", "v.example"}, {"port", 443}, {"id", "u"}, {"aid", 0},
                                   {"net", "ws"}, {"host", "h"}, {"path", "/p?x=1&ed=2048&eh=Ed"}, {"tls", "tls"},
                                   {"sni", "s"}, {"alpn", "h2,http/1.1"}, {"scy", "aes-128-gcm"}}),
       R"([{"name":"W","type":"vmess","server":"v.example","port":443,"uuid":"u","alterId":0,"udp":true,"xudp":true,
            "tls":true,"skip-cert-verify":false,"cipher":"aes-128-gcm","servername":"s","network":"ws",
            "alpn":["h2","http/1.1"],
            "ws-opts":{"max-early-data":2048,"early-data-header-name":"Ed","path":"/p?eh=Ed&x=1","headers":{"Host":"h"}}}])"},
      {"tcp with type http", link({{"ps", "T"}, {"add", "a"}, {"port", "80"}, {"id", "u"}, {"net", "tcp"}, {"type", "http"}, {"host", "h"}}),
       R"([{"name":"T","type":"vmess","server":"a","port":"80","uuid":"u","alterId":0,"udp":true,"xudp":true,"tls":false,
            "skip-cert-verify":false,"cipher":"auto","network":"http","http-opts":{"path":["/"],"headers":{"Host":["h"]}}}])"},
      {"net http means h2", link({{"ps", "H"}, {"add", "a"}, {"port", "80"}, {"id", "u"}, {"aid", nullptr}, {"net", "HTTP"}, {"tls", ""}}),
       R"([{"name":"H","type":"vmess","server":"a","port":"80","uuid":"u","alterId":null,"udp":true,"xudp":true,"tls":false,
            "skip-cert-verify":false,"cipher":"auto","network":"h2","h2-opts":{"path":"/"}}])"},
      {"grpc copies path with its type", link({{"ps", "G"}, {"add", "a"}, {"port", 1}, {"id", "u"}, {"net", "grpc"}, {"path", 5}}),
       R"([{"name":"G","type":"vmess","server":"a","port":1,"uuid":"u","alterId":0,"udp":true,"xudp":true,"tls":false,
            "skip-cert-verify":false,"cipher":"auto","network":"grpc","grpc-opts":{"grpc-service-name":5}}])"},
      {"ps missing or a number", link({{"add", "a"}, {"port", 1}}) + "\n" + link({{"ps", 3}, {"add", "a"}}), "[]"},
      {"not an object", "vmess://" + B64("[1,2]") + "\nvmess://" + B64("{broken"), "[]"},
  });
  // The port keeps its JSON number type: a floating-point value.
  auto [entries, err] = ConvertsV2Ray(link({{"ps", "P"}, {"add", "a"}, {"port", 443}, {"id", "u"}}));
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].Find("port")->IsFloat());
  EXPECT_EQ(entries[0].Find("port")->AsFloat(), 443.0);
  EXPECT_FALSE(entries[0].Find("network"));
}

TEST(ShareLinks, VmessURL) {
  RunCases({
      {"defaults", "vmess://u@v.example:443?type=grpc&serviceName=s#U",
       R"([{"name":"U","type":"vmess","server":"v.example","port":"443","uuid":"u","udp":true,"xudp":true,"network":"grpc",
            "grpc-opts":{"grpc-service-name":"s"},"alterId":0,"cipher":"auto"}])"},
      {"encryption given", "vmess://u@v.example:443?encryption=aes-128-gcm#E",
       R"([{"name":"E","type":"vmess","server":"v.example","port":"443","uuid":"u","udp":true,"xudp":true,"network":"tcp",
            "alterId":0,"cipher":"aes-128-gcm"}])"},
  });
}

TEST(DisguiseValues, UserAgentsAndHosts) {
  const auto& uas = detail::UserAgents();
  ASSERT_EQ(uas.size(), 250u);
  EXPECT_EQ(uas[0],
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/65.0.3325.162 "
            "Safari/537.36");
  std::set<std::string> distinct(uas.begin(), uas.end());
  EXPECT_EQ(distinct.size(), 250u);
  for (const auto& ua : uas) EXPECT_NE(ua.find("Chrome/"), std::string::npos) << ua;
  EXPECT_TRUE(distinct.count(RandUserAgent()));

  HeaderSet h;
  SetUserAgent(h);
  EXPECT_TRUE(distinct.count(h["User-Agent"].at(0)));
  h["User-Agent"] = {"mine"};
  SetUserAgent(h);
  EXPECT_EQ(h["User-Agent"].at(0), "mine");
  h["User-Agent"] = {""};
  SetUserAgent(h);
  EXPECT_NE(h["User-Agent"].at(0), "");

  const auto& suffixes = detail::HostSuffixes();
  ASSERT_EQ(suffixes.size(), 20u);
  std::regex shape("[a-z0-9]{3}---[a-z0-9]{2}-[a-z0-9]{8}([.-].+)");
  for (int i = 0; i < 50; ++i) {
    std::string host = RandHost();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(host, m, shape)) << host;
    EXPECT_NE(std::find(suffixes.begin(), suffixes.end(), m[1].str()), suffixes.end()) << host;
  }
}

}  // namespace
}  // namespace ostrel::convert

namespace ostrel::convert {
namespace {

// Every cut-off form of a valid link of each scheme either converts or is
// skipped; none may crash or read past the text.
TEST(ShareLinks, TruncatedLinksNeverFault) {
  const std::vector<std::string> links = {
      "ss://" + B64URL("aes-256-gcm:pass") + "@1.2.3.4:8388?plugin=v2ray-plugin%3Btls%3Bhost%3Dw#n",
      "ss://" + B64("aes-256-gcm:pass@[::1]:8388", false) + "#outer",
      "ssr://" + B64URL("h:1:origin:rc4-md5:plain:" + B64URL("pw") + "/?remarks=" + B64URL("r")),
      "vmess://" + B64(R"({"ps":"W","add":"a","port":443,"net":"ws","path":"/p?ed=1&eh=x","tls":"tls","alpn":"h2"})"),
      "vmess://u@v.example:443?type=ws&ed=12#U",
      "vless://i@v:1?security=reality&pbk=P&type=xhttp&extra=%7B%22xmux%22%3A%7B%22maxConnections%22%3A1%7D%7D#x",
      "trojan://pw@[2001:db8::1]:443?type=ws&path=%2Fp#T",
      "hy2://us%3Aer:p%40ss@h.example?alpn=h3#B",
      "tuic://u:p@t.example:443?alpn=h3#T",
      "anytls://u:p@a.example:443#A",
      "mierus://u:p@m.example?port=1-2&port=3&protocol=TCP&protocol=UDP#M",
      "https://" + B64("user:pass", false) + "@p.example:443#H",
  };
  std::size_t converted = 0;
  for (const auto& link : links) {
    for (std::size_t n = 0; n <= link.size(); ++n) {
      auto [entries, err] = ConvertsV2Ray(link.substr(0, n));
      EXPECT_EQ(entries.empty(), static_cast<bool>(err));
      converted += entries.size();
    }
    // The whole link converts.
    EXPECT_FALSE(ConvertsV2Ray(link).err()) << link;
    // Bytes replaced by the characters the readers split on.
    std::mt19937 rng(static_cast<unsigned>(link.size()));
    const std::string special = std::string("%:@/?#[]=&;+-_ ,\x7f\xff\r") + '\0';
    for (int k = 0; k < 300; ++k) {
      std::string bad = link;
      for (int j = 0; j < 3; ++j) bad[rng() % bad.size()] = special[rng() % special.size()];
      auto [entries, err] = ConvertsV2Ray(bad);
      EXPECT_EQ(entries.empty(), static_cast<bool>(err));
    }
  }
  EXPECT_GT(converted, links.size());
}

}  // namespace
}  // namespace ostrel::convert
