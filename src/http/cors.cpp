/*
 * Adds CORS headers as middleware layers. DefaultCors lets same-origin requests pass untouched,
 * answers a cross-origin preflight itself, and marks other cross-origin answers as open to any
 * origin. CORSMiddleware attaches one fixed header set to every answer and ends any OPTIONS
 * request.
 */
#include "http/cors.hpp"

namespace http {

void DefaultCors(Context& ctx) {
    std::string_view origin = ctx.Header("Origin");
    if (origin.empty()) {
        return;
    }
    std::string_view host = ctx.Header("Host");
    auto same = [&](std::string_view scheme) {
        return origin.size() == scheme.size() + host.size() && origin.starts_with(scheme) &&
               origin.substr(scheme.size()) == host;
    };
    if (same("http://") || same("https://")) {
        return;
    }
    if (ctx.Method() == "OPTIONS") {
        ctx.SetHeader("Access-Control-Allow-Methods", "GET,POST,PUT,PATCH,DELETE,HEAD");
        ctx.SetHeader("Access-Control-Allow-Headers", "Origin,Content-Length,Content-Type");
        ctx.SetHeader("Access-Control-Max-Age", "43200");
        ctx.SetHeader("Access-Control-Allow-Origin", "*");
        // Aborted before sending so that the route's handlers do not also answer the preflight.
        ctx.Abort();
        ctx.Send(204, "", "");
        return;
    }
    ctx.SetHeader("Access-Control-Allow-Origin", "*");
}

void CORSMiddleware(Context& ctx) {
    // SetStaticHeaders keeps only a span, so the set must outlive the request; static storage
    // gives it that.
    static constexpr StaticHeader kHeaders[] = {
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Allow-Headers",
         "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, "
         "accept, origin, Cache-Control, X-Requested-With"},
        {"Access-Control-Allow-Methods", "POST, OPTIONS, GET, PUT"},
    };
    ctx.SetStaticHeaders(kHeaders);
    // Any OPTIONS ends here, same-origin or not.
    if (ctx.Method() == "OPTIONS") {
        ctx.Abort();
        ctx.Send(204, "", "");
    }
}

}  // namespace http
