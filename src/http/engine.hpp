#pragma once
// The HTTP engine: a listener, a pool of worker threads for the connections (HTTP/1.1
// keep-alive, requests one after another on a connection), the router and the middleware
// chain.
//
// A request that matches a route runs the global layers in the order they were added with
// Use(), then the route's own handlers. A request that matches no route runs the global
// layers and then the NoRoute handler. A path that differs from a route of the same method
// only by a trailing "/" is redirected (301 for GET, 307 otherwise) before any layer runs.
// There are no 405 answers.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "http/client_stream.hpp"
#include "http/context.hpp"
#include "http/session.hpp"

struct epoll_event;

namespace http {

struct ConnectionState;

// The name every pooled connection worker carries (at most 15 characters).
inline constexpr char kWorkerThreadName[] = "http-worker";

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
    // A worker thread beyond a few spare ones ends after waiting this long for work.
    std::chrono::milliseconds workerLinger{10000};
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
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void Use(HandlerFunc layer);
    RouterGroup Group(const std::string& prefix, std::vector<HandlerFunc> handlers = {});
    void AddRoute(boost::beast::http::verb method, const std::string& path,
                  std::vector<HandlerFunc> handlers);
    void NoRoute(HandlerFunc handler);

    // Binds and listens on "host:port" (port 0 picks a free port).
    common::Status Listen(const std::string& address);
    unsigned short Port() const;
    // Serves connections until a stop begins. Connections that wait for a request are
    // watched together in one event set; a parked worker thread of a pool takes one as soon as
    // a request arrives and keeps it until it waits again (a streaming answer keeps its
    // worker to the end). The calling thread enforces the idle limit.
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
        std::unordered_map<std::string, Route> exact;  // (a hash and one compare per request)
        std::vector<CatchAll> catchAll;
    };
    // A registry place: the connection and a count that changes each time the place is
    // freed, so that an event for an earlier connection never reaches a later one.
    struct Slot {
        ConnectionState* conn = nullptr;
        uint32_t generation = 1;
        uint32_t nextFree = 0;
    };
    enum class After { Wait, Close, Suspend };
    enum class Parked { Waiting, ServeAgain, Closed };

    const MethodRoutes* RoutesFor(std::string_view method) const;
    bool Matches(const MethodRoutes& routes, const std::string& path) const;
    void RebuildNoRoute();

    // Requests one after another until the connection ends, or (pooled) until it waits for
    // the next request with nothing read, or until a handler suspends its request.
    After RunRequests(ConnectionState& conn, bool pooled, bool first = true);
    // Goes on with a suspended request, then with the connection's next requests.
    After ResumeRequests(ConnectionState& conn);
    // Runs a request's handling (the first part, or a suspended request's resume) with the
    // engine's crash recovery.
    template <class Fn>
    void RunGuarded(Context& ctx, Fn fn);
    // Runs a suspended request's resume, guarded as above.
    void Resume(Context& ctx);
    // After a request was answered: whether the connection can carry the next one.
    bool ReadyForNext(ConnectionState& conn, Context& ctx);
    // Puts a connection with a suspended request into the event set; false when the request
    // must go on at once (its descriptor or its client already reported, or a stop began).
    bool SuspendConnection(ConnectionState* conn);
    // A worker's part of a connection: requests, then back to the event set or closed.
    void ServeUntilIdle(ConnectionState* conn);
    Parked Park(ConnectionState* conn);
    void WorkerMain();
    // Wakes a follower, or counts a new worker that the caller starts after unlocking (the
    // return value).
    bool PromoteLocked();
    bool PopReadyLocked(uint64_t& id);
    // The next event for a worker: from the ready queue, else from the event set (all but
    // the first queued), waiting when there is none. Returns with the lock held; false when
    // the worker ends.
    bool NextEvent(std::unique_lock<std::mutex>& lock, uint64_t& id);
    // Waits as the one worker in the event set or as a follower, the lock held on entry and
    // return: the waiter's events (0: none, look again), or -1 when the worker ends.
    int SleepLocked(std::unique_lock<std::mutex>& lock, epoll_event* events);
    // A worker's known waits (BlockingWait): it leaves the runners meanwhile.
    friend class BlockingWait;
    void EnterWait();
    void LeaveWait();
    void StartWorker();
    void AcceptOne();
    void ArmListener();
    // Registers an accepted socket, or answers 503 and closes it when over a cap. The socket
    // is its own from the start: a failure (an exception) has closed it too.
    ConnectionState* Admit(int fd, const std::string& address);
    ConnectionState* ClaimLocked(uint64_t id);
    void UnregisterLocked(ConnectionState* conn);
    void CloseAndDelete(ConnectionState* conn);
    void UnlinkIdleLocked(ConnectionState* conn);

    EngineOptions options_;
    SessionCodec codec_;
    std::vector<HandlerFunc> globals_;
    std::map<std::string, MethodRoutes, std::less<>> routes_;
    HandlerFunc noRoute_;
    std::vector<HandlerFunc> noRouteChain_;

    int listenFd_ = -1;
    int epollFd_ = -1;  // the listener and every waiting connection (one-shot)
    int wakeFd_ = -1;   // an eventfd in the event set, readable once a stop began
    std::atomic<bool> stopping_{false};
    std::atomic<int> acceptBackoffMs_{0};
    // Guards the registry (slots_, freeSlot_, perAddress_, liveConnections_), the idle list,
    // the pool counters, the listener pause, and each connection's pool fields and socketTaken.
    std::mutex connMutex_;
    std::condition_variable connCv_;  // connections or workers ended
    std::condition_variable loopCv_;  // wakes Serve(): a stop, a paused listener
    std::vector<Slot> slots_;
    uint32_t freeSlot_ = 0;  // first free place + 1 (0: none)
    std::map<std::string, size_t> perAddress_;
    size_t liveConnections_ = 0;
    // Waiting connections, oldest first: they all have the same idle limit.
    ConnectionState* idleHead_ = nullptr;
    ConnectionState* idleTail_ = nullptr;
    // The worker pool: every worker is a runner (serving, or looking for an event), the one
    // waiter blocked in the event set, or a follower waiting on followerCv_.
    std::condition_variable followerCv_;
    size_t workers_ = 0;  // worker threads alive
    // Changed under connMutex_, except by a worker entering or leaving a known network wait
    // (BlockingWait), which does so without the lock when it needs no promotion.
    std::atomic<size_t> runners_ = 0;
    std::atomic<size_t> waiters_ = 0;  // 0 or 1
    size_t followers_ = 0;
    size_t promotions_ = 0;  // followers woken that have not yet come back
    size_t maxWorkers_ = 0;
    size_t runnerTarget_ = 2;  // runners that hand the waiting on: the processors
    uint64_t taken_ = 0;       // events taken from the event set
    // Events taken from the event set that no worker has served yet, and their count (read
    // without the lock as a hint).
    std::deque<uint64_t> ready_;
    std::atomic<size_t> readyCount_ = 0;
    bool watching_ = false;  // Serve() looks for untaken events every kStallTick
    bool listenerPaused_ = false;
    Clock::time_point listenerPausedUntil_{};
    size_t closedSinceTrim_ = 0;
};

}  // namespace http
