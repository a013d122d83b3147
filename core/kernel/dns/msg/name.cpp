/*
 * Converts domain names between text and wire bytes for the rest of the codec. ParseName turns
 * text into length-prefixed labels and records where each label starts in both forms; Writer::Name
 * uses those paired offsets to find a suffix already written and point back to it. The table of
 * suffixes and the list of their insertion order grow together, which lets Rollback return a
 * writer to an earlier mark. LabelText goes the other way, one label at a time, for the decoder.
 */
#include <cstring>

#include "core/kernel/dns/msg/wire.hpp"

namespace ostrel::dnsmsg {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes that master files give a meaning of their own.
bool IsSpecial(std::uint8_t c) {
  switch (c) {
    case '.': case '\\': case '"': case '(': case ')': case ';': case '@': case '$':
      return true;
    default:
      return false;
  }
}

}  // namespace

// An empty name is not fully qualified. `a\.` has one backslash before the dot, so the dot belongs
// to the label and the result is false; `a\\.` has two, an escaped backslash, so the dot ends the
// name.
bool IsFqdn(std::string_view name) {
  if (name.empty() || name.back() != '.') return false;
  // The final dot is escaped when an odd number of backslashes precede it.
  std::size_t slashes = 0;
  for (std::size_t i = name.size() - 1; i > 0 && name[i - 1] == '\\'; --i) ++slashes;
  return slashes % 2 == 0;
}

std::string Fqdn(std::string_view name) {
  std::string out(name);
  if (!IsFqdn(name)) out.push_back('.');
  return out;
}

namespace wire {

// On failure wireLen stays 0, since it is set only at the end, but labels and the arrays may be
// partly filled. "a.bc." gives 01 61 02 62 63 00 with wireLen 6, and both textStart and wireStart
// hold 0 and 2.
Error ParseName(std::string_view text, ParsedName& out) {
  out.wireLen = 0;
  out.labels = 0;
  if (text == ".") {
    out.wire[0] = 0;
    out.wireLen = 1;
    return {};
  }
  if (text.empty()) return ErrNotFqdn();

  std::size_t w = 0;          // write position in out.wire
  std::size_t labelAt = 0;    // length byte of the open label
  std::size_t labelLen = 0;
  bool open = false;          // a label has been started
  bool ended = false;         // the text ended with an unescaped "."
  for (std::size_t i = 0; i < text.size();) {
    if (!open) {
      if (out.labels == out.textStart.size()) return ErrNameTooLong();
      // The +1 keeps a byte free for the closing root byte, which is written after the loop
      // without a check of its own.
      if (w + 1 >= MaxNameWire) return ErrNameTooLong();
      out.textStart[out.labels] = static_cast<std::uint16_t>(i);
      out.wireStart[out.labels] = static_cast<std::uint8_t>(w);
      labelAt = w++;
      labelLen = 0;
      open = true;
      ended = false;
    }
    char c = text[i];
    std::uint8_t byte;
    if (c == '.') {
      // Catches a leading dot as in ".a." and a doubled one as in "a..b."; the root name "." was
      // handled before the loop.
      if (labelLen == 0) return ErrEmptyLabel();
      out.wire[labelAt] = static_cast<std::uint8_t>(labelLen);
      ++out.labels;
      open = false;
      ended = true;
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) return ErrBadEscape();
      if (IsDigit(text[i + 1])) {
        // A digit after the backslash commits to exactly three digits, so `\065` becomes byte 65,
        // while `\6` and `\256` are refused.
        if (i + 3 >= text.size()) return ErrBadEscape();
        if (!IsDigit(text[i + 2]) || !IsDigit(text[i + 3])) return ErrBadEscape();
        int v = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
        if (v > 255) return ErrBadEscape();
        byte = static_cast<std::uint8_t>(v);
        i += 4;
      } else {
        byte = static_cast<std::uint8_t>(text[i + 1]);
        i += 2;
      }
    } else {
      byte = static_cast<std::uint8_t>(c);
      ++i;
    }
    if (++labelLen > MaxLabel) return ErrLabelTooLong();
    if (w + 1 >= MaxNameWire) return ErrNameTooLong();
    out.wire[w++] = byte;
  }
  if (!ended) return ErrNotFqdn();
  out.wire[w++] = 0;
  out.wireLen = w;
  return {};
}

// Writes without a bounds check or a terminating null: the caller must provide up to 4 * len + 1
// chars. A byte 7 becomes `\007`, and a dot inside a label becomes `\.`, so ParseName reads the
// same label back.
char* LabelText(char* out, const std::uint8_t* label, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) {
    std::uint8_t c = label[i];
    if (IsSpecial(c)) {
      *out++ = '\\';
      *out++ = static_cast<char>(c);
    } else if (c < 0x21 || c > 0x7E) {
      *out++ = '\\';
      *out++ = static_cast<char>('0' + c / 100);
      *out++ = static_cast<char>('0' + c / 10 % 10);
      *out++ = static_cast<char>('0' + c % 10);
    } else {
      *out++ = static_cast<char>(c);
    }
  }
  *out++ = '.';
  return out;
}

Error Writer::Name(std::string_view text, bool compressible) {
  ParsedName pn;
  if (Error e = ParseName(text, pn)) return e;
  const std::size_t base = out_.size();
  std::size_t copy = pn.wireLen;  // leading wire bytes written as they are
  int pointer = -1;
  if (compress_ && compressible) {
    for (std::size_t i = 0; i < pn.labels; ++i) {
      std::string_view suffix = text.substr(pn.textStart[i]);
      if (auto it = table_.find(suffix); it != table_.end()) {
        copy = pn.wireStart[i];
        pointer = it->second;
        break;
      }
      std::size_t at = base + pn.wireStart[i];
      // Offsets beyond the pointer range are not recorded, because a later pointer could not reach
      // them.
      if (at <= MaxPointerTarget) {
        table_.emplace(suffix, static_cast<std::uint16_t>(at));
        order_.push_back(suffix);
      }
    }
  }
  Bytes(pn.wire.data(), copy);
  if (pointer >= 0) U16(static_cast<std::uint16_t>(0xC000 | pointer));
  return {};
}

// Suffixes recorded after the mark must go along with the bytes, or later names would point at
// offsets that were cut off or overwritten.
void Writer::Rollback(const Mark& m) {
  out_.resize(m.size);
  while (order_.size() > m.entries) {
    table_.erase(order_.back());
    order_.pop_back();
  }
}

}  // namespace wire
}  // namespace ostrel::dnsmsg
