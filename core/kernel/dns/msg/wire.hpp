// Wire-form building blocks shared by packing, unpacking and truncation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/kernel/dns/msg/msg.hpp"

namespace ostrel::dnsmsg::wire {

inline constexpr std::size_t MaxNameWire = 255;
inline constexpr std::size_t MaxLabel = 63;
inline constexpr std::size_t MaxPointerTarget = 0x3FFF;

// A name text parsed into wire labels (no compression). Left uninitialised
// on purpose: only the parts ParseName fills are read.
struct ParsedName {
  std::array<std::uint8_t, MaxNameWire> wire;
  std::size_t wireLen = 0;  // including the root byte
  // Per label: where it starts in the text and in `wire`.
  std::array<std::uint16_t, 128> textStart;
  std::array<std::uint8_t, 128> wireStart;
  std::size_t labels = 0;
};

Error ParseName(std::string_view text, ParsedName& out);

// Longest presentation text of a name: every byte as "\DDD", plus dots.
inline constexpr std::size_t MaxNameText = MaxNameWire * 4;

// Writes one wire label as presentation text followed by "." at `out`;
// returns the end. Needs room for len * 4 + 1 characters.
char* LabelText(char* out, const std::uint8_t* label, std::size_t len);

class Writer {
 public:
  Writer(std::vector<std::uint8_t>& out, bool compress) : out_(out), compress_(compress) {}

  void U8(std::uint8_t v) { out_.push_back(v); }
  void U16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void U32(std::uint32_t v) {
    U16(static_cast<std::uint16_t>(v >> 16));
    U16(static_cast<std::uint16_t>(v));
  }
  void Bytes(const std::uint8_t* p, std::size_t n) { out_.insert(out_.end(), p, p + n); }
  void PutU16At(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(v);
  }
  std::size_t Size() const { return out_.size(); }

  // Writes a name; `compressible` names may end in a pointer and become
  // pointer targets. The texts must outlive the writer.
  Error Name(std::string_view text, bool compressible);

  struct Mark {
    std::size_t size;
    std::size_t entries;
  };
  Mark Checkpoint() const { return {out_.size(), order_.size()}; }
  void Rollback(const Mark& m);

 private:
  std::vector<std::uint8_t>& out_;
  bool compress_;
  // Text suffix of a name (from a label start) -> where its labels begin.
  // Keys are exact text, so letter case is never changed by compression.
  std::unordered_map<std::string_view, std::uint16_t> table_;
  std::vector<std::string_view> order_;
};

// Packing pieces, also used by truncation.
Error WriteHeader(Writer& w, const Msg& m);
Error WriteQuestion(Writer& w, const Question& q);
// `optTtlRcode` >= 0: an OPT record of the additional section, whose TTL
// takes the message's extended rcode bits.
Error WriteRR(Writer& w, const RR& rr, int optTtlRcode);
// Counts and rcode checks before packing.
Error CheckPackable(const Msg& m);

}  // namespace ostrel::dnsmsg::wire
