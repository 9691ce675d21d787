#include "device/handlers.hpp"

#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>

#include "api/envelope.hpp"
#include "device/sysinfo.hpp"

namespace device {

void GetSysInfoAPI(http::Context& ctx) {
    Reply reply;
    try {
        reply = SysInfoQuery(ctx.Query("cmd"), ctx.Query("dev"));
    } catch (const std::exception& e) {
        reply = Reply{500, kTextType, "Internal Server Error", {e.what()}};
    }
    for (const std::string& line : reply.log)
        std::cout << (line + "\n") << std::flush;
    ctx.Send(reply.status, reply.contentType, std::move(reply.body));
}

void GetSettingsVersion(http::Context& ctx) {
    VersionAnswer answer = SettingsVersion();
    api::SendEnvelope(ctx, answer.code, answer.message, nlohmann::ordered_json(answer.data));
}

}  // namespace device
