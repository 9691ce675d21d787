#pragma once
// Flat key-value files: one "key=value" (equals file) or "key:value" (colon file) per line.
// Reads trim each line, skip "#" lines and lines without a key; the last duplicate wins.
// Writes replace the whole file atomically (see atomic_file.hpp).
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"

namespace common {

using KeyValueMap = std::unordered_map<std::string, std::string>;

// The whole file ("open <path>: <reason>" / "read <path>: <reason>" on failure). Works for
// /proc and /sys files, which report a size of 0.
Result<std::string> ReadWholeFile(const std::string& path);

// Calls handler once per line (trimmed of Unicode white space at both ends), in file order.
// The text after the last line feed is passed too (empty when the file ends with one).
Status ReadLine(const std::string& path, const std::function<void(std::string_view)>& handler);

// Entries read before a failure are kept in `map` (ReadINI* return them beside the error).
struct KeyValueRead {
    KeyValueMap map;
    Status status;
};
KeyValueRead ReadINI(const std::string& path);
KeyValueRead ReadINIByColon(const std::string& path);

// Entries in map order (WriteINI) or ascending key order (WriteINIByColon). An entry that
// would not read back as itself (empty key, separator or line break in the key, line break in
// the value) fails the write and leaves the file as it was.
Status WriteINI(const std::string& path, const KeyValueMap& map);
Status WriteINIByColon(const std::string& path, const KeyValueMap& map);

// The whole value of key as a signed decimal number; 0 when missing or malformed.
long long DecimalOrZero(const KeyValueMap& map, const std::string& key);

// Keys sorted by plain byte comparison.
std::vector<std::string> MapKeySort(const KeyValueMap& map);

// False only when the path (final link not followed) does not exist (ENOENT).
bool FileExist(const std::string& path);

}  // namespace common
