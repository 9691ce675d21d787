#include "http/engine.hpp"

#include <netinet/tcp.h>
#include <pthread.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/stacktrace.hpp>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "common/settings.hpp"
#include "common/text.hpp"
#include "http/connection.hpp"
#include "http/util.hpp"

namespace bh = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace http {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kThreadStack = 8 << 20;
#else
constexpr size_t kThreadStack = 512 << 10;  // connection threads are many and shallow
#endif

const std::vector<std::string_view> kEveryMethod = {"GET",     "POST",   "PUT",     "PATCH", "HEAD",
                                                    "OPTIONS", "DELETE", "CONNECT", "TRACE"};

bool IsClientGone(const boost::system::error_code& ec) {
    return ec == net::error::broken_pipe || ec == net::error::connection_reset ||
           ec == net::error::eof || ec == net::error::connection_aborted ||
           ec == net::error::not_connected;
}

// Headers whose values are credentials: never printed.
bool Secret(std::string_view name) {
    return IEquals(name, "Authorization") || IEquals(name, "Proxy-Authorization") ||
           IEquals(name, "Cookie");
}

// Crash recovery: one report on standard error, the service keeps serving.
void ReportCrash(Context& ctx, std::string_view what, bool clientGone) {
    std::ostringstream out;
    out << LogTimestamp() << " [Recovery] panic recovered:\n";
    if (clientGone) {
        for (const auto& field : ctx.Request()) {
            out << field.name_string() << ": "
                << (Secret(field.name_string()) ? "*" : field.value()) << "\n";
        }
        out << what << "\n";
    } else {
        // C++ exceptions carry no stack: this is where the failure was caught.
        out << what << "\nrecovered at:\n" << boost::stacktrace::stacktrace() << "\n";
    }
    std::cerr << out.str() << std::flush;
}

struct ThreadStart {
    std::function<void()> run;
};

void* ThreadMain(void* arg) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    start->run();
    return nullptr;
}

bool StartThread(std::function<void()> run) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kThreadStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* start = new ThreadStart{std::move(run)};
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, ThreadMain, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return false;
    }
    return true;
}

}  // namespace

HandlerFunc LimitBody(size_t limit) {
    return [limit](Context& ctx) { ctx.SetBodyLimit(limit); };
}

std::string JoinPaths(const std::string& base, const std::string& relative) {
    if (relative.empty())
        return base;
    std::string out = base;
    if (!out.empty() && out.back() == '/')
        out.pop_back();
    if (relative.front() != '/')
        out += '/';
    out += relative;
    return out;
}

RouterGroup RouterGroup::Group(const std::string& relative, std::vector<HandlerFunc> handlers) {
    std::vector<HandlerFunc> all = handlers_;
    all.insert(all.end(), handlers.begin(), handlers.end());
    return RouterGroup(engine_, JoinPaths(prefix_, relative), std::move(all));
}

void RouterGroup::Handle(bh::verb method, const std::string& relative, HandlerFunc handler) {
    std::vector<HandlerFunc> all = handlers_;
    all.push_back(std::move(handler));
    engine_.AddRoute(method, JoinPaths(prefix_, relative), std::move(all));
}

void RouterGroup::GET(const std::string& relative, HandlerFunc handler) {
    Handle(bh::verb::get, relative, std::move(handler));
}

void RouterGroup::POST(const std::string& relative, HandlerFunc handler) {
    Handle(bh::verb::post, relative, std::move(handler));
}

void RouterGroup::Any(const std::string& relative, HandlerFunc handler) {
    for (auto m : kEveryMethod)
        Handle(bh::string_to_verb(m), relative, handler);
}

Engine::Engine(EngineOptions options) : options_(std::move(options)), codec_(options_.signingKey) {}

Engine::~Engine() {
    Stop();
}

void Engine::Use(HandlerFunc layer) {
    globals_.push_back(std::move(layer));
    rebuildNoRoute();
}

RouterGroup Engine::Group(const std::string& prefix, std::vector<HandlerFunc> handlers) {
    return RouterGroup(*this, prefix, std::move(handlers));
}

// A route's chain is the global layers added so far followed by its own handlers, built once
// when it is added (layers are added before the routes).
void Engine::AddRoute(bh::verb method, const std::string& path, std::vector<HandlerFunc> handlers) {
    std::vector<HandlerFunc> chain = globals_;
    chain.insert(chain.end(), handlers.begin(), handlers.end());
    auto& routes = routes_[std::string(bh::to_string(method))];
    size_t star = path.find('*');
    if (star != std::string::npos) {
        routes.catchAll.push_back(
            CatchAll{path.substr(0, star), path.substr(star + 1), std::move(chain)});
    } else {
        routes.exact[path] = Route{std::move(chain)};
    }
}

void Engine::NoRoute(HandlerFunc handler) {
    noRoute_ = std::move(handler);
    rebuildNoRoute();
}

void Engine::rebuildNoRoute() {
    noRouteChain_ = globals_;
    if (noRoute_)
        noRouteChain_.push_back(noRoute_);
}

const Engine::MethodRoutes* Engine::routesFor(std::string_view method) const {
    auto it = routes_.find(method);
    return it == routes_.end() ? nullptr : &it->second;
}

bool Engine::matches(const MethodRoutes& routes, const std::string& path) const {
    if (routes.exact.count(path) != 0)
        return true;
    for (const auto& c : routes.catchAll) {
        if (path.compare(0, c.prefix.size(), c.prefix) == 0)
            return true;
    }
    return false;
}

void Engine::HandleRequest(Context& ctx) {
    if (!ctx.TargetValid()) {
        ctx.CloseConnection();
        ctx.Send(400, "text/plain; charset=utf-8", "400 Bad Request");
        return;
    }
    const std::string& path = ctx.Path();
    const std::vector<HandlerFunc>* chain = nullptr;
    std::map<std::string, std::string> params;
    const MethodRoutes* routes = routesFor(ctx.Method());
    if (routes != nullptr) {
        auto it = routes->exact.find(path);
        if (it != routes->exact.end()) {
            chain = &it->second.chain;
        } else {
            for (const auto& c : routes->catchAll) {
                if (path.compare(0, c.prefix.size(), c.prefix) == 0) {
                    chain = &c.chain;
                    params[c.param] = "/" + path.substr(c.prefix.size());
                    break;
                }
            }
        }
        if (chain == nullptr && path.size() > 1) {
            std::string other = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
            if (matches(*routes, other)) {
                if (!ctx.RawQuery().empty())
                    other += "?" + std::string(ctx.RawQuery());
                ctx.Redirect(ctx.Method() == "GET" ? 301 : 307, other);
                return;
            }
        }
    }
    if (chain == nullptr)
        chain = &noRouteChain_;
    ctx.SetRoute(chain, std::move(params));
    ctx.Run();
    if (!ctx.Written() && !ctx.Detached())
        ctx.Send(ctx.HeaderSent() ? ctx.PendingStatus() : 200, "", "");
}

common::Status Engine::Listen(const std::string& address) {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos)
        return common::Fail("listen tcp " + address + ": missing port");
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[')
        host = host.substr(1, host.size() - 2);
    if (host.empty())
        host = "0.0.0.0";
    boost::system::error_code ec;
    auto ip = net::ip::make_address(host, ec);
    if (ec)
        return common::Fail("listen tcp " + address + ": " + ec.message());
    auto port = common::ParsePort(address, true);
    if (!port)
        return common::Fail("listen tcp " + port.error());
    tcp::endpoint ep(ip, *port);
    auto acceptor = std::make_unique<tcp::acceptor>(io_);
    auto fail = [&](std::string_view op) {
        return common::Fail("listen tcp " + address + ": " + std::string(op) + ": " +
                            common::ErrnoText(ec.value()));
    };
    if (acceptor->open(ep.protocol(), ec), ec)
        return fail("socket");
    if (acceptor->set_option(net::socket_base::reuse_address(true), ec), ec)
        return fail("setsockopt");
    if (acceptor->bind(ep, ec), ec)
        return fail("bind");
    if (acceptor->listen(net::socket_base::max_listen_connections, ec), ec)
        return fail("listen");
    acceptor_ = std::move(acceptor);
    return {};
}

unsigned short Engine::Port() const {
    boost::system::error_code ec;
    return acceptor_ ? acceptor_->local_endpoint(ec).port() : 0;
}

namespace {

// The answer to a connection that cannot be served: written without waiting (the socket
// buffer of a fresh connection takes it), then the connection is closed.
void RefuseConnection(tcp::socket& socket) {
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 24\r\nConnection: close\r\n\r\n503 Service Unavailable\n";
    [[maybe_unused]] ssize_t n =
        ::send(socket.native_handle(), kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

}  // namespace

void Engine::Serve() {
    auto backoff = std::chrono::milliseconds(5);
    while (!stopping_) {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_->accept(socket, ec);
        if (ec) {
            if (stopping_)
                break;
            if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
                ec == net::error::no_memory) {
                // Out of descriptors or memory: wait for connections to end, longer each time.
                std::this_thread::sleep_for(backoff);
                backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
            }
            continue;
        }
        backoff = std::chrono::milliseconds(5);
        // A failure here (an allocation, say) costs this connection only.
        try {
            admit(std::move(socket));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s http: accept: %s\n", LogTimestamp().c_str(), e.what());
        }
    }
}

void Engine::admit(tcp::socket socket) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    auto remote = socket.remote_endpoint(ec);
    std::string address = ec ? std::string() : remote.address().to_string();
    const EngineLimits& limits = options_.limits;
    auto conn = std::make_unique<ConnectionState>(std::move(socket));
    conn->registryMutex = &connMutex_;
    conn->bodyTimeout = limits.bodyTimeout;
    {
        std::lock_guard lock(connMutex_);
        size_t& fromAddress = perAddress_[address];
        if (stopping_ || liveConnections_ >= limits.maxConnections ||
            fromAddress >= limits.maxConnectionsPerAddress) {
            if (fromAddress == 0)
                perAddress_.erase(address);
            RefuseConnection(conn->socket);
            return;
        }
        ++fromAddress;
        ++liveConnections_;
        open_.insert(conn.get());
    }
    ConnectionState* raw = conn.get();
    bool started = StartThread([this, raw, address]() {
        std::unique_ptr<ConnectionState> owned(raw);
        // The one catch-all of the thread: a failure outside a request's own handling (the
        // skip of an unread body, an allocation) ends this connection, not the service.
        try {
            runConnection(*owned);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s [Recovery] connection failed: %s\n", LogTimestamp().c_str(),
                         e.what());
        } catch (...) {
            std::fprintf(stderr, "%s [Recovery] connection failed\n", LogTimestamp().c_str());
        }
        release(owned.get(), address);
        owned.reset();
        // Last: once the count drops, Stop() may return and the engine (with io_, which
        // every socket refers to) go away.
        std::lock_guard lock(connMutex_);
        --liveConnections_;
        connCv_.notify_all();
    });
    if (!started) {
        release(raw, address);
        RefuseConnection(raw->socket);
        delete raw;
        std::lock_guard lock(connMutex_);
        --liveConnections_;
        connCv_.notify_all();
    }
    conn.release();
}

void Engine::ServeConnection(tcp::socket socket) {
    ConnectionState conn(std::move(socket));
    conn.bodyTimeout = options_.limits.bodyTimeout;
    runConnection(conn);
}

void Engine::release(ConnectionState* conn, const std::string& address) {
    std::lock_guard lock(connMutex_);
    open_.erase(conn);
    auto it = perAddress_.find(address);
    if (it != perAddress_.end() && --it->second == 0)
        perAddress_.erase(it);
}

bool Engine::Shutdown(std::chrono::milliseconds grace) {
    if (!stopping_.exchange(true)) {
        // Shutting the listening socket down ends a blocked accept(); the acceptor itself is
        // closed by the destructor, as closing it here would race with accept() in Serve().
        if (acceptor_)
            ::shutdown(acceptor_->native_handle(), SHUT_RDWR);
    }
    std::unique_lock lock(connMutex_);
    // Reading ends at once: a connection waiting for a request closes, a running request
    // finishes its answer (the write side stays open) and the connection closes after it.
    for (ConnectionState* conn : open_) {
        if (!conn->socketTaken)
            ::shutdown(conn->socket.native_handle(), SHUT_RD);
    }
    return connCv_.wait_for(lock, grace, [&] { return liveConnections_ == 0; });
}

void Engine::Stop() {
    if (!Shutdown(std::chrono::milliseconds(0))) {
        std::unique_lock lock(connMutex_);
        for (ConnectionState* conn : open_) {
            if (!conn->socketTaken)
                ::shutdown(conn->socket.native_handle(), SHUT_RDWR);
        }
        connCv_.wait(lock, [&] { return liveConnections_ == 0; });
    }
}

namespace {

// A Transfer-Encoding whose last coding is not "chunked" gives a request no length that a
// server can trust: answered 400 and the connection closed (RFC 9112, 6.3).
bool BadTransferEncoding(const bh::request_parser<bh::empty_body>& parser) {
    const auto& h = parser.get();
    return h.find(bh::field::transfer_encoding) != h.end() && !parser.chunked();
}

void SendBadRequest(ConnectionState& conn) {
    bh::response<bh::string_body> res{bh::status::bad_request, 11};
    res.set(bh::field::content_type, "text/plain; charset=utf-8");
    res.set(bh::field::connection, "close");
    res.body() = "400 Bad Request";
    res.prepare_payload();
    boost::system::error_code ec;
    bh::write(conn.stream, res, ec);
}

}  // namespace

void Engine::runConnection(ConnectionState& conn) {
    const EngineLimits& limits = options_.limits;
    conn.stream.SetWriteLimit(limits.writeTimeout);
    for (;;) {
        conn.parser.emplace();
        conn.parser->header_limit(kHeaderLimit);
        conn.parser->body_limit(boost::none);  // Context::Body() applies the limit
        boost::system::error_code ec;
        // Between requests: the idle limit, until the first byte of the next one.
        conn.stream.SetReadDeadline(Clock::time_point::max());
        conn.stream.SetIdleLimit(limits.idleTimeout);
        if (conn.buffer.size() == 0 && !conn.stream.AwaitData(ec))
            break;
        // From its first byte, the whole header within the header deadline.
        conn.stream.SetReadDeadline(Clock::now() + limits.headerTimeout);
        bh::read_header(conn.stream, conn.buffer, *conn.parser, ec);
        if (!ec && BadTransferEncoding(*conn.parser))
            ec = bh::error::bad_transfer_encoding;
        if (ec) {
            if (ec != bh::error::end_of_stream && !IsClientGone(ec) &&
                ec != net::error::timed_out && ec != net::error::operation_aborted &&
                ec != net::error::bad_descriptor)
                SendBadRequest(conn);
            break;
        }
        // The body (read by a handler or relayed by the proxy): the idle limit between bytes.
        conn.stream.SetReadDeadline(Clock::time_point::max());
        Context ctx(conn, &codec_, options_.bodyLimit);
        // The one catch-all at the connection boundary: answer 500 if nothing was sent yet.
        auto recover = [&](std::string_view what, bool gone) {
            ReportCrash(ctx, what, gone);
            if (!gone && !ctx.Written() && !ctx.Detached()) {
                try {
                    ctx.Send(500, "", "");
                } catch (...) {
                }
            }
            ctx.CloseConnection();
        };
        try {
            HandleRequest(ctx);
        } catch (const boost::system::system_error& e) {
            recover(e.what(), IsClientGone(e.code()) || e.code() == net::error::timed_out);
        } catch (const std::exception& e) {
            recover(e.what(), false);
        } catch (...) {
            recover("unknown exception", false);
        }
        if (conn.socketTaken || !ctx.KeepConnection() || stopping_)
            break;
        if (!ctx.BodyConsumed() && !conn.parser->is_done()) {
            // A client waiting for "100 Continue" has not sent the body: nothing to skip, but
            // the connection cannot carry another request either.
            if (ctx.ExpectsContinue())
                break;
            // Skip the unread body so the next request starts at its own header.
            if (!ctx.Body().ok())
                break;
        }
    }
    if (!conn.socketTaken) {
        // Out of Stop()'s reach first: once closed, the descriptor number may be reused.
        conn.TakeSocket();
        boost::system::error_code ec;
        conn.socket.shutdown(tcp::socket::shutdown_send, ec);
        conn.socket.close(ec);
    }
}

}  // namespace http
