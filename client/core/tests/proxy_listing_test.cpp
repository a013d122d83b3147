// The proxy listing's reading: what is kept of it, that it reads as the JSON
// reader reads, and the cut of a reply's data from its envelope.
#include <gtest/gtest.h>

#include <string>

#include "client/core/proxy_listing.hpp"
#include "client/core/reply_split.hpp"

namespace talvane::core {
namespace {

// An object of n keys k0 ... with key k3 repeated at the end: past the size
// where keys are found through an index.
std::string WideObject(int n) {
  std::string out = "{";
  for (int i = 0; i < n; ++i) out += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  return out + "\"k3\":\"last\"}";
}

// Texts with nothing to drop read exactly as the JSON reader reads them:
// the same values, keys in the same order, a repeated key in its first place
// with its last value.
TEST(ProxyListing, ReadsAsTheJsonReaderWhereNothingIsDropped) {
  const std::string cases[] = {
      R"({"proxies":{},"all":[]})",
      R"({"proxies":{"a":{"name":"a","type":"Shadowsocks"},"G":{"name":"G","type":"Selector","now":"a","all":["a"]}},"all":["G"]})",
      R"({"all":["G"],"proxies":{"b":{"type":"Direct"},"a":{"type":"Reject"},"b":{"type":"Pass"}}})",
      R"({"proxies":)" + WideObject(40) + R"(,"all":[1,2.5,-3,true,null,"x",[[{}],[]]]})",
      R"({"proxies":{"p":{"hidden":false,"testUrl":"http://t/","icon":"","now":"\u00e9\"x\""}}, "other":)" +
          WideObject(20) + "}",
      R"(  [ "not", "an", "object" ]  )",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ReadProxyListing(text).dump(), Json::parse(text).dump());
  }
}

// Of each proxy only what the groups read is kept, whatever the dropped
// values hold; keys at other depths stay.
TEST(ProxyListing, KeepsOfEachProxyWhatTheGroupsRead) {
  const std::string text = R"({
    "proxies": {
      "a": {"name": "a", "type": "Shadowsocks", "history": [{"time": "t", "delay": 3}], "udp": true,
            "extra": {"http://t/": {"alive": true, "history": [[1], {"x": {}}]}}, "now": "x"},
      "G": {"all": ["a"], "xudp": null, "name": "G", "type": "Selector", "hidden": true, "testUrl": "u",
            "icon": "i", "tfo": false}
    },
    "all": ["G"], "history": [1]
  })";
  const Json want = Json::parse(R"({
    "proxies": {
      "a": {"name": "a", "type": "Shadowsocks", "now": "x"},
      "G": {"all": ["a"], "name": "G", "type": "Selector", "hidden": true, "testUrl": "u", "icon": "i"}
    },
    "all": ["G"], "history": [1]
  })");
  EXPECT_EQ(ReadProxyListing(text).dump(), want.dump());
}

TEST(ProxyListing, BrokenTextIsRefused) {
  for (const char* text : {"", R"({"proxies":{"a":{"type":"x"})", R"({"proxies":{}} trailing)", "{\"a\":\"\xff\"}"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ReadProxyListing(text), Json::parse_error);
  }
}

TEST(ReplySplit, CutsTheMemberOutOfTheEnvelope) {
  struct Case {
    std::string text;
    const char* envelope;
    const char* value;
  } cases[] = {
      {R"({"id":"1","method":"getProxies","data":{"proxies":{}},"code":0})",
       R"({"id":"1","method":"getProxies","data":null,"code":0})", R"({"proxies":{}})"},
      {" {\n \"data\" :\t[1, {\"}\": \"]\\\"{\"}] , \"id\":\"2\" }\n",
       " {\n \"data\" :\tnull , \"id\":\"2\" }\n", "[1, {\"}\": \"]\\\"{\"}]"},
      {R"({"code":0,"data":"a \"text\" {","id":"x"})", R"({"code":0,"data":null,"id":"x"})", R"("a \"text\" {")"},
      {R"({"data":-1.5e3})", R"({"data":null})", "-1.5e3"},
      {R"({"data":null,"datum":true})", R"({"data":null,"datum":true})", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto split = SplitMember(c.text, "data");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->envelope, c.envelope);
    EXPECT_EQ(split->value, c.value);
  }
}

// Where the cut is not certain the text is left whole to the JSON reader.
TEST(ReplySplit, LeavesWhatItCannotCutCleanly) {
  const char* cases[] = {
      R"({"id":"1","code":0})",                  // no such member
      R"({"data":1,"id":"1","data":2})",         // repeated: the reader takes the last
      R"({"data":{"a":[1,2}})",                  // ends inside the value
      R"({"data":{"a":1}} )" R"({"x":1})",       // more than one object
      R"(["data",1])",                           // not an object
      R"({"d\u0061ta":1})",                      // the key written with an escape
      R"({"data" 1})",                           // no colon
      "",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(SplitMember(text, "data"));
  }
}

}  // namespace
}  // namespace talvane::core
