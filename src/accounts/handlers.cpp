/*
 * Serves the /api/user routes. Login checks the password and the admin group, slows addresses with
 * repeated failures, and stores the user name in the signed session. Check reads that session key
 * and Exit removes it. GetUserPasswordAPI answers the remembered-user record.
 */
#include "accounts/handlers.hpp"

#include <iostream>
#include <thread>

#include "accounts/checkuser.hpp"
#include "accounts/membership.hpp"
#include "accounts/throttle.hpp"
#include "accounts/user_file.hpp"
#include "api/envelope.hpp"
#include "common/secure.hpp"

namespace accounts {

void Login(http::Context& ctx) {
    LoginUser user;
    if (!api::ParseJSONBody(ctx, user).ok()) {
        api::SendEnvelope(ctx, api::kFail, "参数解析错误", std::nullopt, 400);
        return;
    }
    // An address that failed again and again waits before each further check.
    static FailureThrottle failures(5, std::chrono::minutes(1), 4096);
    const std::string address = ctx.RemoteAddress();
    if (failures.Throttled(address, std::chrono::steady_clock::now())) {
        // The check still runs after the wait, so a throttled address is only slowed, by one
        // second per attempt.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // The answer never says which of the two tests failed.
    bool admitted =
        CheckUser(user.Username, user.Password) == 0 && InGroup(user.Username, kAdminGroup);
    // The password is wiped once both tests are done, before any reply is built.
    common::Cleanse(user.Password.data(), user.Password.size());
    if (!admitted) {
        failures.RecordFailure(address, std::chrono::steady_clock::now());
        api::SendEnvelope(ctx, api::kFail, "登录失败");
        return;
    }
    // A success clears the address's failures, so a later typo starts a fresh count.
    failures.Forget(address);

    http::Session& session = ctx.GetSession();
    session.Set(kSessionUserKey, user.Username);
    session.Save();

    // A failure to remember the name is only logged, because the session is already saved.
    if (auto remembered = RememberUser(kUserFile, user.Username); !remembered.ok()) {
        std::cout << "open usercfg err: " << remembered.error() << std::endl;
    }
    api::SendEnvelope(ctx, api::kOk, "登录成功");
}

void Check(http::Context& ctx) {
    std::optional<std::string> name = GetSession(ctx);
    if (!name) {
        api::SendEnvelope(ctx, api::kFail, "未登录");
        return;
    }
    ctx.Send(200, api::kJsonContentType,
             api::EnvelopeText(api::kOk, "已登录", nullptr, {{"username", *name}}));
}

void Exit(http::Context& ctx) {
    http::Session& session = ctx.GetSession();
    session.Delete(kSessionUserKey);
    session.Save();
    api::SendEnvelope(ctx, api::kOk, "退出成功");
}

void GetUserPasswordAPI(http::Context& ctx) {
    auto user = LookupUser(kUserFile, ctx.Query("username"));
    if (!user.ok()) {
        std::cout << "open usercfg err: " << user.error() << std::endl;
        api::SendEnvelope(ctx, api::kFail, "获取用户失败");
        return;
    }
    api::SendEnvelope(ctx, api::kOk, "获取用户成功", api::ToJson(user.value()));
}

std::optional<std::string> GetSession(http::Context& ctx) {
    return ctx.GetSession().Get(kSessionUserKey);
}

}  // namespace accounts
