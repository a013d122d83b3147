/*
 * Finds one entry in a 7z archive by scanning its headers in order and streams that entry's data
 * through libarchive. OpenArchive hands the archive handle to a File, which owns it from then on;
 * Read pulls data from the current entry, and Finish, Close or the destructor releases the handle.
 */
#include "core/kernel/rules/bundle/bundle.hpp"

#include <archive.h>
#include <archive_entry.h>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/constant/path.hpp"

namespace ostrel::rules::bundle {

namespace {

archive* A(void* p) { return static_cast<archive*>(p); }

// The text belongs to the archive handle, so it is copied here and must be fetched before the
// handle is freed.
Error ArchiveError(archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return Error::New(text ? std::string(text) : std::string(what));
}

}  // namespace

File::~File() { Close(); }

IoResult File::Read(std::span<std::uint8_t> p) {
  if (!archive_) return {0, errors::ClosedPipe()};
  // Answered early, because a zero-byte result from the archive would be taken for the end of the
  // entry.
  if (p.empty()) return {0, Error()};
  const la_ssize_t n = archive_read_data(A(archive_), p.data(), p.size());
  if (n < 0) return {0, ArchiveError(A(archive_), "read error")};
  if (n == 0) return {0, errors::EOF_()};
  return {static_cast<std::size_t>(n), Error()};
}

void File::Close() { (void)Finish(); }

Error File::Finish() {
  if (!archive_) return Error();
  archive* a = A(archive_);
  // Cleared before the release, so a second Close or the destructor finds nothing left to free.
  archive_ = nullptr;
  // The entry needs no closing of its own in this reader; the archive's
  // close error is the only one there can be.
  Error err;
  if (archive_read_close(a) != ARCHIVE_OK) err = ArchiveError(a, "close error");
  archive_read_free(a);
  return err;
}

Opener MakeBundleFile(std::string pathInBundle) {
  if (pathInBundle.empty()) return {};
  // Only the path is stored; a missing archive or entry is reported when the opener is called, not
  // here.
  return [path = std::move(pathInBundle)] { return Open(path); };
}

errors::Result<FilePtr> Open(std::string_view pathInBundle) {
  return OpenArchive(constant::KernelPaths().BundleQTB(), pathInBundle);
}

errors::Result<FilePtr> OpenArchive(const std::string& archivePath, std::string_view pathInBundle) {
  // The reader takes an empty name for standard input.
  if (archivePath.empty())
    return {nullptr, Errorf("open bundle file error: %w", Error::New("open : no such file or directory"))};
  archive* a = archive_read_new();
  if (!a) return {nullptr, Errorf("open bundle file error: %w", Error::New("out of memory"))};
  archive_read_support_format_7zip(a);
  if (archive_read_open_filename(a, archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    Error cause = ArchiveError(a, "cannot open archive");
    archive_read_free(a);
    return {nullptr, Errorf("open bundle file error: %w", cause)};
  }
  // From here the File frees the handle; `a` is only borrowed and is invalid after file->Close().
  FilePtr file(new File(a));
  archive_entry* entry = nullptr;
  while (true) {
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) {
      file->Close();
      return {nullptr, Errorf("open path in bundle file error: %w",
                              Errorf("open %s: file does not exist", pathInBundle))};
    }
    // A warning still leaves a usable entry, so only worse results end the search.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      Error cause = ArchiveError(a, "cannot read archive");
      file->Close();
      return {nullptr, Errorf("open path in bundle file error: %w", cause)};
    }
    const char* name = archive_entry_pathname(entry);
    // The name must match exactly, including case, and directories are passed over. Reading then
    // starts at this entry's data, as the archive is positioned there.
    if (name && pathInBundle == name && archive_entry_filetype(entry) != AE_IFDIR) return {std::move(file), Error()};
  }
}

}  // namespace ostrel::rules::bundle
