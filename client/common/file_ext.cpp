#include "client/common/file_ext.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace talvane {

namespace fs = std::filesystem;

void SafeWriteAsBytes(const std::string& path, std::string_view bytes) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw fs::filesystem_error("cannot open for writing", p, std::make_error_code(std::errc::io_error));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw fs::filesystem_error("cannot write", p, std::make_error_code(std::errc::io_error));
}

void SafeWriteAsString(const std::string& path, std::string_view text) { SafeWriteAsBytes(path, text); }

void SafeWriteAtomically(const std::string& path, std::string_view bytes) {
  fs::path p(path);
  fs::path tmp = p;
  tmp += ".part";
  SafeWriteAsBytes(tmp.string(), bytes);
  std::error_code ec;
  fs::rename(tmp, p, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw fs::filesystem_error("cannot replace", p, std::make_error_code(std::errc::io_error));
  }
}

void SafeDelete(const std::string& path, bool recursive) {
  fs::path p(path);
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st)) return;
  // A link is removed itself, never what it points to.
  if (recursive && fs::is_directory(st)) fs::remove_all(p);
  else fs::remove(p);
}

}  // namespace talvane
