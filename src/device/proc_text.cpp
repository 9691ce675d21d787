/*
 * Implements the line helpers declared in proc_text.hpp. It trims with common::TrimSpace and
 * parses numbers with std::from_chars.
 */
#include "device/proc_text.hpp"

#include <charconv>

#include "common/text.hpp"

namespace device::detail {

std::string SysError(const char* op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + common::ErrnoText(err);
}

bool SplitKeyValue(std::string_view line, char sep, std::string_view& key,
                   std::string_view& value) {
    size_t at = line.find(sep);
    if (at == std::string_view::npos) {
        return false;
    }
    key = common::TrimSpace(line.substr(0, at));
    value = common::TrimSpace(line.substr(at + 1));
    return true;
}

bool ParseUint64(std::string_view s, uint64_t& out) {
    if (s.empty()) {
        return false;
    }
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The end check rejects trailing text such as "12kB". An overflowing number sets ec and fails
    // too.
    return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace device::detail
