// Fetching a GEO database file from its download URL.
#pragma once

#include <string>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::geodata {

// GETs url (within 90 s) and stores the whole body at path, permission
// 0644. The body goes to a temporary file beside path that replaces path
// only once it is complete, so a failed download leaves path as it was.
// Blocks the calling thread.
Error DownloadToPath(const std::string& url, const std::string& path);

}  // namespace ostrel::geodata
