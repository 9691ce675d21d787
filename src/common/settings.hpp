#pragma once
// Service settings from conf/settings.cfg (key=value), and the device root under which
// absolute device paths (/proc, /sys, /etc, /opt, /var, /tmp sockets, /sbin/...) resolve.
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace common {

struct Settings {
    std::string SessionSigningKey;
    std::string ListenAddress = "0.0.0.0:3000";
    std::string DeviceRoot = "/";
    std::string EdgeConsoleAddress = "127.0.0.1:4000";
    std::string otaEndpoint;
    std::string otaAccessKeyId;
    std::string otaSecretAccessKey;
    std::string repositoryDomain;
    std::string DefaultServerAddress;
    std::string DefaultAppID;
    std::string PublicBrokerHost;
    std::string InternalBrokerHost;
    std::string DefaultInsecureRegistry;

    // Limits of the HTTP engine (see the README for what each bounds).
    long long HeaderTimeoutSeconds = 10;
    long long IdleTimeoutSeconds = 60;
    long long WriteTimeoutSeconds = 60;
    long long BodyTimeoutSeconds = 30;
    long long MaxConnections = 1000;
    long long MaxConnectionsPerAddress = 64;
    long long MaxBodyBytes = 64 * 1024;
    // Limit of one update check (apt-get update and the listing), in seconds.
    long long UpdateCheckTimeoutSeconds = 120;
    // Upper bound of one request to the cloud (connect, send, answer), in seconds.
    int CloudRequestTimeout = 60;
};

// "host:port" with a decimal port of 1 to 65535 (0 as well when allowZero): the port, or an
// error that names the address.
Result<unsigned short> ParsePort(std::string_view address, bool allowZero);

// Reads the settings file; a missing SessionSigningKey is generated (32 random bytes,
// base64) and written back with mode 0600. A missing file is created the same way.
Result<Settings> LoadSettings(const std::string& path);

// Set once at start-up, before any thread reads it.
void SetDeviceRoot(std::string root);
const std::string& DeviceRoot();
// "/proc/stat" -> "<DeviceRoot>/proc/stat"; the path unchanged when the root is "/".
std::string DevicePath(std::string_view absolutePath);

}  // namespace common
