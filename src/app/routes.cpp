// The route table. Every request runs, in this order:
//   crash recovery (at the connection boundary, see http::Engine)
//   default CORS layer -> session layer (lazy, in the context) -> static files from "dist"
//   -> error reporter -> CORSMiddleware -> RequireLogin (guarded routes) -> handler.
// A request that matches no route runs the same layers and then the fallback proxy.
#include "app/routes.hpp"

#include "accounts/handlers.hpp"
#include "api/envelope.hpp"
#include "camera/handlers.hpp"
#include "device/handlers.hpp"
#include "http/cors.hpp"
#include "http/proxy.hpp"
#include "http/static_files.hpp"
#include "update/config.hpp"
#include "update/handlers.hpp"

namespace app {

namespace {
constexpr size_t kLoginBodyLimit = 4096;
}  // namespace

void RequireLogin(http::Context& ctx) {
    if (accounts::GetSession(ctx))
        return;
    ctx.Abort();
    api::SendEnvelope(ctx, api::kFail, "未登录", std::nullopt, 401);
}

std::unique_ptr<http::Engine> InitRouter(const common::Settings& settings) {
    http::EngineOptions options;
    options.signingKey = settings.SessionSigningKey;
    options.bodyLimit = static_cast<size_t>(settings.MaxBodyBytes);
    options.limits.headerTimeout = std::chrono::seconds(settings.HeaderTimeoutSeconds);
    options.limits.idleTimeout = std::chrono::seconds(settings.IdleTimeoutSeconds);
    options.limits.writeTimeout = std::chrono::seconds(settings.WriteTimeoutSeconds);
    options.limits.bodyTimeout = std::chrono::seconds(settings.BodyTimeoutSeconds);
    options.limits.maxConnections = static_cast<size_t>(settings.MaxConnections);
    options.limits.maxConnectionsPerAddress =
        static_cast<size_t>(settings.MaxConnectionsPerAddress);
    auto engine = std::make_unique<http::Engine>(std::move(options));
    engine->Use(http::DefaultCors);
    engine->Use(http::StaticFiles("dist"));
    engine->Use(api::JsonAppErrorReporter);
    engine->Use(http::CORSMiddleware);

    auto edge = std::make_shared<http::EdgeProxy>(settings.EdgeConsoleAddress);
    auto root = engine->Group("/");
    root.Any("/edge/*path", [edge](http::Context& ctx) { edge->GetEdge(ctx); });
    root.Any("/edgezero/*path", [edge](http::Context& ctx) { edge->GetEdgeApi(ctx); });
    engine->NoRoute([edge](http::Context& ctx) { edge->Fallback(ctx); });

    auto user = engine->Group("/api/user");
    user.GET("/exit", accounts::Exit);
    user.GET("/check", accounts::Check);
    // A login body is a user name and a password: a few hundred bytes.
    user.Group("", {http::LimitBody(kLoginBodyLimit)}).POST("/login", accounts::Login);
    user.GET("/logininfo", accounts::GetUserPasswordAPI);

    auto system = engine->Group("/api/system", {RequireLogin});
    system.GET("/info", device::GetSysInfoAPI);
    system.GET("/version", device::GetSettingsVersion);

    update::Configure(settings);
    auto upgrade = engine->Group("/api/upgrade", {RequireLogin});
    upgrade.GET("/check", update::CheckUpdateAPI);
    upgrade.GET("/update", update::UpdateAPI);
    upgrade.GET("/debs", update::GetCurrentDebInfoAPI);
    upgrade.GET("/stop", update::StopUpdataAPI);
    upgrade.GET("/historyversion", update::GetHistoryVersionsAPI);
    upgrade.POST("/assignhistory", update::GetAssignHistoryInfoAPI);
    upgrade.GET("/back", update::BackToHistoryVersionAPI);
    upgrade.GET("/reboot", update::RestartSystemAPI);
    upgrade.GET("/newversion", update::GetNewAptSourceVersion);

    auto settingsGroup = engine->Group("/api/settings", {RequireLogin});
    settingsGroup.GET("/gmsl", camera::GetGmslInfoAPI);
    settingsGroup.POST("/setgmsl", camera::SendMsgToGmslAPI);
    settingsGroup.GET("/datar5", camera::GetDataR5InfoAPI);
    settingsGroup.POST("/setdatar5", camera::SetDataR5InfoAPI);
    settingsGroup.GET("/getgmsllist", camera::GetGmslJsonAPI);

    return engine;
}

}  // namespace app
