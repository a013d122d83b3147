// Fetching a GEO database file from its download URL.
#pragma once

#include <string>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel::geodata {

// GETs url (within 90 s) and stores the whole body at path, permission
// 0644. The body goes to a temporary file beside path that replaces path
// only once it is complete, so a failed download leaves path as it was.
// Runs on the caller's executor and never blocks it.
Task<Error> Download(std::string url, std::string path);

// The same for synchronous callers: blocks the calling thread, so it is for
// threads that may block (the blocking pool, where rule sets are parsed, and
// the host's request threads), never an io thread.
Error DownloadToPath(const std::string& url, const std::string& path);

}  // namespace ostrel::geodata
