// The GEO databases GeoSite.dat, GeoIP.dat, the country database and
// ASN.mmdb: making sure they exist and are usable (downloading them when
// missing or invalid), reading one list or entry of the .dat files, and the
// coalesced, cached matchers the GEO rules use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/component/geodata/proto.hpp"
#include "core/kernel/component/geodata/router/router.hpp"

namespace ostrel::geodata {

// The GEO settings of the snapshot in force (constant/settings.hpp).
bool GeodataMode();
std::string LoaderName();
std::string SiteMatcher();
std::string GeoIpUrl();
std::string GeoSiteUrl();
std::string MmdbUrl();
std::string ASNUrl();

// Whether a GEO rule has used the family (the updater refreshes only those).
bool GeoIpEnable();
bool GeoSiteEnable();
bool ASNEnable();

class LoaderImplementation {
 public:
  virtual ~LoaderImplementation() = default;
  // File names are relative to the kernel's home directory.
  virtual errors::Result<std::vector<Domain>> LoadSiteByPath(const std::string& filename,
                                                               const std::string& list) = 0;
  virtual errors::Result<std::vector<Domain>> LoadSiteByBytes(std::string_view data, const std::string& list) = 0;
  virtual errors::Result<std::vector<CIDR>> LoadIPByPath(const std::string& filename, const std::string& code) = 0;
  virtual errors::Result<std::vector<CIDR>> LoadIPByBytes(std::string_view data, const std::string& code) = 0;
};
using LoaderImplementationCreator = std::function<std::unique_ptr<LoaderImplementation>()>;

void RegisterGeoDataLoaderImplementationCreator(const std::string& name, LoaderImplementationCreator creator);

// An implementation plus loads from the current database files.
class Loader {
 public:
  explicit Loader(std::unique_ptr<LoaderImplementation> impl) : impl_(std::move(impl)) {}
  LoaderImplementation& Impl() { return *impl_; }
  errors::Result<std::vector<Domain>> LoadGeoSite(const std::string& list);
  errors::Result<std::vector<CIDR>> LoadGeoIP(const std::string& code);
  errors::Result<std::vector<Domain>> LoadSiteByBytes(std::string_view d, const std::string& l) {
    return impl_->LoadSiteByBytes(d, l);
  }
  errors::Result<std::vector<CIDR>> LoadIPByBytes(std::string_view d, const std::string& c) {
    return impl_->LoadIPByBytes(d, c);
  }

 private:
  std::unique_ptr<LoaderImplementation> impl_;
};

// Fails with "unable to locate GeoData loader %s".
errors::Result<std::unique_ptr<Loader>> GetGeoDataLoader(const std::string& name);

// Make sure the family's file exists and is valid, downloading it when
// needed. A failed download never touches the file in place.
Error InitGeoSite();
Error InitGeoIP();
Error InitASN();

// Loads the "CN" list of the named file (GeoSite or GeoIP); "not support
// name" for another name.
Error Verify(const std::string& name);

// "!name" gives the negation; "name@attr1@attr2" keeps the domains that
// carry every attribute.
errors::Result<router::DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view name);
errors::Result<router::IPMatcherPtr> LoadGeoIPMatcher(std::string_view code);

void ClearGeoSiteCache();
void ClearGeoIPCache();

// A domain carries an attribute of this name (case-insensitive).
struct BooleanMatcher {
  std::string Name;
  bool Match(const Domain& d) const;
};
struct AttributeList {
  std::vector<BooleanMatcher> matcher;
  bool Match(const Domain& d) const;
  bool IsEmpty() const { return matcher.empty(); }
  std::string String() const;
};

}  // namespace ostrel::geodata
