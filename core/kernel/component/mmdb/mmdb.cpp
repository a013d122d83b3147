/*
 * Answers which country codes or which autonomous system an IP address belongs to, from
 * MaxMind-format database files. Opening a file gives a shared reader, by default over a private
 * in-memory copy; the IP and ASN readers on top of it choose the record layout by the database
 * type in the file's metadata. One reader of each kind serves the whole process: it is opened by
 * the first query, and a reload only marks it stale, so the next query does the opening and keeps
 * the old reader if that fails.
 */
#include "core/kernel/component/mmdb/mmdb.hpp"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::mmdb {

namespace {

// The file's bytes in an anonymous memory file; fd -1 (and no error) when
// the system has no such files, so the caller opens the file itself.
Error CopyToMemory(const std::string& path, int& fd) {
  fd = -1;
  const int src = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return Errorf("open %s: %s", path, std::string(std::strerror(errno)));
  const int mfd = ::memfd_create("mmdb", MFD_CLOEXEC);
  // Not an error: fd stays -1 and the caller falls back to the path itself, without the protection
  // of a copy.
  if (mfd < 0) {
    ::close(src);
    return {};
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(src, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because the two close calls may change errno before the message is built.
      const int e = errno;
      ::close(src);
      ::close(mfd);
      return Errorf("read %s: %s", path, std::string(std::strerror(e)));
    }
    // write may take fewer bytes than asked, so the rest of the block is sent again from off:
    // after 40000 of 65536 bytes, the next call writes the remaining 25536.
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(mfd, buf + off, static_cast<std::size_t>(n - off));
      // A copy that cannot be completed, for want of memory for instance, is dropped, and the
      // caller opens the file directly as if there were no memory files.
      if (w < 0) {
        if (errno == EINTR) continue;
        ::close(src);
        ::close(mfd);
        return {};
      }
      off += w;
    }
  }
  ::close(src);
  // Set only once the copy is complete; from here the caller owns the descriptor and must close
  // it.
  fd = mfd;
  return {};
}

}  // namespace

class Reader {
 public:
  Reader() = default;
  // A copied handle would have MMDB_close called twice on the same mapping.
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    if (open_) MMDB_close(&db_);
  }

  // With privateCopy the reader maps a private copy of the file, so that a
  // file rewritten in place (or truncated) under a reader that lookups
  // still hold never changes what they read.
  static errors::Result<std::shared_ptr<Reader>> Open(const std::string& path, bool privateCopy = true) {
    auto r = std::make_shared<Reader>();
    std::string openPath = path;
    int mfd = -1;
    if (privateCopy) {
      Error err = CopyToMemory(path, mfd);
      if (err) return {nullptr, err};
      // The library opens by path only, and this path names the memory file just as long as mfd is
      // open, so mfd may be closed only after MMDB_open.
      if (mfd >= 0) openPath = "/proc/self/fd/" + std::to_string(mfd);
    }
    const int status = MMDB_open(openPath.c_str(), MMDB_MODE_MMAP, &r->db_);
    // The mapping outlives the descriptor, so closing it here, on success and failure alike, leaks
    // nothing and leaves the reader usable.
    if (mfd >= 0) ::close(mfd);
    if (status != MMDB_SUCCESS) return {nullptr, Errorf("%s: %s", path, std::string(MMDB_strerror(status)))};
    // Set after a successful open, so that the destructor does not close a handle that MMDB_open
    // refused.
    r->open_ = true;
    return {std::move(r), Error()};
  }

  std::string DatabaseType() const { return db_.metadata.database_type ? db_.metadata.database_type : ""; }

  // The record of the address; found_entry false when there is none.
  MMDB_lookup_result_s Lookup(const boost::asio::ip::address& ip) const {
    int mmdbErr = 0;
    MMDB_lookup_result_s res{};
    if (ip.is_v4()) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      const auto b = ip.to_v4().to_bytes();
      // to_bytes gives the address in network order, which is what sin_addr holds, so the bytes
      // are copied without a swap.
      std::memcpy(&sa.sin_addr, b.data(), 4);
      res = MMDB_lookup_sockaddr(&db_, reinterpret_cast<const sockaddr*>(&sa), &mmdbErr);
    } else {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      const auto b = ip.to_v6().to_bytes();
      std::memcpy(&sa.sin6_addr, b.data(), 16);
      res = MMDB_lookup_sockaddr(&db_, reinterpret_cast<const sockaddr*>(&sa), &mmdbErr);
    }
    // An error counts as no record. An IPv6 address looked up in an IPv4-only database ends here,
    // for example.
    if (mmdbErr != MMDB_SUCCESS) res.found_entry = false;
    return res;
  }

 private:
  // Lookups only read the mapped file; the library keeps no per-call state
  // in the handle.
  mutable MMDB_s db_{};
  bool open_ = false;
};

namespace {

std::string Text(const MMDB_entry_data_s& d) {
  if (!d.has_data || d.type != MMDB_DATA_TYPE_UTF8_STRING) return {};
  // The text points into the mapped file and has no terminating zero, so it is copied by its
  // length and stays valid after the reader is gone.
  return std::string(d.utf8_string, d.data_size);
}

// The value at the path below the entry; has_data false when missing.
MMDB_entry_data_s Value(MMDB_entry_s entry, const char* const* path) {
  MMDB_entry_data_s d{};
  if (MMDB_aget_value(&entry, &d, path) != MMDB_SUCCESS) d.has_data = false;
  return d;
}

std::uint64_t Unsigned(const MMDB_entry_data_s& d) {
  if (!d.has_data) return 0;
  switch (d.type) {
    case MMDB_DATA_TYPE_UINT16: return d.uint16;
    case MMDB_DATA_TYPE_UINT32: return d.uint32;
    case MMDB_DATA_TYPE_UINT64: return d.uint64;
    // A negative number becomes 0 instead of wrapping round to a huge unsigned one.
    case MMDB_DATA_TYPE_INT32: return d.int32 < 0 ? 0 : static_cast<std::uint64_t>(d.int32);
    default: return 0;
  }
}

// The match is exact; a type not named here, an empty one included, is read with the country
// layout.
IPReader::Kind KindOf(const std::string& type) {
  if (type == "sing-geoip") return IPReader::SingText;
  if (type == "Ostrel-geoip0") return IPReader::OstrelGeoip0;
  return IPReader::MaxmindCountry;
}

}  // namespace

std::vector<std::string> IPReader::LookupCode(const boost::asio::ip::address& ip) const {
  const MMDB_lookup_result_s res = reader_->Lookup(ip);
  if (!res.found_entry) return {};
  switch (kind_) {
    case MaxmindCountry: {
      static const char* const path[] = {"country", "iso_code", nullptr};
      std::string code = Text(Value(res.entry, path));
      if (code.empty()) return {};
      // Only this layout is lower-cased, so "US" comes out as "us"; the other two return the text
      // as stored.
      for (char& c : code)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return {std::move(code)};
    }
    case SingText: {
      // An empty path selects the record itself, which here is the code and not a map.
      static const char* const path[] = {nullptr};
      std::string code = Text(Value(res.entry, path));
      if (code.empty()) return {};
      return {std::move(code)};
    }
    case OstrelGeoip0: {
      static const char* const path[] = {nullptr};
      const MMDB_entry_data_s d = Value(res.entry, path);
      if (!d.has_data) return {};
      if (d.type == MMDB_DATA_TYPE_UTF8_STRING) return {Text(d)};
      if (d.type != MMDB_DATA_TYPE_ARRAY) return {};
      // Elements that are not texts are left out.
      std::vector<std::string> out;
      // For an array data_size is the number of elements, not bytes. The library takes an index as
      // text, so element 2 is asked for with the path "2".
      for (std::uint32_t i = 0; i < d.data_size; ++i) {
        const std::string idx = std::to_string(i);
        const char* const ep[] = {idx.c_str(), nullptr};
        const MMDB_entry_data_s e = Value(res.entry, ep);
        if (e.has_data && e.type == MMDB_DATA_TYPE_UTF8_STRING) out.push_back(Text(e));
      }
      return out;
    }
  }
  return {};
}

// The type is read through reader_, since the parameter has been moved from by then; reader_ must
// therefore stay declared before type_.
ASNReader::ASNReader(std::shared_ptr<Reader> reader) : reader_(std::move(reader)), type_(reader_->DatabaseType()) {}

std::pair<std::string, std::string> ASNReader::LookupASN(const boost::asio::ip::address& ip) const {
  if (type_ == "GeoLite2-ASN" || type_ == "DBIP-ASN-Lite (compat=GeoLite2-ASN)") {
    const MMDB_lookup_result_s res = reader_->Lookup(ip);
    // A miss gives "0" in this layout, the same as a record without a number, whereas the layout
    // below gives an empty string.
    if (!res.found_entry) return {"0", ""};
    static const char* const num[] = {"autonomous_system_number", nullptr};
    static const char* const org[] = {"autonomous_system_organization", nullptr};
    return {std::to_string(Unsigned(Value(res.entry, num))), Text(Value(res.entry, org))};
  }
  if (type_ == "ipinfo generic_asn_free.mmdb") {
    const MMDB_lookup_result_s res = reader_->Lookup(ip);
    if (!res.found_entry) return {"", ""};
    static const char* const asn[] = {"asn", nullptr};
    static const char* const name[] = {"name", nullptr};
    // "AS13335" -> "13335"; a shorter text gives an empty number.
    std::string a = Text(Value(res.entry, asn));
    a = a.size() >= 2 ? a.substr(2) : std::string();
    return {std::move(a), Text(Value(res.entry, name))};
  }
  log::Warnln("Unsupported ASN type: %s", type_);
  return {"", ""};
}

// Tells only whether the library can open the file; the database type is not checked. The reader
// is closed again at once, so no private copy is made.
bool Verify(const std::string& path) { return !Reader::Open(path, false).err(); }

errors::Result<IPReaderPtr> OpenIPReader(const std::string& path) {
  auto [r, err] = Reader::Open(path);
  if (err) return {nullptr, err};
  // Taken before r is moved into the new reader below.
  const IPReader::Kind kind = KindOf(r->DatabaseType());
  return {std::make_shared<const IPReader>(std::move(r), kind), Error()};
}

errors::Result<ASNReaderPtr> OpenASNReader(const std::string& path) {
  auto [r, err] = Reader::Open(path);
  if (err) return {nullptr, err};
  return {std::make_shared<const ASNReader>(std::move(r)), Error()};
}

namespace {

// One process-wide reader with its run-once open.
template <class P>
class Instance {
 public:
  template <class OpenFn>
  P Get(OpenFn open) {
    // The usual path takes no lock: with a reader present and no reload pending, the current one
    // is returned.
    if (!stale_.load(std::memory_order_acquire)) {
      if (P r = current_.load(std::memory_order_acquire)) return r;
    }
    std::lock_guard lk(mu_);
    // Checked again under the lock, so that of several threads arriving together one opens the
    // file and the others find its result.
    if (stale_.load(std::memory_order_acquire) || !current_.load()) {
      // A null result leaves the old reader in place. The stale mark is cleared all the same, so a
      // failed reload is not retried on every query but waits for the next Reload; with no reader
      // at all, each query tries again.
      if (P r = open(current_.load() != nullptr)) current_.store(std::move(r), std::memory_order_release);
      stale_.store(false, std::memory_order_release);
    }
    return current_.load(std::memory_order_acquire);
  }
  void Reload() { stale_.store(true, std::memory_order_release); }

 private:
  std::mutex mu_;
  std::atomic<P> current_;
  std::atomic<bool> stale_{false};
};

Instance<IPReaderPtr>& IPSlot() {
  static Instance<IPReaderPtr> s;
  return s;
}
Instance<ASNReaderPtr>& ASNSlot() {
  static Instance<ASNReaderPtr> s;
  return s;
}

}  // namespace

IPReaderPtr IPInstance() {
  return IPSlot().Get([](bool haveOld) -> IPReaderPtr {
    const std::string path = constant::KernelPaths().MMDB();
    log::Infoln("Load MMDB file: %s", path);
    auto [r, err] = OpenIPReader(path);
    if (!err) return r;
    // Without an earlier reader there is nothing to fall back on, hence the fatal log; otherwise
    // the null below makes Get keep the old one.
    if (!haveOld) log::Fatalln("Can't load MMDB: %s", err.Text());
    log::Errorln("Can't load MMDB: %s", err.Text());
    return nullptr;
  });
}

ASNReaderPtr ASNInstance() {
  return ASNSlot().Get([](bool haveOld) -> ASNReaderPtr {
    const std::string path = constant::KernelPaths().ASN();
    log::Infoln("Load ASN file: %s", path);
    auto [r, err] = OpenASNReader(path);
    if (!err) return r;
    if (!haveOld) log::Fatalln("Can't load ASN: %s", err.Text());
    log::Errorln("Can't load ASN: %s", err.Text());
    return nullptr;
  });
}

// Neither call touches the file, so a bad database shows up in the log at the next query, not
// here.
void ReloadIP() { IPSlot().Reload(); }
void ReloadASN() { ASNSlot().Reload(); }

}  // namespace ostrel::mmdb
