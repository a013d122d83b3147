/*
 * Answers name lookups from a parsed copy of the hosts file, kept in one process-wide cache behind
 * a mutex. A lookup first runs readHosts, which leaves a fresh map alone, extends it when stat
 * shows the same time and size, and otherwise parses the file into a new map that replaces the old
 * one. Names are stored and looked up in the same form, through LowerASCII and absDomainName. Two
 * atomics let StaticHostsStamp judge the map's freshness without the lock.
 */
#include "core/kernel/component/resolver/hosts/hosts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include <cerrno>
#include <chrono>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel::hosts {

namespace {

constexpr auto kCacheMaxAge = std::chrono::seconds(5);
constexpr std::size_t kReadBuffer = 64 * 1024;

struct ByName {
  std::vector<std::string> addrs;
  std::string canonicalName;
};

// Everything except the two atomics is used under mu, which the callers of readHosts must already
// hold.
struct Cache {
  std::mutex mu;
  std::string path = "/etc/hosts";
  std::unordered_map<std::string, ByName> byName_;
  // The path the map was read from. It differs from path after SetHostsPath, which forces the next
  // lookup to read again.
  std::string cachedPath;
  struct timespec mtime {};
  off_t size = 0;
  TimePoint expire{};
  // Set after the first load, so that zeroed time and size are not mistaken for those of a file
  // already read.
  bool loaded = false;
  // For StaticHostsStamp, readable without the lock: the reloads so far and
  // until when a lookup answers from the map as it is (zero: it may not).
  std::atomic<std::uint64_t> reloads{0};
  std::atomic<TimePoint::rep> freshUntil{0};
};

Cache& Hosts() {
  static Cache c;
  return c;
}

std::string absDomainName(std::string name) {
  // Only names with a dot get a final one: "a.b" and "a.b." share the key "a.b.", while
  // "localhost" stays as it is. A found dot also proves the name is not empty, which back() needs.
  if (name.find('.') != std::string::npos && name.back() != '.') name.push_back('.');
  return name;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The canonical text of an address field; false when it is none. A zone
// after "%" is kept as written.
bool ParseAddrField(std::string_view field, std::string& out) {
  std::string_view zone;
  std::string_view host = field;
  if (auto pct = field.find('%'); pct != std::string_view::npos) {
    host = field.substr(0, pct);
    zone = field.substr(pct + 1);
    if (zone.empty()) return false;
  }
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (!zone.empty()) {
    // A zone makes sense for IPv6 alone, so an IPv4 address with one is refused.
    if (!ip.is_v6()) return false;
    auto v6 = ip.to_v6();
    v6.scope_id(0);
    out = v6.to_string() + "%" + std::string(zone);
    return true;
  }
  out = ip.to_string();
  return true;
}

// Reads the file line by line through one 64 KiB buffer; a buffer that fills
// up without a line feed ends the reading.
class HostsFile {
 public:
  // Takes ownership of fd; the destructor closes it, which is why copying is disabled.
  explicit HostsFile(int fd) : fd_(fd), data_(kReadBuffer) {}
  ~HostsFile() { ::close(fd_); }
  HostsFile(const HostsFile&) = delete;
  HostsFile& operator=(const HostsFile&) = delete;

  bool readLine(std::string& line) {
    for (;;) {
      for (std::size_t i = start_; i < end_; ++i) {
        if (data_[i] == '\n') {
          line.assign(data_.data() + start_, i - start_);
          start_ = i + 1;
          return true;
        }
      }
      if (atEOF_) {
        // A last line without a line feed is still delivered, once.
        if (start_ < end_) {
          line.assign(data_.data() + start_, end_ - start_);
          start_ = end_;
          return true;
        }
        return false;
      }
      // Moves the unread tail to the front to make room. The target lies before the source, so
      // std::copy may work on the overlapping range.
      if (start_ > 0) {
        std::copy(data_.begin() + static_cast<std::ptrdiff_t>(start_), data_.begin() + static_cast<std::ptrdiff_t>(end_),
                  data_.begin());
        end_ -= start_;
        start_ = 0;
      }
      // start_ is 0 here, so a full buffer is a single unfinished line. Going on would request
      // zero bytes, and the 0 returned would pass for end of file.
      if (end_ == data_.size()) return false;
      ssize_t n = ::read(fd_, data_.data() + end_, data_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) atEOF_ = true;
      else end_ += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::vector<char> data_;
  std::size_t start_ = 0, end_ = 0;
  bool atEOF_ = false;
};

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void readHosts(Cache& c) {
  TimePoint now = Clock::now();
  // An empty map does not count as fresh, so it goes on to the stat check at each lookup.
  if (now < c.expire && c.cachedPath == c.path && !c.byName_.empty()) return;
  struct stat st {};
  bool statOk = ::stat(c.path.c_str(), &st) == 0;
  // Same path, time and size: the parsed map is kept and gets another five seconds.
  if (statOk && c.loaded && c.cachedPath == c.path && SameTime(st.st_mtim, c.mtime) && st.st_size == c.size) {
    c.expire = now + kCacheMaxAge;
    // Zero for an empty map matches the test at the top, which never answers from an empty map
    // without checking the file.
    c.freshUntil.store(c.byName_.empty() ? 0 : c.expire.time_since_epoch().count());
    return;
  }
  std::unordered_map<std::string, ByName> hs;
  int fd = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
  // Any other failure, such as running out of descriptors, keeps the old map; expire is not moved,
  // so the next lookup tries again.
  if (fd < 0) {
    // Only a missing file or a refused permission empties the cache.
    if (errno != ENOENT && errno != EACCES && errno != EPERM) return;
  } else {
    HostsFile f(fd);
    std::string line;
    while (f.readLine(line)) {
      if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      // The fields are views into line, so they must be used up before the next readLine
      // overwrites it.
      std::vector<std::string_view> fields;
      std::string_view rest(line);
      while (!rest.empty()) {
        std::size_t b = rest.find_first_not_of(" \t\r\n");
        if (b == std::string_view::npos) break;
        rest.remove_prefix(b);
        std::size_t e = rest.find_first_of(" \t\r\n");
        fields.push_back(rest.substr(0, e));
        rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
      }
      if (fields.size() < 2) continue;
      std::string addr;
      if (!ParseAddrField(fields[0], addr)) continue;
      std::string firstKey;
      for (std::size_t i = 1; i < fields.size(); ++i) {
        std::string key = absDomainName(LowerASCII(fields[i]));
        if (i == 1) firstKey = key;
        auto it = hs.find(key);
        if (it != hs.end()) {
          // A name listed on several lines collects their addresses in file order and keeps the
          // canonical name of its first line.
          it->second.addrs.push_back(addr);
        } else {
          // For a line naming "A.b" and "c", both the keys "a.b." and "c" get "a.b." as canonical
          // name.
          hs.emplace(std::move(key), ByName{{addr}, firstKey});
        }
      }
    }
  }
  c.byName_ = std::move(hs);
  c.cachedPath = c.path;
  // These values were taken before the file was opened, so a change between stat and reading shows
  // as a difference at the next check.
  c.mtime = statOk ? st.st_mtim : timespec{};
  c.size = statOk ? st.st_size : 0;
  c.expire = now + kCacheMaxAge;
  c.loaded = true;
  c.reloads.fetch_add(1);
  c.freshUntil.store(c.byName_.empty() ? 0 : c.expire.time_since_epoch().count());
}

}  // namespace

std::pair<std::vector<std::string>, std::string> LookupStaticHost(std::string_view name) {
  Cache& c = Hosts();
  std::lock_guard lk(c.mu);
  readHosts(c);
  if (c.byName_.empty()) return {};
  auto it = c.byName_.find(absDomainName(LowerASCII(name)));
  if (it == c.byName_.end()) return {};
  // Copies are made while the lock is held, so the caller's result survives a later reload.
  return {it->second.addrs, it->second.canonicalName};
}

std::string HostsPath() {
  Cache& c = Hosts();
  std::lock_guard lk(c.mu);
  return c.path;
}

void SetHostsPath(std::string path) {
  Cache& c = Hosts();
  std::lock_guard lk(c.mu);
  c.path = std::move(path);
  // Clearing freshUntil and raising the count makes stamps handed out for the old path stop
  // matching.
  c.freshUntil.store(0);
  c.reloads.fetch_add(1);
}

void AgeCacheForTest() {
  Cache& c = Hosts();
  std::lock_guard lk(c.mu);
  // The map, time and size are kept, so an unchanged file is only checked with stat and not parsed
  // again.
  c.expire = TimePoint{};
  c.freshUntil.store(0);
}

std::uint64_t StaticHostsStamp(TimePoint now) {
  Cache& c = Hosts();
  const std::uint64_t r = c.reloads.load();
  // The zero stored for an empty map, a new path or an aged cache makes this test return 0.
  if (now.time_since_epoch().count() >= c.freshUntil.load()) return 0;
  // A reload that came in between makes the pair disagree with a later call.
  return r == 0 ? 0 : r;
}

}  // namespace ostrel::hosts
