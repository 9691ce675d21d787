/*
 * Connects HTTP routes and start-up to the daemon file functions, always at
 * common::DevicePath(kDaemonJsonPath). Errors go to standard output; clients get only a fixed
 * message through SendEnvelope, with the stored list attached on a successful read.
 */
#include "docker/handlers.hpp"

#include <iostream>

#include "api/envelope.hpp"
#include "common/settings.hpp"
#include "docker/daemon_config.hpp"
#include "docker/form.hpp"

namespace docker {

void initDockerDaemon(const std::string& registry) {
    if (registry.empty()) {
        return;
    }
    // Whether the file changed is ignored; only a failed Result is reported.
    auto added = AddInsecureRegistry(common::DevicePath(kDaemonJsonPath), registry);
    if (!added.ok()) {
        std::cout << added.error() << std::endl;
    }
}

void EditDockerDaemonConfig(http::Context& ctx) {
    const std::string url = PostFormValue(ctx, "url");
    auto added = AddInsecureRegistry(common::DevicePath(kDaemonJsonPath), url);
    if (!added.ok()) {
        std::cout << added.error() << std::endl;
        api::SendEnvelope(ctx, api::kFail, "设置docker配置失败");
        return;
    }
    // Success is reported both when the registry was added and when it was already listed.
    api::SendEnvelope(ctx, api::kOk, "设置docker配置成功");
}

void GetDockerInsecureRegistries(http::Context& ctx) {
    auto list = InsecureRegistries(common::DevicePath(kDaemonJsonPath));
    if (!list.ok()) {
        std::cout << list.error() << std::endl;
        api::SendEnvelope(ctx, api::kFail, "获取docker配置失败");
        return;
    }
    api::SendEnvelope(ctx, api::kOk, "获取docker配置成功", std::move(*list));
}

std::string PostFormValue(http::Context& ctx, std::string_view name) {
    auto body = ctx.Body();
    // A body that can't be read gives "", the same answer as an absent field.
    if (!body.ok()) {
        return {};
    }
    return FormValue(ctx.Header("Content-Type"), *body, name);
}

}  // namespace docker
