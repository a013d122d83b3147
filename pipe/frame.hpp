// The frame's bound, which both ends keep, and the answer a request gets
// when its reply would not fit in one frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvane::pipe {

// The largest frame payload either end sends or accepts.
inline constexpr std::uint32_t kMaxFrameSize = 64u << 20;

// "reply of 297795584 bytes (284 MiB) exceeds the pipe's 64 MiB limit".
inline std::string OversizedReplyText(std::uint64_t bytes) {
  return "reply of " + std::to_string(bytes) + " bytes (" + std::to_string(bytes >> 20) +
         " MiB) exceeds the pipe's " + std::to_string(kMaxFrameSize >> 20) + " MiB limit";
}

// The size an oversized-reply text names; none for any other text.
inline std::optional<std::uint64_t> OversizedReplyBytes(std::string_view text) {
  constexpr std::string_view kHead = "reply of ";
  constexpr std::string_view kTail = "exceeds the pipe's";
  if (!text.starts_with(kHead) || text.find(kTail) == std::string_view::npos) return std::nullopt;
  text.remove_prefix(kHead.size());
  std::uint64_t n = 0;
  std::size_t digits = 0;
  for (; digits < text.size() && digits < 19 && text[digits] >= '0' && text[digits] <= '9'; ++digits)
    n = n * 10 + static_cast<std::uint64_t>(text[digits] - '0');
  if (digits == 0 || !text.substr(digits).starts_with(" bytes")) return std::nullopt;
  return n;
}

}  // namespace talvane::pipe
