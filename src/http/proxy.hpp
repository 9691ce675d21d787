#pragma once
// Reverse proxy to the edge console (a second web console on the loopback address).
// Requests are forwarded with hop-by-hop headers removed both ways, X-Forwarded-For
// appended, Host kept; bodies are streamed both ways in pieces; "text/event-stream" answers
// are flushed piece by piece; Upgrade requests are joined both ways after a 101. Upstream
// connections are kept alive and reused from a small pool. An unreachable upstream answers
// 502 with a "http: proxy error: " line on standard error.
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/context.hpp"

namespace http {

class EdgeProxy {
  public:
    // address: "host:port" of the edge console, e.g. "127.0.0.1:4000".
    explicit EdgeProxy(std::string address);
    ~EdgeProxy();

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
    std::unique_ptr<boost::asio::ip::tcp::socket> takeConnection(boost::system::error_code& ec);
    void giveBack(std::unique_ptr<boost::asio::ip::tcp::socket> socket);

    std::string address_;
    boost::asio::ip::tcp::endpoint endpoint_;
    boost::asio::io_context io_;  // sockets only; all I/O is synchronous
    std::mutex poolMutex_;        // guards idle_
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> idle_;
};

}  // namespace http
