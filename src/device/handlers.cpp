#include "device/handlers.hpp"

#include <exception>
#include <nlohmann/json.hpp>

#include "api/envelope.hpp"
#include "device/sysinfo.hpp"

namespace device {

void GetSysInfoAPI(http::Context& ctx) {
    // An unexpected failure is the engine's crash recovery's to answer (500, report on
    // standard error).
    api::SendReply(ctx, SysInfoQuery(ctx.Query("cmd"), ctx.Query("dev")));
}

void GetSettingsVersion(http::Context& ctx) {
    VersionAnswer answer = SettingsVersion();
    api::SendEnvelope(ctx, answer.code, answer.message, nlohmann::ordered_json(answer.data));
}

}  // namespace device
