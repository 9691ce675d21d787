/*
 * Parses a sectioned text file into a Configuration and renders it back in the order it was read.
 * ReadIni opens or creates the file and ScanLines cuts it into lines. Each line either opens a new
 * Section (when it starts with '[') or becomes an option of the current one, so text before the
 * first header lands in "global". Sections of one name stay separate objects in a per-name list,
 * while orderedSections_ records each name once, at its first appearance.
 */
#include "common/ini.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>

#include "common/atomic_file.hpp"
#include "common/text.hpp"

namespace common {

namespace {

// Example: 65535 characters plus the line feed make 65536 bytes and pass; one character more
// fails.
constexpr size_t kMaxLine = 65536;  // a line with its line end must fit in this many bytes
constexpr const char* kGlobal = "global";

// Returns an empty view when every character is in set. Otherwise it keeps the span between the
// first and last outside characters, e.g. " [net] " with " []" gives "net".
std::string_view TrimChars(std::string_view s, std::string_view set) {
    const size_t first = s.find_first_not_of(set);
    if (first == std::string_view::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(set) - first + 1);
}

// Calls handler for each line (line feed and a carriage return before it removed).
Status ScanLines(int fd, const std::string& path,
                 const std::function<void(std::string_view)>& handler) {
    // Only one carriage return directly before the line feed is removed, so CRLF files yield the
    // same lines as LF files.
    auto emit = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        handler(line);
    };
    const Error tooLong = Fail("read " + path + ": line too long");
    std::string pending;
    char buffer[16384];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return Fail("read " + path + ": " + ErrnoText(errno));
        }
        if (n == 0) {
            break;
        }
        pending.append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        // The views handed to handler point into pending, so they are valid only during the call:
        // pending is erased below.
        for (size_t lf = pending.find('\n'); lf != std::string::npos;
             lf = pending.find('\n', start)) {
            if (lf - start + 1 > kMaxLine) {
                return tooLong;
            }
            emit(std::string_view(pending).substr(start, lf - start));
            start = lf + 1;
        }
        pending.erase(0, start);
        // A remainder of 65536 bytes with no line feed would need 65537 bytes once its line feed
        // arrives, so it fails now instead of waiting for more input.
        if (pending.size() >= kMaxLine) {
            return tooLong;
        }
    }
    // A last line without a line feed is still emitted; an empty file makes no call at all.
    if (!pending.empty()) {
        emit(pending);
    }
    return {};
}

}  // namespace

std::string Section::Name() const {
    std::unique_lock lock(mutex_);
    return fqn_;
}

std::string Section::ValueOf(const std::string& name) const {
    std::unique_lock lock(mutex_);
    const auto it = options_.find(name);
    return it == options_.end() ? std::string() : it->second;
}

std::string Section::Add(const std::string& name, const std::string& value) {
    std::unique_lock lock(mutex_);
    // try_emplace leaves an existing entry in place, so Add puts a name into orderedOptions_ only
    // once and replaces its value below.
    auto [it, inserted] = options_.try_emplace(name, value);
    if (inserted) {
        orderedOptions_.push_back(name);
        return "";
    }
    std::string previous = std::move(it->second);
    it->second = value;
    return previous;
}

std::string Section::String() const {
    std::shared_lock lock(mutex_);
    std::string text;
    // "global" is written without a header line, so on rereading its options again stand before
    // the first header.
    if (fqn_ != kGlobal) {
        text.append("[").append(fqn_).append("]\n");
    }
    for (const std::string& name : orderedOptions_) {
        if (name.empty()) {
            text.append("\n");
            continue;
        }
        const auto it = options_.find(name);
        text.append(name).append("=");
        if (it != options_.end()) {
            text.append(it->second);
        }
        text.append("\n");
    }
    return text;
}

// Caller must already hold mutex_. Sections come grouped by name in first-appearance order:
// headers [a], [b], [a] give a, a, b.
std::vector<Section*> Configuration::AllSectionsLocked() const {
    std::vector<Section*> all;
    for (const std::string& name : orderedSections_) {
        const auto it = sections_.find(name);
        if (it == sections_.end()) {
            continue;
        }
        for (const auto& section : it->second) {
            all.push_back(section.get());
        }
    }
    return all;
}

// The Section is owned by a unique_ptr inside the configuration, so the pointer stays valid while
// the configuration lives.
Result<Section*> Configuration::GetSection(const std::string& name) const {
    std::shared_lock lock(mutex_);
    const auto it = sections_.find(name);
    if (it == sections_.end() || it->second.empty()) {
        return Fail("Unable to find " + name);
    }
    return it->second.front().get();
}

Result<std::vector<Section*>> Configuration::Sections(const std::string& name) const {
    std::shared_lock lock(mutex_);
    if (name.empty()) {
        return AllSectionsLocked();
    }
    const auto it = sections_.find(name);
    if (it == sections_.end() || it->second.empty()) {
        return Fail("Unable to find " + name);
    }
    std::vector<Section*> found;
    for (const auto& section : it->second) {
        found.push_back(section.get());
    }
    return found;
}

std::string Configuration::String() const {
    std::shared_lock lock(mutex_);
    std::string text;
    for (const Section* section : AllSectionsLocked()) {
        text += section->String();
    }
    return text;
}

Result<std::shared_ptr<Configuration>> ReadIni(const std::string& path) {
    const std::string cleaned = CleanPath(path);
    int fd = open(cleaned.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // Created without truncation: a file that appeared meanwhile is read, not emptied.
        fd = open(cleaned.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    }
    if (fd < 0) {
        return Fail("open " + cleaned + ": " + ErrnoText(errno));
    }

    auto config = std::make_shared<Configuration>();
    config->filePath_ = cleaned;
    // operator[] creates an empty list for a new name; only then is the name appended, which keeps
    // orderedSections_ free of duplicates.
    auto addSection = [&](std::string name) {
        auto& list = config->sections_[name];
        if (list.empty()) {
            config->orderedSections_.push_back(name);
        }
        list.push_back(std::make_unique<Section>(std::move(name)));
        return list.back().get();
    };
    // Created before any line is read, so "global" is always the first section, even for an empty
    // file.
    Section* current = addSection(kGlobal);

    const Status status = ScanLines(fd, cleaned, [&](std::string_view line) {
        // The line is not trimmed first, so "  [x]" with leading spaces is an option, not a
        // header.
        if (!line.empty() && line.front() == '[') {
            current = addSection(std::string(TrimChars(line, " []")));
            return;
        }
        std::string name;
        std::string value;
        // '=' is preferred over ':': "a:b=c" gives name "a:b" and value "c"; ':' is used only when
        // no '=' exists.
        size_t at = line.find('=');
        if (at == std::string_view::npos) {
            at = line.find(':');
        }
        // Without a separator the whole untrimmed line is the name with an empty value; a blank
        // line becomes an option named "".
        if (at == std::string_view::npos) {
            name = line;
        } else {
            name = TrimChars(line.substr(0, at), " ");
            value = TrimChars(line.substr(at + 1), " ");
        }
        // A repeated name keeps the later value but is appended to orderedOptions_ again.
        current->options_.insert_or_assign(name, std::move(value));
        current->orderedOptions_.push_back(std::move(name));
    });
    close(fd);
    if (!status) {
        return Fail(status.error());
    }
    return config;
}

Status Save(Configuration& configuration, const std::string& path) {
    // The text is rendered and the file replaced under the exclusive lock, so two saves of
    // one configuration cannot interleave; a reader of the file never finds it missing.
    std::unique_lock lock(configuration.mutex_);
    std::string text;
    for (const Section* section : configuration.AllSectionsLocked()) {
        text += section->String();
    }
    return WriteFileAtomic(path, text);
}

}  // namespace common
