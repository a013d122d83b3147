// The import and export file dialogs. The dialogs themselves sit behind an
// interface (the Qt one is in the application, tests use a fake); what is
// read, written and deleted around them is here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

namespace talvane {

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // The path the user chose; none when the dialog was cancelled.
  virtual QCoro::Task<std::optional<std::string>> OpenFile(std::string startDir) = 0;
  // One file with one of the extensions (without the dot); a dialog that
  // cannot filter shows every file.
  virtual QCoro::Task<std::optional<std::string>> OpenFileOf(std::string startDir, std::vector<std::string> extensions) {
    (void)extensions;
    return OpenFile(std::move(startDir));
  }
  virtual QCoro::Task<std::optional<std::string>> SaveFile(std::string startDir, std::string suggestedName) = 0;
};

struct PickedFile {
  std::string name;  // the file name without its folder
  std::string bytes;
  bool operator==(const PickedFile&) const = default;
};

// Every dialog starts in startDir (the downloads folder in the client).
// Cancelling is no error: the result is none and nothing is written.
// File-system errors reach the caller as exceptions.
class Picker {
 public:
  Picker(FileDialogs& dialogs, std::string startDir) : dialogs_(dialogs), startDir_(std::move(startDir)) {}

  // One file, loaded.
  QCoro::Task<std::optional<PickedFile>> PickerFile();
  // Writes bytes where the user chose; yields that path.
  QCoro::Task<std::optional<std::string>> SaveFile(std::string fileName, std::string bytes);
  // Copies a file written beforehand (a temporary export) where the user
  // chose, and deletes the source either way, cancelled or not.
  QCoro::Task<std::optional<std::string>> SaveFileWithPath(std::string fileName, std::string sourcePath);

 private:
  FileDialogs& dialogs_;
  std::string startDir_;
};

}  // namespace talvane
