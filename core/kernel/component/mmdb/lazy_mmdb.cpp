// The calls of libmaxminddb that the GeoIP and ASN look-ups make, opened on
// the first call: linked directly, the library is loaded and bound at every
// start of the core, though only a configuration with GeoIP or ASN rules
// reads a database. Without the library the database fails to open with the
// loader's reason.
#include <maxminddb.h>

#include "core/kernel/common/lazylib/lazylib.hpp"

namespace {

ostrel::lazylib::Library& Mmdb() {
  static ostrel::lazylib::Library lib("libmaxminddb.so.0");
  return lib;
}

const char* MmdbMissing() { return Mmdb().Error().empty() ? "libmaxminddb.so.0: a function is missing" : Mmdb().Error().c_str(); }

}  // namespace

#define OSTREL_LAZY_MMDB(ret, name, fail, params, args) OSTREL_LAZY_FN(Mmdb(), ret, name, fail, params, args)

OSTREL_LAZY_MMDB(int, MMDB_open, MMDB_FILE_OPEN_ERROR,
                 (const char* const filename, uint32_t flags, MMDB_s* const mmdb), (filename, flags, mmdb))
OSTREL_LAZY_MMDB(void, MMDB_close, , (MMDB_s* const mmdb), (mmdb))
OSTREL_LAZY_MMDB(const char*, MMDB_strerror, MmdbMissing(), (int error_code), (error_code))
// Reached only through a database that opened, so with the library there.
OSTREL_LAZY_MMDB(MMDB_lookup_result_s, MMDB_lookup_sockaddr, (*mmdb_error = MMDB_FILE_OPEN_ERROR, MMDB_lookup_result_s{}),
                 (const MMDB_s* const mmdb, const struct sockaddr* const sockaddr, int* const mmdb_error),
                 (mmdb, sockaddr, mmdb_error))
OSTREL_LAZY_MMDB(int, MMDB_aget_value, MMDB_INVALID_LOOKUP_PATH_ERROR,
                 (MMDB_entry_s* const start, MMDB_entry_data_s* const entry_data, const char* const* const path),
                 (start, entry_data, path))
