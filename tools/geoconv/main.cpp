// talvane_geoconv: writes GEOIP.ostreldb, GEOIP.dat, GEOSITE.dat and
// ASN.mmdb into --out from the range CSVs, the public suffix list and the
// special-use names. Each --site NAME=SOURCE adds one GeoSite list, SOURCE
// being "cctld:CC" (the public suffix list's top-level domains of CC),
// "names" (the --special-use file) or "none" (an empty list that still
// loads).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "tools/geoconv/geoconv.hpp"

namespace geoconv = talvane::geoconv;
using geoconv::Failure;

namespace {

std::ifstream Open(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Without this check an unreadable file would look like an empty one and give an output without
  // its data.
  if (!in) throw Failure("cannot read " + path);
  return in;
}

// Written beside the target and renamed, so a failed run leaves no half file.
void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  const std::filesystem::path tmp = path.string() + ".part";
  {
    // The inner block closes the stream, so its buffer is written out before the file is renamed.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw Failure("cannot write " + tmp.string());
  }
  std::filesystem::rename(tmp, path);
}

// one maps an option's name without its dashes to its value, the last one winning; sites keeps its
// order and repeats, as each --site adds a list.
struct Options {
  std::map<std::string, std::string> one;
  std::vector<std::pair<std::string, std::string>> sites;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Options come in pairs, so a last one without a value is refused here too.
    if (a.rfind("--", 0) != 0 || i + 1 >= argc) throw Failure("bad argument: " + a);
    const std::string v = argv[++i];
    if (a == "--site") {
      const auto eq = v.find('=');
      if (eq == std::string::npos || eq == 0) throw Failure("--site wants NAME=SOURCE: " + v);
      // Only the first "=" splits, so "cn=cctld:cn" gives "cn" and "cctld:cn".
      o.sites.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else {
      o.one[a.substr(2)] = v;
    }
  }
  // --data-version is not in this list because main checks it, form included. Unknown option names
  // are stored and then ignored.
  for (const char* k : {"country-v4", "country-v6", "asn-v4", "asn-v6", "psl", "special-use", "out"})
    if (!o.one.count(k)) throw Failure(std::string("missing --") + k);
  return o;
}

// Both families go into one table, so a value row found in both is stored once and has one index.
geoconv::RangeTable ReadTable(const Options& o, const std::string& v4, const std::string& v6, std::size_t fields) {
  geoconv::RangeTable t;
  auto in4 = Open(o.one.at(v4));
  geoconv::ReadRangeCsv(in4, o.one.at(v4), true, fields, t);
  auto in6 = Open(o.one.at(v6));
  geoconv::ReadRangeCsv(in6, o.one.at(v6), false, fields, t);
  return t;
}

std::vector<geoconv::SiteList> Sites(const Options& o) {
  std::vector<geoconv::SiteList> out;
  for (const auto& [name, source] : o.sites) {
    geoconv::SiteList l{name, {}};
    std::vector<std::string> names;
    if (source.rfind("cctld:", 0) == 0) {
      // Opened anew for each list, since reading uses up the stream.
      auto psl = Open(o.one.at("psl"));
      names = geoconv::CountryTopLevelDomains(psl, source.substr(6));
    } else if (source == "names") {
      auto in = Open(o.one.at("special-use"));
      names = geoconv::ReadNameList(in);
    } else if (source != "none") {
      throw Failure("unknown site source " + source);
    }
    for (auto& n : names) l.domains.push_back({2, std::move(n)});
    // A "none" source arrives here without domains and is added all the same.
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = Parse(argc, argv);
    const std::string version = o.one.count("data-version") ? o.one.at("data-version") : "";
    const std::uint64_t epoch = geoconv::EpochOfDataVersion(version);
    // Tested before anything is written, so a bad version leaves the output directory untouched.
    if (epoch == 0) throw Failure("--data-version wants a version ending in YYYYMMDDHH: " + version);
    const std::filesystem::path out = o.one.at("out");
    std::filesystem::create_directories(out);

    const geoconv::RangeTable country = ReadTable(o, "country-v4", "country-v6", 1);
    // The same blocks serve both country files, so the two agree on every network they share.
    const auto countryNets = geoconv::ToCidrs(country.ranges);
    WriteFile(out / "GEOIP.ostreldb",
              geoconv::BuildCountryMmdb(country, countryNets, epoch, "IP to country, ip-location-db " + version));
    WriteFile(out / "GEOIP.dat", geoconv::BuildGeoIpList(country, countryNets));

    const geoconv::RangeTable asn = ReadTable(o, "asn-v4", "asn-v6", 2);
    WriteFile(out / "ASN.mmdb", geoconv::BuildAsnMmdb(asn, geoconv::ToCidrs(asn.ranges), epoch,
                                                      "IP to ASN, ip-location-db " + version));

    WriteFile(out / "GEOSITE.dat", geoconv::BuildGeoSiteList(Sites(o)));
  } catch (const std::exception& e) {
    // Catches the errors of std::filesystem as well as Failure. Files finished before the error
    // stay in place, as each is written on its own.
    std::fprintf(stderr, "talvane_geoconv: %s\n", e.what());
    return 1;
  }
  return 0;
}
