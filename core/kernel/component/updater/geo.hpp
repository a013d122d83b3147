// The GEO database updater: downloads the IP, ASN, GeoIP and GeoSite data,
// checks each download before it replaces anything, writes it to a
// temporary file beside the target and renames it into place, then makes
// the kernel read the new data.
#pragma once

#include <cstdint>
#include <string>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::updater {

// Refreshes, in parallel, the families this run has loaded, each at its
// default location. "GEO database is updating, skip" while another runs.
// Blocks: for threads outside the io pool.
Error UpdateGeoDatabases();

// One family at its default location; a file equal to the download is left
// as it is.
Error UpdateMMDB();
Error UpdateASN();
Error UpdateGeoIp();
Error UpdateGeoSite();

// One family written at path.
Error UpdateMMDBWithPath(const std::string& path);
Error UpdateASNWithPath(const std::string& path);
Error UpdateGeoIpWithPath(const std::string& path);
Error UpdateGeoSiteWithPath(const std::string& path);

// The whole body of a GET (90 s), whatever the status; a body longer than
// limit (0 or less: http::kDefaultBodyLimit), or declared so, is refused
// (http::ErrBodyTooLarge). Blocks.
errors::Result<std::string> downloadForBytes(const std::string& url, std::int64_t limit = 0);

// Writes content to a new file beside path and renames it over path, so
// path is either the old file or the whole new one.
Error ReplaceFile(const std::string& path, std::string_view content, unsigned mode = 0644);

}  // namespace ostrel::updater
