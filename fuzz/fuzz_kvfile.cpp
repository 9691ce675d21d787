// The file readers: flat key-value files ("key=value" and "key:value") and the sectioned INI
// store, fed the input as a file. Properties: what was read from a file writes out and reads
// back as the same entries; a file the INI store saved reads back as the same text.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/ini.hpp"
#include "common/kvfile.hpp"

namespace {

const std::string& Folder() {
    // Never destroyed: the exit handler that removes the folder runs after static destructors.
    static const std::string& folder = *[] {
        std::string pattern =
            access("/dev/shm", W_OK) == 0 ? "/dev/shm/ks-fuzz-kv-XXXXXX" : "/tmp/ks-fuzz-kv-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            perror("fuzz_kvfile: temporary folder");
            abort();
        }
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(Folder(), ignored);
        });
        return new std::string(pattern);
    }();
    return folder;
}

void WriteFile(const std::string& path, std::string_view text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        perror("fuzz_kvfile: open");
        abort();
    }
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n <= 0) {
            perror("fuzz_kvfile: write");
            abort();
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    close(fd);
}

using Reader = common::KeyValueRead (*)(const std::string&);
using Writer = common::Status (*)(const std::string&, const common::KeyValueMap&);

void CheckFlat(const std::string& input, Reader read, Writer write) {
    const common::KeyValueRead first = read(input);
    if (!first.status.ok()) {
        return;
    }
    const std::string copy = Folder() + "/copy";
    if (!write(copy, first.map).ok()) {
        return;  // refused entries (a line break in a value) are not written at all
    }
    const common::KeyValueRead again = read(copy);
    if (!again.status.ok() || again.map != first.map) {
        abort();  // entries written out did not read back as themselves
    }
}

// Reads the file at `from`, saves it to `to` and gives the store's text; nullopt when the
// file was refused (a line over the store's limit).
std::optional<std::string> ReadAndSave(const std::string& from, const std::string& to) {
    auto config = common::ReadIni(from);
    if (!config.ok()) {
        return std::nullopt;
    }
    (void)config.value()->Sections("");
    (void)config.value()->GetSection("global");
    if (!common::Save(*config.value(), to).ok()) {
        abort();
    }
    return config.value()->String();
}

// The store tidies a file when it writes it (spaces around names and values, "=" after a bare
// name, sections of one name together), so the first save may differ from the input; from
// then on a saved file reads back as the same text. Two inputs are left out: a value that
// ends in a carriage return (each read takes one for the line's CRLF) and an indented line
// that starts with "[" (an option whose name, once tidied, reads back as a section header).
bool Untidy(std::string_view text) {
    if (text.find('\r') != std::string_view::npos) {
        return true;
    }
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(start, end - start);
        const size_t first = line.find_first_not_of(' ');
        if (first != 0 && first != std::string_view::npos && line[first] == '[') {
            return true;
        }
        start = end + 1;
    }
    return false;
}

void CheckIni(const std::string& input, bool untidy) {
    const std::string once = Folder() + "/once.ini";
    const std::string twice = Folder() + "/twice.ini";
    if (!ReadAndSave(input, once)) {
        return;
    }
    const auto first = ReadAndSave(once, twice);
    const auto second = ReadAndSave(twice, once);
    if (!first || !second || (!untidy && *first != *second)) {
        abort();  // a saved file did not read back as the same text
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string input = Folder() + "/input";
    WriteFile(input, text);
    CheckFlat(input, common::ReadINI, common::WriteINI);
    CheckFlat(input, common::ReadINIByColon, common::WriteINIByColon);
    CheckIni(input, Untidy(text));
    return 0;
}
