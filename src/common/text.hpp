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

// Removes spaces and tabs at both ends: the optional white space around an HTTP header value
// or list element.
std::string_view TrimBlanks(std::string_view s);

// ASCII case-insensitive equality of two texts (bytes outside A-Z and a-z compare exactly),
// as header names and tokens and JSON field names are matched.
constexpr bool IEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

// Splits at every occurrence of sep (adjacent separators give empty pieces).
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// Parses a whole text as a signed decimal integer: optional sign, digits only.
bool ParseInt64(std::string_view s, long long& out);

// The system's text for an errno value with a lower-case first letter, as in
// "no such file or directory" (the form used in error texts such as "open <path>: ...").
std::string ErrnoText(int errnum);

// Lexically cleaned path: doubled "/" collapsed, "." and ".." segments resolved, no trailing
// "/"; "" gives ".". No file system access.
std::string CleanPath(std::string_view path);

// CleanPath of the path taken from the root, as a URL path is: the answer always starts with
// "/" and never climbs above it ("" and "a/../.." give "/", "a/b/" gives "/a/b").
std::string CleanRootedPath(std::string_view path);

}  // namespace common
