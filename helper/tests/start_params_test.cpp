// The /start body: its JSON forms, its errors and the accepted content types.
#include <gtest/gtest.h>

#include <string>

#include "helper/start_params.hpp"

namespace talvane::helper {
namespace {

TEST(DecodeStartParams, ObjectForms) {
  struct Case {
    const char* json;
    const char* path;
    const char* arg;
    // Empty when the key is absent or null; a key given as "" must come out as a present, empty
    // text.
    std::optional<std::string> home_dir;
    std::optional<std::string> ipc_auth;
  };
  const Case cases[] = {
      {R"({"path":"p","arg":"a"})", "p", "a", std::nullopt, std::nullopt},
      {R"( { "arg" : "" , "path":"p" } )", "p", "", std::nullopt, std::nullopt},
      {R"({"path":"p","arg":"a","home_dir":"","ipc_auth":null})", "p", "a", "", std::nullopt},
      {R"({"path":"p","arg":"a","home_dir":null,"ipc_auth":""})", "p", "a", std::nullopt, ""},
      {R"({"x":{"y":[1,2.5e3,true,null,{"path":3}]},"path":"p","arg":"a","x":-0})", "p", "a",
       std::nullopt, std::nullopt},
      {R"({"path":"C:\\dir\\\"q\"\u00e9\ud83d\ude00\n","arg":"a"})", "C:\\dir\\\"q\"\xc3\xa9\xf0\x9f\x98\x80\n",
       "a", std::nullopt, std::nullopt},
      {"{\"path\":\"\xe4\xb8\xad\",\"arg\":\"a\"}", "\xe4\xb8\xad", "a", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    DecodedStartParams d = DecodeStartParams(c.json);
    // Ends the test at the first row that fails to decode, since the lines below dereference
    // params.
    ASSERT_TRUE(d.params) << c.json << ": " << d.error;
    EXPECT_EQ(d.params->path, c.path) << c.json;
    EXPECT_EQ(d.params->arg, c.arg) << c.json;
    EXPECT_EQ(d.params->home_dir, c.home_dir) << c.json;
    EXPECT_EQ(d.params->ipc_auth, c.ipc_auth) << c.json;
  }
  // Kept out of the table because a const char* column ends at the first NUL, so a value wrongly
  // cut to "a" would compare equal there. The explicit length 3 below makes all three bytes count.
  DecodedStartParams nul = DecodeStartParams(R"({"path":"p","arg":"a\u0000b"})");
  ASSERT_TRUE(nul.params);
  EXPECT_EQ(nul.params->arg, std::string("a\0b", 3));
}

// Position replaces the key: path, arg, home_dir, ipc_auth. The third place must be filled, if
// only with null, and the fourth may be left out; two or five values are errors.
TEST(DecodeStartParams, ArrayForms) {
  DecodedStartParams d = DecodeStartParams(R"(["p","a",null])");
  ASSERT_TRUE(d.params) << d.error;
  EXPECT_EQ(d.params->path, "p");
  EXPECT_EQ(d.params->arg, "a");
  EXPECT_FALSE(d.params->home_dir);
  EXPECT_FALSE(d.params->ipc_auth);

  d = DecodeStartParams(R"(["p","a","/h","s"])");
  ASSERT_TRUE(d.params) << d.error;
  EXPECT_EQ(d.params->home_dir, "/h");
  EXPECT_EQ(d.params->ipc_auth, "s");
}

// Columns count from 1. A wrong type is reported at the first character of the value: in {"path":1
// that is column 9. A missing field is reported at the closing brace, and a duplicate at the
// closing quote of the second key. In the last row 0 is already a whole number, so the 1 at column
// 28 stands where a comma or brace was due.
TEST(DecodeStartParams, Errors) {
  struct Case {
    const char* json;
    const char* error;  // exact text
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"arg":"a"})", "missing field `path` at line 1 column 11"},
      {R"({"path":"p"})", "missing field `arg` at line 1 column 12"},
      {"{}", "missing field `path` at line 1 column 2"},
      {"{\n\"path\":\"p\",\n\"path\":\"q\",\"arg\":\"a\"}", "duplicate field `path` at line 3 column 6"},
      {R"({"path":1,"arg":"a"})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"path":"p","arg":true})", "invalid type: boolean `true`, expected a string at line 1 column 19"},
      {R"({"path":"p","arg":"a","home_dir":[]})",
       "invalid type: sequence, expected a string at line 1 column 34"},
      {R"("just text")", "invalid type: string \"just text\", expected struct StartParams at line 1 column 1"},
      {R"({"path":"p","arg":"a"} x)", "trailing characters at line 1 column 24"},
      {R"(["p","a"])", "invalid length 2, expected 3 or 4 values at line 1 column 9"},
      {R"(["p","a",null,null,null])", "trailing values, expected 3 or 4 values at line 1 column 20"},
      {R"({"path":"p","arg":"a")", "EOF while parsing an object at line 1 column 21"},
      {"{\"path\":\"p\x01\",\"arg\":\"a\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"path\":\"\xff\",\"arg\":\"a\"}", "invalid UTF-8 at line 1 column 10"},
      {R"({"path":"\ud800","arg":"a"})", "lone leading surrogate in hex escape at line 1 column 10"},
      {R"({"path":"p","arg":"a","x":01})", "expected `,` or `}` at line 1 column 28"},
  };
  for (const Case& c : cases) {
    DecodedStartParams d = DecodeStartParams(c.json);
    EXPECT_FALSE(d.params) << c.json;
    EXPECT_EQ(d.error, c.error) << c.json;
  }
}

// The nesting sits under an unknown key and its brackets balance, so depth alone can make the
// decoder refuse it. The limit must therefore hold for skipped values too.
TEST(DecodeStartParams, DeepNestingIsRefusedNotOverflowed) {
  std::string deep = R"({"path":"p","arg":"a","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  DecodedStartParams d = DecodeStartParams(deep);
  EXPECT_FALSE(d.params);
  EXPECT_TRUE(d.error.starts_with("recursion limit exceeded")) << d.error;
}

// A suffix after application/json is accepted only behind a plus sign, and a +json suffix on
// another subtype does not count. Parameters must be well formed: a name without a value, a value
// without a name or an open quote refuses the whole header.
TEST(IsJsonContentType, Table) {
  struct Case {
    const char* value;
    bool json;
  };
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"APPLICATION/JSON;charset=\"utf-8\"", true},
      {"application/json+x", true},
      {"application/json ; a=b ; c=d", true},
      {"text/plain", false},
      {"*/*", false},
      {"application/*", false},
      {"application/vnd.api+json", false},
      {"application/jsonx", false},
      {"application/json; charset", false},
      {"application/json; =x", false},
      {"application/json; a=\"unterminated", false},
      {"application/json\x7f", false},
      {"application", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsJsonContentType(c.value), c.json) << c.value;
}

}  // namespace
}  // namespace talvane::helper
