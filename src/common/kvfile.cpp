/*
 * Reads and writes flat key-value files line by line. ReadLine splits a file into trimmed lines,
 * and ReadSeparated turns each line into one map entry at its first separator. The two writers
 * check every entry with CheckEntry before the whole text goes to WriteFileAtomic. The remaining
 * helpers read a whole file, test a path, sort keys and parse a number.
 */
#include "common/kvfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/atomic_file.hpp"
#include "common/text.hpp"

namespace common {

Status ReadLine(const std::string& path, const std::function<void(std::string_view)>& handler) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Fail("open " + path + ": " + ErrnoText(errno));
    }
    std::string pending;  // text after the last line feed seen so far
    char buffer[16384];
    Status status;
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            status = Fail("read " + path + ": " + ErrnoText(errno));
            break;
        }
        if (n == 0) {
            break;
        }
        std::string_view chunk(buffer, static_cast<size_t>(n));
        for (size_t lf = chunk.find('\n'); lf != std::string_view::npos; lf = chunk.find('\n')) {
            // With no fragment pending, the line is passed as a view into buffer without copying;
            // otherwise the fragment is completed first.
            if (pending.empty()) {
                handler(TrimSpace(chunk.substr(0, lf)));
            } else {
                pending.append(chunk.substr(0, lf));
                handler(TrimSpace(pending));
                pending.clear();
            }
            chunk.remove_prefix(lf + 1);
        }
        pending.append(chunk);
    }
    close(fd);
    // The text that came with the end of the file (or the error) is a line too.
    handler(TrimSpace(pending));
    // Thus an empty file gives one call with an empty line, and a read error still passes the
    // partial last line.
    return status;
}

namespace {

KeyValueRead ReadSeparated(const std::string& path, char separator) {
    KeyValueRead result;
    result.status = ReadLine(path, [&](std::string_view line) {
        if (!line.empty() && line.front() == '#') {
            return;
        }
        const size_t at = line.find(separator);
        // Splitting at the first separator keeps later ones in the value: "a=b=c" gives key "a"
        // and value "b=c". A separator at position 0 would mean an empty key.
        if (at == std::string_view::npos || at == 0) {
            return;
        }
        // Key and value are not trimmed around the separator, so "a = b" gives key "a " and value
        // " b"; a later duplicate key overwrites.
        result.map.insert_or_assign(std::string(line.substr(0, at)),
                                    std::string(line.substr(at + 1)));
    });
    return result;
}

}  // namespace

KeyValueRead ReadINI(const std::string& path) {
    return ReadSeparated(path, '=');
}

KeyValueRead ReadINIByColon(const std::string& path) {
    return ReadSeparated(path, ':');
}

namespace {

// An entry that would read back as something else (another key, extra lines) is refused:
// values often come from requests, and the files are read by other programs too.
Status CheckEntry(const std::string& key, const std::string& value, char separator) {
    // A separator in the value is allowed, since reading splits at the first one.
    if (key.empty() || key.find_first_of(std::string{separator, '\n', '\r'}) != std::string::npos ||
        value.find_first_of("\n\r") != std::string::npos) {
        return Fail("invalid entry: key " + std::string(1, '"') + key + "\" or its value");
    }
    return {};
}

}  // namespace

Status WriteINI(const std::string& path, const KeyValueMap& map) {
    std::string text;
    // Lines follow the unordered map's iteration order, which the standard leaves unspecified.
    for (const auto& [key, value] : map) {
        // Each entry is checked as the text is built; a failure returns before WriteFileAtomic, so
        // nothing is written.
        if (auto ok = CheckEntry(key, value, '='); !ok.ok()) {
            return ok;
        }
        text.append(key).append("=").append(value).append("\n");
    }
    return WriteFileAtomic(path, text);
}

Status WriteINIByColon(const std::string& path, const KeyValueMap& map) {
    std::string text;
    for (const std::string& key : MapKeySort(map)) {
        const std::string& value = map.at(key);
        if (auto ok = CheckEntry(key, value, ':'); !ok.ok()) {
            return ok;
        }
        text.append(key).append(":").append(value).append("\n");
    }
    return WriteFileAtomic(path, text);
}

std::vector<std::string> MapKeySort(const KeyValueMap& map) {
    std::vector<std::string> keys;
    keys.reserve(map.size());
    for (const auto& entry : map) {
        keys.push_back(entry.first);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

bool FileExist(const std::string& path) {
    struct stat st {};
    // Any lstat failure other than ENOENT, such as EACCES, counts as existing.
    return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

long long DecimalOrZero(const KeyValueMap& map, const std::string& key) {
    auto it = map.find(key);
    long long value = 0;
    // A stored "0" and a malformed or missing value all give 0.
    if (it == map.end() || !ParseInt64(it->second, value)) {
        return 0;
    }
    return value;
}

Result<std::string> ReadWholeFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Fail("open " + path + ": " + ErrnoText(errno));
    }
    std::string text;
    char buffer[8192];
    // Reads until read returns 0 instead of trusting a reported file size.
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // errno is saved before close, which may overwrite it.
            const int err = errno;
            close(fd);
            return Fail("read " + path + ": " + ErrnoText(err));
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

}  // namespace common
