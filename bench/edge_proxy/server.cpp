// The engine with nothing but the edge proxy routes (and the service's CORS layers), for
// profiling the proxy path on its own: perf/callgrind see no other subsystem, and the program
// builds from the HTTP library alone.
//   edge-proxy-server 127.0.0.1:3910 127.0.0.1:3912
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "http/cors.hpp"
#include "http/engine.hpp"
#include "http/proxy.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s LISTEN_HOST:PORT UPSTREAM_HOST:PORT\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    http::Engine engine(http::EngineOptions{"edge-proxy-bench-signing-key", 64 * 1024, {}});
    engine.Use(http::DefaultCors);
    engine.Use(http::CORSMiddleware);
    auto edge = std::make_shared<http::EdgeProxy>(argv[2]);
    auto root = engine.Group("/");
    root.Any("/edge/*path", [edge](http::Context& ctx) { edge->GetEdge(ctx); });
    engine.NoRoute([edge](http::Context& ctx) { edge->Fallback(ctx); });
    if (auto listening = engine.Listen(argv[1]); !listening.ok()) {
        std::fprintf(stderr, "listen: %s\n", listening.error().c_str());
        return 1;
    }
    engine.Serve();
    return 0;
}
