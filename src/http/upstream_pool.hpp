#pragma once
// Kept-alive connections to one upstream HTTP server, reused one request at a time.
//
// A pooled connection that the upstream closed (or spoke on while idle) is dropped before it
// is handed out again, and one that stayed idle for the idle limit is closed: upstreams close
// idle connections themselves after a while, and a connection closed by the other side must
// not stay open here (half-closed, CLOSE-WAIT) until the next request happens to find it.
// A sweeper thread, started with the first connection given back, checks the idle ones a few
// times per idle limit.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace http {

// Idle pooled connections are closed after this long. Common upstreams close a kept-alive
// connection after 5 s (Node's http server, Apache) to 75 s (nginx) or 90 s (Go clients), so
// closing ours a second before the shortest of them means the upstream hardly ever closes a
// pooled connection first, while a steady stream of requests still reuses every connection.
inline constexpr std::chrono::milliseconds kPoolIdleLimit{4000};
// An upstream that takes no byte of what is sent to it (a request, its body, the bytes of a
// joined connection) for this long fails the relay: it has stopped reading, and the worker
// that writes must not wait for it forever.
inline constexpr std::chrono::milliseconds kPoolWriteTimeout{60000};
// Kept-alive connections waiting for reuse, at most.
inline constexpr size_t kPoolMaxIdle = 32;
// A new upstream connection, name lookup included, fails after this long. The edge console
// answers on the loopback address within microseconds; an address that drops packets would
// otherwise hold a worker for the kernel's SYN retries (about two minutes).
inline constexpr std::chrono::milliseconds kPoolConnectTimeout{10000};

class UpstreamPool {
  public:
    using Socket = boost::asio::ip::tcp::socket;

    // host/port: the upstream ("127.0.0.1", 4000); a name is resolved at each connect, and
    // a port outside 0..65535 fails every connect.
    UpstreamPool(std::string host, int64_t port,
                 std::chrono::milliseconds idleLimit = kPoolIdleLimit,
                 std::chrono::milliseconds connectTimeout = kPoolConnectTimeout,
                 std::chrono::milliseconds writeTimeout = kPoolWriteTimeout);
    ~UpstreamPool();
    UpstreamPool(const UpstreamPool&) = delete;
    UpstreamPool& operator=(const UpstreamPool&) = delete;

    // An idle kept-alive connection (reused = true) when allowIdle and one is usable, otherwise
    // a fresh connection; null with error set ("dial tcp 127.0.0.1:4000: connect: connection
    // refused", "... i/o timeout") when the upstream cannot be reached.
    std::unique_ptr<Socket> Take(bool allowIdle, bool& reused, std::string& error);
    // Returns a connection whose last exchange ended cleanly.
    void GiveBack(std::unique_ptr<Socket> socket);
    // Connections waiting for reuse now.
    size_t IdleCount();
    // How long a write to one of its connections may wait for room (also their SO_SNDTIMEO).
    std::chrono::milliseconds WriteLimit() const { return writeTimeout_; }

  private:
    struct Idle {
        std::unique_ptr<Socket> socket;
        std::chrono::steady_clock::time_point since;
    };
    std::unique_ptr<Socket> Connect(std::string& error);
    // Closes the idle connections that expired or that the upstream closed. Caller holds mutex_.
    void Sweep(std::chrono::steady_clock::time_point now);
    void SweepLoop();

    std::string host_;
    int64_t port_;
    std::chrono::milliseconds idleLimit_;
    std::chrono::milliseconds connectTimeout_;
    std::chrono::milliseconds writeTimeout_;
    boost::asio::io_context io_;  // sockets only; all I/O is synchronous
    std::mutex mutex_;            // guards idle_, stopping_, sweeperParked_ and sweeper_
    std::condition_variable wake_;
    std::vector<Idle> idle_;  // the most recently returned last
    bool stopping_ = false;
    bool sweeperParked_ = false;  // the sweeper waits for a first idle connection
    std::thread sweeper_;
};

}  // namespace http
