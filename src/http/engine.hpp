#pragma once
// The HTTP engine: a listener, one thread per connection (HTTP/1.1 keep-alive, requests one
// after another on a connection), the router and the middleware chain.
//
// A request that matches a route runs the global layers in the order they were added with
// Use(), then the route's own handlers. A request that matches no route runs the global
// layers and then the NoRoute handler. A path that differs from a route of the same method
// only by a trailing "/" is redirected (301 for GET, 307 otherwise) before any layer runs.
// There are no 405 answers.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "http/context.hpp"
#include "http/session.hpp"

namespace http {

struct ConnectionState;

class Engine;

class RouterGroup {
  public:
    RouterGroup(Engine& engine, std::string prefix, std::vector<HandlerFunc> handlers)
        : engine_(engine), prefix_(std::move(prefix)), handlers_(std::move(handlers)) {}
    RouterGroup Group(const std::string& relative, std::vector<HandlerFunc> handlers = {});
    void GET(const std::string& relative, HandlerFunc handler);
    void POST(const std::string& relative, HandlerFunc handler);
    // Every method: GET, POST, PUT, PATCH, HEAD, OPTIONS, DELETE, CONNECT and TRACE.
    void Any(const std::string& relative, HandlerFunc handler);
    void Handle(boost::beast::http::verb method, const std::string& relative, HandlerFunc handler);

  private:
    Engine& engine_;
    std::string prefix_;
    std::vector<HandlerFunc> handlers_;
};

// A layer that lowers the body limit of the routes it precedes.
HandlerFunc LimitBody(size_t limit);

// Joins a group prefix and a relative path with exactly one "/" at the seam, keeping a
// final "/" of the relative path.
std::string JoinPaths(const std::string& base, const std::string& relative);

// Limits on what one client can make the service spend. Long answers (event streams,
// downloads, proxied transfers, the terminal) are not cut short: only waiting is limited.
struct EngineLimits {
    // A request header must arrive whole within this time of its first byte.
    std::chrono::milliseconds headerTimeout{10000};
    // A connection is closed after this long without a request (also a new connection that
    // sends nothing), and a body read waits at most this long for the next byte.
    std::chrono::milliseconds idleTimeout{60000};
    // A client that accepts no byte of an answer for this long is dropped.
    std::chrono::milliseconds writeTimeout{60000};
    // A body that a handler reads whole must arrive within this time.
    std::chrono::milliseconds bodyTimeout{30000};
    // Open connections in all, and from one client address; above either, 503 and close.
    size_t maxConnections = 1000;
    size_t maxConnectionsPerAddress = 64;
};

struct EngineOptions {
    std::string signingKey;
    // Largest request body a handler reads whole (a route may lower it, see LimitBody).
    size_t bodyLimit = 64 * 1024;
    EngineLimits limits;
};

class Engine {
  public:
    explicit Engine(EngineOptions options);
    ~Engine();

    void Use(HandlerFunc layer);
    RouterGroup Group(const std::string& prefix, std::vector<HandlerFunc> handlers = {});
    void AddRoute(boost::beast::http::verb method, const std::string& path,
                  std::vector<HandlerFunc> handlers);
    void NoRoute(HandlerFunc handler);

    // Binds and listens on "host:port" (port 0 picks a free port).
    common::Status Listen(const std::string& address);
    unsigned short Port() const;
    // Accepts connections until Stop(); each connection runs on a thread of its own.
    void Serve();
    // Closes the listener and every open connection, and waits for their threads.
    void Stop();
    // Stops accepting, ends the connections that wait for a request, and gives running
    // requests up to `grace` to finish. False when some are still running then.
    bool Shutdown(std::chrono::milliseconds grace);

    // Serves one connected socket on the calling thread until the connection ends, with the
    // same limits and crash recovery as an accepted one (fuzzing and tests feed it from
    // memory through a socket pair).
    void ServeConnection(boost::asio::ip::tcp::socket socket);

    // Handles one request on a connection (used by the connection loop).
    void HandleRequest(Context& ctx);
    const SessionCodec& Codec() const { return codec_; }
    size_t BodyLimit() const { return options_.bodyLimit; }

  private:
    struct Route {
        std::vector<HandlerFunc> chain;  // global layers + route handlers
    };
    struct CatchAll {
        std::string prefix;  // "/edge/" for "/edge/*path"
        std::string param;   // "path"
        std::vector<HandlerFunc> chain;
    };
    struct MethodRoutes {
        std::map<std::string, Route, std::less<>> exact;
        std::vector<CatchAll> catchAll;
    };
    void runConnection(ConnectionState& conn);
    // Registers an accepted socket, or answers 503 and closes it when over a cap.
    void admit(boost::asio::ip::tcp::socket socket);
    void release(ConnectionState* conn, const std::string& address);
    const MethodRoutes* routesFor(std::string_view method) const;
    bool matches(const MethodRoutes& routes, const std::string& path) const;
    void rebuildNoRoute();

    EngineOptions options_;
    SessionCodec codec_;
    std::vector<HandlerFunc> globals_;
    std::map<std::string, MethodRoutes, std::less<>> routes_;
    HandlerFunc noRoute_;
    std::vector<HandlerFunc> noRouteChain_;

    boost::asio::io_context io_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::atomic<bool> stopping_{false};
    // Guards open_, perAddress_, liveConnections_ and each open connection's socketTaken.
    std::mutex connMutex_;
    std::condition_variable connCv_;
    std::set<ConnectionState*> open_;
    std::map<std::string, size_t> perAddress_;
    size_t liveConnections_ = 0;
};

}  // namespace http
