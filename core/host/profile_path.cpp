/*
 * Compares the canonical forms of two paths component by component, and answers false whenever
 * either one cannot be resolved.
 */
#include "core/host/profile_path.hpp"

#include <filesystem>
#include <system_error>

#include "core/kernel/constant/path.hpp"

namespace talvane::core {

namespace fs = std::filesystem;

namespace {

// Absolute, with every link of the existing part resolved and "." and ".."
// steps removed; empty on failure.
fs::path Resolved(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(p), ec);
  if (ec) return {};
  fs::path real = fs::weakly_canonical(abs, ec);
  if (ec) return {};
  return real.lexically_normal();
}

}  // namespace

bool isUnderDir(const std::string& path, const std::string& dir) {
  if (path.empty() || dir.empty()) return false;
  fs::path p = Resolved(path);
  fs::path d = Resolved(dir);
  if (p.empty() || d.empty()) return false;
  // For d = /h/profiles, /h/profiles/a.yaml gives "a.yaml" and passes, while /h/profiles2/x gives
  // "../profiles2/x" and is refused.
  fs::path rel = p.lexically_relative(d);
  if (rel.empty()) return false;
  auto first = rel.begin();
  return first == rel.end() || *first != "..";
}

bool isAllowedProfilePath(const std::string& path) {
  std::string home = ostrel::constant::KernelPaths().HomeDir();
  // An empty home would leave the relative path "profiles", which resolves against the working
  // directory.
  if (home.empty()) return false;
  return isUnderDir(path, (fs::path(home) / "profiles").string());
}

}  // namespace talvane::core
