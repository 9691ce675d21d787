/*
 * Device-folder text helpers. ReadFile defers to common::ReadWholeFile, and key/value splitting
 * trims with TrimAscii instead of common::TrimSpace.
 */
#include "device/read_file.hpp"

#include "common/kvfile.hpp"
#include "common/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace device::detail {

std::string SysError(const char* op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + common::ErrnoText(err);
}

common::Result<std::string> ReadFile(const std::string& path) {
    return common::ReadWholeFile(path);
}

std::string_view TrimAscii(std::string_view s) {
    // Only space, tab, LF and CR count as blank; a NUL or a vertical tab is kept.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool SplitKeyValue(std::string_view line, char sep, std::string_view& key,
                   std::string_view& value) {
    size_t at = line.find(sep);
    if (at == std::string_view::npos)
        return false;
    // E.g. "MemTotal:\t 8000 kB\r" splits into "MemTotal" and "8000 kB".
    key = TrimAscii(line.substr(0, at));
    value = TrimAscii(line.substr(at + 1));
    return true;
}

bool ParseUint64(std::string_view s, uint64_t& out) {
    if (s.empty())
        return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // Only a complete run of digits passes; a sign, a blank or an overflow fails.
    return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace device::detail
