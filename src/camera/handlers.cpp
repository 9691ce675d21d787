/*
 * Wires the camera and synchronisation routes to their plain functions: each handler gets an
 * api::Reply from one of them and sends it, and the POST handlers bind the JSON body first.
 */
#include "camera/handlers.hpp"

#include <vector>

#include "api/envelope.hpp"
#include "camera/gmsl.hpp"
#include "camera/sync.hpp"

namespace camera {

void GetGmslJsonAPI(http::Context& ctx) {
    api::SendReply(ctx, GetGmslJson());
}

void GetGmslInfoAPI(http::Context& ctx) {
    api::SendReply(ctx, GetGmslInfo());
}

void SendMsgToGmslAPI(http::Context& ctx) {
    std::vector<GMSLData> entries;
    // The binding outcome is passed on unchecked, and the plain function decides the reply.
    const common::Status decoded = api::BindJSONBody(ctx, entries);
    api::SendReply(ctx, SendMsgToGmsl(decoded, entries));
}

void GetDataR5InfoAPI(http::Context& ctx) {
    api::SendReply(ctx, GetDataR5Info());
}

void SetDataR5InfoAPI(http::Context& ctx) {
    SyncConfig config;
    const common::Status decoded = api::BindJSONBody(ctx, config);
    api::SendReply(ctx, SetDataR5Info(decoded, config));
}

}  // namespace camera
