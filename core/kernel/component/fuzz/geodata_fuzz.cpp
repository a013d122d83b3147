// Fuzz entry point of the GEO database files, which are downloaded: the
// first byte picks the family (sites or addresses) and the loader (the whole
// file decoded, or the one entry found by its length prefixes); the next
// byte is the length of the wanted code, which follows; the rest is the
// file. Nothing may crash or ask for more memory than the file can fill,
// and what loads builds its matchers.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/kernel/component/geodata/geodata.hpp"
#include "core/kernel/component/geodata/proto.hpp"
#include "core/kernel/component/geodata/router/router.hpp"
#include "core/kernel/constant/path.hpp"

namespace geodata_fuzz {

using namespace ostrel;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "geodata fuzz: %s\n", what);
    std::abort();
  }
}

// The files go to a fresh temporary home, which goes when the run ends.
const std::string& Home() {
  static const std::string* const dir = [] {
    char tmpl[] = "/tmp/geodata-fuzz-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    auto* path = new std::string(made ? made : "/tmp");
    constant::KernelPaths().SetHomeDir(*path);
    if (made) std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Home(), ec);
    });
    return path;
  }();
  return *dir;
}

void Put(const std::string& name, std::string_view body) {
  std::ofstream(Home() + "/" + name, std::ios::binary | std::ios::trunc).write(body.data(),
                                                                             static_cast<std::streamsize>(body.size()));
}

void Sites(const std::vector<geodata::Domain>& domains) {
  for (auto make : {router::NewSuccinctMatcherGroup, router::NewMphMatcherGroup}) {
    auto [m, err] = make(domains);
    if (err) continue;
    Check(m != nullptr, "a site matcher built without error is null");
    for (const char* host : {"example.com", "www.example.com", "", ".", "a..b", "xn--p1ai"}) (void)m->ApplyDomain(host);
    (void)router::NewNotDomainMatcherGroup(m)->ApplyDomain("example.org");
  }
}

void Addresses(const std::vector<geodata::CIDR>& cidrs) {
  auto [m, err] = router::NewGeoIPMatcher(cidrs);
  if (err) return;
  Check(m != nullptr, "an address matcher built without error is null");
  for (const char* ip : {"0.0.0.0", "1.2.3.4", "255.255.255.255", "::", "2001:db8::1", "::ffff:1.2.3.4"})
    (void)m->Match(boost::asio::ip::make_address(ip));
  (void)router::NewNotIpMatcherGroup(m)->Match(boost::asio::ip::make_address("10.0.0.1"));
}

}  // namespace geodata_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool sites = (data[0] & 1) != 0;
  const bool byFile = (data[0] & 2) != 0;
  const std::size_t codeLen = std::min<std::size_t>(data[1] % 8, size - 2);
  const std::string code(reinterpret_cast<const char*>(data) + 2, codeLen);
  const std::string_view file(reinterpret_cast<const char*>(data) + 2 + codeLen, size - 2 - codeLen);

  auto [standard, serr] = ostrel::geodata::GetGeoDataLoader("standard");
  geodata_fuzz::Check(!serr && standard, "no standard loader");
  if (!byFile) {
    // The whole file, decoded at once.
    if (sites) {
      auto [all, err] = ostrel::geodata::DecodeGeoSiteList(file);
      if (!err)
        for (const auto& s : all) geodata_fuzz::Sites(s.Domains);
      auto [one, e1] = standard->LoadSiteByBytes(file, code);
      if (!e1) geodata_fuzz::Sites(one);
    } else {
      auto [all, err] = ostrel::geodata::DecodeGeoIPList(file);
      if (!err)
        for (const auto& g : all) geodata_fuzz::Addresses(g.Cidr);
      auto [one, e1] = standard->LoadIPByBytes(file, code);
      if (!e1) geodata_fuzz::Addresses(one);
    }
    return 0;
  }
  // The file on disk, through both loaders; a fresh one each time, as each
  // keeps what it loaded.
  auto [memc, merr] = ostrel::geodata::GetGeoDataLoader("memconservative");
  geodata_fuzz::Check(!merr && memc, "no memconservative loader");
  if (sites) {
    geodata_fuzz::Put(ostrel::constant::GeoSiteFileName(), file);
    for (auto* loader : {memc.get(), standard.get()}) {
      auto [got, err] = loader->LoadGeoSite(code);
      if (!err) geodata_fuzz::Sites(got);
    }
  } else {
    geodata_fuzz::Put(ostrel::constant::GeoIPFileName(), file);
    for (auto* loader : {memc.get(), standard.get()}) {
      auto [got, err] = loader->LoadGeoIP(code);
      if (!err) geodata_fuzz::Addresses(got);
    }
  }
  return 0;
}
