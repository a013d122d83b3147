/*
 * Cuts rule lines into type, payload, target and parameters, and provides the text helpers that go
 * with it. ParseRulePayload splits at every comma, trims the pieces and then decides by type which
 * belong together, rejoining them where the payload itself may contain commas.
 */
#include "core/kernel/rules/common/base.hpp"

#include <algorithm>

#include "core/kernel/component/trie/unicode.hpp"

namespace ostrel::rules::common {

// Created on first use, so it is ready even for callers that run during static initialization.
const Error& ErrPayload() {
  static const Error e = Error::New("payloadRule error");
  return e;
}

namespace {

std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Kinds whose payload may hold commas.
bool PayloadHasCommas(std::string_view type) {
  return type == "AND" || type == "OR" || type == "NOT" || type == "SUB-RULE" || type == "DOMAIN-REGEX" ||
         type == "PROCESS-NAME-REGEX" || type == "PROCESS-PATH-REGEX";
}

std::string Join(const std::vector<std::string_view>& pieces, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ',';
    out += pieces[i];
  }
  return out;
}

}  // namespace

RuleParts ParseRulePayload(std::string_view line, bool needTarget) {
  // The pieces are views into line; what is kept is copied into the result. Split returns at least
  // one piece, so pieces[0] exists even for an empty line.
  std::vector<std::string_view> pieces = Split(line, ',');
  for (auto& p : pieces) p = TrimBlank(p);

  RuleParts out;
  out.Type = Upper(pieces[0]);
  const std::size_t n = pieces.size();
  if (n == 1) return out;

  if (PayloadHasCommas(out.Type)) {
    // Only the last comma separates the target: "AND,((DOMAIN,a),(NETWORK,UDP)),DIRECT" gives
    // payload "((DOMAIN,a),(NETWORK,UDP))" and target "DIRECT".
    if (needTarget) {
      out.Target = std::string(pieces[n - 1]);
      out.Payload = Join(pieces, 1, n - 1);
    } else {
      out.Payload = Join(pieces, 1, n);
    }
    return out;
  }
  // MATCH has no payload, so its second piece is the target whatever needTarget says, and further
  // pieces are dropped.
  if (out.Type == "MATCH") {
    out.Target = std::string(pieces[1]);
    return out;
  }
  out.Payload = std::string(pieces[1]);
  if (n >= 3) {
    // "DOMAIN,a.com,Proxy,x" has its parameters from piece 3 on; without a target they start at
    // piece 2.
    std::size_t paramsFrom = 2;
    if (needTarget) {
      out.Target = std::string(pieces[2]);
      paramsFrom = 3;
    }
    for (std::size_t i = paramsFrom; i < n; ++i) out.Params.emplace_back(pieces[i]);
  }
  return out;
}

std::string Lower(std::string_view s) { return trie::ToLower(s); }

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// buf must outlive the returned view whenever folding was needed.
std::string_view FoldHost(std::string_view host, std::string& buf) {
  const bool lower = std::none_of(host.begin(), host.end(), [](char c) {
    // Bytes from 0x80 up belong to non-ASCII characters, whose case is not checked here, so they
    // take the slower path.
    return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
  });
  if (lower) return host;
  buf = trie::ToLower(host);
  return buf;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The views are valid only as long as the text behind s. "a,,b" gives "a", "" and "b", and a
// trailing separator adds an empty last piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = s.find(sep, from);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(from));
      return out;
    }
    out.push_back(s.substr(from, at - from));
    from = at + 1;
  }
}

// Compares whole strings, case included.
bool HasParam(const std::vector<std::string>& params, std::string_view name) {
  return std::find(params.begin(), params.end(), name) != params.end();
}

}  // namespace ostrel::rules::common
