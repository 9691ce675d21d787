#pragma once
// Reverse proxy to the edge console (a second web console on the loopback address).
// Requests are forwarded with hop-by-hop headers removed both ways, X-Forwarded-For
// appended, Host kept; bodies are streamed both ways in pieces; "text/event-stream" answers
// are flushed piece by piece; Upgrade requests are joined both ways after a 101. Upstream
// connections are kept alive and reused from a small pool (upstream_pool.hpp); the body
// relay itself lives in proxy_relay.hpp. A request without a body to stream waits for its
// answer without holding a worker (Context::Suspend). An unreachable upstream answers
// 502 with a "http: proxy error: " line on standard error.
#include <chrono>
#include <string>

#include "http/context.hpp"
#include "http/upstream_pool.hpp"

namespace http {

namespace relay {
struct Outcome;
}
struct ProxyExchange;

class EdgeProxy {
  public:
    // address: "host:port" of the edge console, e.g. "127.0.0.1:4000".
    explicit EdgeProxy(std::string address,
                       std::chrono::milliseconds poolIdleLimit = kPoolIdleLimit,
                       std::chrono::milliseconds connectTimeout = kPoolConnectTimeout,
                       std::chrono::milliseconds writeTimeout = kPoolWriteTimeout);
    ~EdgeProxy();
    EdgeProxy(const EdgeProxy&) = delete;
    EdgeProxy& operator=(const EdgeProxy&) = delete;

    // /edge/*path: forwards the path parameter (the "/edge" prefix dropped).
    void GetEdge(Context& ctx);
    // /edgezero/*path: forwards "/edgezero" + the path parameter.
    void GetEdgeApi(Context& ctx);
    // Requests without a route: forwarded as they are (the same result as passing through
    // /edge on the service itself, without the loopback round trip).
    void Fallback(Context& ctx);

    // Forwards the request with the given URL path (decoded form; sent escaped).
    void Forward(Context& ctx, const std::string& path);

    // Kept-alive upstream connections waiting for reuse (tests, diagnostics).
    size_t IdleConnections();

  private:
    // Takes an upstream connection and sends the request (and its body); false when the
    // client was answered (502) or is gone.
    bool SendRequest(Context& ctx, ProxyExchange& x);
    // After a failed attempt: true when it is tried once more, else the client is answered.
    bool Retry(Context& ctx, ProxyExchange& x, const relay::Outcome& failed, bool started);
    // Reads the answer header (trying again when a kept-alive connection had closed) and
    // relays the answer.
    void FinishExchange(Context& ctx, ProxyExchange& x);

    std::string address_;
    UpstreamPool pool_;
};

}  // namespace http
