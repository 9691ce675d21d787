/*
 * Answers the cloud binding requests from the browser. Each handler calls getServerInfo before it
 * reads Cloud's current address or user, so the answers follow the settings file as it is now.
 * Binding goes through the cloud first and only then configures the agent. SetBindData configures
 * the agent directly from the data posted.
 */
#include "cloud/handlers.hpp"

#include <iostream>

#include "api/envelope.hpp"
#include "cloud/agent.hpp"
#include "common/kvfile.hpp"
#include "common/settings.hpp"
#include "device/product.hpp"

namespace cloud {

namespace {

void PrintErrors(const std::vector<std::string>& errors) {
    for (const std::string& e : errors) {
        std::cout << e << std::endl;
    }
}

}  // namespace

// When the settings file cannot be read, the configured default address and appid are sent.
void GetDeviceSn(Cloud& cloud, http::Context& ctx) {
    Server server;
    server.Sn = device::GetSNInfo();
    Cloud::ServerInfo info = cloud.getServerInfo();
    server.Address = std::move(info.address);
    server.AppID = std::move(info.appid);
    api::SendEnvelope(ctx, api::kOk, "获取sn成功", api::ToJson(server));
}

void BindingUser(Cloud& cloud, http::Context& ctx) {
    BindData data;
    if (!api::BindJSONBody(ctx, data).ok()) {
        return;
    }
    // The client ID bound from the body is overwritten with the device serial number. Note that
    // the cloud receives it under the form name "client_id", not "cliend_id".
    data.CliendID = device::GetSNInfo();
    const std::map<std::string, std::string> fields = {
        {"username", data.UserName}, {"client_id", data.CliendID}, {"token", data.Token}};
    cloud.getServerInfo();
    // The refresh just above makes this URL follow the address in the settings file.
    const std::string url = cloud.CurrentAddress() + "/api/jet/bind";
    auto answer = PostWithFormData("POST", url, fields, cloud.Config().requestTimeout);
    if (!answer.ok()) {
        // The cloud could not be reached: nothing is bound and nothing touched.
        std::cout << "bind err: " << answer.error() << std::endl;
        api::Json(ctx, 200, {{"code", api::kFail}, {"message", answer.error()}});
        return;
    }
    // Only code 1 configures the agent. Any other code, including 0 for an answer that is not
    // JSON, goes back to the browser unchanged.
    if (answer->Code == 1) {
        PrintErrors(cloud.SetBaetylConf(data.UserName, data.CliendID, data.Token));
    }
    api::Json(ctx, 200, {{"code", answer->Code}, {"message", answer->Message}});
}

void SetBindData(Cloud& cloud, http::Context& ctx) {
    BindData data;
    if (!api::BindJSONBody(ctx, data).ok()) {
        return;
    }
    // The reply is success whatever SetBaetylConf met; its errors are only printed.
    PrintErrors(cloud.SetBaetylConf(data.UserName, device::GetSNInfo(), data.Token));
    api::SendEnvelope(ctx, api::kOk, "绑定设备成功");
}

void GetAgent(Cloud& cloud, http::Context& ctx) {
    auto text = common::ReadWholeFile(common::DevicePath(kAgentConfPath));
    if (!text.ok()) {
        api::SendEnvelope(ctx, api::kFail, "获取配置失败");
        return;
    }
    // A read or parse failure gives the same failure message, with no detail.
    AgentRead read = ParseAgentConf(*text);
    if (!read.status.ok()) {
        api::SendEnvelope(ctx, api::kFail, "获取配置失败");
        return;
    }
    cloud.getServerInfo();
    // The token is the broker password stored in remote.mqtt of the agent's file.
    api::Json(ctx, 200,
              {{"code", api::kOk},
               {"message", "获取设备成功"},
               {"token", read.conf.Remote.Password},
               {"user", cloud.CurrentUser()}});
}

}  // namespace cloud
