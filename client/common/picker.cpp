/*
 * Coroutines that wait for a file dialog and then read, write or copy the chosen file. The strings
 * are taken by value, so the coroutine keeps its own copies while the dialog is open. The file
 * work after the dialog runs without suspending.
 */
#include "client/common/picker.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "client/common/file_ext.hpp"

namespace talvane {

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot open the file", path, std::make_error_code(std::errc::io_error));
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

}  // namespace

QCoro::Task<std::optional<PickedFile>> Picker::PickerFile() {
  std::optional<std::string> path = co_await dialogs_.OpenFile(startDir_);
  if (!path) co_return std::nullopt;
  co_return PickedFile{fs::path(*path).filename().string(), ReadAll(*path)};
}

QCoro::Task<std::optional<std::string>> Picker::SaveFile(std::string fileName, std::string bytes) {
  std::optional<std::string> path = co_await dialogs_.SaveFile(startDir_, fileName);
  if (path) SafeWriteAsBytes(*path, bytes);
  co_return path;
}

QCoro::Task<std::optional<std::string>> Picker::SaveFileWithPath(std::string fileName, std::string sourcePath) {
  // A missing source is created empty, so the copy below has a file to read.
  if (!fs::exists(sourcePath)) SafeWriteAsBytes(sourcePath, "");
  std::optional<std::string> path = co_await dialogs_.SaveFile(startDir_, fileName);
  // A failed copy must still remove the source before the exception goes on to the caller.
  try {
    if (path) fs::copy_file(sourcePath, *path, fs::copy_options::overwrite_existing);
  } catch (...) {
    SafeDelete(sourcePath);
    throw;
  }
  SafeDelete(sourcePath);
  co_return path;
}

}  // namespace talvane
