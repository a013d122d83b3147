#include "client/common/yaml.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace talvane {
namespace {

using Json = nlohmann::ordered_json;

void Indent(std::string& out, int n) { out.append(static_cast<size_t>(n), ' '); }

void Quoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// A literal block keeps the text exactly only when every line is plain
// printable text; anything else goes double-quoted with escapes.
bool FitsLiteralBlock(std::string_view s) {
  if (s.find('\n') == std::string_view::npos) return false;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view line = s.substr(start, end - start);
    bool onlySpaces = !line.empty() && line.find_first_not_of(' ') == std::string_view::npos;
    if (onlySpaces) return false;
    for (unsigned char c : line)
      if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    start = end + 1;
  }
  // The first line decides the block's indent, so it may not start blank.
  return s[0] != ' ' && s[0] != '\t' && s[0] != '\n';
}

void Literal(std::string& out, std::string_view s, int indent) {
  size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
  out += trailing == 0 ? "|-" : (trailing == 1 ? "|" : "|+");
  std::string_view body = s.substr(0, s.size() - trailing);
  size_t start = 0;
  while (true) {
    size_t end = body.find('\n', start);
    std::string_view line = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += '\n';
    if (!line.empty()) {
      Indent(out, indent);
      out += line;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (size_t i = 1; i < trailing; ++i) out += '\n';
}

// Bytes, which are never fewer than the characters YAML counts.
constexpr size_t kSimpleKeyLimit = 1000;

bool BareKey(std::string_view k) {
  if (k.empty()) return false;
  auto c0 = static_cast<unsigned char>(k[0]);
  if (!(std::isalpha(c0) || c0 == '_')) return false;
  for (unsigned char c : k)
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '/')) return false;
  std::string lower;
  for (unsigned char c : k) lower += static_cast<char>(std::tolower(c));
  for (std::string_view w : {"true", "false", "null", "yes", "no", "on", "off", "y", "n", "nan", "inf"})
    if (lower == w) return false;
  return true;
}

void Scalar(std::string& out, const Json& v, int indent) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) out += ".nan";
      else if (std::isinf(d)) out += d > 0 ? ".inf" : "-.inf";
      else out += v.dump();
      break;
    }
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (FitsLiteralBlock(s)) Literal(out, s, indent);
      else Quoted(out, s);
      break;
    }
    case Json::value_t::binary: {
      // Bytes have no YAML form of their own here: a list of numbers.
      out += '[';
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(b);
      }
      out += ']';
      break;
    }
    default: out += v.dump(); break;
  }
}

bool Block(const Json& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

void Node(std::string& out, const Json& v, int indent);

// Writes the value after "key:" or "-" (the caller has written that).
void After(std::string& out, const Json& v, int indent, bool inList) {
  if (v.is_object() && v.empty()) {
    out += " {}\n";
  } else if (v.is_array() && v.empty()) {
    out += " []\n";
  } else if (Block(v)) {
    if (inList) {
      // "- key: v" / "- - v": the first entry shares the dash's line.
      out += ' ';
      Node(out, v, indent + 2);
    } else {
      out += '\n';
      Indent(out, indent + 2);
      Node(out, v, indent + 2);
    }
  } else {
    out += ' ';
    Scalar(out, v, indent + 2);
    out += '\n';
  }
}

// Writes a block node whose first line's indent is already written.
void Node(std::string& out, const Json& v, int indent) {
  bool first = true;
  if (v.is_object()) {
    for (const auto& [k, item] : v.items()) {
      if (!first) Indent(out, indent);
      first = false;
      const size_t keyAt = out.size();
      if (BareKey(k)) out += k;
      else Quoted(out, k);
      if (out.size() - keyAt > kSimpleKeyLimit) {
        // A reader takes no implicit key past 1024 characters: this one is
        // written as an explicit key, its value on the next line.
        out.insert(keyAt, "? ");
        out += '\n';
        Indent(out, indent);
      }
      out += ':';
      After(out, item, indent, false);
    }
  } else {
    for (const auto& item : v) {
      if (!first) Indent(out, indent);
      first = false;
      out += '-';
      After(out, item, indent, true);
    }
  }
}

}  // namespace

std::string Yaml::Encode(const Json& value) {
  std::string out;
  if (!Block(value)) {
    if (value.is_object()) return "{}\n";
    if (value.is_array()) return "[]\n";
    Scalar(out, value, 0);
    out += '\n';
    return out;
  }
  Node(out, value, 0);
  return out;
}

}  // namespace talvane
