#pragma once
// Line and field helpers for the text files of /proc and /sys (read whole with
// common::ReadWholeFile, since they report a size of 0). Internal to the device folder.
#include <cstdint>
#include <string>
#include <string_view>

namespace device::detail {

// Error text "<op> <path>: <strerror(err)>".
std::string SysError(const char* op, const std::string& path, int err);

// Calls f(line) for every line of the text (without its line feed).
template <class F>
void ForEachLine(std::string_view text, F&& f) {
    while (!text.empty()) {
        size_t nl = text.find('\n');
        f(text.substr(0, nl));
        if (nl == std::string_view::npos) {
            break;
        }
        text.remove_prefix(nl + 1);
    }
}

// Splits "key: value" at the first separator; both sides trimmed. False without one.
bool SplitKeyValue(std::string_view line, char sep, std::string_view& key, std::string_view& value);

// Parses a whole text of decimal digits; false otherwise.
bool ParseUint64(std::string_view s, uint64_t& out);

}  // namespace device::detail
