// Reads one file out of the rule bundle, the 7z archive "BundleQTB.7z" in
// the kernel's home directory, from which rule providers can take their
// first content. The archive is opened anew for every file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::rules::bundle {

// One open archive entry together with its archive.
class File {
 public:
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Up to p.size() bytes of the entry; EOF_ at its end.
  IoResult Read(std::span<std::uint8_t> p);
  // Closes the entry and the archive; later reads fail.
  void Close();
  // Closes as Close does and reports a failed close of the archive.
  Error Finish();

 private:
  friend errors::Result<std::unique_ptr<File>> OpenArchive(const std::string&, std::string_view);
  explicit File(void* archive) : archive_(archive) {}
  void* archive_;  // struct archive*
};
using FilePtr = std::unique_ptr<File>;
using Opener = std::function<errors::Result<FilePtr>()>;

// An opener for the entry at pathInBundle; none (an empty function) for an
// empty path.
Opener MakeBundleFile(std::string pathInBundle);

// The entry at pathInBundle of the bundle. Errors: "open bundle file error:
// %w", "open path in bundle file error: %w".
errors::Result<FilePtr> Open(std::string_view pathInBundle);

// The same for the archive at archivePath.
errors::Result<FilePtr> OpenArchive(const std::string& archivePath, std::string_view pathInBundle);

}  // namespace ostrel::rules::bundle
