// Splitting and validation of domain names and patterns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::trie {

// Labels with a meaning of their own in patterns.
inline constexpr std::string_view kWildcard = "*";         // exactly one label
inline constexpr std::string_view kDotWildcard = "";       // one or more labels
inline constexpr std::string_view kComplexWildcard = "+";  // the name itself and below
inline constexpr char kDomainStep = '.';

// "invalid domain"
const Error& ErrInvalidDomain();

// Lower-cases `domain` and splits it at every "."; none when it is refused
// (empty, ends with ".", white space at either end, an empty label other
// than a leading one).
std::optional<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain);

namespace detail {
// As ValidAndSplitDomain, with the labels as views into `lowered`.
bool ValidAndSplitDomain(std::string_view domain, std::string& lowered,
                         std::vector<std::string_view>& labels);
}  // namespace detail

}  // namespace ostrel::trie
