/*
 * Text helpers shared across the service: extracting text between markers, trimming, splitting,
 * strict decimal parsing, errno texts and lexical path cleaning. TrimBlanks and TrimSpace return
 * views into the caller's text, so their results live only as long as that text; the other
 * functions build new strings. TrimSpace gets its multi-byte UTF-8 white space from WideSpaceAt at
 * the front and from SpaceSuffix at the back. CleanRootedPath adds a leading slash and hands over
 * to CleanPath, which returns its input unchanged when the AlreadyClean scan finds nothing to fix.
 */
#include "common/text.hpp"

#include <climits>
#include <cstring>

namespace common {

// An empty start marker matches at offset 0. An empty result is ambiguous: Between("a[]", "[",
// "]") also gives "".
std::string Between(std::string_view text, std::string_view start, std::string_view end) {
    const size_t s = text.find(start);
    if (s == std::string_view::npos) {
        return "";
    }
    // The end marker is searched only after the start marker, so one that comes earlier is
    // ignored: Between("]x[y]", "[", "]") gives "y".
    const std::string_view rest = text.substr(s + start.size());
    const size_t e = rest.find(end);
    if (e == std::string_view::npos) {
        return "";
    }
    return std::string(rest.substr(0, e));
}

namespace {

bool AsciiSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the UTF-8 encoding of a white-space character of more than one byte that
// starts at s[i], else 0. Covers U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
size_t WideSpaceAt(std::string_view s, size_t i) {
    // Reads bytes as unsigned so the comparisons with 0xC2 and similar values also work where char
    // is signed. Every use of b(k) is guarded by a check on left.
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    // Bytes still available from i. With i == s.size() it is 0, so no pattern matches and the
    // result is 0.
    const size_t left = s.size() - i;
    if (left >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) {
        return 2;
    }
    // Every remaining pattern is three bytes long.
    if (left < 3) {
        return 0;
    }
    if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) {
        return 3;
    }
    // The third byte is tested as a range and as three single values, so one lead pair covers
    // several characters.
    if (b(0) == 0xE2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
        return 3;
    }
    if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) {
        return 3;
    }
    if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) {
        return 3;
    }
    return 0;
}

// Length of the white-space character that ends s, else 0.
size_t SpaceSuffix(std::string_view s) {
    if (s.empty()) {
        return 0;
    }
    if (AsciiSpace(static_cast<unsigned char>(s.back()))) {
        return 1;
    }
    // A match must start exactly len bytes from the end and be exactly len long, so the space ends
    // the text; "x\xC2\xA0" gives 2. The len <= s.size() test keeps s.size() - len from wrapping.
    for (size_t len = 2; len <= 3 && len <= s.size(); ++len) {
        if (WideSpaceAt(s, s.size() - len) == len) {
            return len;
        }
    }
    return 0;
}

}  // namespace

// Only space and tab are removed; line breaks and Unicode spaces are kept.
std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

std::string_view TrimSpace(std::string_view s) {
    while (!s.empty()) {
        // ASCII white space is removed one byte at a time and wide spaces by their full length.
        // The loop stops at the first byte that is neither.
        if (AsciiSpace(static_cast<unsigned char>(s.front()))) {
            s.remove_prefix(1);
        } else if (size_t n = WideSpaceAt(s, 0); n > 0) {
            s.remove_prefix(n);
        } else {
            break;
        }
    }
    // Removes one trailing white-space character per pass; SpaceSuffix returns 0 on empty text,
    // which ends the loop.
    while (size_t n = SpaceSuffix(s)) {
        s.remove_suffix(n);
    }
    return s;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
    std::vector<std::string> pieces;
    if (sep.empty()) {
        // One piece per UTF-8 character (a stray byte is a piece of its own).
        size_t i = 0;
        while (i < s.size()) {
            size_t n = 1;
            while (i + n < s.size() && n < 4 &&
                   (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) {
                ++n;
            }
            pieces.emplace_back(s.substr(i, n));
            i += n;
        }
        return pieces;
    }
    size_t from = 0;
    // Each search resumes after the separator just found, so matches never overlap: Split("aaa",
    // "aa") gives "" and "a".
    for (size_t at = s.find(sep); at != std::string_view::npos; at = s.find(sep, from)) {
        pieces.emplace_back(s.substr(from, at - from));
        from = at + sep.size();
    }
    // The tail is always added, so there is one more piece than separators; Split("", ",") gives
    // one empty piece.
    pieces.emplace_back(s.substr(from));
    return pieces;
}

bool ParseInt64(std::string_view s, long long& out) {
    bool negative = false;
    // At most one sign. "+" or "-" alone fails because no digits remain, and out is written only
    // on success.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) {
        return false;
    }
    // A negative number may reach a magnitude of LLONG_MAX + 1, so that LLONG_MIN parses.
    const unsigned long long limit =
        negative ? static_cast<unsigned long long>(LLONG_MAX) + 1 : LLONG_MAX;
    unsigned long long value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
        const unsigned digit = static_cast<unsigned>(c - '0');
        // value * 10 + digit stays within limit exactly when value <= (limit - digit) / 10. Near
        // LLONG_MAX a final 7 passes and a final 8 fails, with no overflow during the test.
        if (value > (limit - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    if (negative) {
        // The magnitude of LLONG_MIN cannot be negated as a long long, so it is assigned directly.
        out = value == static_cast<unsigned long long>(LLONG_MAX) + 1
                  ? LLONG_MIN
                  : -static_cast<long long>(value);
    } else {
        out = static_cast<long long>(value);
    }
    return true;
}

std::string ErrnoText(int errnum) {
    char buffer[256];
    // GNU strerror_r: returns a pointer to the text (possibly a static one).
    std::string text = strerror_r(errnum, buffer, sizeof buffer);
    // Lower-cases only a capital that is not followed by another capital, so "No such file"
    // becomes "no such file" while a text starting "AB" keeps its case.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
        !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

namespace {

// True when cleaning leaves path as it is: no empty, "." or ".." segment and no trailing slash
// (the root alone aside). The common case of URL paths, checked without building anything.
bool AlreadyClean(std::string_view path) {
    // Needs a non-empty path, because path[0] is read; CleanPath returns early on empty input.
    if (path == "/") {
        return true;
    }
    size_t start = path[0] == '/' ? 1 : 0;
    for (;;) {
        size_t end = path.find('/', start);
        std::string_view segment =
            path.substr(start, end == std::string_view::npos ? end : end - start);
        // An empty segment means a doubled slash, or a trailing slash when it is the last one:
        // "/a/" and "a//b" both give false.
        if (segment.empty() || segment == "." || segment == "..") {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        start = end + 1;
    }
}

}  // namespace

std::string CleanPath(std::string_view path) {
    if (path.empty()) {
        return ".";
    }
    if (AlreadyClean(path)) {
        return std::string(path);
    }
    const bool rooted = path[0] == '/';
    const size_t n = path.size();
    std::string out;
    out.reserve(n);
    size_t r = 0;
    // For a rooted path dotdot is 1, so ".." can never remove the leading "/".
    size_t dotdot = 0;  // out must not shrink below this (start of a kept ".." run)
    if (rooted) {
        out.push_back('/');
        r = 1;
        dotdot = 1;
    }
    while (r < n) {
        if (path[r] == '/') {
            ++r;
        } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
            r += 2;
            // Pops the last kept segment by walking back to its slash: "a/b/../c" gives "a/b",
            // then "a", then "a/c". In "/a/.." the walk stops at dotdot, leaving "/".
            if (out.size() > dotdot) {
                size_t w = out.size() - 1;
                while (w > dotdot && out[w] != '/') {
                    --w;
                }
                out.resize(w);
            } else if (!rooted) {
                if (!out.empty()) {
                    out.push_back('/');
                }
                out += "..";
                dotdot = out.size();
            }
        } else {
            // A slash is written before every segment except the first after the root or at the
            // start.
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
                out.push_back('/');
            }
            while (r < n && path[r] != '/') {
                out.push_back(path[r++]);
            }
        }
    }
    // Only an unrooted path can end empty, as "a/.." does.
    if (out.empty()) {
        return ".";
    }
    return out;
}

// Adding the root first stops ".." from climbing: "a/../.." becomes "/a/../.." and gives "/".
std::string CleanRootedPath(std::string_view path) {
    if (!path.empty() && path[0] == '/') {
        return CleanPath(path);
    }
    std::string rooted;
    rooted.reserve(path.size() + 1);
    rooted.push_back('/');
    rooted.append(path);
    return CleanPath(rooted);
}

}  // namespace common
