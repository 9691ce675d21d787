#pragma once
// The system queries behind GET /api/system/info and GET /api/system/version, as plain
// functions that build the whole answer, so they run without a server.
#include <string>
#include <string_view>
#include <vector>

#include "api/reply.hpp"

namespace device {

// The answer to one `cmd` word; `dev` is the comma-separated path list of "disk_usage".
api::Reply SysInfoQuery(std::string_view cmd, std::string_view dev);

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
