// Reading YAML text into the generic value tree. Anchors and aliases are
// followed and "<<" merge keys are expanded; quoted scalars stay texts, plain
// scalars resolve to null, booleans, integers (0x, 0o, 0b and leading-zero
// octal, "_" separators) and reals as YAML's core schema reads them.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/structure/value.hpp"

namespace ostrel::structure {

// Reads the first document of text. An empty document gives null. Errors
// read "yaml: line N: ...".
errors::Result<Value> ParseYAML(std::string_view text);

// Resolves one plain (unquoted, untagged) scalar as the YAML reader does.
Value ResolvePlainScalar(std::string_view text);

// Text-level reading of one line: the plain key it starts with (followed by
// ":" and a blank or the line's end), or empty when it starts with none.
std::string_view PlainKeyAt(std::string_view line);
// A line that is blank or only a comment.
bool BlankOrComment(std::string_view line);

namespace detail {
// ParseYAML's reading of a large document in pieces of about pieceBytes on
// up to `threads` threads; nothing when the text does not allow it or a
// piece fails, and ParseYAML then reads it whole.
std::optional<Value> ParseYAMLInPieces(std::string_view text, unsigned threads, std::size_t pieceBytes);
}  // namespace detail

}  // namespace ostrel::structure
