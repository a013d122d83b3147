/*
 * Turns a local file or an HTTP download into a VehicleRead: content, digest text and error. File
 * reads, entity-tag lookups and stores, and the response hook run through rt::Offload while the
 * coroutine waits. Over HTTP, the digest the caller passes in ties one read to the next: it must
 * match the digest stored beside the entity tag before a conditional request is sent. Reading does
 * not write the content to the local path; that is a separate step, through safeWrite.
 */
#include "core/kernel/component/resource/vehicle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/component/profile/cachefile/cachefile.hpp"
#include "core/kernel/constant/path.hpp"

namespace ostrel::resource {

namespace {

Error sysErr(std::string_view op, const std::string& path, int err) {
  return Errorf("%s %s: %s", std::string(op), path, std::string(std::strerror(err)));
}

struct FileRead {
  std::string Content;
  Error Err;
};

// Gives either the whole file or an error, so a read that fails halfway drops the bytes already
// gathered. Short reads are normal: a regular file of 150000 bytes may arrive as 65536, 65536 and
// 18928, and only a read of 0 ends the loop with success.
FileRead readWholeFile(const std::string& path) {
  FileRead out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.Err = sysErr("open", path, errno);
    return out;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.Content.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // A signal interrupted the read before any byte arrived; it is retried, not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.Err = sysErr("read", path, errno);
      out.Content.clear();
    }
    break;
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string HashText(const utils::HashType& h) { return h.IsValid() ? h.String() : std::string{}; }

// Text that does not parse gives the zero hash, just like empty text, so a malformed previous
// digest leads to an unconditional download and not to an error.
utils::HashType HashFromText(std::string_view text) {
  utils::HashType h;
  if (text.empty() || h.SetFromText(text)) return utils::HashType{};
  return h;
}

Error safeWrite(const std::string& path, std::string_view content) {
  // Through a temporary file, and below the home directory without
  // following links: a provider file or folder swapped for a link after the
  // configuration was checked cannot send the write elsewhere.
  return constant::KernelPaths().WriteFileBeneath(path, content);
}

// --- file -----------------------------------------------------------------

Task<VehicleRead> FileVehicle::Read(ContextPtr, std::string) {
  // The lambda owns its copy of the path, so the pool thread never touches this object.
  std::string path = path_;
  auto readFn = [path] { return readWholeFile(path); };
  FileRead r = co_await rt::Offload(readFn);
  VehicleRead out;
  if (r.Err) {
    out.Err = r.Err;
    co_return out;
  }
  out.Hash = HashText(utils::MakeHash(r.Content));
  out.Content = std::move(r.Content);
  co_return out;
}

std::shared_ptr<FileVehicle> NewFileVehicle(std::string path) { return std::make_shared<FileVehicle>(std::move(path)); }

// --- HTTP -----------------------------------------------------------------

HTTPVehicle::HTTPVehicle(std::string url, std::string path, std::string proxy, http::Header header, bool hasHeader,
                         Duration timeout, std::int64_t sizeLimit)
    : url_(std::move(url)),
      path_(std::move(path)),
      proxy_(std::move(proxy)),
      header_(std::move(header)),
      hasHeader_(hasHeader),
      timeout_(timeout),
      sizeLimit_(sizeLimit) {}

std::shared_ptr<HTTPVehicle> NewHTTPVehicle(std::string url, std::string path, std::string proxy,
                                            const http::Header* header, Duration timeout, std::int64_t sizeLimit) {
  return std::make_shared<HTTPVehicle>(std::move(url), std::move(path), std::move(proxy),
                                       header ? *header : http::Header{}, header != nullptr, timeout, sizeLimit);
}

namespace {

cachefile::EtagWithHash loadEtag(std::string url) { return cachefile::Cache().GetETagWithHash(url); }

void storeEtag(std::string url, cachefile::EtagWithHash v) { cachefile::Cache().SetETagWithHash(url, v); }

}  // namespace

Task<VehicleRead> HTTPVehicle::Read(ContextPtr ctx, std::string oldHash) {
  VehicleRead out;
  std::pair<ContextPtr, CancelFunc> bounded = timeout_ > Duration::zero()
                                                  ? Context::WithTimeout(ctx, timeout_)
                                                  : Context::WithCancel(ctx);
  // Runs the cancel function at each co_return, so the derived context does not linger until its
  // time-out.
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{bounded.second};

  // A null pointer keeps "no headers configured" distinct from a configured but empty set.
  const http::Header* header = hasHeader_ ? &header_ : nullptr;
  http::Header conditional;
  bool isConditional = false;
  utils::HashType previous = HashFromText(oldHash);
  // Read once, so the lookup before the request and the store after it follow the same setting
  // even if it changes while the coroutine is suspended.
  bool etag = http::ETag();
  if (etag && previous.IsValid()) {
    std::string url = url_;
    auto loadFn = [url] { return loadEtag(url); };
    cachefile::EtagWithHash stored = co_await rt::Offload(loadFn);
    utils::HashType storedHash;
    // The tag counts only if it was stored with the very digest the caller holds. Otherwise a 304
    // would confirm content the caller does not have. An empty tag cannot make a condition either.
    if (storedHash.SetFromBinary(stored.Hash).IsNil() && storedHash == previous && !stored.ETag.empty()) {
      // Works on a copy, so the tag never enters header_ and later reads start from the configured
      // headers alone.
      conditional = header_;
      conditional["If-None-Match"] = {stored.ETag};
      header = &conditional;
      isConditional = true;
    }
  }

  const std::int64_t limit = sizeLimit_ > 0 ? sizeLimit_ : kDefaultSizeLimit;
  // Refused, not cut: cut content would be taken for the whole list.
  const std::string which = sizeLimit_ > 0 ? "" : " (the default)";
  auto tooLarge = [limit, which] {
    return Errorf("%w: longer than size-limit %d%s", http::ErrBodyTooLarge(), limit, which);
  };
  std::vector<http::Option> opts;
  opts.push_back(http::WithSpecialProxy(proxy_));
  // The declared length is looked at here, so the refusal can say so; the
  // body itself is bounded as it is read.
  opts.push_back(http::WithBodyLimit(std::numeric_limits<std::int64_t>::max()));
  std::string url = url_;
  std::string method = "GET";
  std::optional<std::string> noBody;
  http::ResponseResult rr = co_await http::HttpRequest(bounded.first, url, method, header, noBody, opts);
  if (rr.err()) {
    out.Err = rr.err().Is(http::ErrBodyTooLarge()) ? tooLarge() : rr.err();
    co_return out;
  }
  http::ResponsePtr resp = rr.value();
  // Declared after cancelOnExit, hence destroyed before it: the response is closed first, then its
  // context is cancelled.
  struct CloseOnExit {
    http::ResponsePtr r;
    ~CloseOnExit() { r->Close(); }
  } closeOnExit{resp};
  // A declared length equal to the limit passes. Other statuses are not measured, since their
  // bodies are not read here.
  if (resp->StatusCode >= 200 && resp->StatusCode < 300 && resp->ContentLength > limit) {
    // Refused at the header: not a byte of the body is read.
    out.Err = Errorf("%w: %d bytes declared, more than size-limit %d%s", http::ErrBodyTooLarge(), resp->ContentLength,
                     limit, which);
    co_return out;
  }

  if (inRead_) {
    // The hook may store what it sees (the cache file): on the blocking pool.
    auto see = [hook = inRead_, resp] {
      hook(*resp);
      return true;
    };
    co_await rt::Offload(std::move(see));
  }

  if (resp->StatusCode >= 200 && resp->StatusCode < 300) {
    // This limit is the one that holds when the declared length is missing or too low.
    http::ReadAllResult body = co_await http::ReadAll(resp, limit);
    if (body.err()) {
      out.Err = body.err().Is(http::ErrBodyTooLarge()) ? tooLarge() : body.err();
      co_return out;
    }
    utils::HashType h = utils::MakeHash(body.value());
    // Digest and tag are stored as one record, which the next read compares with its previous
    // digest. An empty tag may be stored too; the check before the request then ignores it.
    if (etag) {
      cachefile::EtagWithHash rec;
      std::vector<std::uint8_t> bytes = h.Bytes();
      std::copy(bytes.begin(), bytes.end(), rec.Hash.begin());
      rec.ETag = resp->GetHeader("ETag");
      rec.Time = std::chrono::system_clock::now();
      auto storeFn = [url, rec] {
        storeEtag(url, rec);
        return true;
      };
      co_await rt::Offload(storeFn);
    }
    out.Hash = HashText(h);
    out.Content = std::move(body.value());
    co_return out;
  }
  // Accepted only as the answer to our own condition; a 304 to a plain GET falls through to the
  // error below. Returning the previous digest with empty content tells the caller that nothing
  // changed.
  if (resp->StatusCode == 304 && isConditional) {
    out.Hash = HashText(previous);
    co_return out;
  }
  out.Err = Error::New(resp->Status);
  co_return out;
}

}  // namespace ostrel::resource
