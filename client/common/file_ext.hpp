// File writes that make missing parent folders, and deletes that accept a
// missing entry. File-system errors reach the caller as exceptions.
#pragma once

#include <string>
#include <string_view>

namespace talvane {

void SafeWriteAsString(const std::string& path, std::string_view text);
void SafeWriteAsBytes(const std::string& path, std::string_view bytes);
// Writes a sibling temporary file and renames it over path, so a reader
// sees the old content or the new one, never a part.
void SafeWriteAtomically(const std::string& path, std::string_view bytes);
// Nothing for a missing entry; recursive deletes a folder with its content.
void SafeDelete(const std::string& path, bool recursive = false);

}  // namespace talvane
