/*
 * Creates script records and reads and saves their text files. The record carries no text, so the
 * path is worked out from its id each time. SaveScript writes before it renews the time and leaves
 * s unchanged, so the caller must keep the returned record.
 */
#include "client/models/script_ext.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/common/file_ext.hpp"
#include "client/common/ids.hpp"

namespace talvane {

Script CreateScript(const std::string& label) { return Script{snowflake().Id(), label, Instant::Now()}; }

std::string ScriptPath(const Script& s, const AppPath& paths) { return paths.GetScriptPath(s.id); }

std::optional<std::string> ScriptContent(const Script& s, const AppPath& paths) {
  const std::string path = ScriptPath(s, paths);
  if (!std::filesystem::exists(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  // A file that exists but cannot be opened throws, so it is not mistaken for a missing script.
  if (!in) throw std::filesystem::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
  std::ostringstream text;
  // An empty file sets text's failbit here, but str() still gives an empty string, not nullopt.
  text << in.rdbuf();
  return text.str();
}

Script SaveScript(const Script& s, const std::string& text, const AppPath& paths) {
  SafeWriteAsString(ScriptPath(s, paths), text);
  Script renewed = s;
  renewed.lastUpdateTime = Instant::Now();
  return renewed;
}

std::string FileInfoDesc(const FileInfo& f, const std::function<std::string(const utils::RelativeAge&)>& ageText,
                         int64_t nowMillis) {
  return utils::Traffic(static_cast<double>(f.size)).Show() + "  \u00B7  " +
         ageText(utils::LastUpdateTimeDesc(f.lastModified.Millis(), nowMillis));
}

}  // namespace talvane
