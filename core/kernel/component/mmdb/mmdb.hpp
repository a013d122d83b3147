// The MaxMind-format databases: the country database (GEOIP rules, the DNS
// fallback filter, the country-code query) and ASN.mmdb (IP-ASN rules).
// Each is opened lazily, once, and re-opened after a reload; readers are
// shared and stay open while any lookup still holds them.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::mmdb {

// An open database file.
class Reader;

class IPReader {
 public:
  enum Kind { MaxmindCountry = 0, SingText = 1, OstrelGeoip0 = 2 };
  IPReader(std::shared_ptr<Reader> reader, Kind kind) : reader_(std::move(reader)), kind_(kind) {}
  Kind DatabaseKind() const { return kind_; }
  // The country codes of the address; empty when the database has none.
  std::vector<std::string> LookupCode(const boost::asio::ip::address& ip) const;

 private:
  std::shared_ptr<Reader> reader_;
  Kind kind_;
};
using IPReaderPtr = std::shared_ptr<const IPReader>;

class ASNReader {
 public:
  explicit ASNReader(std::shared_ptr<Reader> reader);
  // (AS number in decimal, organisation); empty texts for an unsupported
  // database type.
  std::pair<std::string, std::string> LookupASN(const boost::asio::ip::address& ip) const;
  const std::string& DatabaseType() const { return type_; }

 private:
  std::shared_ptr<Reader> reader_;
  std::string type_;
};
using ASNReaderPtr = std::shared_ptr<const ASNReader>;

// True when the file opens as a MaxMind DB.
bool Verify(const std::string& path);

// Open one file (the error is the reader's text).
errors::Result<IPReaderPtr> OpenIPReader(const std::string& path);
errors::Result<ASNReaderPtr> OpenASNReader(const std::string& path);

// The process-wide readers of the home directory's databases, opened on
// first use. A database that cannot be opened the first time ends the
// process (fatal log line, exit status 1); one that cannot be re-opened
// after a reload keeps the previous reader in use and logs an error.
IPReaderPtr IPInstance();
ASNReaderPtr ASNInstance();
// The next use opens the file again.
void ReloadIP();
void ReloadASN();

}  // namespace ostrel::mmdb
