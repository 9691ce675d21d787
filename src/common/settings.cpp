#include "common/settings.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/atomic_file.hpp"
#include "common/kvfile.hpp"
#include "common/text.hpp"

namespace common {

namespace {

std::string deviceRoot = "/";  // written once at start-up, read-only afterwards

// Creates the folder and its missing parents.
Status makeDirs(const std::string& dir) {
    if (dir.empty() || dir == "." || dir == "/") {
        return {};
    }
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0) {
        return {};
    }
    const size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        if (Status s = makeDirs(dir.substr(0, slash)); !s) {
            return s;
        }
    }
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        return Fail("mkdir " + dir + ": " + ErrnoText(errno));
    }
    return {};
}

Result<std::string> newSigningKey() {
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        return Fail("random bytes for the session signing key are not available");
    }
    unsigned char encoded[4 * ((sizeof raw + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(encoded, raw, sizeof raw);
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(length));
}

void applyKeys(Settings& s, const KeyValueMap& map) {
    auto set = [&](const char* key, std::string& field) {
        const auto it = map.find(key);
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
        if (ParseInt64(it->second, seconds) && seconds > 0 && seconds <= 3600) {
            s.CloudRequestTimeout = static_cast<int>(seconds);
        }
    }
}

}  // namespace

Result<Settings> LoadSettings(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
        if (Status s = makeDirs(path.substr(0, slash)); !s) {
            return Fail(s.error());
        }
    }

    std::lock_guard lock(PathLock(path));
    Settings settings;
    std::string text;
    if (FileExist(path)) {
        KeyValueRead read = ReadINI(path);
        if (!read.status) {
            return Fail(read.status.error());
        }
        applyKeys(settings, read.map);
        if (!settings.SessionSigningKey.empty()) {
            return settings;
        }
        Result<std::string> existing = ReadWholeFile(path);
        if (!existing) {
            return Fail(existing.error());
        }
        text = std::move(*existing);
    }

    Result<std::string> key = newSigningKey();
    if (!key) {
        return Fail(key.error());
    }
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

void SetDeviceRoot(std::string root) {
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    deviceRoot = root.empty() ? "/" : std::move(root);
}

const std::string& DeviceRoot() {
    return deviceRoot;
}

std::string DevicePath(std::string_view absolutePath) {
    if (deviceRoot == "/" || absolutePath.empty() || absolutePath.front() != '/') {
        return std::string(absolutePath);
    }
    return deviceRoot + std::string(absolutePath);
}

}  // namespace common
