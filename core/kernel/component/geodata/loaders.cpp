// The two loaders: "standard" decodes the whole file, "memconservative"
// skips to the wanted entry by the length prefixes and decodes only that.
#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/component/geodata/geodata.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::geodata {

namespace {

// Both loaders build their paths here, and the memory-saving one also puts the result into its
// cache keys.
std::string FullPath(const std::string& filename) {
  return constant::JoinPath({constant::KernelPaths().HomeDir(), filename});
}

// An empty file is not an error: the insertion only sets failbit on ss, out becomes an empty
// string, and that decodes to an empty list.
Error ReadWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New(Sprintf("open %s: no such file or directory", path));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error::New(Sprintf("read %s: input/output error", path));
  out = std::move(ss).str();
  return {};
}

// The first entry with a matching code wins, and its domains are moved out of the decoded list. A
// decode error anywhere in data fails the call, even when the wanted entry came before the fault.
errors::Result<std::vector<Domain>> SiteFromList(std::string_view data, const std::string& list) {
  auto [sites, err] = DecodeGeoSiteList(data);
  if (err) return {{}, err};
  for (auto& s : sites)
    if (EqualFold(s.CountryCode, list)) return {std::move(s.Domains), Error()};
  return {{}, Errorf("list %s not found", list)};
}

// Works as SiteFromList does. Only the ranges are handed on; the ReverseMatch flag of the entry is
// dropped here.
errors::Result<std::vector<CIDR>> IPFromList(std::string_view data, const std::string& code) {
  auto [entries, err] = DecodeGeoIPList(data);
  if (err) return {{}, err};
  for (auto& e : entries)
    if (EqualFold(e.CountryCode, code)) return {std::move(e.Cidr), Error()};
  return {{}, Errorf("country %s not found", code)};
}

// Keeps no state. A load by path reads the whole file into memory and then takes the same route as
// a load from bytes, so a replaced file is seen on the next call.
class StandardLoader : public LoaderImplementation {
 public:
  errors::Result<std::vector<Domain>> LoadSiteByPath(const std::string& filename, const std::string& list) override {
    std::string data;
    if (Error err = ReadWhole(FullPath(filename), data))
      return {{}, Errorf("failed to open file: %s, base error: %s", filename, err.Text())};
    return LoadSiteByBytes(data, list);
  }
  errors::Result<std::vector<Domain>> LoadSiteByBytes(std::string_view data, const std::string& list) override {
    return SiteFromList(data, list);
  }
  errors::Result<std::vector<CIDR>> LoadIPByPath(const std::string& filename, const std::string& code) override {
    std::string data;
    if (Error err = ReadWhole(FullPath(filename), data))
      return {{}, Errorf("failed to open file: %s, base error: %s", filename, err.Text())};
    return LoadIPByBytes(data, code);
  }
  errors::Result<std::vector<CIDR>> LoadIPByBytes(std::string_view data, const std::string& code) override {
    return IPFromList(data, code);
  }
};

// Scan outcomes that are not plain errors.
enum class ScanError { None, NotFound, ReadFailed, ShortRead, InvalidFile, InvalidVarint };

// Keeps pos_ in step with the stream, so that Read can check a length against the file size before
// it allocates. The FILE is borrowed: Load opens and closes it.
class FileScanner {
 public:
  // Size and position are taken together or not at all. If either call fails, size_ keeps its
  // maximum and a short file is noticed only through fread.
  explicit FileScanner(std::FILE* f) : f_(f) {
    struct stat st {};
    const long at = std::ftell(f);
    if (::fstat(::fileno(f), &st) == 0 && st.st_size >= 0 && at >= 0) {
      size_ = static_cast<std::uint64_t>(st.st_size);
      pos_ = static_cast<std::uint64_t>(at);
    }
  }

  // Exactly n bytes. A length prefix past the end of the file reads as
  // short without asking for that much memory.
  ScanError Read(std::size_t n, std::string& out) {
    // An empty read succeeds even at the end of the file, so a zero-length code or body is not
    // mistaken for a missing entry.
    if (n == 0) {
      out.clear();
      return ScanError::None;
    }
    // In a file of 100 bytes, asking for 20 at offset 90 gives ShortRead, which makes Load fall
    // back to a full decode. Asking at offset 100 gives NotFound, which Load reports as a missing
    // code.
    if (pos_ + n > size_) {
      out.clear();
      return pos_ >= size_ ? ScanError::NotFound : ScanError::ShortRead;
    }
    out.resize(n);
    const std::size_t got = std::fread(out.data(), 1, n, f_);
    // Advance by what was really read, not by n, so the position stays right after a partial read.
    pos_ += got;
    if (got == n) return ScanError::None;
    if (std::ferror(f_)) return ScanError::ReadFailed;
    return got == 0 ? ScanError::NotFound : ScanError::ShortRead;
  }

  // A varint read byte by byte; len gets its byte count.
  ScanError Varint(std::uint64_t& v, std::size_t& len) {
    v = 0;
    len = 0;
    std::string b;
    // Seven bits per byte, lowest group first: 0xC8 0x01 gives 72 | (1 << 7) = 200, with len 2.
    for (int shift = 0;; shift += 7) {
      if (ScanError e = Read(1, b); e != ScanError::None) return e;
      ++len;
      const auto c = static_cast<std::uint8_t>(b[0]);
      // The tenth byte lands at shift 63, where one bit of the 64 is left, so anything above 1
      // cannot fit.
      if (shift >= 63 && c > 1) return ScanError::InvalidVarint;
      v |= static_cast<std::uint64_t>(c & 0x7f) << shift;
      if (c < 0x80) return ScanError::None;
      if (len >= 10) return ScanError::InvalidVarint;
    }
  }

  bool Seek(long off) {
    if (std::fseek(f_, off, SEEK_CUR) != 0) return false;
    pos_ += static_cast<std::uint64_t>(off);  // two's complement: a step back too
    return true;
  }

 private:
  std::FILE* f_;
  // Unknown size: reads are not bounded ahead.
  std::uint64_t size_ = UINT64_MAX;
  std::uint64_t pos_ = 0;
};

// Finds the entry whose code (field 1, first in the entry) equals code and
// gives its body.
ScanError Scan(std::FILE* f, const std::string& code, std::string& body) {
  // Each round reads one entry header and its code, then either returns the body or jumps to the
  // next entry. The bodies of other entries are never loaded.
  FileScanner s(f);
  std::string b;
  for (;;) {
    // Running out of bytes here is the normal end of the list and comes back as NotFound.
    if (ScanError e = s.Read(1, b); e != ScanError::None) return e;
    // 0x0A is the tag of field 1 with a length-delimited value: 1 << 3 | 2 = 10.
    if (b[0] != 0x0A) return ScanError::InvalidFile;
    std::uint64_t entryLen = 0, codeLen = 0;
    std::size_t lenBytes = 0, codeLenBytes = 0;
    if (ScanError e = s.Varint(entryLen, lenBytes); e != ScanError::None) return e;
    if (ScanError e = s.Read(1, b); e != ScanError::None) return e;
    // The code has to be the first field of the entry. An entry laid out otherwise is InvalidFile,
    // and the full decode that Load then runs accepts fields in any order.
    if (b[0] != 0x0A) return ScanError::InvalidFile;
    if (ScanError e = s.Varint(codeLen, codeLenBytes); e != ScanError::None) return e;
    // The code field must fit inside its entry, because the skip distance further down is entryLen
    // minus these parts.
    if (1 + codeLenBytes + codeLen > entryLen || entryLen > (1ull << 40)) return ScanError::InvalidFile;
    std::string got;
    if (ScanError e = s.Read(static_cast<std::size_t>(codeLen), got); e != ScanError::None) return e;
    if (EqualFold(got, code)) {
      // Go back to the start of the entry body, so that it includes the code field and the decoder
      // fills CountryCode. With entryLen 15 and the code "CN", 1 + 1 + 2 = 4 bytes were consumed:
      // step back 4, then read 15.
      if (!s.Seek(-static_cast<long>(1 + codeLenBytes + codeLen))) return ScanError::ReadFailed;
      return s.Read(static_cast<std::size_t>(entryLen), body);
    }
    // No match: jump over the rest of the entry. In the same example that is 15 - 4 = 11 bytes,
    // which lands on the next entry's tag.
    if (!s.Seek(static_cast<long>(entryLen - 1 - codeLenBytes - codeLen))) return ScanError::ReadFailed;
  }
}

// Trades repeated file scans for a small memory footprint: one entry is decoded at a time and kept
// in a cache that lives as long as the loader object.
class MemConservativeLoader : public LoaderImplementation {
 public:
  errors::Result<std::vector<Domain>> LoadSiteByPath(const std::string& filename, const std::string& list) override {
    auto [site, err] = Load<GeoSite>(filename, list, "list %s%s%s", "failed to decode geosite file: %s%s",
                                     DecodeGeoSite, [&](std::string_view data) -> errors::Result<GeoSite> {
                                       // Used only when the scan could not follow the file layout.
                                       // A missing code is reported with the shared NotFound()
                                       // error, which Load recognises and rewords.
                                       auto [all, e] = DecodeGeoSiteList(data);
                                       if (e) return e;
                                       for (auto& s : all)
                                         if (EqualFold(s.CountryCode, list)) return {std::move(s), Error()};
                                       return NotFound();
                                     });
    // Gives freed heap pages back to the system after the temporary buffers of Load are gone. It
    // runs before the error check, so failed loads are trimmed too.
    malloc_trim(0);
    if (err) return {{}, err};
    return {site.Domains, Error()};
  }
  // The scan needs a FILE to seek in, so loading from a buffer is refused instead of decoding all
  // of it.
  errors::Result<std::vector<Domain>> LoadSiteByBytes(std::string_view, const std::string&) override {
    return {{}, Error::New("memConservative do not support LoadSiteByBytes")};
  }
  errors::Result<std::vector<CIDR>> LoadIPByPath(const std::string& filename, const std::string& code) override {
    auto [ip, err] = Load<GeoIP>(filename, code, "country code %s%s%s", "failed to decode geoip file: %s%s",
                                 DecodeGeoIP, [&](std::string_view data) -> errors::Result<GeoIP> {
                                   auto [all, e] = DecodeGeoIPList(data);
                                   if (e) return e;
                                   for (auto& s : all)
                                     if (EqualFold(s.CountryCode, code)) return {std::move(s), Error()};
                                   return NotFound();
                                 });
    malloc_trim(0);
    if (err) return {{}, err};
    return {ip.Cidr, Error()};
  }
  errors::Result<std::vector<CIDR>> LoadIPByBytes(std::string_view, const std::string&) override {
    return {{}, Error::New("memConservative do not support LoadIPByBytes")};
  }

 private:
  // One shared instance, so the fallbacks return the very error that Load compares against.
  static const Error& NotFound() {
    static const Error e = Error::New("code not found");
    return e;
  }

  // Looks in the cache, then scans the file for the single entry, and decodes the whole file only
  // if the scan fails for a reason other than a missing code. Every error leaves through wrap,
  // which adds the file name.
  template <class T, class Dec, class Fallback>
  errors::Result<T> Load(const std::string& filename, const std::string& code, const char* notFoundFmt,
                           const char* warnFmt, Dec decode, Fallback fallback) {
    const std::string path = FullPath(filename);
    // Lower-cased because codes are compared without regard to case: "CN" and "cn" share one cache
    // entry.
    const std::string key = ToLower(path + ":" + code);
    auto& cache = Cache<T>();
    if (auto it = cache.find(key); it != cache.end()) return {it->second, Error()};
    auto wrap = [&](const Error& e) {
      return Errorf("failed to decode geodata file: %s, base error: %s", filename, e.Text());
    };
    // For the code "cn" in GeoSite.dat the inner text reads "list cn not found in GeoSite.dat";
    // the format takes the three pieces as separate arguments.
    auto notFound = [&] { return wrap(Errorf(RuntimeFormat{notFoundFmt}, code, " not found in ", filename)); };

    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
      Error open = Errorf("open %s: %s", path, std::string(std::strerror(errno)));
      return {T{}, wrap(Errorf("failed to open file: %s, base error: %s", filename, open.Text()))};
    }
    std::string body;
    const ScanError se = Scan(f, code, body);
    std::fclose(f);
    T out;
    if (se == ScanError::None) {
      // body is one entry without its outer tag and length, hence the decoder for a single record
      // and not the one for a list.
      auto [decoded, err] = decode(body);
      if (err) return {T{}, wrap(err)};
      out = std::move(decoded);
    } else if (se == ScanError::NotFound) {
      return {T{}, notFound()};
    } else {
      log::Warnln(RuntimeFormat{warnFmt}, filename, ", fallback to the original ReadFile method");
      std::string data;
      if (Error err = ReadWhole(path, data))
        return {T{}, wrap(Errorf("failed to open file: %s, base error: %s", filename, err.Text()))};
      auto [found, err] = fallback(data);
      if (err) return {T{}, err == NotFound() ? notFound() : wrap(err)};
      out = std::move(found);
    }
    // Only successes are cached, so a code that was missing is searched for again next time. The
    // cache gets a copy and the caller the original.
    cache.emplace(key, out);
    return {std::move(out), Error()};
  }

  // The two maps have different types, so the choice must be made at compile time; with a plain
  // if, one of the returns would not compile.
  template <class T>
  std::map<std::string, T>& Cache() {
    if constexpr (std::is_same_v<T, GeoIP>)
      return GeoIPCache;
    else
      return GeoSiteCache;
  }

  std::map<std::string, GeoIP> GeoIPCache;
  std::map<std::string, GeoSite> GeoSiteCache;
};

}  // namespace

namespace detail {

// Registry() does not take this lock itself; it only hands out a reference to the map.
std::mutex& RegistryMu() {
  static std::mutex mu;
  return mu;
}

// Built on first use, so the two built-in loaders are present before anyone can look up or add a
// name. The creators make a new object on each call, so loaders do not share caches.
std::map<std::string, LoaderImplementationCreator>& Registry() {
  static std::map<std::string, LoaderImplementationCreator> r = {
      {"standard", [] { return std::unique_ptr<LoaderImplementation>(new StandardLoader()); }},
      {"memconservative", [] { return std::unique_ptr<LoaderImplementation>(new MemConservativeLoader()); }},
  };
  return r;
}

}  // namespace detail

}  // namespace ostrel::geodata
