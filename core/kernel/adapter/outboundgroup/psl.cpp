// Registrable domains by the public suffix list of the system
// (/usr/share/publicsuffix); without it every last label is a suffix.
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/kernel/adapter/outboundgroup/loadbalance.hpp"
#include "core/kernel/constant/enum.hpp"

namespace ostrel::outboundgroup {

namespace {

struct SuffixList {
  std::unordered_set<std::string> rules;       // "co.uk"
  std::unordered_set<std::string> wildcards;   // "*.ck" stored as "ck"
  std::unordered_set<std::string> exceptions;  // "!www.ck" stored as "www.ck"
};

// The first of the two paths that opens is read and the other is left alone. If neither opens, the
// sets stay empty for the life of the process, because call_once does not run the loader again
// after it has returned.
const SuffixList& List() {
  static SuffixList list;
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* path : {"/usr/share/publicsuffix/public_suffix_list.dat",
                             "/usr/share/publicsuffix/effective_tld_names.dat"}) {
      std::ifstream in(path);
      if (!in) continue;
      std::string line;
      while (std::getline(in, line)) {
        std::size_t end = line.find_first_of(" \t\r");
        if (end != std::string::npos) line.resize(end);
        if (line.empty() || line.rfind("//", 0) == 0) continue;
        line = constant::ToLower(line);
        if (line[0] == '!') list.exceptions.insert(line.substr(1));
        else if (line.rfind("*.", 0) == 0) list.wildcards.insert(line.substr(2));
        else list.rules.insert(line);
      }
      return;
    }
  });
  return list;
}

}  // namespace

std::string RegistrableDomain(std::string_view hostIn) {
  std::string host = constant::ToLower(hostIn);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return {};
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < host.size(); ++i)
    if (host[i] == '.') starts.push_back(i + 1);
  const std::size_t n = starts.size();
  auto suffix = [&](std::size_t i) { return host.substr(starts[i]); };
  const SuffixList& l = List();
  // Runs from the whole host towards its last label, so the first hit is the longest matching
  // rule. With "co.uk" listed, "a.b.co.uk" hits at i = 2 and gives "b.co.uk"; a host that is
  // itself a suffix gives an empty string.
  for (std::size_t i = 0; i < n; ++i) {
    const std::string s = suffix(i);
    if (l.exceptions.contains(s)) return s;
    // A wildcard covers exactly one more label: with "ck" stored, "b.ck" is a suffix, so "a.b.ck"
    // is returned whole.
    const bool wild = i + 1 < n && l.wildcards.contains(suffix(i + 1));
    if (l.rules.contains(s) || wild) return i == 0 ? std::string() : suffix(i - 1);
  }
  // The default rule: the last label is the public suffix.
  return n >= 2 ? suffix(n - 2) : std::string();
}

}  // namespace ostrel::outboundgroup
