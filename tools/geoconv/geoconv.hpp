// The converter that makes the client's bundled GEO files from open data:
// address ranges (CSV) become a MaxMind DB country database, a MaxMind DB
// ASN database and a GeoIPList; country-code top-level domains of the public
// suffix list and the special-use names become a GeoSiteList.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace talvane::geoconv {

__extension__ typedef unsigned __int128 U128;

// A failure of the input or of the output, with the place it was found.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One inclusive address range; IPv4 values are the 32-bit number.
struct Range {
  bool v4 = true;
  U128 first = 0, last = 0;
  std::uint32_t value = 0;  // index into RangeTable::values
};

struct Cidr {
  bool v4 = true;
  U128 addr = 0;
  int bits = 0;
  std::uint32_t value = 0;
};

// Ranges and the distinct value rows they carry.
struct RangeTable {
  std::vector<Range> ranges;
  std::vector<std::vector<std::string>> values;
  std::map<std::vector<std::string>, std::uint32_t> index;

  std::uint32_t Intern(std::vector<std::string> fields);
};

// Reads "first,last,field..." lines (CSV quoting allowed); valueFields is
// the number of fields after the two addresses that make a row's value.
// Rows whose value fields are all empty carry no data and are skipped.
// Throws Failure naming the source and line.
void ReadRangeCsv(std::istream& in, std::string_view source, bool v4, std::size_t valueFields, RangeTable& out);

// The fields of one CSV line.
std::vector<std::string> SplitCsvLine(std::string_view line);

// Cuts the ranges into the fewest aligned networks. Where ranges overlap,
// the narrowest one holding an address gives its value (the later one on a
// tie); neighbours of equal value are joined first.
std::vector<Cidr> ToCidrs(std::vector<Range> ranges);

// A value of a MaxMind DB data section.
struct MValue {
  enum Kind { kString, kUint16, kUint32, kUint64, kMap, kArray } kind = kString;
  std::string text;
  std::uint64_t number = 0;
  std::vector<std::pair<std::string, MValue>> map;
  std::vector<MValue> array;

  static MValue String(std::string s);
  static MValue Uint16(std::uint64_t v);
  static MValue Uint32(std::uint64_t v);
  static MValue Uint64(std::uint64_t v);
  static MValue Map(std::vector<std::pair<std::string, MValue>> m);
  static MValue Array(std::vector<MValue> a);

 private:
  static MValue Number(Kind kind, std::uint64_t n);
};

// An IPv6 MaxMind DB (IPv4 networks under ::/96). Map keys are written once
// and pointed at afterwards.
class MmdbBuilder {
 public:
  MmdbBuilder(std::string databaseType, std::string description);
  // The value's offset in the data section; the caller shares offsets.
  std::uint32_t AddValue(const MValue& v);
  // Networks must not overlap.
  void Insert(const Cidr& net, std::uint32_t offset);
  std::string Build(std::uint64_t buildEpoch) const;
  std::size_t NodeCount() const { return nodes_.size(); }

 private:
  void Encode(std::string& out, const MValue& v);
  std::string type_, description_;
  std::vector<std::uint32_t> nodes_;  // two children per node: 0 none, high bit data, else node
  std::string data_;
  std::map<std::string, std::uint32_t> keys_;
};

// The two databases from ranges: the country one ("country" -> "iso_code")
// and the ASN one ("autonomous_system_number", "autonomous_system_organization").
std::string BuildCountryMmdb(const RangeTable& t, const std::vector<Cidr>& nets, std::uint64_t epoch,
                             const std::string& description);
std::string BuildAsnMmdb(const RangeTable& t, const std::vector<Cidr>& nets, std::uint64_t epoch,
                         const std::string& description);

// GeoIPList: one entry per country code, upper case, sorted.
std::string BuildGeoIpList(const RangeTable& t, const std::vector<Cidr>& nets);

// A GeoSite domain record; types as in the format: 0 plain, 1 regex,
// 2 domain (the name and its subdomains), 3 full.
struct SiteDomain {
  int type = 2;
  std::string value;
};
struct SiteList {
  std::string name;
  std::vector<SiteDomain> domains;
};
// GeoSiteList: the lists in the given order, names in upper case.
std::string BuildGeoSiteList(const std::vector<SiteList>& lists);

// The country-code top-level domain cc and its internationalised forms, as
// the public suffix list's ICANN section names them. Throws when the list
// has no such top-level domain.
std::vector<std::string> CountryTopLevelDomains(std::istream& psl, std::string_view cc);

// One name per line; "#" starts a comment.
std::vector<std::string> ReadNameList(std::istream& in);

// Seconds since 1970 of a data version whose last dot-separated part is
// YYYYMMDDHH (npm's "2.3.2026061719"); 0 when it has no such part.
std::uint64_t EpochOfDataVersion(std::string_view version);

}  // namespace talvane::geoconv
