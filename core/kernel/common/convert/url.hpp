// The URL reading share links need: RFC 3986 parts with the user name,
// password and fragment percent-decoded, the query kept raw, and form
// decoding of query texts. Hosts and ports are split the lenient way links
// are written (a port may be empty).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::convert {

// Query parameters in the order written; a key may repeat.
class QueryValues {
 public:
  void Add(std::string key, std::string value) { items_.emplace_back(std::move(key), std::move(value)); }
  // The first value of key, empty when absent.
  std::string Get(std::string_view key) const;
  std::vector<std::string> All(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Del(std::string_view key);
  // key=value pairs sorted by key (stable for repeats), both escaped.
  std::string Encode() const;
  bool Empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Form decoding of a query text: pairs split at "&", key and value at the
// first "=", percent-escapes decoded and "+" read as a space. A pair that
// does not decode (or holds ";") is dropped and its error returned; the
// others are kept.
errors::Result<QueryValues> ParseQuery(std::string_view query);

struct URL {
  std::string Scheme;
  bool HasUser = false;
  bool HasPassword = false;
  std::string Username;  // decoded
  std::string Password;  // decoded
  std::string Host;      // host and port as written, host percent-decoded
  std::string RawUserinfo;
  std::string Path;
  std::string RawQuery;
  bool HasFragment = false;
  std::string Fragment;  // decoded
  std::string RawFragment;
  bool HasAuthority = false;

  // The host without the port, IPv6 brackets removed.
  std::string Hostname() const;
  // The port digits, possibly empty.
  std::string Port() const;
  QueryValues Query() const;
  // The user information escaped again: user, or user:password.
  std::string UserString() const;
  // The whole URL written out again.
  std::string String() const;
};

errors::Result<URL> ParseURL(std::string_view raw);
// ":" followed by digits only, or nothing at all: the port part after a
// host.
bool ValidOptionalPort(std::string_view port);

// Percent-decoding; plusAsSpace for query components.
errors::Result<std::string> Unescape(std::string_view s, bool plusAsSpace);
// Escaping of one query component ("+" for a space).
std::string QueryEscape(std::string_view s);

}  // namespace ostrel::convert
