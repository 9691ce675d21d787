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
#include "terminal/handler.hpp"

namespace app {

void RequireLogin(http::Context& ctx) {
    if (accounts::GetSession(ctx))
        return;
    ctx.Abort();
    api::SendEnvelope(ctx, api::kFail, "未登录", std::nullopt, 401);
}

std::unique_ptr<http::Engine> InitRouter(const common::Settings& settings) {
    auto engine = std::make_unique<http::Engine>(http::EngineOptions{settings.SessionSigningKey});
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
    user.POST("/login", accounts::Login);
    user.GET("/logininfo", accounts::GetUserPasswordAPI);

    auto system = engine->Group("/api/system", {RequireLogin});
    system.GET("/info", device::GetSysInfoAPI);
    system.GET("/version", device::GetSettingsVersion);

    auto settingsGroup = engine->Group("/api/settings", {RequireLogin});
    settingsGroup.GET("/gmsl", camera::GetGmslInfoAPI);
    settingsGroup.POST("/setgmsl", camera::SendMsgToGmslAPI);
    settingsGroup.GET("/datar5", camera::GetDataR5InfoAPI);
    settingsGroup.POST("/setdatar5", camera::SetDataR5InfoAPI);
    settingsGroup.GET("/getgmsllist", camera::GetGmslJsonAPI);

    auto webssh = engine->Group("/api/webssh", {RequireLogin});
    webssh.GET("/ws", terminal::ShellWs);

    return engine;
}

}  // namespace app
