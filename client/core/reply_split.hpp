// A reply envelope split from its data before it is parsed: the listing of a
// large profile is tens of megabytes, which the window's thread should not
// read into a tree it then copies and filters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvane::core {

struct SplitReply {
  // The envelope with the member's value written as null.
  std::string envelope;
  // The member's value, as the text it was sent in.
  std::string_view value;
};

// The value of key among the members of the top-level object in text, cut
// out; none when text is no such object or key is not one of its members
// (written without escapes). The value itself is only delimited: reading it
// is the caller's.
std::optional<SplitReply> SplitMember(std::string_view text, std::string_view key);

}  // namespace talvane::core
