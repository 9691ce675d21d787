#include "http/proxy.hpp"

namespace http {
EdgeProxy::EdgeProxy(std::string address) : address_(std::move(address)) {}
EdgeProxy::~EdgeProxy() = default;
void EdgeProxy::GetEdge(Context& ctx) {
    Forward(ctx, ctx.Param("path"));
}
void EdgeProxy::GetEdgeApi(Context& ctx) {
    Forward(ctx, "/edgezero" + ctx.Param("path"));
}
void EdgeProxy::Fallback(Context& ctx) {
    Forward(ctx, ctx.Path());
}
void EdgeProxy::Forward(Context& ctx, const std::string&) {
    ctx.Send(502, "", "");
}
}  // namespace http
