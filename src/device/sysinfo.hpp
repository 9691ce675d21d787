#pragma once
// The system queries behind GET /api/system/info and GET /api/system/version, as plain
// functions that build the whole answer, so they run without a server.
#include <string>
#include <string_view>
#include <vector>

namespace device {

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

struct Reply {
    int status = 200;
    std::string_view contentType = kJsonType;
    std::string body;
    std::vector<std::string> log;  // diagnostic lines for standard output
};

// The answer to one `cmd` word; `dev` is the comma-separated path list of "disk_usage".
Reply SysInfoQuery(std::string_view cmd, std::string_view dev);

// The installed version of the service's own package, as an envelope's parts.
struct VersionAnswer {
    int code = 0;
    std::string message;
    std::string data;
};
VersionAnswer SettingsVersion();

// "%.2f" read back: two decimals, as the front end shows them.
double RoundPercent(double value);

}  // namespace device
