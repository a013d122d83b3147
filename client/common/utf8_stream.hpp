// The pipe's bytes arrive in chunks that may split a character; this decoder
// hands on only whole characters and refuses malformed UTF-8.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace talvane {

class Utf8StreamDecoder {
 public:
  // The complete characters so far; a split character waits for the next
  // chunk. Throws std::runtime_error on malformed input.
  std::string Feed(std::string_view chunk);
  // End of stream: throws when a character was left unfinished.
  void Close();

 private:
  std::string pending_;
};

}  // namespace talvane
