/*
 * Loads service settings from a key=value file and keeps the device root used to map absolute
 * paths. LoadSettings creates the file's folder and reads the file through ReadINI. ApplyKeys
 * copies the string keys and ApplyNumbers validates numbers and ports. When no signing key is
 * stored, a new one is generated and appended to the file's existing text. The device root is one
 * process-wide string set by SetDeviceRoot and read by DeviceRoot and DevicePath.
 */
#include "common/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/atomic_file.hpp"
#include "common/base64.hpp"
#include "common/kvfile.hpp"
#include "common/secure.hpp"
#include "common/text.hpp"

namespace common {

namespace {

std::string deviceRoot = "/";  // written once at start-up, read-only afterwards

// Creates the folder and its missing parents.
Status MakeDirs(const std::string& dir) {
    // Recursion example: for "a/b/c" with nothing existing it calls itself for "a/b" and then "a",
    // which has no slash, so mkdir runs for a, a/b and a/b/c in that order.
    if (dir.empty() || dir == "." || dir == "/") {
        return {};
    }
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0) {
        return {};
    }
    const size_t slash = dir.rfind('/');
    // slash > 0 stops at the root: "/x" only creates "/x".
    if (slash != std::string::npos && slash > 0) {
        if (Status s = MakeDirs(dir.substr(0, slash)); !s) {
            return s;
        }
    }
    // EEXIST is tolerated so a folder created meanwhile is not an error.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        return Fail("mkdir " + dir + ": " + ErrnoText(errno));
    }
    return {};
}

Result<std::string> NewSigningKey() {
    char raw[32];
    if (!RandomBytes(raw, sizeof raw)) {
        return Fail("random bytes for the session signing key are not available");
    }
    std::string key =
        Base64Encode(std::string_view(raw, sizeof raw), Base64Alphabet::Standard, true);
    // The raw bytes on the stack are wiped once encoded; the key text itself lives on in the
    // returned string.
    Cleanse(raw, sizeof raw);
    return key;
}

void ApplyKeys(Settings& s, const KeyValueMap& map) {
    auto set = [&](const char* key, std::string& field) {
        const auto it = map.find(key);
        // An empty value keeps the default instead of clearing the field.
        if (it != map.end() && !it->second.empty()) {
            field = it->second;
        }
    };
    set("SessionSigningKey", s.SessionSigningKey);
    set("ListenAddress", s.ListenAddress);
    set("DeviceRoot", s.DeviceRoot);
    set("EdgeConsoleAddress", s.EdgeConsoleAddress);
    set("otaEndpoint", s.otaEndpoint);
    set("otaAccessKeyId", s.otaAccessKeyId);
    set("otaSecretAccessKey", s.otaSecretAccessKey);
    set("repositoryDomain", s.repositoryDomain);
    set("DefaultServerAddress", s.DefaultServerAddress);
    set("DefaultAppID", s.DefaultAppID);
    set("PublicBrokerHost", s.PublicBrokerHost);
    set("InternalBrokerHost", s.InternalBrokerHost);
    set("DefaultInsecureRegistry", s.DefaultInsecureRegistry);
    if (const auto it = map.find("CloudRequestTimeout"); it != map.end()) {
        long long seconds = 0;
        // Malformed or out-of-range values are ignored here, keeping 60, whereas ApplyNumbers
        // below fails the load for bad values.
        if (ParseInt64(it->second, seconds) && seconds > 0 && seconds <= 3600) {
            s.CloudRequestTimeout = static_cast<int>(seconds);
        }
    }
}

// A positive whole number, or an error that names the key.
Status ApplyNumbers(Settings& s, const KeyValueMap& map) {
    const std::pair<const char*, long long*> numbers[] = {
        {"HeaderTimeoutSeconds", &s.HeaderTimeoutSeconds},
        {"IdleTimeoutSeconds", &s.IdleTimeoutSeconds},
        {"WriteTimeoutSeconds", &s.WriteTimeoutSeconds},
        {"BodyTimeoutSeconds", &s.BodyTimeoutSeconds},
        {"MaxConnections", &s.MaxConnections},
        {"MaxConnectionsPerAddress", &s.MaxConnectionsPerAddress},
        {"MaxBodyBytes", &s.MaxBodyBytes},
        {"UpdateCheckTimeoutSeconds", &s.UpdateCheckTimeoutSeconds},
    };
    for (const auto& [key, field] : numbers) {
        const auto it = map.find(key);
        if (it == map.end() || it->second.empty()) {
            continue;
        }
        long long value = 0;
        // The upper bound 1LL << 40 is 1099511627776; "0" and "-5" fail with the key named in the
        // message.
        if (!ParseInt64(it->second, value) || value <= 0 || value > (1LL << 40)) {
            return Fail(std::string(key) + ": not a positive whole number: \"" + it->second + "\"");
        }
        *field = value;
    }
    // ApplyKeys has already copied the addresses; only their ports are checked here, and only
    // ListenAddress may use port 0.
    for (const char* key : {"ListenAddress", "EdgeConsoleAddress"}) {
        const auto it = map.find(key);
        if (it != map.end() && !it->second.empty()) {
            if (auto port = ParsePort(it->second, std::string_view(key) == "ListenAddress");
                !port) {
                return Fail(std::string(key) + ": " + port.error());
            }
        }
    }
    return {};
}

}  // namespace

Result<Settings> LoadSettings(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
        if (Status s = MakeDirs(path.substr(0, slash)); !s) {
            return Fail(s.error());
        }
    }

    // The lock PathLock returns for this path is held across the read and the write-back.
    std::lock_guard lock(PathLock(path));
    Settings settings;
    std::string text;
    if (FileExist(path)) {
        KeyValueRead read = ReadINI(path);
        if (!read.status) {
            return Fail(read.status.error());
        }
        ApplyKeys(settings, read.map);
        if (Status numbers = ApplyNumbers(settings, read.map); !numbers) {
            return Fail(numbers.error());
        }
        // With a stored key the settings are returned and the file is not rewritten.
        if (!settings.SessionSigningKey.empty()) {
            return settings;
        }
        // The raw text is reread so the rewrite keeps every existing line, comments and unknown
        // keys included, and only appends the key.
        Result<std::string> existing = ReadWholeFile(path);
        if (!existing) {
            return Fail(existing.error());
        }
        text = std::move(*existing);
    }

    Result<std::string> key = NewSigningKey();
    if (!key) {
        return Fail(key.error());
    }
    // Without this, a file ending in "A=1" would get "A=1SessionSigningKey=..." on one line.
    if (!text.empty() && text.back() != '\n') {
        text += '\n';
    }
    text += "SessionSigningKey=" + *key + "\n";
    if (Status s = WriteFileAtomic(path, text, 0600); !s) {
        return Fail(s.error());
    }
    settings.SessionSigningKey = std::move(*key);
    return settings;
}

Result<unsigned short> ParsePort(std::string_view address, bool allowZero) {
    // rfind takes the last colon, so "[::1]:8080" yields "8080".
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return Fail("address " + std::string(address) + ": missing port");
    }
    const std::string_view port = address.substr(colon + 1);
    long long value = -1;
    // The port must be at most five digits and nothing else, so signs and spaces fail before
    // ParseInt64; "host:65536" passes this test and then fails on value > 65535.
    const bool digits = !port.empty() && port.size() <= 5 &&
                        port.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits || !ParseInt64(port, value) || value > 65535 || (value == 0 && !allowZero)) {
        return Fail("address " + std::string(address) + ": invalid port \"" + std::string(port) +
                    "\"");
    }
    return static_cast<unsigned short>(value);
}

void SetDeviceRoot(std::string root) {
    // Trailing slashes are dropped but a lone "/" stays: "/mnt/dev//" becomes "/mnt/dev" and "///"
    // becomes "/".
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    deviceRoot = root.empty() ? "/" : std::move(root);
}

const std::string& DeviceRoot() {
    return deviceRoot;
}

std::string DevicePath(std::string_view absolutePath) {
    // Relative and empty paths are returned unchanged; with root "/mnt", "/proc/stat" becomes
    // "/mnt/proc/stat".
    if (deviceRoot == "/" || absolutePath.empty() || absolutePath.front() != '/') {
        return std::string(absolutePath);
    }
    return deviceRoot + std::string(absolutePath);
}

}  // namespace common
