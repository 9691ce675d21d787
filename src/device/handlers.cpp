#include "device/handlers.hpp"

#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>

#include "api/envelope.hpp"
#include "device/sysinfo.hpp"

namespace device {

void GetSysInfoAPI(http::Context& ctx) {
    // An unexpected failure is the engine's crash recovery's to answer (500, report on
    // standard error).
    Reply reply = SysInfoQuery(ctx.Query("cmd"), ctx.Query("dev"));
    for (const std::string& line : reply.log)
        std::cout << (line + "\n") << std::flush;
    ctx.Send(reply.status, reply.contentType, std::move(reply.body));
}

void GetSettingsVersion(http::Context& ctx) {
    VersionAnswer answer = SettingsVersion();
    api::SendEnvelope(ctx, answer.code, answer.message, nlohmann::ordered_json(answer.data));
}

}  // namespace device
