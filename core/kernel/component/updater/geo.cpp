/*
 * Refreshes the kernel's geographic databases. Each family goes through the same steps of
 * download, check, replace and reload, and small lookup functions supply what differs between
 * them. RefreshDefault serves the default locations and stops early when the download equals the
 * file there; RefreshAt serves a path given by the caller. Both write through ReplaceFile.
 * UpdateGeoDatabases runs the enabled families on threads of their own and admits one run at a
 * time through a process-wide flag, which the single-family functions do not consult.
 */
#include "core/kernel/component/updater/geo.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <thread>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/common/utils/hash.hpp"
#include "core/kernel/component/geodata/download.hpp"
#include "core/kernel/component/geodata/geodata.hpp"
#include "core/kernel/component/http/http.hpp"
#include "core/kernel/component/mmdb/mmdb.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::updater {
namespace {

std::atomic<bool> updating{false};

enum class Family { MMDB, ASN, GeoIP, GeoSite };

// The messages of one family. All but empty are formats with a single verb: download and save wrap
// an Error (%w), invalid takes its text (%s). A changed string must keep its verb, since the
// callers pass exactly one argument.
struct Texts {
  const char* download;
  const char* empty;
  const char* invalid;
  const char* save;
};

Texts TextsOf(Family f) {
  switch (f) {
    case Family::MMDB:
      return {"can't download MMDB database file: %w", "can't download MMDB database file: no data",
              "invalid MMDB database file: %s", "can't save MMDB database file: %w"};
    case Family::ASN:
      return {"can't download ASN database file: %w", "can't download ASN database file: no data",
              "invalid ASN database file: %s", "can't save ASN database file: %w"};
    case Family::GeoIP:
      return {"can't download GeoIP database file: %w", "can't download GeoIP database file: no data",
              "invalid GeoIP database file: %s", "can't save GeoIP database file: %w"};
    case Family::GeoSite:
    default:
      return {"can't download GeoSite database file: %w", "can't download GeoSite database file: no data",
              "invalid GeoSite database file: %s", "can't save GeoSite database file: %w"};
  }
}

std::string UrlOf(Family f) {
  switch (f) {
    case Family::MMDB: return geodata::MmdbUrl();
    case Family::ASN: return geodata::ASNUrl();
    case Family::GeoIP: return geodata::GeoIpUrl();
    default: return geodata::GeoSiteUrl();
  }
}

std::string DefaultPath(Family f) {
  const auto& p = constant::KernelPaths();
  switch (f) {
    case Family::MMDB: return p.MMDB();
    case Family::ASN: return p.ASN();
    case Family::GeoIP: return p.GeoIP();
    default: return p.GeoSite();
  }
}

// The name stays in the folder of path because rename can't cross file systems. "/a/geo.db"
// becomes, say, "/a/geo.db.tmp123456"; the random number keeps parallel writers of one path apart.
std::string TempBeside(const std::string& path) {
  std::random_device rd;
  return path + ".tmp" + std::to_string(rd());
}

// The check of downloaded bytes: MaxMind files must open, GEO data files
// must hold the "cn" entry. The bytes are read by the standard loader
// whatever loader the rules use: the low-memory one reads only files.
Error Check(Family f, const std::string& content) {
  if (f == Family::MMDB || f == Family::ASN) {
    // The MaxMind readers open a path, not bytes, so the content goes to a scratch file first. The
    // reader is a temporary that ends with its own statement, before the file is removed; only its
    // error is kept, empty when the file opened.
    std::string tmp = TempBeside((std::filesystem::temp_directory_path() / "ostrel-mmdb-check").string());
    if (Error e = ReplaceFile(tmp, content)) return e;
    auto ok = f == Family::MMDB ? mmdb::OpenIPReader(tmp).err() : mmdb::OpenASNReader(tmp).err();
    std::remove(tmp.c_str());
    return ok;
  }
  auto [loader, lerr] = geodata::GetGeoDataLoader("standard");
  if (lerr) return lerr;
  if (f == Family::GeoIP) {
    auto [list, err] = loader->LoadIPByBytes(content, "cn");
    if (err) return err;
    if (list.empty()) return Error::New("country code cn not found");
    return {};
  }
  auto [list, err] = loader->LoadSiteByBytes(content, "cn");
  if (err) return err;
  if (list.empty()) return Error::New("list cn not found");
  return {};
}

// GeoIP and GeoSite have no reader to reopen here; RefreshDefault clears their caches instead.
void Reopen(Family f) {
  if (f == Family::MMDB) mmdb::ReloadIP();
  if (f == Family::ASN) mmdb::ReloadASN();
}

// A file that can't be opened reads as empty, so a caller can't tell it from an empty one by the
// content alone.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The hash of the present file is taken before the download, and an equal body ends the refresh
// with no check, write or reload.
Error RefreshDefault(Family f) {
  const Texts t = TextsOf(f);
  const std::string path = DefaultPath(f);
  utils::HashType old = utils::MakeHash(ReadWhole(path));
  auto [body, err] = downloadForBytes(UrlOf(f), geodata::kGeoSizeLimit);
  if (err) return Errorf(RuntimeFormat{t.download}, err);
  // The exists test matters when there is no file: its hash is that of empty content, so an empty
  // download would match it and pass as "unchanged" instead of reaching the "no data" error below.
  if (utils::MakeHash(body) == old && std::filesystem::exists(path)) return {};
  if (body.empty()) return Error::New(t.empty);
  if (Error e = Check(f, body)) return Errorf(RuntimeFormat{t.invalid}, e.Text());
  Error werr = ReplaceFile(path, body);
  // Reload and cache clearing come after the replace, so that they meet the new file, and before
  // the save error is returned, so they run when the write failed too.
  Reopen(f);
  if (f == Family::GeoIP) geodata::ClearGeoIPCache();
  if (f == Family::GeoSite) geodata::ClearGeoSiteCache();
  if (werr) return Errorf(RuntimeFormat{t.save}, werr);
  return {};
}

// Unlike RefreshDefault this neither compares with the present file nor tests for an empty body by
// itself: an empty body has to fail in Check. The steps are chained, so a failed one keeps the
// later ones from touching path.
Error RefreshAt(Family f, const std::string& path) {
  const Texts t = TextsOf(f);
  auto [body, err] = downloadForBytes(UrlOf(f), geodata::kGeoSizeLimit);
  Error result;
  if (err) {
    result = Errorf(RuntimeFormat{t.download}, err);
  } else if (Error e = Check(f, body)) {
    result = Errorf(RuntimeFormat{t.invalid}, e.Text());
  } else if (Error w = ReplaceFile(path, body)) {
    result = Errorf(RuntimeFormat{t.save}, w);
  }
  Reopen(f);
  return result;
}

}  // namespace

// Parent folders are created as needed; a failure there is not reported by itself but shows up
// when the open below fails. The umask still applies to mode, as the file is made by open.
Error ReplaceFile(const std::string& path, std::string_view content, unsigned mode) {
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  const std::string tmp = TempBeside(path);
  // O_EXCL makes a name that already exists an error, so another writer's temporary file is never
  // overwritten.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Errorf("open %s: %s", tmp, std::strerror(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // A write cut short by a signal before any byte went out is simply repeated; a partial write
    // advances done and the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved first, because close and remove may change it before the message is built.
      int e = errno;
      ::close(fd);
      std::remove(tmp.c_str());
      return Errorf("write %s: %s", tmp, std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // The content is forced to disk before the rename; otherwise a crash could leave path naming a
  // file whose data never arrived.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    std::remove(tmp.c_str());
    return Errorf("close %s: %s", tmp, std::strerror(e));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    std::remove(tmp.c_str());
    return Errorf("rename %s: %s", tmp, std::strerror(e));
  }
  return {};
}

errors::Result<std::string> downloadForBytes(const std::string& url, std::int64_t limit) {
  if (rt::OnRuntimeThread()) {
    // A runtime thread must not wait for the io threads: one of its own.
    errors::Result<std::string> out;
    // The new thread calls this same function and takes the other branch, as it is no runtime
    // thread. Capturing by reference is sound because join keeps this frame alive until it ends.
    std::thread t([&] { out = downloadForBytes(url, limit); });
    t.join();
    return out;
  }
  // The coroutine takes its input as parameters, which are copied into its frame; captures would
  // live in the lambda object instead, which a suspended coroutine does not keep alive.
  return rt::RunAndWait([](std::string u, std::int64_t max) -> Task<errors::Result<std::string>> {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(90));
    std::vector<http::Option> options = {http::WithBodyLimit(max)};
    auto [resp, err] = co_await http::HttpRequest(ctx, u, "GET", nullptr, std::nullopt, options);
    if (err) {
      cancel();
      co_return errors::Result<std::string>{std::string(), err};
    }
    // The same context covers the request and the reading of the body, so cancel waits until the
    // body has been read.
    auto body = co_await http::ReadAll(resp, max);
    resp->Close();
    cancel();
    co_return body;
  }(url, limit > 0 ? limit : http::kDefaultBodyLimit));
}

Error UpdateMMDB() { return RefreshDefault(Family::MMDB); }
Error UpdateASN() { return RefreshDefault(Family::ASN); }
Error UpdateGeoIp() { return RefreshDefault(Family::GeoIP); }
Error UpdateGeoSite() { return RefreshDefault(Family::GeoSite); }

Error UpdateMMDBWithPath(const std::string& path) { return RefreshAt(Family::MMDB, path); }
Error UpdateASNWithPath(const std::string& path) { return RefreshAt(Family::ASN, path); }
Error UpdateGeoIpWithPath(const std::string& path) { return RefreshAt(Family::GeoIP, path); }
Error UpdateGeoSiteWithPath(const std::string& path) { return RefreshAt(Family::GeoSite, path); }

Error UpdateGeoDatabases() {
  log::Infoln("[GEO] Start updating GEO database");
  if (updating.exchange(true)) return Error::New("GEO database is updating, skip");
  // Clears the flag on every way out. It is declared before jobs and so destroyed after them: if
  // an exception leaves early, the futures of std::async wait for their threads first, and a new
  // run can't start beside them.
  struct Clear {
    ~Clear() { updating.store(false); }
  } clear;
  log::Infoln("[GEO] Updating GEO database");
  std::vector<std::future<Error>> jobs;
  // The IP data has two possible sources, and one run fetches just one: the GeoIP file in geodata
  // mode, else the MMDB file.
  if (geodata::GeoIpEnable())
    jobs.push_back(std::async(std::launch::async, geodata::GeodataMode() ? UpdateGeoIp : UpdateMMDB));
  if (geodata::ASNEnable()) jobs.push_back(std::async(std::launch::async, UpdateASN));
  if (geodata::GeoSiteEnable()) jobs.push_back(std::async(std::launch::async, UpdateGeoSite));
  Error first;
  // Every job is waited for, even after a failure. The error kept is the first in the order the
  // jobs were added, not in time: if ASN and GeoSite both fail, ASN's is returned, however late it
  // came.
  for (auto& j : jobs) {
    Error e = j.get();
    if (e && !first) first = e;
  }
  // The downloads' buffers go back to the system at once.
  ::malloc_trim(0);
  if (first) {
    log::Errorln("[GEO] update GEO database error: %s", first.Text());
    return first;
  }
  return {};
}

}  // namespace ostrel::updater
