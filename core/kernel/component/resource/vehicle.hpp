// Where provider content comes from: a local file, or an HTTP address with a
// conditional GET (entity tags kept in the cache file) and a size limit.
//
// VehicleRead::Hash carries the content's MD5 as 32 lower-case hex digits
// (HashType::String()); an empty text stands for "no digest". The previous
// digest handed to Read has the same form.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/common/utils/hash.hpp"
#include "core/kernel/component/http/http.hpp"
#include "core/kernel/constant/provider/provider.hpp"

namespace ostrel::resource {

using constant::provider::Vehicle;
using constant::provider::VehiclePtr;
using constant::provider::VehicleRead;
using constant::provider::VehicleType;

// The digest text of VehicleRead::Hash and back; "" <-> the zero hash.
std::string HashText(const utils::HashType& h);
utils::HashType HashFromText(std::string_view text);

// Creates the missing folders of path (mode 0755), then writes the file whole
// (mode 0666, truncated when present).
Error safeWrite(const std::string& path, std::string_view content);

class FileVehicle final : public Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return {}; }
  std::string Url() const override { return {}; }
  VehicleType Type() const override { return VehicleType::File; }
  // The whole file and its MD5; the previous digest is not used.
  Task<VehicleRead> Read(ContextPtr ctx, std::string oldHash) override;
  Error Write(std::string_view content) override { return safeWrite(path_, content); }

 private:
  std::string path_;
};
std::shared_ptr<FileVehicle> NewFileVehicle(std::string path);

// The size limit of a download whose size-limit is 0 (or less): sized for
// the largest provider and rule-set documents in real use, so an endless or
// huge answer fails instead of filling memory.
inline constexpr std::int64_t kDefaultSizeLimit = http::kDefaultBodyLimit;

class HTTPVehicle final : public Vehicle {
 public:
  // Sees every response before its body is read (any status); runs on the
  // blocking pool, so it may block.
  using InRead = std::function<void(const http::Response&)>;

  HTTPVehicle(std::string url, std::string path, std::string proxy, http::Header header, bool hasHeader,
              Duration timeout, std::int64_t sizeLimit);

  std::string Path() const override { return path_; }
  std::string Proxy() const override { return proxy_; }
  std::string Url() const override { return url_; }
  VehicleType Type() const override { return VehicleType::HTTP; }
  // A GET bounded by the time-out. With entity tags on and a stored tag for
  // the same digest the request is conditional and 304 gives the previous
  // digest and no content. A 2xx body beyond the size limit (or declared
  // so) is an error; the content in force stays.
  Task<VehicleRead> Read(ContextPtr ctx, std::string oldHash) override;
  Error Write(std::string_view content) override { return safeWrite(path_, content); }

  void SetInRead(InRead hook) { inRead_ = std::move(hook); }

 private:
  std::string url_;
  std::string path_;
  std::string proxy_;
  http::Header header_;
  bool hasHeader_;
  Duration timeout_;
  std::int64_t sizeLimit_;
  InRead inRead_;
};

// header none: pass nullptr. timeout: the provider parsers give 20 s.
// sizeLimit 0 or less: kDefaultSizeLimit.
std::shared_ptr<HTTPVehicle> NewHTTPVehicle(std::string url, std::string path, std::string proxy,
                                            const http::Header* header, Duration timeout, std::int64_t sizeLimit);

}  // namespace ostrel::resource
