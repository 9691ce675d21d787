// The route table. Every request runs, in this order:
//   crash recovery (at the connection boundary, see http::Engine)
//   default CORS layer -> session layer (lazy, in the context) -> log archive guard
//   -> static files from "dist"
//   -> error reporter -> CORSMiddleware -> RequireLogin (guarded routes) -> handler.
// A request that matches no route runs the same layers and then the fallback proxy.
#include "app/routes.hpp"

#include "accounts/handlers.hpp"
#include "api/envelope.hpp"
#include "camera/handlers.hpp"
#include "cloud/handlers.hpp"
#include "common/text.hpp"
#include "device/handlers.hpp"
#include "docker/handlers.hpp"
#include "http/cors.hpp"
#include "http/proxy.hpp"
#include "http/static_files.hpp"
#include "logs/export.hpp"
#include "terminal/handler.hpp"
#include "update/config.hpp"
#include "update/handlers.hpp"

namespace app {

namespace {
// A login body is a user name and a password, so this cap is far above anything a real login
// needs.
constexpr size_t kLoginBodyLimit = 4096;
}  // namespace

// Passes silently when a session exists. Otherwise Abort keeps later layers and the handler from
// running, and a 401 envelope with the failure code answers the request.
void RequireLogin(http::Context& ctx) {
    if (accounts::GetSession(ctx)) {
        return;
    }
    ctx.Abort();
    api::SendEnvelope(ctx, api::kFail, "未登录", std::nullopt, 401);
}

// The exported log archives under dist/log hold the device's logs: only a logged-in
// operator may fetch them.
void GuardLogArchive(http::Context& ctx) {
    const std::string path = common::CleanRootedPath(ctx.Path());
    // The trailing slash in the prefix guards "/log" and everything beneath it, but not a sibling
    // such as "/logs".
    if (path == "/log" || path.starts_with("/log/")) {
        RequireLogin(ctx);
    }
}

// Copies the settings' limits into the engine options; the timeouts are given in whole seconds and
// the counts are cast to size_t.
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
    // The order matters: the log guard runs before the static file layer, so an archive under
    // dist/log is refused without a session before static serving could answer it.
    engine->Use(http::DefaultCors);
    engine->Use(GuardLogArchive);
    engine->Use(http::StaticFiles("dist"));
    engine->Use(api::JsonAppErrorReporter);
    engine->Use(http::CORSMiddleware);

    // One proxy is shared by the two edge routes and the fallback. Each lambda holds a copy of the
    // shared_ptr, which keeps the proxy alive as long as the routes.
    auto edge = std::make_shared<http::EdgeProxy>(settings.EdgeConsoleAddress);
    auto root = engine->Group("/");
    root.Any("/edge/*path", [edge](http::Context& ctx) { edge->GetEdge(ctx); });
    root.Any("/edgezero/*path", [edge](http::Context& ctx) { edge->GetEdgeApi(ctx); });
    engine->NoRoute([edge](http::Context& ctx) { edge->Fallback(ctx); });

    // This group carries no RequireLogin, so exit, check, login and logininfo answer without a
    // session.
    auto user = engine->Group("/api/user");
    user.GET("/exit", accounts::Exit);
    user.GET("/check", accounts::Check);
    // A login body is a user name and a password: a few hundred bytes.
    user.Group("", {http::LimitBody(kLoginBodyLimit)}).POST("/login", accounts::Login);
    user.GET("/logininfo", accounts::GetUserPasswordAPI);

    // One Cloud state is built from the settings and shared by all of its routes.
    auto cloudState = std::make_shared<cloud::Cloud>(cloud::CloudConfig{
        settings.DefaultServerAddress, settings.DefaultAppID, settings.PublicBrokerHost,
        settings.InternalBrokerHost, std::chrono::seconds(settings.CloudRequestTimeout)});
    // withCloud turns a handler that takes Cloud& into a plain handler. Each returned lambda holds
    // its own copy of the shared_ptr, which keeps the state alive as long as the routes.
    auto withCloud = [cloudState](void (*handler)(cloud::Cloud&, http::Context&)) {
        return [cloudState, handler](http::Context& ctx) { handler(*cloudState, ctx); };
    };

    // Every route in this group and the ones below runs RequireLogin first, so the handlers can
    // rely on a session.
    auto system = engine->Group("/api/system", {RequireLogin});
    system.GET("/info", device::GetSysInfoAPI);
    system.GET("/sn", withCloud(cloud::GetDeviceSn));
    system.GET("/version", device::GetSettingsVersion);

    auto jet = engine->Group("/api/jet", {RequireLogin});
    jet.POST("/bind", withCloud(cloud::BindingUser));
    jet.POST("/setbinddata", withCloud(cloud::SetBindData));
    jet.GET("/bindData", withCloud(cloud::GetAgent));

    // The update handlers get their settings here, before their routes are registered.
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
    settingsGroup.POST("/edit_docker_cfg", docker::EditDockerDaemonConfig);
    settingsGroup.GET("/docker_registries", docker::GetDockerInsecureRegistries);

    auto logGroup = engine->Group("/api/log", {RequireLogin});
    logGroup.GET("/export", logs::ExportSystemLog);

    auto webssh = engine->Group("/api/webssh", {RequireLogin});
    webssh.GET("/ws", terminal::ShellWs);

    return engine;
}

}  // namespace app
