#pragma once
// Reverse proxy to the edge console (a second web console on the loopback address).
// Requests are forwarded with hop-by-hop headers removed both ways, X-Forwarded-For
// appended, Host kept; bodies are streamed both ways in pieces; "text/event-stream" answers
// are flushed piece by piece; Upgrade requests are joined both ways after a 101. Upstream
// connections are kept alive and reused from a small pool. An unreachable upstream answers
// 502 with a "http: proxy error: " line on standard error.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/context.hpp"

namespace http {

class EdgeProxy {
  public:
    // address: "host:port" of the edge console, e.g. "127.0.0.1:4000".
    explicit EdgeProxy(std::string address);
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

  private:
    using Socket = boost::asio::ip::tcp::socket;
    // An idle kept-alive socket from the pool (reused = true) when allowIdle, otherwise a
    // fresh connection; null with ec set when the upstream cannot be reached.
    std::unique_ptr<Socket> takeConnection(bool allowIdle, bool& reused,
                                           boost::system::error_code& ec);
    // Returns a socket whose last exchange ended cleanly to the pool.
    void giveBack(std::unique_ptr<Socket> socket);

    std::string address_;
    std::string host_;
    std::string port_;
    std::optional<boost::asio::ip::tcp::endpoint> endpoint_;  // unset: resolve host_ each time
    boost::asio::io_context io_;  // sockets only; all I/O is synchronous
    std::mutex poolMutex_;        // guards idle_
    std::vector<std::unique_ptr<Socket>> idle_;
};

}  // namespace http
