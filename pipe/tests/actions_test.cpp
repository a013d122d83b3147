// The bytes every method puts on the pipe, a request as the client writes it
// and a reply as the core writes it, and the client's reading of each reply.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "pipe/actions.hpp"

namespace talvane::pipe {
namespace {

// The tests pin the pipe's format from both sides. Bytes runs a method's typed request and reply
// through the encoders, and the result is compared with text written out by hand through Req and
// Rep, so a change in key order, escaping or reply code shows up as a mismatch. The other tests
// take the opposite direction, from text back to records: ReadRequest as the core reads a request,
// ReadReply as the client reads a reply. The id "r1" and the auth "s" are fixed in Bytes, Req and
// Rep alike and must be changed in all three together.
struct Wire {
  std::string name;
  std::string request;
  std::string reply;
};

// M supplies the request type, the reply type and the name, so a row whose values do not fit the
// method's own types fails to compile.
template <class M>
Wire Bytes(const typename M::Request& request, typename M::Reply reply) {
  Wire w{std::string(M::kName), EncodeRequest(M::kName, RequestData(request), "r1", "s"), ""};
  // The code has to be taken before the next statement moves the reply away. Folding both calls
  // into the arguments of EncodeReply would leave their order open, and the code could then be
  // read from a moved-from reply.
  const int code = ReplyCode(reply);
  w.reply = EncodeReply("r1", M::kName, ReplyData(std::move(reply)), code);
  return w;
}

// The data goes in as raw JSON text, so the caller writes its quotes: "null" gives "data":null,
// while a path needs its own quotes inside the raw string. Records travel as JSON text inside a
// JSON string, which is why their expected data is full of escaped quotes.
std::string Req(const std::string& method, const std::string& data) {
  return R"({"method":")" + method + R"(","data":)" + data + R"(,"id":"r1","auth":"s"})";
}
// The code is 0 unless a row says otherwise. In the table a failed Outcome keeps 0 and is told by
// its text, while a failed OrError is sent with -1.
std::string Rep(const std::string& method, const std::string& data, int code = 0) {
  return R"({"id":"r1","method":")" + method + R"(","data":)" + data + R"(,"code":)" + std::to_string(code) + "}";
}

// Two members are set and the rest left unset; the expected text holds just those two keys, so an
// unset member must be left out, not written as null.
UpdateRequest PortAndLan() {
  UpdateRequest r;
  r.mixedPort = 7890;
  r.allowLan = true;
  return r;
}

// Some values here are false, an empty text or an empty list on purpose: they are set, so they
// must still be written, as "allow-lan":false, "external-controller":"" and "route-address":[].
// The round-trip test uses the same record.
UpdateRequest EveryClientSetting() {
  UpdateRequest r;
  // The members are filled by position, in the order enable, device, auto-route, stack,
  // dns-hijack, route-address; reordering the struct would shift these values.
  r.tun = TunUpdate{true, "Talvane", true, "mixed", std::vector<std::string>{"any:53"}, std::vector<std::string>{}};
  r.mixedPort = 7890;
  r.allowLan = false;
  r.findProcessMode = "off";
  r.mode = "rule";
  r.logLevel = "error";
  r.ipv6 = true;
  r.tcpConcurrent = true;
  r.externalController = "";
  r.unifiedDelay = true;
  return r;
}

// One request and one reply of each method; a method with two forms of
// reply (or of request) has a second row.
TEST(PipeActions, WireBytesOfEveryMethod) {
  struct Case {
    Wire got;
    std::string request;
    std::string reply;
  };
  // The expected texts are literals, so they do not follow a change in the encoders. Some rows
  // hold a rule of their own. The selected map is given as b, a and must come out as a, b.
  // GetConfig sends a bare path when nothing is omitted, and an object with "path" and "omit"
  // otherwise. AsyncTestDelay without a result replies with an empty text, not null.
  const std::vector<Case> cases = {
      {Bytes<InitVorta>({"/h", 10, "s"}, true),
       Req("initVorta", R"("{\"home-dir\":\"/h\",\"version\":10,\"ipc-auth\":\"s\"}")"), Rep("initVorta", "true")},
      {Bytes<GetIsInit>({}, false), Req("getIsInit", "null"), Rep("getIsInit", "false")},
      {Bytes<ForceGc>({}, true), Req("forceGc", "null"), Rep("forceGc", "true")},
      {Bytes<Shutdown>({}, true), Req("shutdown", "null"), Rep("shutdown", "true")},
      {Bytes<ValidateConfig>(std::string("/h/profiles/1.yaml"), Outcome::Failed("bad file")),
       Req("validateConfig", R"("/h/profiles/1.yaml")"), Rep("validateConfig", R"("bad file")")},
      {Bytes<UpdateConfig>(PortAndLan(), Outcome::Done()),
       Req("updateConfig", R"("{\"mixed-port\":7890,\"allow-lan\":true}")"), Rep("updateConfig", R"("")")},
      // Every setting the client sends, in the order its record writes them.
      {Bytes<UpdateConfig>(EveryClientSetting(),
                           Outcome::Failed("invalid mode")),
       Req("updateConfig",
           R"("{\"tun\":{\"enable\":true,\"device\":\"Talvane\",\"auto-route\":true,\"stack\":\"mixed\",)"
           R"(\"dns-hijack\":[\"any:53\"],\"route-address\":[]},\"mixed-port\":7890,\"allow-lan\":false,)"
           R"(\"find-process-mode\":\"off\",\"mode\":\"rule\",\"log-level\":\"error\",\"ipv6\":true,)"
           R"(\"tcp-concurrent\":true,\"external-controller\":\"\",\"unified-delay\":true}")"),
       Rep("updateConfig", R"("invalid mode")")},
      {Bytes<GetConfig>({"/h/p.yaml", {}}, OrError<Json>{Json{{"mixed-port", 7890}, {"rules", nullptr}}, ""}),
       Req("getConfig", R"("/h/p.yaml")"), Rep("getConfig", R"({"mixed-port":7890,"rules":null})")},
      {Bytes<GetConfig>({"/h/p.yaml", {"proxies", "rules"}}, OrError<Json>{std::nullopt, "not a profile"}),
       Req("getConfig", R"("{\"path\":\"/h/p.yaml\",\"omit\":[\"proxies\",\"rules\"]}")"),
       Rep("getConfig", R"("not a profile")", -1)},
      {Bytes<SetupConfig>({{{"b", "y"}, {"a", "x"}}, "http://t/"}, Outcome::Failed("not initialized")),
       Req("setupConfig", R"("{\"selected-map\":{\"a\":\"x\",\"b\":\"y\"},\"test-url\":\"http://t/\"}")"),
       Rep("setupConfig", R"("not initialized")")},
      {Bytes<GetProxies>({}, Json{{"proxies", {{"DIRECT", {{"name", "DIRECT"}}}}}, {"all", {"GLOBAL"}}}),
       Req("getProxies", "null"), Rep("getProxies", R"({"proxies":{"DIRECT":{"name":"DIRECT"}},"all":["GLOBAL"]})")},
      {Bytes<ChangeProxy>({"G", "a"}, Outcome::Failed("Not found group")),
       Req("changeProxy", R"("{\"group-name\":\"G\",\"proxy-name\":\"a\"}")"),
       Rep("changeProxy", R"("Not found group")")},
      {Bytes<GetTraffic>(true, Traffic{5, 7}), Req("getTraffic", "true"),
       Rep("getTraffic", R"("{\"down\":5,\"up\":7}")")},
      {Bytes<GetTotalTraffic>(false, Traffic{}), Req("getTotalTraffic", "false"),
       Rep("getTotalTraffic", R"("{\"down\":0,\"up\":0}")")},
      {Bytes<ResetTraffic>({}, true), Req("resetTraffic", "null"), Rep("resetTraffic", "true")},
      {Bytes<AsyncTestDelay>({"a", "http://t/", 12000}, Delay{"http://t/", "a", 42}),
       Req("asyncTestDelay", R"("{\"proxy-name\":\"a\",\"timeout\":12000,\"test-url\":\"http://t/\"}")"),
       Rep("asyncTestDelay", R"("{\"url\":\"http://t/\",\"name\":\"a\",\"value\":42}")")},
      {Bytes<AsyncTestDelay>({"", "", 0}, std::nullopt),
       Req("asyncTestDelay", R"("{\"proxy-name\":\"\",\"timeout\":0,\"test-url\":\"\"}")"),
       Rep("asyncTestDelay", R"("")")},
      {Bytes<GetConnections>({}, JsonText{R"({"downloadTotal":0})"}), Req("getConnections", "null"),
       Rep("getConnections", R"("{\"downloadTotal\":0}")")},
      {Bytes<CloseConnections>({}, true), Req("closeConnections", "null"), Rep("closeConnections", "true")},
      {Bytes<ResetConnections>({}, true), Req("resetConnections", "null"), Rep("resetConnections", "true")},
      {Bytes<CloseConnection>(std::string("c1"), false), Req("closeConnection", R"("c1")"),
       Rep("closeConnection", "false")},
      {Bytes<GetExternalProviders>({}, JsonText{"[]"}), Req("getExternalProviders", "null"),
       Rep("getExternalProviders", R"("[]")")},
      {Bytes<GetExternalProvider>(std::string("sub"), JsonText{}), Req("getExternalProvider", R"("sub")"),
       Rep("getExternalProvider", R"("")")},
      {Bytes<UpdateGeoData>({"MMDB", "geoip.ostreldb"}, Outcome::Done()),
       Req("updateGeoData", R"("{\"geo-type\":\"MMDB\",\"geo-name\":\"geoip.ostreldb\"}")"),
       Rep("updateGeoData", R"("")")},
      {Bytes<UpdateExternalProvider>(std::string("sub"), Outcome::Failed("external provider is not exist")),
       Req("updateExternalProvider", R"("sub")"),
       Rep("updateExternalProvider", R"("external provider is not exist")")},
      {Bytes<SideLoadExternalProvider>({"sub", "proxies: []\n"}, Outcome::Done()),
       Req("sideLoadExternalProvider", R"("{\"providerName\":\"sub\",\"data\":\"proxies: []\\n\"}")"),
       Rep("sideLoadExternalProvider", R"("")")},
      {Bytes<StartLog>({}, true), Req("startLog", "null"), Rep("startLog", "true")},
      {Bytes<StopLog>({}, true), Req("stopLog", "null"), Rep("stopLog", "true")},
      {Bytes<StartListener>({}, OrError<Started>{Started{}, ""}), Req("startListener", "null"),
       Rep("startListener", "true")},
      {Bytes<StartListener>({}, OrError<Started>{std::nullopt, "mixed-port 7890: bind: address already in use"}),
       Req("startListener", "null"), Rep("startListener", R"("mixed-port 7890: bind: address already in use")", -1)},
      {Bytes<StopListener>({}, true), Req("stopListener", "null"), Rep("stopListener", "true")},
      {Bytes<GetCountryCode>(std::string("1.1.1.1"), std::string("AU")), Req("getCountryCode", R"("1.1.1.1")"),
       Rep("getCountryCode", R"("AU")")},
      {Bytes<GetMemory>({}, std::string("1048576")), Req("getMemory", "null"), Rep("getMemory", R"("1048576")")},
      {Bytes<DeleteFile>(std::string("/h/profiles/providers/3"), Outcome::Done()),
       Req("deleteFile", R"("/h/profiles/providers/3")"), Rep("deleteFile", R"("")")},
      {Bytes<Crash>({}, true), Req("crash", "null"), Rep("crash", "true")},
  };
  // A set, because a method with two rows puts its name in twice.
  std::set<std::string> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.got.name);
    EXPECT_EQ(c.got.request, c.request);
    EXPECT_EQ(c.got.reply, c.reply);
    covered.insert(c.got.name);
  }
  // Equality checks both ways: a method without a row fails here, and so does a row whose name is
  // not in kMethodNames.
  EXPECT_EQ(covered, std::set<std::string>(kMethodNames.begin(), kMethodNames.end()));
  // The set above would hide a name listed twice in kMethodNames, and the literal count also makes
  // adding or removing a method a deliberate change here.
  EXPECT_EQ(kMethodCount, 31u);
}

// Gives the refusal alone, which is empty when the text reads, so one comparison covers both
// outcomes.
template <class R>
std::string ReadError(std::string_view text) {
  return ReadRequest<R>(text).error;
}

// Every request record reads back from its own bytes into the same record.
TEST(PipeActions, RequestsReadAsTheyAreWritten) {
  // Records are compared by encoding them again, so they need no equality of their own. This shows
  // that reader and writer agree with each other; the form itself is pinned by the wire test
  // above.
  auto roundTrip = [](const auto& record) {
    using R = std::decay_t<decltype(record)>;
    // RequestData yields a JSON string that holds the record's text, so the text is taken out with
    // get before it is read, as the receiving end would have it.
    const Json written = RequestData(record);
    const RequestRead<R> read = ReadRequest<R>(written.get<std::string>());
    EXPECT_TRUE(read.ok()) << read.error;
    EXPECT_EQ(RequestData(read.value), written);
  };
  // The negative version checks that the number is read as signed.
  roundTrip(InitRequest{"/h", -3, "s"});
  roundTrip(SetupRequest{{{"b", "y"}, {"a", "x"}}, "http://t/"});
  roundTrip(EveryClientSetting());
  // These are the settings that EveryClientSetting leaves unset, so the two records together
  // exercise both groups. 65535 is the highest port number.
  UpdateRequest others;
  others.sniffing = false;
  others.interfaceName = "wg0";
  others.port = 1;
  others.socksPort = 2;
  others.redirPort = 3;
  others.tproxyPort = 65535;
  roundTrip(others);
  // With no member set the record has no keys, and that must still read without an error.
  roundTrip(UpdateRequest{});
  roundTrip(ChangeProxyRequest{"G", ""});
  roundTrip(TestDelayRequest{"a", "http://t/", 5000});
  roundTrip(GeoRequest{"MMDB", "geoip.ostreldb"});
  roundTrip(SideLoadRequest{"sub", "proxies: []\n"});

  // A partial update: tun holds two of its keys, a port is 0, and "extra" is a key the record does
  // not know, with a value of a type no setting here has.
  const RequestRead<UpdateRequest> update = ReadRequest<UpdateRequest>(
      R"({"tun":{"stack":"gvisor","route-address":["10.0.0.0/8"]},"mode":"global","socks-port":0,"extra":[1]})");
  // Asserted, since the checks below would otherwise look into a value that was never read.
  ASSERT_TRUE(update.ok()) << update.error;
  ASSERT_TRUE(update.value.tun);
  EXPECT_FALSE(update.value.tun->enable);
  EXPECT_EQ(update.value.tun->stack, "gvisor");
  EXPECT_EQ(update.value.tun->routeAddress, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(update.value.mode, "global");
  // A 0 that was sent counts as set and is written back below, whereas mixed-port, which was not
  // sent, stays unset.
  EXPECT_EQ(update.value.socksPort, 0);
  EXPECT_FALSE(update.value.mixedPort);
  // Writing the record again shows what was kept: "enable" was absent from tun and does not come
  // back as false.
  EXPECT_EQ(RequestData(update.value),
            R"({"tun":{"stack":"gvisor","route-address":["10.0.0.0/8"]},"mode":"global","socks-port":0})")
      << "an unknown key is dropped";

  // An absent or null key keeps the member's default.
  const RequestRead<SetupRequest> setup = ReadRequest<SetupRequest>(R"({"test-url":null,"selected-map":null})");
  ASSERT_TRUE(setup.ok());
  // The default is a real URL, so a null must not turn it into an empty text.
  EXPECT_EQ(setup.value.testURL, kDefaultTestURL);
  EXPECT_TRUE(setup.value.selectedMap.empty());
}

TEST(PipeActions, RequestReaderRefusals) {
  // One level over the limit, with the brackets balanced, so that depth is the one thing wrong
  // with the text.
  const std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  struct Case {
    std::string text;
    std::string init, setup, update, geo;  // the refusal of each record, "" when it reads
  };
  // A record checks the types of the keys it knows and passes over others. So
  // {"home-dir":1,"mode":true} is refused by init for home-dir and by update for mode, yet setup
  // reads it. The geo record wants a string under any key, known or not, and names the first
  // offender in the order of the text: with tun before ipv6 it names tun. A fraction such as 1.5
  // is refused for an int, not rounded.
  const Case cases[] = {
      {"not json", "invalid character in JSON text", "invalid character in JSON text",
       "invalid character in JSON text", "invalid character in JSON text"},
      {"[]", "cannot decode array into an object", "cannot decode array into an object",
       "cannot decode array into an object", "cannot decode array into an object"},
      {R"({"home-dir":)" + deep + "}", "JSON text nested deeper than 512 levels",
       "JSON text nested deeper than 512 levels", "JSON text nested deeper than 512 levels",
       "JSON text nested deeper than 512 levels"},
      {R"({"home-dir":1,"mode":true})", "cannot decode number into field home-dir of type string", "",
       "cannot decode boolean into field mode of type string", "cannot decode number into field home-dir of type string"},
      {R"({"version":"1"})", "cannot decode string into field version of type int", "", "", ""},
      {R"({"version":1.5,"mixed-port":2.5})", "cannot decode number into field version of type int", "",
       "cannot decode number into field mixed-port of type int",
       "cannot decode number into field version of type string"},
      {R"({"selected-map":[],"tun":1})", "", "cannot decode array into field selected-map of type map[string]string",
       "cannot decode number into field tun of type tunSchema",
       "cannot decode array into field selected-map of type string"},
      {R"({"selected-map":{"g":1},"tun":{"dns-hijack":"any:53"}})", "",
       "cannot decode number into field selected-map of type string",
       "cannot decode string into field dns-hijack of type []string",
       "cannot decode object into field selected-map of type string"},
      {R"({"tun":{"route-address":[1]},"ipv6":"yes"})", "", "",
       "cannot decode number into field route-address of type string",
       "cannot decode object into field tun of type string"},
      {R"({"ipv6":"yes"})", "", "", "cannot decode string into field ipv6 of type bool", ""},
      // A null is an absent key, but not to the string-only records.
      {R"({"geo-type":"MMDB","other":null})", "", "", "", "cannot decode null into field other of type string"},
      {R"({"geo-type":"MMDB","geo-name":"g","port":5})", "", "", "",
       "cannot decode number into field port of type string"},
  };
  for (const Case& c : cases) {
    // Cut to 60 characters because the deep row runs to more than a thousand.
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(ReadError<InitRequest>(c.text), c.init);
    EXPECT_EQ(ReadError<SetupRequest>(c.text), c.setup);
    EXPECT_EQ(ReadError<UpdateRequest>(c.text), c.update);
    EXPECT_EQ(ReadError<GeoRequest>(c.text), c.geo);
    EXPECT_EQ(ReadError<SideLoadRequest>(c.text), c.geo) << "read as the geo request is";
  }
  // Exactly the limit is allowed, and the four brackets inside the quoted text must not count, or
  // the depth would be 516. The braces are never closed, so the check measures nesting without
  // asking for valid JSON.
  EXPECT_TRUE(JsonDepthWithin(std::string(kMaxJsonDepth, '{') + R"("[[[[")"));
  EXPECT_FALSE(JsonDepthWithin(std::string(kMaxJsonDepth + 1, '{')));
}

TEST(PipeActions, EnvelopesKeepTheirForms) {
  // A text that is not UTF-8 is replaced in a reply rather than failing it.
  EXPECT_EQ(EncodeReply("", "message", Json{{"type", "log"}, {"data", "a\xff"}}, 0),
            "{\"id\":\"\",\"method\":\"message\",\"data\":{\"type\":\"log\",\"data\":\"a\xEF\xBF\xBD\"},\"code\":0}");
  // An error reply carries its text as data even where the method's usual data is an object, so
  // the code has to be read before the data.
  EXPECT_EQ(EncodeReply("r1", "getProxies", std::string(kUnauthorized), kCodeError),
            R"({"id":"r1","method":"getProxies","data":"unauthorized","code":-1})");
  // The client refuses to send such a text.
  EXPECT_THROW(EncodeRequest("deleteFile", "a\xff", "r1", ""), Json::exception);
}

// What the client reads of each form of reply; none when the data is not of
// the method's form or the reply failed.
TEST(PipeActions, ClientReadsEachFormOfReply) {
  // The first argument says whether the reply's code was one of success, the second is its data.
  // The text "true" is not the boolean true and gives none.
  EXPECT_EQ(ReadReply<bool>(true, true), true);
  EXPECT_EQ(ReadReply<bool>(true, "true"), std::nullopt);
  EXPECT_EQ(ReadReply<bool>(false, true), std::nullopt) << "a reply of code -1";

  // For an Outcome the empty text means done and any other text is the failure itself, so a reply
  // that reads may still be a failure.
  auto done = ReadReply<Outcome>(true, "");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ok());
  auto failed = ReadReply<Outcome>(true, "proxy not exist");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok());
  EXPECT_EQ(failed->error(), "proxy not exist");
  EXPECT_EQ(*failed, "proxy not exist");
  EXPECT_EQ(ReadReply<Outcome>(true, true), std::nullopt);
  // The data would fit an Outcome, but the failed code comes first: a refusal by the pipe is not
  // taken for the method's own failure.
  EXPECT_EQ(ReadReply<Outcome>(false, "unauthorized"), std::nullopt);

  // The data is a string with JSON inside, so reading it takes a second parse, the one that throws
  // on "not json" below.
  auto traffic = ReadReply<Traffic>(true, R"({"down":5,"up":7})");
  ASSERT_TRUE(traffic);
  EXPECT_EQ(traffic->down, 5);
  EXPECT_EQ(traffic->up, 7);
  // An empty text reads as zero traffic, not as none.
  auto none = ReadReply<Traffic>(true, "");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->down + none->up, 0);
  EXPECT_THROW(ReadReply<Traffic>(true, "not json"), Json::exception) << "a fault of the core the caller sees";

  auto delay = ReadReply<std::optional<Delay>>(true, R"({"url":"http://t/","name":"a","value":42})");
  // Two optionals are nested: the outer says that the reply had the right form, the inner that it
  // holds a delay. Both must be set before the fields are read.
  ASSERT_TRUE(delay && *delay);
  EXPECT_EQ((*delay)->url, "http://t/");
  EXPECT_EQ((*delay)->name, "a");
  EXPECT_EQ((*delay)->value, 42);
  auto undecoded = ReadReply<std::optional<Delay>>(true, "");
  // The outer is set and the inner empty, matching the empty text that the wire test expects for a
  // missing delay.
  ASSERT_TRUE(undecoded);
  EXPECT_FALSE(*undecoded);

  auto listening = ReadReply<OrError<Started>>(true, true);
  ASSERT_TRUE(listening);
  EXPECT_TRUE(listening->ok());
  // Unlike an Outcome, an OrError gives a value for a failed code too, because that is how its
  // error travels.
  auto refused = ReadReply<OrError<Started>>(false, "mixed-port 7890: busy");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok());
  EXPECT_EQ(refused->error, "mixed-port 7890: busy");
  // Anything but true is a failure, with its text when it is one.
  auto odd = ReadReply<OrError<Started>>(true, "odd");
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->ok());
  EXPECT_EQ(odd->error, "odd");
  // The error is empty here although the start failed, so success has to be asked of ok() and not
  // judged from an empty error.
  auto falseStart = ReadReply<OrError<Started>>(true, false);
  ASSERT_TRUE(falseStart);
  EXPECT_FALSE(falseStart->ok());
  EXPECT_EQ(falseStart->error, "");

  // The whole object is the value, and a key holding null must survive the reading.
  auto profile = ReadReply<OrError<Json>>(true, Json{{"rules", nullptr}});
  ASSERT_TRUE(profile && profile->ok());
  // The extra parentheses are needed: braces do not shield a comma from the preprocessor, which
  // would split the JSON into two macro arguments.
  EXPECT_EQ(*profile->value, (Json{{"rules", nullptr}}));
  auto unread = ReadReply<OrError<Json>>(false, "open /x: no such file");
  ASSERT_TRUE(unread);
  EXPECT_FALSE(unread->ok());
  EXPECT_EQ(unread->error, "open /x: no such file");
}

}  // namespace
}  // namespace talvane::pipe
