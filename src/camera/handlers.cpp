#include "camera/handlers.hpp"

#include <vector>

#include "api/envelope.hpp"
#include "camera/gmsl.hpp"
#include "camera/sync.hpp"

namespace camera {
namespace {

void Send(http::Context& ctx, const Reply& reply) {
    switch (reply.kind) {
        case Reply::Kind::Envelope:
            api::SendEnvelope(ctx, reply.code, reply.message, reply.data, reply.status);
            break;
        case Reply::Kind::Json:
            api::Json(ctx, reply.status, reply.json);
            break;
        case Reply::Kind::Text:
            api::Text(ctx, reply.status, reply.text);
            break;
    }
}

}  // namespace

void GetGmslJsonAPI(http::Context& ctx) {
    Send(ctx, GetGmslJson());
}

void GetGmslInfoAPI(http::Context& ctx) {
    Send(ctx, GetGmslInfo());
}

void SendMsgToGmslAPI(http::Context& ctx) {
    std::vector<GMSLData> entries;
    const common::Status decoded = api::BindJSONBody(ctx, entries);
    Send(ctx, SendMsgToGmsl(decoded, entries));
}

void GetDataR5InfoAPI(http::Context& ctx) {
    Send(ctx, GetDataR5Info());
}

void SetDataR5InfoAPI(http::Context& ctx) {
    SyncConfig config;
    const common::Status decoded = api::BindJSONBody(ctx, config);
    Send(ctx, SetDataR5Info(decoded, config));
}

}  // namespace camera
