/*
 * Turns geosite and geoip codes into shared matchers and makes sure the database files behind them
 * are present. A load normalises the code into the key of a singleflight group, whose function
 * fetches the entries through the configured loader and builds the matcher; negation is wrapped
 * around the result afterwards. Initialisation holds one mutex per family, downloads a missing
 * file, checks one not yet verified and remembers the outcome. The check of a .dat file goes
 * through the same matcher loading, so the stored results are cleared before it.
 */
#include "core/kernel/component/geodata/geodata.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/singleflight/singleflight.hpp"
#include "core/kernel/component/geodata/download.hpp"
#include "core/kernel/component/mmdb/mmdb.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/constant/settings.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::geodata {

namespace {

// Set before the lock is taken and before any download, so they read true even while
// initialisation is running or after it failed. They are atomic because the getters read them
// without the mutexes.
std::atomic<bool> geoIpInUse{false}, geoSiteInUse{false}, asnInUse{false};

// Initialisation state, each guarded by its family's lock.
std::mutex geoSiteMu, geoIpMu, asnMu;
// Spares later calls the check. It is set back to false when the file was missing and a new copy
// has been downloaded.
bool geoSiteVerified = false;
bool asnVerified = false;
// Recording which of the two files was accepted, not just that one was, makes a change of
// GeodataMode check the other file.
int geoIpState = 0;  // 0 nothing, 1 GeoIP.dat, 2 the country MMDB

using DomainList = std::shared_ptr<const std::vector<Domain>>;

// Keyed by the list name without attributes, so that google and google@cn share one decoded list.
singleflight::Group<DomainList>& DomainListGroup() {
  static singleflight::Group<DomainList> g(true);
  return g;
}
// Keyed by list name plus attributes; the leading "!" is never part of the key.
singleflight::Group<router::DomainMatcherPtr>& SiteMatcherGroup() {
  static singleflight::Group<router::DomainMatcherPtr> g(true);
  return g;
}
singleflight::Group<router::IPMatcherPtr>& IPMatcherGroup() {
  static singleflight::Group<router::IPMatcherPtr> g(true);
  return g;
}

}  // namespace

// Each of these getters reads the settings anew, so two calls in a row may see different settings.
// Code that needs several values to agree should take one snapshot, as InitGeoIP does.
bool GeodataMode() { return constant::ReadSettings().GeodataMode; }
std::string LoaderName() { return constant::ReadSettings().GeodataLoader; }
std::string SiteMatcher() { return constant::ReadSettings().GeositeMatcher; }
std::string GeoIpUrl() { return constant::ReadSettings().GeoXUrl.GeoIp; }
std::string GeoSiteUrl() { return constant::ReadSettings().GeoXUrl.GeoSite; }
std::string MmdbUrl() { return constant::ReadSettings().GeoXUrl.Mmdb; }
std::string ASNUrl() { return constant::ReadSettings().GeoXUrl.ASN; }

bool GeoIpEnable() { return geoIpInUse.load(); }
bool GeoSiteEnable() { return geoSiteInUse.load(); }
bool ASNEnable() { return asnInUse.load(); }

errors::Result<std::vector<Domain>> Loader::LoadGeoSite(const std::string& list) {
  return impl_->LoadSiteByPath(constant::GeoSiteFileName(), list);
}

errors::Result<std::vector<CIDR>> Loader::LoadGeoIP(const std::string& code) {
  return impl_->LoadIPByPath(constant::GeoIPFileName(), code);
}

namespace detail {
std::map<std::string, LoaderImplementationCreator>& Registry();
std::mutex& RegistryMu();
}  // namespace detail

// Registering a name again replaces its earlier creator.
void RegisterGeoDataLoaderImplementationCreator(const std::string& name, LoaderImplementationCreator creator) {
  std::lock_guard lk(detail::RegistryMu());
  detail::Registry()[name] = std::move(creator);
}

// The creator is copied under the lock but called after its release, so a creator that uses the
// registry itself does not deadlock. An unknown name leaves the copy empty, which becomes the
// error. Each call makes a new Loader.
errors::Result<std::unique_ptr<Loader>> GetGeoDataLoader(const std::string& name) {
  LoaderImplementationCreator creator;
  {
    std::lock_guard lk(detail::RegistryMu());
    auto it = detail::Registry().find(name);
    if (it != detail::Registry().end()) creator = it->second;
  }
  if (!creator) return {nullptr, Errorf("unable to locate GeoData loader %s", name)};
  return {std::make_unique<Loader>(creator()), Error()};
}

bool BooleanMatcher::Match(const Domain& d) const {
  for (const auto& a : d.Attributes)
    if (EqualFold(a.Key, Name)) return true;
  return false;
}

// All the attributes must be present on the domain; an empty list accepts every domain.
bool AttributeList::Match(const Domain& d) const {
  for (const auto& m : matcher)
    if (!m.Match(d)) return false;
  return true;
}

// Keeps the order given, and the result becomes part of the matcher key: "@a@b" yields "a,b" and
// "@b@a" yields "b,a", so the two are loaded separately.
std::string AttributeList::String() const {
  std::string out;
  for (std::size_t i = 0; i < matcher.size(); ++i) {
    if (i) out += ",";
    out += matcher[i].Name;
  }
  return out;
}

namespace {

// The result is a view into the argument and must not outlive it. For " cn " the first kept index
// is 1 and the last is 2, giving length 2; text of blanks alone gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Runs inside the function of the site matcher group, as a second level below it. A failure is
// forgotten so that a later call reads the file again instead of getting the stored error.
errors::Result<DomainList> LoadDomainList(const std::string& listName) {
  auto [result, err, shared] = DomainListGroup().Do(listName, [&]() -> errors::Result<DomainList> {
    auto [loader, lerr] = GetGeoDataLoader(LoaderName());
    if (lerr) return {nullptr, lerr};
    auto [domains, derr] = loader->LoadGeoSite(listName);
    if (derr) return {nullptr, derr};
    return {std::make_shared<const std::vector<Domain>>(std::move(domains)), Error()};
  });
  if (err && !shared) DomainListGroup().Forget(listName);
  return {result, err};
}

}  // namespace

// Takes a name such as "!Google@CN@ads": the "!" sets negate, the list is "google", the attributes
// are "cn" and "ads", and the key becomes "google@cn,ads".
errors::Result<router::DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view name) {
  if (name.empty() || name == "!") return {nullptr, Error::New("country code could not be empty")};
  bool negate = false;
  if (name.front() == '!') {
    negate = true;
    name.remove_prefix(1);
  }
  // The parts below are views into this string, so it has to stay alive and unchanged while they
  // are used.
  const std::string lowered = ToLower(name);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto at = lowered.find('@', start);
    parts.push_back(std::string_view(lowered).substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  const std::string listName(TrimSpace(parts.front()));
  AttributeList attrs;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto a = TrimSpace(parts[i]);
    // Blank attributes are dropped, so "google@" ends up with no attributes and selects the whole
    // list, with a warning further down.
    if (!a.empty()) attrs.matcher.push_back({ToLower(a)});
  }
  if (listName.empty()) return {nullptr, Errorf("empty listname in rule: %s", lowered)};
  std::string key = listName;
  if (!attrs.IsEmpty()) key += "@" + attrs.String();

  auto [matcher, err, shared] = SiteMatcherGroup().Do(key, [&]() -> errors::Result<router::DomainMatcherPtr> {
    log::Infoln("Load GeoSite rule: %s", key);
    auto [list, lerr] = LoadDomainList(listName);
    if (lerr) return {nullptr, lerr};
    std::vector<Domain> kept;
    if (!attrs.IsEmpty()) {
      for (const auto& d : *list)
        if (attrs.Match(d)) kept.push_back(d);
      // No match is only a warning here; the empty list still goes on to the matcher builder.
      if (kept.empty()) log::Warnln("attribute match no rule: geosite: %s", lowered);
    } else {
      kept = *list;
      if (lowered.find('@') != std::string::npos) log::Warnln("empty attribute list: %s", lowered);
    }
    // Any setting other than "mph" selects the succinct matcher.
    if (SiteMatcher() == "mph") return router::NewMphMatcherGroup(kept);
    return router::NewSuccinctMatcherGroup(kept);
  });
  if (err) {
    if (!shared) SiteMatcherGroup().Forget(key);
    return {nullptr, err};
  }
  // The wrapper is made per call, outside the group, so "cn" and "!cn" use the same stored
  // matcher.
  if (negate) return {router::NewNotDomainMatcherGroup(matcher), Error()};
  return {matcher, Error()};
}

// Works like the site version but without attributes: "!CN" is looked up as "cn" and then negated.
errors::Result<router::IPMatcherPtr> LoadGeoIPMatcher(std::string_view code) {
  if (code.empty()) return {nullptr, Error::New("country code could not be empty")};
  bool negate = false;
  if (code.front() == '!') {
    negate = true;
    code.remove_prefix(1);
  }
  const std::string lowered = ToLower(code);
  auto [matcher, err, shared] = IPMatcherGroup().Do(lowered, [&]() -> errors::Result<router::IPMatcherPtr> {
    log::Infoln("Load GeoIP rule: %s", lowered);
    auto [loader, lerr] = GetGeoDataLoader(LoaderName());
    if (lerr) return {nullptr, lerr};
    auto [cidrs, cerr] = loader->LoadGeoIP(lowered);
    if (cerr) return {nullptr, cerr};
    return router::NewGeoIPMatcher(cidrs);
  });
  if (err) {
    // Limiting this to the unshared result keeps callers that merely shared a failure from
    // repeating the warning.
    if (!shared) {
      IPMatcherGroup().Forget(lowered);
      log::Warnln("Load GeoIP rule: %s", lowered);
    }
    return {nullptr, err};
  }
  if (negate) return {router::NewNotIpMatcherGroup(matcher), Error()};
  return {matcher, Error()};
}

// Both levels have to go: with only the matchers cleared, a new matcher would be built from the
// old stored list.
void ClearGeoSiteCache() {
  DomainListGroup().Reset();
  SiteMatcherGroup().Reset();
}

void ClearGeoIPCache() { IPMatcherGroup().Reset(); }

// The probe is a real load of the CN entry, so a file passes only if that entry can be read and
// its matcher built. Any other file name is an error.
Error Verify(const std::string& name) {
  if (name == constant::GeoSiteFileName()) return LoadGeoSiteMatcher("CN").err();
  if (name == constant::GeoIPFileName()) return LoadGeoIPMatcher("CN").err();
  return Error::New("not support name");
}

namespace {

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) || ec;  // an unclear answer counts as present
}

// A file that is already gone is not an error, since filesystem::remove then leaves ec clear.
Error Remove(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return ec ? Error::FromCode(ec) : Error();
}

// The texts of one .dat family.
struct DatTexts {
  // These are used as format strings: missing and finished get no argument, the other three get
  // exactly one, so their %s must stay in step with the calls in InitDat.
  const char* missing;      // info: "Can't find X, start download"
  const char* cantDownload; // "can't download X: %s"
  const char* finished;     // info: "Download X finish"
  const char* invalid;      // warning: "X invalid, remove and download: %s"
  const char* cantRemove;   // "can't remove invalid X: %s"
};

// The shared steps of the .dat families. A copy that fails the check is
// replaced once and the replacement accepted as it is: a .dat that does not
// decode only fails the rules that read it, with the loader's error.
Error InitDat(const std::string& path, const std::string& url, const DatTexts& t, bool& verified,
              const std::function<std::string()>& fileName) {
  if (!Exists(path)) {
    log::Infoln(RuntimeFormat{t.missing});
    if (Error err = DownloadToPath(url, path)) return Errorf(RuntimeFormat{t.cantDownload}, err.Text());
    log::Infoln(RuntimeFormat{t.finished});
    // Whatever an earlier copy had earned, this one has not been checked yet.
    verified = false;
  }
  if (!verified) {
    // fileName is a callback rather than a string because it must run at this point: it clears
    // stored results and looks the name up again after a possible download, before Verify loads
    // anything.
    if (Error err = Verify(fileName())) {
      log::Warnln(RuntimeFormat{t.invalid}, err.Text());
      if (Error rerr = Remove(path)) return Errorf(RuntimeFormat{t.cantRemove}, rerr.Text());
      if (Error derr = DownloadToPath(url, path)) return Errorf(RuntimeFormat{t.cantDownload}, derr.Text());
      fileName();  // drops what the failed check stored and records the new file's name
    }
    verified = true;
  }
  return {};
}

}  // namespace

Error InitGeoSite() {
  geoSiteInUse.store(true);
  std::lock_guard lk(geoSiteMu);
  static const DatTexts texts{"Can't find GeoSite.dat, start download", "can't download GeoSite.dat: %s",
                              "Download GeoSite.dat finish", "GeoSite.dat invalid, remove and download: %s",
                              "can't remove invalid GeoSite.dat: %s"};
  // A failed check may have stored its failure; a fresh file is read anew.
  return InitDat(constant::KernelPaths().GeoSite(), GeoSiteUrl(), texts, geoSiteVerified, [] {
    ClearGeoSiteCache();
    constant::KernelPaths().GeoSite();  // records the name of a file that has just arrived
    return constant::GeoSiteFileName();
  });
}

Error InitGeoIP() {
  geoIpInUse.store(true);
  std::lock_guard lk(geoIpMu);
  // One snapshot for the whole initialisation: mode and address agree.
  const constant::SettingsPtr settings = constant::CurrentSettings();
  if (settings->GeodataMode) {
    static const DatTexts texts{"Can't find GeoIP.dat, start download", "can't download GeoIP.dat: %s",
                                "Download GeoIP.dat finish", "GeoIP.dat invalid, remove and download: %s",
                                "can't remove invalid GeoIP.dat: %s"};
    // True only for state 1, so arriving from the MMDB (2) or from nothing (0) runs the check.
    bool verified = geoIpState == 1;
    Error err = InitDat(constant::KernelPaths().GeoIP(), settings->GeoXUrl.GeoIp, texts, verified, [] {
      ClearGeoIPCache();
      constant::KernelPaths().GeoIP();  // records the name of a file that has just arrived
      return constant::GeoIPFileName();
    });
    // InitDat may have fetched a new copy and then failed on it; dropping from 1 to 0 makes the
    // next call check again. State 2 is left alone, as it speaks for the other file.
    if (!verified && geoIpState == 1) geoIpState = 0;
    if (verified) geoIpState = 1;
    return err;
  }
  const std::string path = constant::KernelPaths().MMDB();
  const std::string& url = settings->GeoXUrl.Mmdb;
  if (!Exists(path)) {
    log::Infoln("Can't find MMDB, start download");
    if (Error err = DownloadToPath(url, path)) return Errorf("can't download MMDB: %s", err.Text());
  }
  // Also entered when the last accepted file was GeoIP.dat, since that says nothing about this
  // one.
  if (geoIpState != 2) {
    if (!mmdb::Verify(path)) {
      log::Warnln("MMDB invalid, remove and download");
      if (Error err = Remove(path)) return Errorf("can't remove invalid MMDB: %s", err.Text());
      if (Error err = DownloadToPath(url, path)) return Errorf("can't download MMDB: %s", err.Text());
      // An unusable country database would end the process at first use.
      if (!mmdb::Verify(path)) return Errorf("can't download MMDB: %s", "invalid MaxMind DB file");
    }
  }
  geoIpState = 2;
  return {};
}

Error InitASN() {
  asnInUse.store(true);
  std::lock_guard lk(asnMu);
  const std::string path = constant::KernelPaths().ASN();
  const std::string url = ASNUrl();
  if (!Exists(path)) {
    log::Infoln("Can't find ASN.mmdb, start download");
    if (Error err = DownloadToPath(url, path)) return Errorf("can't download ASN.mmdb: %s", err.Text());
    log::Infoln("Download ASN.mmdb finish");
    asnVerified = false;
  }
  // Failures in this block return before the flag is set, so the next call repeats the check.
  // Unlike a .dat file, the replacement must pass as well.
  if (!asnVerified) {
    if (!mmdb::Verify(path)) {
      log::Warnln("ASN invalid, remove and download");
      if (Error err = Remove(path)) return Errorf("can't remove invalid ASN: %s", err.Text());
      if (Error err = DownloadToPath(url, path)) return Errorf("can't download ASN: %s", err.Text());
      if (!mmdb::Verify(path)) return Errorf("can't download ASN: %s", "invalid MaxMind DB file");
    }
    asnVerified = true;
  }
  return {};
}

}  // namespace ostrel::geodata
