// Override scripts' files and the size-and-age line of data files.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "client/common/app_path.hpp"
#include "client/common/utils.hpp"
#include "client/models/script.hpp"

namespace talvane {

// A new script with a fresh id and the current local time; nothing written.
Script CreateScript(const std::string& label);
std::string ScriptPath(const Script& s, const AppPath& paths = AppPath::Instance());
// The script's text, or nothing when its file is missing.
std::optional<std::string> ScriptContent(const Script& s, const AppPath& paths = AppPath::Instance());
// Writes the text (making folders as needed) and yields the renewed record.
Script SaveScript(const Script& s, const std::string& text, const AppPath& paths = AppPath::Instance());

struct FileInfo {
  int64_t size = 0;
  Instant lastModified;

  static constexpr std::string_view kName = "FileInfo";
  static constexpr auto Fields() {
    return std::make_tuple(Field("size", &FileInfo::size), Field("lastModified", &FileInfo::lastModified));
  }
  TALVANE_RECORD(FileInfo)
};

// "2KB  ·  <age>", the age worded by ageText (the user's language).
std::string FileInfoDesc(const FileInfo& f, const std::function<std::string(const utils::RelativeAge&)>& ageText,
                         int64_t nowMillis);

}  // namespace talvane
