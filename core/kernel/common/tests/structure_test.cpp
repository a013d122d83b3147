/*
 * Tests the path from YAML or JSON text to C++ records and back. ParseYAML or FromJSON builds a
 * Value tree, a Decoder copies that tree into a record, and AsJSON writes a record out again. The
 * records declared here carry one description each, in which a field's tag string gives its key
 * and options for each family, and the decoder or writer picks the family it works for.
 * SetFromYAML instead reads text straight over a record that already holds defaults. A further
 * group checks the YAML reader itself, including that reading a document in pieces gives the same
 * tree as reading it whole. Error texts are compared literally, so their wording, order, line and
 * column are part of what is fixed.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"
#include "core/kernel/common/structure/yaml.hpp"

namespace ostrel::structure {
namespace {

// A few option records in the shape the outbound and group parsers use.
struct WsOptions {
  std::string Path;
  std::map<std::string, std::string> Headers;
};
OSTREL_RECORD(WsOptions);

// Both options are optional in each family that names them, so no test has to supply them. They
// sit in a base so that the tests can check that inherited keys appear at the top level of the
// derived record, not under a nested key.
struct BasicOption {
  std::string Interface;
  int RoutingMark = 0;
};
OSTREL_RECORD(BasicOption);

// Holds one field for each kind of target the decoder handles: narrow and wide integers, signed
// and unsigned, two widths of float, text, lists, bytes, an optional nested record and a raw
// Value. The differing widths matter, because the range errors in the tests name the exact type,
// such as uint16 or int8.
struct ProxyOption : BasicOption {
  std::string Name;
  std::string Server;
  std::uint16_t Port = 0;
  bool SkipCertVerify = false;
  bool UDP = false;
  std::vector<std::string> ALPN;
  std::vector<std::uint8_t> Key;
  std::optional<WsOptions> WsOpts;
  // The non-empty default makes a wrong write visible: the field is tagged "-" in all its
  // families, so a decode that offers the keys Ignored and ignored must still leave "keep" here.
  std::string Ignored = "keep";
  std::int8_t Small = 0;
  std::int64_t Big = 0;
  std::uint32_t Mark = 0;
  double Ratio = 0;
  float Ratio32 = 0;
  std::string Text;
  // Takes whatever subtree the source has without converting it, so {x: [1, 2]} arrives as a map
  // whose x is still a list of two.
  Value Any;
};
OSTREL_RECORD(ProxyOption);

OSTREL_DESCRIBE(WsOptions, f) {
  f.Field("Path", &WsOptions::Path, "proxy:path,omitempty json:path");
  f.Field("Headers", &WsOptions::Headers, "proxy:headers,omitempty json:headers,omitempty");
}

OSTREL_DESCRIBE(BasicOption, f) {
  f.Field("Interface", &BasicOption::Interface, "proxy:interface-name,omitempty group:interface-name,omitempty json:interface-name,omitempty");
  f.Field("RoutingMark", &BasicOption::RoutingMark, "proxy:routing-mark,omitempty group:routing-mark,omitempty json:routing-mark,omitempty");
}

OSTREL_DESCRIBE(ProxyOption, f) {
  // The squash option lifts the base's keys to the level of this record, so interface-name is read
  // beside name. The JSON form is flat too, with the base's fields first because the base is
  // described first.
  f.Base<BasicOption>("BasicOption", "proxy:,squash");
  // In the proxy family a field without omitempty is required, and leaving out its key is an
  // error. That makes name, server and port the minimum for a proxy decode. The group family marks
  // port omitempty and gives Server no tag, so there a map without a port decodes.
  f.Field("Name", &ProxyOption::Name, "proxy:name group:name json:name");
  f.Field("Server", &ProxyOption::Server, "proxy:server json:server");
  f.Field("Port", &ProxyOption::Port, "proxy:port group:port,omitempty json:port");
  f.Field("SkipCertVerify", &ProxyOption::SkipCertVerify,
          "proxy:skip-cert-verify,omitempty group:skip-cert-verify,omitempty json:skip-cert-verify,omitempty");
  f.Field("UDP", &ProxyOption::UDP, "proxy:udp,omitempty group:udp,omitempty json:udp");
  f.Field("ALPN", &ProxyOption::ALPN, "proxy:alpn,omitempty group:alpn,omitempty json:alpn,omitempty");
  // The json tag "-" here and on the numeric fields below keeps them out of the JSON form, so the
  // expected dumps stay short whatever these fields hold.
  f.Field("Key", &ProxyOption::Key, "proxy:key,omitempty group:key,omitempty json:-");
  f.Field("WsOpts", &ProxyOption::WsOpts, "proxy:ws-opts,omitempty group:ws-opts,omitempty json:ws-opts,omitempty");
  f.Field("Ignored", &ProxyOption::Ignored, "proxy:- group:- json:-");
  f.Field("Small", &ProxyOption::Small, "proxy:small,omitempty group:small,omitempty json:-");
  f.Field("Big", &ProxyOption::Big, "proxy:big,omitempty group:big,omitempty json:-");
  f.Field("Mark", &ProxyOption::Mark, "proxy:mark,omitempty group:mark,omitempty json:-");
  f.Field("Ratio", &ProxyOption::Ratio, "proxy:ratio,omitempty group:ratio,omitempty json:-");
  f.Field("Ratio32", &ProxyOption::Ratio32, "proxy:ratio32,omitempty group:ratio32,omitempty json:-");
  f.Field("Text", &ProxyOption::Text, "proxy:text,omitempty group:text,omitempty json:-");
  f.Field("Any", &ProxyOption::Any, "proxy:any,omitempty group:any,omitempty json:any,omitempty");
}

// A record with a remain field.
struct Plugin {
  std::string Mode;
  // Collects the keys that no other field claims. With mode, host and port in the source, Mode
  // takes the first and Rest ends up with the other two.
  std::map<std::string, Value> Rest;
};
OSTREL_RECORD(Plugin);
OSTREL_DESCRIBE(Plugin, f) {
  f.Field("Mode", &Plugin::Mode, "obfs:mode");
  f.Field("Rest", &Plugin::Rest, "obfs:,remain");
}

// A non-record field wrongly marked for squashing.
struct BadSquash {
  int X = 0;
};
OSTREL_RECORD(BadSquash);
OSTREL_DESCRIBE(BadSquash, f) { f.Field("X", &BadSquash::X, "proxy:x,squash"); }

// Parses text that a test expects to be valid. It uses EXPECT and not ASSERT because gtest's
// ASSERT macros return without a value and so cannot stand in a function that returns one; after a
// parse failure the caller still goes on with the returned value.
Value Yaml(std::string_view text) {
  auto [v, e] = ParseYAML(text);
  EXPECT_FALSE(e) << e.Text();
  return v;
}

// The three settings are the tag family, weak typing, and a key rewriter. With the rewriter a
// source key such as skip_cert_verify finds the field tagged skip-cert-verify; the group decoder
// has none and needs the dashes, though both ignore letter case.
Decoder ProxyDecoder() { return NewDecoder({"proxy", true, DefaultKeyRewriter}); }
Decoder GroupDecoder() { return NewDecoder({"group", true, {}}); }

// Supplies the three required proxy keys, so that a test appending one more line sees only the
// errors of that line. The variant without a port serves cases that write their own, since a
// second port key would be refused by the parser as a duplicate.
constexpr std::string_view kBase = "name: a\nserver: s\nport: 1\n";
constexpr std::string_view kNoPort = "name: a\nserver: s\n";


struct InheritedBase {
  std::string First;
  int Second = 0;
};
OSTREL_RECORD(InheritedBase);
OSTREL_DESCRIBE(InheritedBase, f) {
  f.Field("First", &InheritedBase::First, "yaml:first json:first");
  f.Field("Second", &InheritedBase::Second, "yaml:second json:second,omitempty");
}
struct InheritingRecord : InheritedBase {
  bool Own = false;
};
OSTREL_RECORD(InheritingRecord);
// Second is placed before Own and First after it, the reverse of the base's order. An output in
// the base's order would therefore show that the position of each Inherit call had been lost.
OSTREL_DESCRIBE(InheritingRecord, f) {
  f.Inherit(&InheritedBase::Second);
  f.Field("Own", &InheritingRecord::Own, "yaml:own json:own");
  f.Inherit(&InheritedBase::First);
}

struct InheritingRun : InheritedBase {};
OSTREL_RECORD(InheritingRun);
OSTREL_DESCRIBE(InheritingRun, f) { f.Inherit(&InheritedBase::First, &InheritedBase::Second); }

// A record places the fields of its base among its own, in its own order,
// with the keys and options of the base's description; a run of them keeps
// the base's order.
TEST(InheritTest, BaseFieldsTakeTheirKeysFromTheBase) {
  InheritingRecord r;
  ASSERT_FALSE(SetFromYAML("first: a\nsecond: 7\nown: true\n", r));
  EXPECT_EQ(r.First, "a");
  EXPECT_EQ(r.Second, 7);
  EXPECT_TRUE(r.Own);
  EXPECT_EQ(AsJSON(r).dump(), R"({"second":7,"own":true,"first":"a"})");
  r.Second = 0;
  EXPECT_EQ(AsJSON(r).dump(), R"({"own":true,"first":"a"})") << "omitempty as the base says";
  // The same bad input is read through the derived record and through a reference to its base.
  // Equal error texts show that an inherited field reports its key and type just as it does in the
  // base.
  EXPECT_EQ(SetFromYAML("second: x\n", r).Text(), SetFromYAML("second: x\n", static_cast<InheritedBase&>(r)).Text());
  InheritingRun run;
  run.First = "b";
  run.Second = 3;
  EXPECT_EQ(AsJSON(run).dump(), R"({"first":"b","second":3})");
}

// A key written once stands in every family that takes it, with that
// family's options; a family with its own tag keeps it.
TEST(KeyTagsTest, WritesTheKeyIntoEachFamily) {
  // Each row gives the key, the list of families, and the exact tag string expected. A family that
  // already carries a colon, as in "proxy:-", is copied unchanged; a bare one gets the key put
  // before its options, so "inbound,omitempty" becomes "inbound:password,omitempty". Extra spaces
  // between families collapse to one.
  const struct {
    std::string_view key, families, tags;
  } cases[] = {
      {"path", kBothEndsOptional, "proxy:path,omitempty inbound:path,omitempty json:path,omitempty"},
      {"password", "proxy inbound,omitempty json", "proxy:password inbound:password,omitempty json:password"},
      {"no-sse-header", "proxy:- inbound,omitempty json,omitempty",
       "proxy:- inbound:no-sse-header,omitempty json:no-sse-header,omitempty"},
      {"x", "  obfs,omitempty,squash   json ", "obfs:x,omitempty,squash json:x"},
      {"x", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeyTags(c.key, c.families), c.tags) << c.families;
    // Comparing the parsed tags as well as the strings shows that a generated tag means the same
    // to ParseTags as one spelled by hand. The vectors are made anew for each row so that no tags
    // carry over from the row before.
    std::vector<std::pair<std::string, std::string>> once, spelled;
    ParseTags(KeyTags(c.key, c.families), once);
    ParseTags(c.tags, spelled);
    EXPECT_EQ(once, spelled) << c.families;
  }
}

TEST(Decoder, RequiredFieldsAreReportedSorted) {
  ProxyOption o;
  Error e = ProxyDecoder().Decode(Yaml("name: a\nserver: s\n"), o);
  // The missing keys are sorted by name and not by the order of the fields: port comes before
  // server, although Server is described first. The empty quotes are the path of the root record.
  EXPECT_EQ(e.Text(), "'' has unset fields: port");
  e = ProxyDecoder().Decode(Yaml("name: a\n"), o);
  EXPECT_EQ(e.Text(), "'' has unset fields: port, server");
}

TEST(Decoder, KeyMatchingByFamily) {
  ProxyOption o;
  ASSERT_FALSE(ProxyDecoder().Decode(Yaml("name: a\nserver: s\nPort: 7\nskip_cert_verify: true\n"), o));
  EXPECT_EQ(o.Port, 7);
  EXPECT_TRUE(o.SkipCertVerify);

  ProxyOption g;
  ASSERT_FALSE(GroupDecoder().Decode(Yaml("name: a\nserver: s\nPort: 9\nskip_cert_verify: true\n"), g));
  EXPECT_EQ(g.Port, 9);
  // Without the rewriter skip_cert_verify matches no field. It raises no error either, so an
  // unmatched key passes silently and the field keeps its false.
  EXPECT_FALSE(g.SkipCertVerify) << "no rewriter in the group family";

  ProxyOption c;
  ASSERT_FALSE(GroupDecoder().Decode(Yaml("name: a\nserver: s\nSkip-Cert-Verify: true\n"), c));
  EXPECT_TRUE(c.SkipCertVerify);
}

TEST(Decoder, ScalarTable) {
  struct Case {
    std::string yaml;  // appended to the required keys
    std::string err;   // empty: must succeed
    // Called only when err is empty, so each row that expects success must supply a check: calling
    // an empty std::function throws. Rows that expect an error pass nullptr.
    std::function<void(const ProxyOption&)> check;
  };
  // Quoting decides the route a number takes. Quoted text is parsed for the target, so '-1' for an
  // unsigned port is a syntax error while '-129' for an int8 is out of range. A bare number is
  // already typed by YAML and only has to fit: 443.9 loses its fraction and becomes 443, while
  // 70000 is refused. Text accepts the prefixes 0x, 0o and 0b, a leading 0 for octal, and single
  // underscores between digits, so '017' is 15 and '08' fails.
  const std::vector<Case> cases = {
      {"port: '443'", "", [](auto& o) { EXPECT_EQ(o.Port, 443); }},
      {"port: '0x1bb'", "", [](auto& o) { EXPECT_EQ(o.Port, 443); }},
      {"port: 0x1bb", "", [](auto& o) { EXPECT_EQ(o.Port, 443); }},
      {"port: '0o17'", "", [](auto& o) { EXPECT_EQ(o.Port, 15); }},
      {"port: '017'", "", [](auto& o) { EXPECT_EQ(o.Port, 15); }},
      {"port: '0b101'", "", [](auto& o) { EXPECT_EQ(o.Port, 5); }},
      {"port: '1_000'", "", [](auto& o) { EXPECT_EQ(o.Port, 1000); }},
      {"port: 65535", "", [](auto& o) { EXPECT_EQ(o.Port, 65535); }},
      {"port: 443.9", "", [](auto& o) { EXPECT_EQ(o.Port, 443); }},
      {"port: 'abc'", "cannot parse 'port' as int: parsing \"abc\": invalid syntax", nullptr},
      {"port: '1__0'", "cannot parse 'port' as int: parsing \"1__0\": invalid syntax", nullptr},
      {"port: '08'", "cannot parse 'port' as int: parsing \"08\": invalid syntax", nullptr},
      {"port: '-1'", "cannot parse 'port' as int: parsing \"-1\": invalid syntax", nullptr},
      {"port: '70000'", "cannot parse 'port' as int: parsing \"70000\": value out of range", nullptr},
      // A number that does not fit is refused, never cut to 16 bits (4464).
      {"port: 70000", "'port' value 70000 out of range for type 'uint16'", nullptr},
      {"port: -1", "'port' value -1 out of range for type 'uint16'", nullptr},
      {"port: 1e9", "'port' value 1e9 out of range for type 'uint16'", nullptr},
      {"port: true", "'port' expected type 'uint16', got unconvertible type 'bool'", nullptr},
      {"small: 127", "", [](auto& o) { EXPECT_EQ(o.Small, 127); }},
      {"small: -128", "", [](auto& o) { EXPECT_EQ(o.Small, -128); }},
      {"small: 300", "'small' value 300 out of range for type 'int8'", nullptr},
      {"small: '-129'", "cannot parse 'small' as int: parsing \"-129\": value out of range", nullptr},
      {"big: -9223372036854775808", "", [](auto& o) { EXPECT_EQ(o.Big, INT64_MIN); }},
      {"big: '9223372036854775807'", "", [](auto& o) { EXPECT_EQ(o.Big, INT64_MAX); }},
      {"big: 9223372036854775808", "'big' value 9223372036854775808 out of range for type 'int64'", nullptr},
      {"big: '99999999999999999999'",
       "cannot parse 'big' as int: parsing \"99999999999999999999\": value out of range", nullptr},
      {"mark: 4294967295", "", [](auto& o) { EXPECT_EQ(o.Mark, 4294967295u); }},
      {"mark: 4294967296", "'mark' value 4294967296 out of range for type 'uint32'", nullptr},
      {"ratio: '2.5'", "", [](auto& o) { EXPECT_EQ(o.Ratio, 2.5); }},
      {"ratio: 3", "", [](auto& o) { EXPECT_EQ(o.Ratio, 3.0); }},
      {"ratio: 'x1'", "cannot parse 'ratio' as int: parsing \"x1\": invalid syntax", nullptr},
      {"ratio32: 1e39", "'ratio32' value 1e39 out of range for type 'float32'", nullptr},
      {"udp: 2", "", [](auto& o) { EXPECT_TRUE(o.UDP); }},
      {"udp: 0", "", [](auto& o) { EXPECT_FALSE(o.UDP); }},
      {"udp: 'true'", "'udp' expected type 'bool', got unconvertible type 'string'", nullptr},
      {"udp: 1.0", "'udp' expected type 'bool', got unconvertible type 'float64'", nullptr},
      {"text: 443", "", [](auto& o) { EXPECT_EQ(o.Text, "443"); }},
      // Numbers written in the text keep their spelling.
      {"text: 1.50", "", [](auto& o) { EXPECT_EQ(o.Text, "1.50"); }},
      {"text: 0123", "", [](auto& o) { EXPECT_EQ(o.Text, "0123"); }},
      {"text: true", "'text' expected type 'string', got unconvertible type 'bool'", nullptr},
      {"text: [a]", "'text' expected type 'string', got unconvertible type '[]interface {}'", nullptr},
      {"any: {x: [1, 2]}", "", [](auto& o) { EXPECT_EQ(o.Any.Find("x")->Size(), 2u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    ProxyOption o;
    // rfind with position 0 tests for a prefix. A row starting with "port:" gets the base without
    // a port, so its own value is the only one; the other rows, such as "small: 127", need the
    // full base to satisfy the required fields.
    std::string text = std::string(c.yaml.rfind("port:", 0) == 0 ? kNoPort : kBase) + c.yaml + "\n";
    Error e = ProxyDecoder().Decode(Yaml(text), o);
    if (c.err.empty()) {
      ASSERT_FALSE(e) << e.Text();
      c.check(o);
    } else {
      EXPECT_EQ(e.Text(), c.err);
    }
  }
}

TEST(Decoder, RealIntoTextWithoutSourceUsesExponentForm) {
  struct T {
    double in;
    std::string want;
  };
  for (const auto& t : std::vector<T>{{1.5, "1.5E+00"}, {100.0, "1E+02"}, {-0.25, "-2.5E-01"}}) {
    ProxyOption o;
    Value m = Yaml(kBase);
    // Value::Float makes a number that has no spelling from a document, unlike the 1.50 read from
    // YAML in the table above. The decoder must then format it itself, with an exponent of at
    // least two digits: 100.0 gives "1E+02".
    m.Set("text", Value::Float(t.in));
    ASSERT_FALSE(ProxyDecoder().Decode(m, o));
    EXPECT_EQ(o.Text, t.want);
  }
}

TEST(Decoder, WithoutWeakTypingOnlyExactKinds) {
  Decoder strict = NewDecoder({"proxy", false, {}});
  ProxyOption o;
  // The source has text before mark, but the errors come in the order of the description, with
  // mark before text. The port in kBase fails as well, being a signed YAML integer offered to an
  // unsigned field.
  Error e = strict.Decode(Yaml(std::string(kBase) + "small: '5'\ntext: 5\nmark: 5\n"), o);
  // YAML integers are signed: an unsigned field takes them only with weak
  // typing.
  EXPECT_EQ(e.Text(),
            "'port' expected type 'uint16', got unconvertible type 'int',"
            "'small' expected type 'int8', got unconvertible type 'string',"
            "'mark' expected type 'uint32', got unconvertible type 'int',"
            "'text' expected type 'string', got unconvertible type 'int'");
}

// A null satisfies the check for required fields, so no "unset fields" error appears, yet it
// writes nothing: the port stays at the 8080 set before the decode.
TEST(Decoder, NullKeepsDefaultAndCountsAsPresent) {
  ProxyOption o;
  o.Port = 8080;
  ASSERT_FALSE(ProxyDecoder().Decode(Yaml("name: a\nserver: s\nport: ~\n"), o));
  EXPECT_EQ(o.Port, 8080);
}

TEST(Decoder, NullListElements) {
  ProxyOption o;
  ASSERT_FALSE(ProxyDecoder().Decode(Yaml(std::string(kBase) + "alpn: [h2, null, h3]\n"), o));
  // With weak typing a null element becomes the element type's empty value and keeps its place, so
  // the list still has three entries. Without it the same null is an error that names the index.
  EXPECT_EQ(o.ALPN, (std::vector<std::string>{"h2", "", "h3"}));

  ProxyOption s;
  s.ALPN = {"old"};
  Error e = NewDecoder({"proxy", false, {}}).Decode(Yaml(std::string(kBase) + "alpn: [h2, null, h3]\n"), s);
  EXPECT_EQ(e.Text(), "'port' expected type 'uint16', got unconvertible type 'int','alpn[1]' can not be null");
  EXPECT_EQ(s.ALPN, std::vector<std::string>{"old"}) << "a failed list leaves the target unchanged";

  e = ProxyDecoder().Decode(Yaml(std::string(kBase) + "alpn: h2\n"), o);
  EXPECT_EQ(e.Text(), "'alpn' is not a slice");
  e = ProxyDecoder().Decode(Yaml(std::string(kBase) + "alpn: [h2, [x]]\n"), o);
  EXPECT_EQ(e.Text(), "'alpn[1]' expected type 'string', got unconvertible type '[]interface {}'");
}

TEST(Decoder, ByteListFromBase64) {
  ProxyOption o;
  ASSERT_FALSE(ProxyDecoder().Decode(Yaml(std::string(kBase) + "key: aGVsbG8=\n"), o));
  EXPECT_EQ(std::string(o.Key.begin(), o.Key.end()), "hello");
  ASSERT_FALSE(ProxyDecoder().Decode(Yaml(std::string(kBase) + "key: [1, 2, 255]\n"), o));
  // The record still holds the five bytes of "hello" from the decode before. Finding exactly three
  // bytes shows that a list replaces the old content and is not appended to it.
  EXPECT_EQ(o.Key, (std::vector<std::uint8_t>{1, 2, 255}));
  Error e = ProxyDecoder().Decode(Yaml(std::string(kBase) + "key: 'not base64!'\n"), o);
  // Only the beginning of the message is compared, up to the byte offset that follows it.
  EXPECT_EQ(e.Text().rfind("try decode 'key' by base64 error: illegal base64 data at input byte", 0), 0u)
      << e.Text();
  e = ProxyDecoder().Decode(Yaml(std::string(kBase) + "key: aGVsbG8\n"), o);
  EXPECT_TRUE(e) << "the padded form is required";
}

TEST(Decoder, MapEntriesAndNestedPaths) {
  ProxyOption o;
  Error e = ProxyDecoder().Decode(Yaml(std::string(kBase) + "ws-opts: {headers: {a: 1, b: null}}\n"), o);
  EXPECT_EQ(e.Text(), "filed ws-opts.headers[b] invalid");
  ASSERT_TRUE(o.WsOpts);
  // Unlike a failed list, which leaves its target alone, a map keeps the entries that decoded: a
  // arrives as the text "1" while b is reported. The optional record around it is also filled in,
  // although the decode as a whole returns an error.
  EXPECT_EQ(o.WsOpts->Headers, (std::map<std::string, std::string>{{"a", "1"}}));

  ProxyOption p;
  e = ProxyDecoder().Decode(Yaml(std::string(kBase) + "ws-opts: {path: {x: 1}}\n"), p);
  EXPECT_EQ(e.Text(), "'ws-opts.path' expected type 'string', got unconvertible type 'map[string]interface {}'");

  e = ProxyDecoder().Decode(Yaml(std::string(kBase) + "ws-opts: [1]\n"), p);
  EXPECT_EQ(e.Text(), "'ws-opts' expected a map, got 'slice'");
  e = ProxyDecoder().Decode(Yaml(std::string(kBase) + "ws-opts: {headers: x}\n"), p);
  EXPECT_EQ(e.Text(), "'ws-opts.headers' expected a map, got 'string'");
}

TEST(Decoder, SkippedSquashedAndRemainingFields) {
  ProxyOption o;
  ASSERT_FALSE(ProxyDecoder().Decode(
      Yaml(std::string(kBase) + "Ignored: x\nignored: y\ninterface-name: eth0\nrouting_mark: 255\n"), o));
  EXPECT_EQ(o.Ignored, "keep");
  EXPECT_EQ(o.Interface, "eth0");
  EXPECT_EQ(o.RoutingMark, 255);

  Plugin p;
  ASSERT_FALSE(NewDecoder({"obfs", true, {}}).Decode(Yaml("mode: tls\nhost: a.com\nport: 1\n"), p));
  EXPECT_EQ(p.Mode, "tls");
  ASSERT_EQ(p.Rest.size(), 2u);
  EXPECT_EQ(p.Rest["host"].AsString(), "a.com");

  // A squashed field has to be something whose keys can be lifted into the parent, and an int has
  // none. The message uses the field name X and the type int32, since the fault lies in the
  // description and not in the source.
  BadSquash b;
  Error e = ProxyDecoder().Decode(Yaml("x: 1\n"), b);
  EXPECT_EQ(e.Text(), "X: unsupported type for squash: int32");

  e = ProxyDecoder().Decode(Yaml("[1, 2]"), o);
  EXPECT_EQ(e.Text(), "'' expected a map, got 'slice'");
  // Value::Map is a sequence of key and value pairs, so a list can stand as a key. The tree is
  // built by hand to test the decoder's own check on keys, without relying on what the YAML reader
  // accepts.
  Value::Map odd;
  odd.push_back({Value::MakeSeq({Value::String("a")}), Value::Int(1)});
  e = ProxyDecoder().Decode(Value::MakeMap(odd), o);
  EXPECT_EQ(e.Text(), "'' needs a map with string keys, has 'slice' keys");
}

TEST(Decoder, ErrorsAreCollectedInFieldOrder) {
  ProxyOption o;
  Error e = ProxyDecoder().Decode(Yaml("name: a\nport: x\nudp: 'y'\n"), o);
  // Errors of single fields come first, in the order of the description, and the list of unset
  // fields closes the text. The parts are joined by a comma with no space after it.
  EXPECT_EQ(e.Text(),
            "cannot parse 'port' as int: parsing \"x\": invalid syntax,"
            "'udp' expected type 'bool', got unconvertible type 'string',"
            "'' has unset fields: server");
  EXPECT_EQ(o.Name, "a") << "fields that decoded stay";
}

TEST(Decoder, JsonFormByTheSameDescription) {
  ProxyOption o;
  o.Name = "n";
  o.Server = "s";
  o.Port = 443;
  o.Interface = "eth0";
  Json j = AsJSON(o);
  // The zero RoutingMark and the empty lists vanish through omitempty, while udp stays as false
  // because its json tag lacks that option. The same rule later keeps path in ws-opts and drops
  // the empty headers.
  EXPECT_EQ(j.dump(), R"({"interface-name":"eth0","name":"n","server":"s","port":443,"udp":false})");
  o.ALPN = {"h2"};
  o.WsOpts = WsOptions{"/p", {}};
  j = AsJSON(o);
  EXPECT_EQ(j["alpn"].dump(), R"(["h2"])");
  EXPECT_EQ(j["ws-opts"].dump(), R"({"path":"/p"})");
}

TEST(Decoder, JsonSourcesDecodeToo) {
  ProxyOption o;
  Json j = Json::parse(R"({"name":"a","server":"s","port":"8443","alpn":["h2"]})");
  ASSERT_FALSE(ProxyDecoder().Decode(FromJSON(j), o));
  EXPECT_EQ(o.Port, 8443);
  EXPECT_EQ(o.ALPN, std::vector<std::string>{"h2"});
}

// --- the YAML reader ---------------------------------------------------

TEST(Yaml, ScalarsResolveAsWritten) {
  // Quotes or a !!str tag make a scalar text whatever it looks like, and yes is text too, not a
  // boolean. Both ~ and a missing value are null. The integer l is the largest uint64, beyond
  // int64, and is therefore read through AsUint.
  Value v = Yaml(
      "a: \"123\"\nb: 123\nc: '1.5'\nd: 1.5\ne: true\nf: 'true'\ng: ~\nh:\ni: 0x1F\nj: 0o17\nk: -12\n"
      "l: 18446744073709551615\nm: !!str 5\nn: 1_000\no: .inf\np: yes\nq: |\n  line\n");
  EXPECT_EQ(v.Find("a")->kind(), Value::Kind::String);
  EXPECT_EQ(v.Find("a")->AsString(), "123");
  EXPECT_EQ(v.Find("b")->AsInt(), 123);
  EXPECT_TRUE(v.Find("c")->IsString());
  EXPECT_EQ(v.Find("d")->AsFloat(), 1.5);
  EXPECT_TRUE(v.Find("e")->AsBool());
  EXPECT_TRUE(v.Find("f")->IsString());
  EXPECT_TRUE(v.Find("g")->IsNull());
  EXPECT_TRUE(v.Find("h")->IsNull());
  EXPECT_EQ(v.Find("i")->AsInt(), 31);
  // The value 31 no longer tells how it was written. The original spelling is kept beside it,
  // which is what lets a text field receive a number exactly as the document has it.
  EXPECT_EQ(v.Find("i")->SourceText(), "0x1F");
  EXPECT_EQ(v.Find("j")->AsInt(), 15);
  EXPECT_EQ(v.Find("k")->AsInt(), -12);
  EXPECT_EQ(v.Find("l")->AsUint(), UINT64_MAX);
  EXPECT_TRUE(v.Find("m")->IsString());
  EXPECT_EQ(v.Find("n")->AsInt(), 1000);
  EXPECT_TRUE(v.Find("o")->IsFloat());
  EXPECT_TRUE(v.Find("p")->IsString());
  EXPECT_EQ(v.Find("q")->AsString(), "line\n");
  EXPECT_EQ(v.Find("b")->Line(), 2);
}

// Past a double's range a float is infinite only above it: below it, it is
// the subnormal or zero that it rounds to, not an infinity.
TEST(Yaml, FloatsPastTheRangeOfADouble) {
  struct Case {
    const char* text;
    double want;
  };
  const Case cases[] = {{"1e400", HUGE_VAL}, {"-1e400", -HUGE_VAL}, {"1e-400", 0.0},
                        {"-1e-400", -0.0},  {"9e-310", 9e-310},    {"4.9e-324", 4.9e-324}};
  for (const Case& c : cases) {
    Value v = Yaml(std::string("a: ") + c.text + "\n");
    ASSERT_TRUE(v.Find("a")->IsFloat()) << c.text;
    EXPECT_EQ(v.Find("a")->AsFloat(), c.want) << c.text;
    // The sign is checked apart because -0.0 == 0.0 holds: without this line -1e-400 could come
    // out as positive zero unnoticed.
    EXPECT_EQ(std::signbit(v.Find("a")->AsFloat()), std::signbit(c.want)) << c.text;
  }
}

TEST(Yaml, AnchorsAndMergeKeys) {
  Value v = Yaml(
      "base: &b {type: ss, port: 1, udp: true}\n"
      "extra: &e {port: 2, tfo: true}\n"
      "one:\n  name: x\n  <<: *b\n  port: 9\n"
      "two:\n  <<: [*e, *b]\n"
      "list: &l [1, 2]\n"
      "copy: *l\n");
  const Value* one = v.Find("one");
  ASSERT_TRUE(one);
  // The four entries are name, type, port and udp. The explicit port takes the place of the merged
  // one, so merging adds no second port entry.
  ASSERT_EQ(one->Size(), 4u);
  EXPECT_EQ(one->AsMap()[0].key.AsString(), "name");
  EXPECT_EQ(one->AsMap()[1].key.AsString(), "type") << "merged keys stand where << stood";
  EXPECT_EQ(one->Find("port")->AsInt(), 9) << "an explicit key wins over a merged one";
  EXPECT_TRUE(one->Find("udp")->AsBool());
  const Value* two = v.Find("two");
  EXPECT_EQ(two->Find("port")->AsInt(), 2) << "the first merged map wins";
  EXPECT_EQ(two->Size(), 4u);
  EXPECT_EQ(v.Find("copy")->Size(), 2u);

  EXPECT_EQ(ParseYAML("a:\n  <<: 5\n").err().Text(),
            "yaml: line 2: map merge requires map or sequence of maps as the value");
}

// Where two trees differ, kinds, texts, marks and all; empty when they agree.
std::string Differ(const Value& a, const Value& b, const std::string& at = "root") {
  if (a.kind() != b.kind()) return at + ": kind";
  if (a.Line() != b.Line() || a.Column() != b.Column())
    return at + ": mark " + std::to_string(a.Line()) + ":" + std::to_string(a.Column()) + " against " +
           std::to_string(b.Line()) + ":" + std::to_string(b.Column());
  if (a.HasSourceText() != b.HasSourceText() || a.SourceText() != b.SourceText()) return at + ": source text";
  if (!(a.IsSeq() || a.IsMap()) && !(a == b)) return at + ": value";
  if (a.IsSeq()) {
    if (a.AsSeq().size() != b.AsSeq().size()) return at + ": length";
    for (std::size_t i = 0; i < a.AsSeq().size(); ++i)
      if (std::string d = Differ(a.AsSeq()[i], b.AsSeq()[i], at + "[" + std::to_string(i) + "]"); !d.empty()) return d;
  }
  if (a.IsMap()) {
    if (a.AsMap().size() != b.AsMap().size()) return at + ": size";
    for (std::size_t i = 0; i < a.AsMap().size(); ++i) {
      const std::string here = at + "." + a.AsMap()[i].key.ScalarText();
      if (std::string d = Differ(a.AsMap()[i].key, b.AsMap()[i].key, here + " (key)"); !d.empty()) return d;
      if (std::string d = Differ(a.AsMap()[i].value, b.AsMap()[i].value, here); !d.empty()) return d;
    }
  }
  return {};
}

// A document read in pieces reads exactly as read whole, marks and source
// texts included; where the cut cannot be sure, it is not made at all.
TEST(Yaml, PiecesReadAsTheWhole) {
  struct Case {
    const char* name;
    const char* doc;
    bool cut;  // whether the pieces are expected to be used
  };
  const Case cases[] = {
      {"scalars and lists", "mode: rule\nport: 0x1bb\nrules:\n  - DOMAIN,a,DIRECT\n  - MATCH,DIRECT\nipv6: false\n",
       true},
      {"list at the key's indentation", "rules:\n- a\n- b\n- c\nmode: rule\n", true},
      {"items of several lines",
       "proxies:\n  - name: n1\n    type: ss\n    port: 1\n  - name: n2\n    port: 0o17\n  - {name: n3, udp: true}\n",
       true},
      {"comments and blank lines", "# head\n\na: 1\n# between\nrules:\n\n  # first\n  - x\n\n  - y # tail\n# end\n",
       true},
      {"block scalar with a dash inside", "rules:\n  - |\n    one\n    - not an item\n  - b\nz: 1\n", true},
      {"crlf line ends", "a: 1\r\nrules:\r\n  - x\r\n  - y\r\nb: 'q'\r\n", true},
      {"number key", "1: a\nrules:\n  - x\n  - y\n", true},
      {"block scalar before a key", "a: |\n  text\n\nb: 1\n", true},
      {"plain text over two lines", "a: one\n  two\nb: 1\n", true},
      {"quoted text over an item line", "rules:\n  - \"x\n  - y\"\nb: 1\n", false},
      {"single-quoted text over a key-like line", "a: 'x\nb: y'\nc: 1\n", false},
      {"flow map over a key-like line", "a: {x: 1,\nb: 2}\nc: 3\n", false},
      {"anchor used in its own piece", "rules:\n  - &r x\n  - *r\n", false},
      {"anchor used across pieces", "base: &b {x: 1}\nother:\n  <<: *b\n  y: 2\n", false},
      {"merge at the top", "<<: {a: 1}\nb: 2\n", false},
      {"duplicate top key", "a: 1\nb: 2\na: 3\n", false},
      {"quoted text over a key-like line", "a: \"x\nb: y\"\nc: 1\n", false},
      {"flow list over lines", "a: [1,\n2]\nb: 1\n", false},
      {"null key", "null: a\nb: c\n", false},
      {"document marker", "---\na: 1\nb: 2\n", false},
      {"list at the top", "- a\n- b\n", false},
      {"tab at a line start", "a: 1\n\tb: 2\nc: 3\n", false},
      {"error in a later piece", "a: 1\nb: [1, 2\nc: 3\nd: 4\n", false},
      {"item line out of place", "a:\n  - x\n  - y\n z: 1\nd: 4\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [whole, err] = ParseYAML(c.doc);
    // An empty optional means that the reader declined to cut the text. That is an allowed answer,
    // and distinct from a document whose value is null.
    std::optional<Value> pieces = detail::ParseYAMLInPieces(c.doc, 4, 1);
    if (err) {
      EXPECT_FALSE(pieces) << "a text the whole reading refuses was read in pieces";
      continue;
    }
    // A row with cut set must yield pieces. With cut unset, pieces may still come back, but then
    // they have to equal the whole reading, marks included.
    if (c.cut) {
      ASSERT_TRUE(pieces) << "not cut";
    }
    if (pieces) {
      EXPECT_EQ(Differ(*pieces, whole), "");
    }
  }
  // Nesting is counted from the top of the whole document: an item one level
  // too deep (through an alias, as the reader itself allows less) is refused
  // in pieces as it is whole.
  const std::string anchored = "&d " + std::string(300, '[') + std::string(300, ']');
  for (int levels : {210, 211}) {
    SCOPED_TRACE(levels);
    const std::string deep = std::string(levels, '[') + "*d" + std::string(levels, ']');
    const std::string doc = "a: 1\nrules:\n  - [" + anchored + ", " + deep + "]\n  - x\n";
    auto [whole, err] = ParseYAML(doc);
    EXPECT_EQ(static_cast<bool>(err), levels == 211) << err.Text();
    EXPECT_EQ(static_cast<bool>(detail::ParseYAMLInPieces(doc, 4, 1)), !err);
  }
}

// Large documents take the pieces by themselves: the result, the marks and
// the errors are the single reader's.
TEST(Yaml, LargeDocumentsReadInPieces) {
  std::string doc = "mixed-port: 7890\nproxies:\n";
  constexpr int kProxies = 4000, kRules = 20000;
  for (int i = 0; i < kProxies; ++i)
    doc += "  - name: node-" + std::to_string(i) + "\n    type: ss\n    port: " + std::to_string(1000 + i) +
           "\n    password: \"pw" + std::to_string(i) + "\"\n";
  doc += "rules:\n";
  for (int i = 0; i < kRules; ++i) doc += "  - DOMAIN-SUFFIX,site" + std::to_string(i) + ".example.com,DIRECT\n";
  ASSERT_GT(doc.size(), 600u << 10);
  const int firstRuleLine = 3 + 4 * kProxies + 1;

  auto [v, err] = ParseYAML(doc);
  ASSERT_FALSE(err) << err.Text();
  // ParseYAML gives no sign of which way it read the text, so this direct call shows that the
  // document can be cut at all. Without it the comparisons below could pass on the whole reading
  // alone.
  ASSERT_TRUE(detail::ParseYAMLInPieces(doc, 4, 64 << 10)) << "the document was not cut";
  const Value* rules = v.Find("rules");
  ASSERT_TRUE(rules && rules->IsSeq());
  ASSERT_EQ(rules->AsSeq().size(), static_cast<std::size_t>(kRules));
  EXPECT_EQ(rules->Line(), firstRuleLine);
  EXPECT_EQ(rules->AsSeq().back().AsString(), "DOMAIN-SUFFIX,site" + std::to_string(kRules - 1) + ".example.com,DIRECT");
  EXPECT_EQ(rules->AsSeq().back().Line(), firstRuleLine + kRules - 1);
  const Value* proxies = v.Find("proxies");
  ASSERT_TRUE(proxies && proxies->IsSeq());
  ASSERT_EQ(proxies->AsSeq().size(), static_cast<std::size_t>(kProxies));
  const Value& last = proxies->AsSeq().back();
  EXPECT_EQ(last.Find("port")->AsInt(), 1000 + kProxies - 1);
  EXPECT_EQ(last.Find("password")->AsString(), "pw" + std::to_string(kProxies - 1));
  EXPECT_EQ(last.Line(), 3 + 4 * (kProxies - 1));

  // What the pieces cannot read alone comes out as the whole reading has it.
  auto [merged, mergedErr] = ParseYAML("base: &b {x: 1}\n" + doc + "other:\n  <<: *b\n  y: 2\n");
  ASSERT_FALSE(mergedErr) << mergedErr.Text();
  EXPECT_EQ(merged.Find("other")->Find("x")->AsInt(), 1);
  EXPECT_EQ(ParseYAML(doc + "mixed-port: 1\n").err().Text(),
            "yaml: line " + std::to_string(firstRuleLine + kRules) +
                ": mapping key \"mixed-port\" already defined at line 1");
  EXPECT_EQ(ParseYAML(doc + "z: [1, 2\n").err().Text(),
            "yaml: line " + std::to_string(firstRuleLine + kRules) + ", column 4: end of sequence flow not found");
}

TEST(Yaml, Errors) {
  EXPECT_EQ(ParseYAML("a: [1, 2\n").err().Text().rfind("yaml: line ", 0), 0u);
  // A syntax error names the mistake's own line and column, also when the
  // reader only notices it many lines later.
  struct Case {
    const char* doc;
    const char* err;
  };
  // The position is that of the bracket left open, not of the place where parsing stops. In the
  // row with [[1], [2, 3 the inner lists do close, so the outer bracket at column 4 is blamed.
  // Brackets inside a block scalar, a comment or quoted text do not count as openers, and the
  // apostrophe in it's does not start a quoted text.
  const Case cases[] = {
      {"a: 1\nb: [1, 2\nc: 3\nd: 4\n", "yaml: line 2, column 4: end of sequence flow not found"},
      {"a: 1\nb: {x: 1\nc: 3\nd: 4\n", "yaml: line 2, column 4: end of map flow not found"},
      {"proxies:\n  - {name: a, type: ss\n  - {name: b}\nrules:\n  - MATCH,DIRECT\n",
       "yaml: line 2, column 5: end of map flow not found"},
      {"a: [[1], [2, 3\n  , 4]\nb: 1\nc: 2\n", "yaml: line 1, column 4: end of sequence flow not found"},
      {"s: |\n  if [ x\n  fi\nb: [1\nc: 2\n", "yaml: line 4, column 4: end of sequence flow not found"},
      {"a: 1 # [\nb: [1\nc: 2\n", "yaml: line 2, column 4: end of sequence flow not found"},
      {"a: \"x [\"\nb: {y: 1\nc: 2\n", "yaml: line 2, column 4: end of map flow not found"},
      {"a: it's\nb: [1\nc: 2\n", "yaml: line 2, column 4: end of sequence flow not found"},
      {"a:\n  - x\n  - y\n z: 1\nd: 4\n", "yaml: line 4, column 2: end of map not found"},
      {"a: 1\n\tb: 2\nc: 3\n", "yaml: line 2, column 1: illegal tab when looking for indentation"},
      {"a: 1\nb: c: d\ne: 3\n", "yaml: line 2, column 5: illegal map value"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseYAML(c.doc).err().Text(), c.err) << c.doc;
  EXPECT_EQ(ParseYAML("a: 1\nb: 2\na: 3\n").err().Text(), "yaml: line 3: mapping key \"a\" already defined at line 1");
  auto [empty, emptyErr] = ParseYAML("");
  EXPECT_FALSE(emptyErr);
  EXPECT_TRUE(empty.IsNull());

  // Nested aliases that would expand without bound are refused.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c, ++prev) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  Error e = ParseYAML(bomb).err();
  EXPECT_NE(e.Text().find("excessive aliasing"), std::string::npos) << e.Text();
  // An alias inside its own anchor's node nests without end.
  EXPECT_EQ(ParseYAML("a: 1\nb: &b [1, *b]\n").err().Text(), "yaml: line 2: exceeded max depth of 512");
}

// --- reading YAML over a pre-filled record -----------------------------

struct Section {
  bool Enable = false;
  std::uint32_t Timeout = 100;
  std::vector<std::string> Servers{"a", "b"};
  std::string Name = "dflt";
};
OSTREL_RECORD(Section);
OSTREL_DESCRIBE(Section, f) {
  f.Field("Enable", &Section::Enable, "yaml:enable json:enable");
  f.Field("Timeout", &Section::Timeout, "yaml:timeout json:timeout");
  f.Field("Servers", &Section::Servers, "yaml:servers json:servers");
  f.Field("Name", &Section::Name, "yaml:name json:name");
}

struct Top {
  std::int64_t Port = 0;
  Section Sec;
};
OSTREL_RECORD(Top);
OSTREL_DESCRIBE(Top, f) {
  f.Field("Port", &Top::Port, "yaml:port json:port");
  f.Field("Sec", &Top::Sec, "yaml:sec json:sec");
}

TEST(YamlRecord, PresentKeysReplaceAbsentKeysKeep) {
  Top t;
  // Keys that match no field are skipped without an error. Here Port is such a key, since this way
  // of reading takes letter case into account, while the Decoder would accept it for port.
  ASSERT_FALSE(SetFromYAML("port: 7\nsec:\n  enable: true\nunknown: 1\nPort: 9\n", t));
  EXPECT_EQ(t.Port, 7) << "keys match exactly";
  EXPECT_TRUE(t.Sec.Enable);
  EXPECT_EQ(t.Sec.Timeout, 100u);
  EXPECT_EQ(t.Sec.Servers, (std::vector<std::string>{"a", "b"}));

  Top u;
  ASSERT_FALSE(SetFromYAML("sec:\n  servers: [c]\n  name: 1.10\n", u));
  EXPECT_EQ(u.Sec.Servers, std::vector<std::string>{"c"});
  EXPECT_EQ(u.Sec.Name, "1.10");

  Top n;
  // A null acts by the kind of its target: the list is emptied, while the number keeps its default
  // of 100.
  ASSERT_FALSE(SetFromYAML("sec:\n  servers:\n  timeout:\n", n));
  EXPECT_TRUE(n.Sec.Servers.empty()) << "a null list clears it";
  EXPECT_EQ(n.Sec.Timeout, 100u);
}

// This reading is stricter than the weak decoder: a quoted "123" is no integer and 1 is no
// boolean. An integer for an unsigned field is accepted if it fits, which is why timeout fails on
// its range and not on its type. Each message gives the dotted path to the key and the line of the
// value.
TEST(YamlRecord, TypeErrorsNameTheKeyAndLine) {
  Top t;
  EXPECT_EQ(SetFromYAML("port: \"123\"\n", t).Text(),
            "yaml: line 1: 'port' expected type 'int64', got unconvertible type 'string'");
  EXPECT_EQ(SetFromYAML("sec:\n  timeout: 4294967296\n", t).Text(),
            "yaml: line 2: 'sec.timeout' value 4294967296 out of range for type 'uint32'");
  EXPECT_EQ(SetFromYAML("sec: [1]\n", t).Text(), "yaml: line 1: 'sec' expected a map, got 'slice'");
  EXPECT_EQ(SetFromYAML("sec:\n  enable: 1\n", t).Text(),
            "yaml: line 2: 'sec.enable' expected type 'bool', got unconvertible type 'int'");
}

}  // namespace
}  // namespace ostrel::structure
