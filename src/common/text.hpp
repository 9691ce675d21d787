#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace common {

// The text strictly between the first `start` and the first `end` after it; "" when either
// marker is missing.
std::string Between(std::string_view text, std::string_view start, std::string_view end);

// Removes ASCII and Unicode white space at both ends (as the line reader trims).
std::string_view TrimSpace(std::string_view s);

// Splits at every occurrence of sep (adjacent separators give empty pieces).
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// Parses a whole text as a signed decimal integer: optional sign, digits only.
bool ParseInt64(std::string_view s, long long& out);

}  // namespace common
