// The part of libarchive the core reads archives with, opened on the first
// call: linked directly, libarchive brings libxml2 and ICU into every start
// of the core, though only a dashboard or core update and the 7z rule bundle
// read an archive. Without the library every call fails as libarchive's own
// calls fail, with the reason as the error text.
#include <archive.h>
#include <archive_entry.h>

#include <string>

#include "core/kernel/common/lazylib/lazylib.hpp"

namespace {

ostrel::lazylib::Library& Lib() {
  static ostrel::lazylib::Library lib("libarchive.so.13");
  return lib;
}

}  // namespace

// Each forwards to the library's function of the same name; fail is the
// result when the library or the function is missing.
#define OSTREL_LAZY_ARCHIVE(ret, name, fail, params, args) OSTREL_LAZY_FN(Lib(), ret, name, fail, params, args)

OSTREL_LAZY_ARCHIVE(struct archive*, archive_read_new, nullptr, (void), ())
OSTREL_LAZY_ARCHIVE(int, archive_read_support_filter_gzip, ARCHIVE_FATAL, (struct archive * a), (a))
OSTREL_LAZY_ARCHIVE(int, archive_read_support_format_7zip, ARCHIVE_FATAL, (struct archive * a), (a))
OSTREL_LAZY_ARCHIVE(int, archive_read_support_format_tar, ARCHIVE_FATAL, (struct archive * a), (a))
OSTREL_LAZY_ARCHIVE(int, archive_read_support_format_zip, ARCHIVE_FATAL, (struct archive * a), (a))
OSTREL_LAZY_ARCHIVE(int, archive_read_open_filename, ARCHIVE_FATAL,
                    (struct archive * a, const char* filename, size_t blockSize), (a, filename, blockSize))
OSTREL_LAZY_ARCHIVE(int, archive_read_open_memory, ARCHIVE_FATAL, (struct archive * a, const void* buff, size_t size),
                    (a, buff, size))
OSTREL_LAZY_ARCHIVE(int, archive_read_next_header, ARCHIVE_FATAL, (struct archive * a, struct archive_entry** entry),
                    (a, entry))
OSTREL_LAZY_ARCHIVE(la_ssize_t, archive_read_data, ARCHIVE_FATAL, (struct archive * a, void* buff, size_t size),
                    (a, buff, size))
OSTREL_LAZY_ARCHIVE(int, archive_read_data_block, ARCHIVE_FATAL,
                    (struct archive * a, const void** buff, size_t* size, la_int64_t* offset), (a, buff, size, offset))
OSTREL_LAZY_ARCHIVE(int, archive_read_close, ARCHIVE_FATAL, (struct archive * a), (a))
OSTREL_LAZY_ARCHIVE(int, archive_read_free, ARCHIVE_FATAL, (struct archive * a), (a))
OSTREL_LAZY_ARCHIVE(__LA_MODE_T, archive_entry_filetype, 0, (struct archive_entry * e), (e))
OSTREL_LAZY_ARCHIVE(__LA_MODE_T, archive_entry_perm, 0, (struct archive_entry * e), (e))
OSTREL_LAZY_ARCHIVE(const char*, archive_entry_hardlink, nullptr, (struct archive_entry * e), (e))
OSTREL_LAZY_ARCHIVE(const char*, archive_entry_pathname, nullptr, (struct archive_entry * e), (e))

extern "C" const char* archive_error_string(struct archive* a) {
  static auto* fn = Lib().Symbol<const char*(struct archive*)>("archive_error_string");
  if (fn) return fn(a);
  // Asked only after a call failed, so the library was already tried.
  static const std::string text =
      std::string(Lib().Name()) + ": " + (Lib().Error().empty() ? "archive_error_string missing" : Lib().Error());
  return text.c_str();
}
