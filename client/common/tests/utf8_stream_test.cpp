/*
 * Checks that the streaming UTF-8 decoder joins characters split across feeds and throws on
 * malformed or unfinished input.
 */
#include <gtest/gtest.h>

#include "client/common/utf8_stream.hpp"

namespace talvane {
namespace {

TEST(Utf8Stream, SplitCharactersWaitForTheirRest) {
  const std::string text = "a香港🙂z";
  // Every split point of the text gives the same whole text.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    Utf8StreamDecoder d;
    std::string out = d.Feed(text.substr(0, cut));
    out += d.Feed(text.substr(cut));
    EXPECT_EQ(out, text) << cut;
    EXPECT_NO_THROW(d.Close());
  }
  Utf8StreamDecoder d;
  EXPECT_EQ(d.Feed("\xE9\xA6"), "");
  EXPECT_THROW(d.Close(), std::runtime_error);
}

TEST(Utf8Stream, MalformedBytesAreRefused) {
  // In order: an overlong slash, a surrogate, a value past U+10FFFF, a lone continuation byte, an
  // overlong zero, FF, and a lead byte without its continuation.
  const char* bad[] = {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xE0\x80\x80", "ab\xFF", "\xC3("};
  for (const char* b : bad) {
    Utf8StreamDecoder d;
    EXPECT_THROW(d.Feed(b), std::runtime_error) << b;
  }
}

}  // namespace
}  // namespace talvane
