// Fetching a GEO database file from its download URL.
#pragma once

#include <cstdint>
#include <string>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel::geodata {

// The most bytes a GEO database download may hold: several times the
// largest GeoIP, GeoSite and MaxMind files in use.
inline constexpr std::int64_t kGeoSizeLimit = std::int64_t{128} << 20;

// GETs url (within 90 s) and stores the whole body at path, permission
// 0644. The body goes to a temporary file beside path that replaces path
// only once it is complete, so a failed download leaves path as it was. A
// body past kGeoSizeLimit (or declared so) fails the download.
// Runs on the caller's executor and never blocks it.
Task<Error> Download(std::string url, std::string path);

// The same for synchronous callers: blocks the calling thread, so it is for
// threads that may block (the blocking pool, where rule sets are parsed, and
// the host's request threads), never an io thread.
Error DownloadToPath(const std::string& url, const std::string& path);

}  // namespace ostrel::geodata
