// The edge console proxy between a real engine and a real upstream HTTP server, both on
// loopback ports picked by the system.
#include "http/proxy.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "http/engine.hpp"

namespace {

namespace bh = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kLimit = 60s;  // the longest any single test step may wait

// Shuts a socket down when a test step waits too long, so a fault never hangs the test.
class Watchdog {
  public:
    // The watchdog thread starts in this initializer, yet it touches mutex_, cv_ and done_. That
    // works because thread_ is declared after them, so they are built first. The fd is only
    // borrowed: the owner must destroy the watchdog before closing the socket, or the shutdown
    // could hit a reused descriptor.
    explicit Watchdog(int fd)
        : thread_([this, fd] {
              std::unique_lock lock(mutex_);
              // With a predicate, wait_for returns false only when the full kLimit has passed and
              // done_ is still false. A spurious wakeup never shuts the socket, and shutting it
              // makes any blocked read or write on it fail at once.
              if (!cv_.wait_for(lock, kLimit, [this] { return done_; })) {
                  ::shutdown(fd, SHUT_RDWR);
              }
          }) {}
    // Setting done_ under the lock means the waiting thread cannot check the predicate, miss the
    // change and then sleep the full minute. The join then returns promptly.
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

  private:
    std::mutex mutex_;  // guards done_
    std::condition_variable cv_;
    bool done_ = false;
    // Declared last so it is constructed after, and joined before, the state its thread uses.
    std::thread thread_;
};

// What the upstream received.
struct Received {
    int connection = 0;  // 1 for the first connection the upstream accepted, and so on
    std::string method;
    std::string target;
    bh::fields headers;
    // Holds the body as the parser delivers it, with any chunk framing already removed. This lets
    // a chunked upload be compared byte for byte with the original.
    std::string body;
    std::string Header(std::string_view name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "<none>" : std::string(it->value());
    }
};

// Writes the answer to one request on the socket (whose read buffer is passed along);
// false closes the connection afterwards.
using Answer = std::function<bool(const Received&, tcp::socket&, boost::beast::flat_buffer&)>;

// net::write keeps writing until every byte is out or an error occurs. The error_code overload
// reports failure as false instead of throwing, so answer lambdas can return the result directly.
bool WriteRaw(tcp::socket& s, std::string_view raw) {
    error_code ec;
    net::write(s, net::buffer(raw.data(), raw.size()), ec);
    return !ec;
}

// The default answer for every connection. Its false-on-failed-write result ends the connection,
// and Content-Length 2 matches the two body bytes.
bool AnswerOk(const Received&, tcp::socket& s, boost::beast::flat_buffer&) {
    return WriteRaw(s,
                    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok");
}

// A small HTTP/1.1 server standing in for the edge console: records every request and
// answers as the test tells it.
class Upstream {
  public:
    // Binding port 0 lets the system pick a free loopback port, read back into port_ before the
    // accept thread starts. acceptor_ is declared after io_, so it is built on a live io_context.
    Upstream() : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        accepting_ = std::thread([this] { acceptLoop(); });
    }
    ~Upstream() { Stop(); }

    unsigned short Port() const { return port_; }
    // Only requests read after this call use the new answer. serve copies answer_ under the lock
    // per request, so an answer already running keeps its old copy.
    void SetAnswer(Answer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    // Returns a copy taken under the lock, a snapshot that later requests do not change.
    std::vector<Received> Requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int Connections() {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    // Connections the upstream has closed so far.
    int Closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // A kept-alive connection that stays quiet this long is closed (zero: never), as servers
    // with a keep-alive time-out do.
    void SetIdleClose(std::chrono::milliseconds limit) { idleClose_ = limit; }
    // The exchange makes Stop idempotent, since both tests and the destructor call it. Shutting
    // the listening socket wakes the blocking accept with an error, and joining the accept thread
    // guarantees no serve thread is added afterwards.
    void Stop() {
        if (stopped_.exchange(true)) {
            return;
        }
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        accepting_.join();
        error_code ec;
        acceptor_.close(ec);
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            // Shutting each open connection makes the blocking read in its serve thread fail, so
            // the loop ends. Answers still running are not interrupted and finish on their own.
            for (int fd : open_) {
                ::shutdown(fd, SHUT_RDWR);
            }
            // The threads are joined outside the lock because every serve thread takes mutex_ as
            // it ends. Joining while holding the lock would deadlock.
            threads.swap(threads_);
        }
        for (auto& t : threads) {
            t.join();
        }
    }

  private:
    // Each accepted connection gets the next id, starting at 1, and its own thread. The socket
    // moves into a shared_ptr held by the thread's lambda, so it lives as long as serve runs.
    void acceptLoop() {
        while (!stopped_) {
            tcp::socket s(io_);
            error_code ec;
            acceptor_.accept(s, ec);
            // A connection accepted while Stop is already running is dropped here, since Stop may
            // already have swapped threads_ out.
            if (ec || stopped_) {
                return;
            }
            std::lock_guard lock(mutex_);
            int id = ++connections_;
            // Recorded under the same lock as the thread, before serving starts, so Stop's
            // shutdown loop always sees it.
            open_.insert(s.native_handle());
            auto shared = std::make_shared<tcp::socket>(std::move(s));
            threads_.emplace_back([this, shared, id] { serve(*shared, id); });
        }
    }

    // One buffer serves the connection's whole life, so pipelined bytes or bytes sent right behind
    // a header carry over to the next read or to the answer. The loop ends on a read error, a
    // false answer, or a request that does not keep the connection alive.
    void serve(tcp::socket& s, int id) {
        boost::beast::flat_buffer buffer;
        buffer.reserve(64 * 1024);
        for (;;) {
            // The idle wait applies only when nothing is buffered, since buffered bytes mean the
            // next request has already begun. With a 15 ms limit, poll waits 15 ms, and a return
            // of 0 (nothing arrived) closes the connection as idle.
            if (const auto limit = idleClose_.load(); limit > 0ms && buffer.size() == 0) {
                pollfd p{s.native_handle(), POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(limit / 1ms)) == 0) {
                    break;
                }
            }
            bh::request_parser<bh::string_body> p;
            // Lifts the parser's default body limit so the 8 MiB uploads of the streaming test are
            // read whole.
            p.body_limit(boost::none);
            error_code ec;
            bh::read(s, buffer, p, ec);
            if (ec) {
                break;
            }
            // Copies the method, target and all header fields, and moves the body out of the
            // parser, which is discarded at the end of the iteration.
            Received r{id, std::string(p.get().method_string()), std::string(p.get().target()),
                       static_cast<const bh::fields&>(p.get()), std::move(p.get().body())};
            Answer answer;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(r);
                answer = answer_;
            }
            // The answer runs outside the lock, so a held answer does not block other connections
            // or the test's Requests() calls. keep_alive() follows the request's version and
            // Connection header.
            if (!answer(r, s, buffer) || !p.keep_alive()) {
                break;
            }
        }
        // The fd is erased from open_ before the socket is closed, so Stop never shuts down a
        // descriptor number already reused.
        std::lock_guard lock(mutex_);
        open_.erase(s.native_handle());
        error_code ec;
        s.shutdown(tcp::socket::shutdown_both, ec);
        s.close(ec);
        // Counted only after the close, so Closed() reports connections that are fully gone.
        ++closed_;
    }

    net::io_context io_;
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    // Atomic because Stop writes it while the accept thread reads it.
    std::atomic<bool> stopped_{false};
    std::thread accepting_;
    std::mutex mutex_;  // guards answer_, requests_, connections_, open_ and threads_
    Answer answer_ = AnswerOk;
    std::vector<Received> requests_;
    int connections_ = 0;
    // Also only touched under mutex_: incremented in serve and read in Closed().
    int closed_ = 0;
    std::atomic<std::chrono::milliseconds> idleClose_{0ms};
    std::set<int> open_;
    std::vector<std::thread> threads_;
};

using Response = bh::response<bh::string_body>;

// One client connection to the engine.
class Client {
  public:
    // connect without an error_code throws if the engine is not listening, which fails the test at
    // once.
    explicit Client(unsigned short port) : socket_(io_) {
        socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        // Created only after connect, so it guards a live descriptor. Being the last member, it is
        // destroyed first, before the socket closes.
        dog_ = std::make_unique<Watchdog>(socket_.native_handle());
        buffer_.reserve(64 * 1024);
    }
    tcp::socket& Socket() { return socket_; }
    boost::beast::flat_buffer& Buffer() { return buffer_; }
    void Write(std::string_view raw) { net::write(socket_, net::buffer(raw.data(), raw.size())); }
    // Reads one whole answer; ec tells whether it ended early.
    Response Read(error_code& ec, bool head = false) {
        bh::response_parser<bh::string_body> p;
        p.body_limit(boost::none);
        if (head) {
            p.skip(true);
        }
        bh::read(socket_, buffer_, p, ec);
        return p.release();
    }
    // An error is recorded as a non-fatal failure, but the possibly partial answer is still
    // returned, so the test goes on.
    Response Read(bool head = false) {
        error_code ec;
        Response r = Read(ec, head);
        EXPECT_FALSE(ec) << ec.message();
        return r;
    }
    Response Exchange(std::string_view raw, bool head = false) {
        Write(raw);
        return Read(head);
    }

  private:
    net::io_context io_;
    tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    std::unique_ptr<Watchdog> dog_;
};

// Each header in extra must end in CRLF, and the final CRLF closes the header. For example,
// Get("/edge/h", "User-Agent: tester/1\r\n") yields "GET /edge/h HTTP/1.1\r\nHost:
// console.test\r\nUser-Agent: tester/1\r\n\r\n".
std::string Get(std::string_view target, std::string_view extra = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: console.test\r\n" +
           std::string(extra) + "\r\n";
}

// upstream_ is the first member, so its port exists when SetUp builds the proxy. The routes
// dereference proxy_ on every request, so a test that assigns a new EdgeProxy to proxy_ serves its
// later requests through that one.
class ProxyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        proxy_ = std::make_unique<http::EdgeProxy>("127.0.0.1:" + std::to_string(upstream_.Port()));
        engine_ = std::make_unique<http::Engine>(
            http::EngineOptions{"proxy-test-signing-key", 8 << 20, {}});
        // An earlier layer's header must reach proxied answers too.
        engine_->Use([](http::Context& ctx) {
            ctx.SetHeader("X-Layer", "set");
            ctx.Next();
        });
        auto root = engine_->Group("");
        // As the first test's cases show, /edge/... reaches the upstream with the /edge prefix
        // removed, while /edgezero/... is forwarded whole. Paths matching neither route go to
        // Fallback.
        root.Any("/edge/*path", [this](http::Context& ctx) { proxy_->GetEdge(ctx); });
        root.Any("/edgezero/*path", [this](http::Context& ctx) { proxy_->GetEdgeApi(ctx); });
        engine_->NoRoute([this](http::Context& ctx) { proxy_->Fallback(ctx); });
        // Port 0 lets the system pick. An ASSERT in SetUp skips the test body when listening
        // fails.
        ASSERT_TRUE(engine_->Listen("127.0.0.1:0").ok());
        // Serve blocks until Stop, so it runs on its own thread while the test acts as client.
        serving_ = std::thread([this] { engine_->Serve(); });
    }
    // A test may already have stopped the engine and joined serving_, so the join is guarded. The
    // upstream is stopped last, after the engine has let go of its connections.
    void TearDown() override {
        if (serving_.joinable()) {
            engine_->Stop();
            serving_.join();
        }
        upstream_.Stop();
    }
    unsigned short Port() const { return engine_->Port(); }

    Upstream upstream_;
    std::unique_ptr<http::EdgeProxy> proxy_;
    std::unique_ptr<http::Engine> engine_;
    std::thread serving_;
};

// One client connection carries every case, so keep-alive is exercised as well. In the cases,
// "/edge/a%2Fb" arrives as "/a/b" and "%7E" becomes "~", while other escapes stay as sent and the
// query passes unchanged.
TEST_F(ProxyTest, ForwardsPathsInEscapedFormWithTheQueryUnchanged) {
    struct Case {
        const char* method;
        const char* received;
        const char* forwarded;
    };
    // Each row gives the method, the target the client sends, and the target the upstream should
    // see.
    const Case cases[] = {
        {"GET", "/edge/ui/index.html?x=1", "/ui/index.html?x=1"},
        {"GET", "/edge/", "/"},
        {"DELETE", "/edgezero/nodes/list", "/edgezero/nodes/list"},
        {"GET", "/foo/bar", "/foo/bar"},  // no route: the fallback
        {"PUT", "/edge/a%2Fb", "/a/b"},
        {"GET", "/edge/sp%20ace/100%25/caf%C3%A9", "/sp%20ace/100%25/caf%C3%A9"},
        {"PATCH", "/edgezero/x%3Fy;z=1@a", "/edgezero/x%3Fy;z=1@a"},
        {"GET", "/edge/q?a=%2F&b=c+d&e", "/q?a=%2F&b=c+d&e"},
        {"POST", "/nothing/%7Eknown?x", "/nothing/~known?x"},
    };
    Client client(Port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.received);
        Response res = client.Exchange(std::string(c.method) + " " + c.received +
                                       " HTTP/1.1\r\nHost: console.test\r\n\r\n");
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(res.body(), "ok");
        // seen.back() is the request just answered, because serve records each request before
        // writing its answer.
        auto seen = upstream_.Requests();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().method, c.method);
        EXPECT_EQ(seen.back().target, c.forwarded);
    }
}

TEST_F(ProxyTest, RemovesHopByHopHeadersBothWaysAndAppendsForwardedFor) {
    // The answer's own Connection header names X-Answer-Private, so that header must be removed on
    // the way back, along with the standard hop-by-hop ones.
    upstream_.SetAnswer([](const Received&, tcp::socket& s, boost::beast::flat_buffer&) {
        return WriteRaw(s,
                        "HTTP/1.1 203 Non-Authoritative Information\r\n"
                        "Connection: X-Answer-Private\r\n"
                        "X-Answer-Private: 1\r\n"
                        "Keep-Alive: timeout=9\r\n"
                        "Proxy-Authenticate: Basic\r\n"
                        "Upgrade: other\r\n"
                        "X-Answer: kept\r\n"
                        "Date: Wed, 21 Oct 2015 07:28:00 GMT\r\n"
                        "Content-Length: 2\r\n\r\nok");
    });
    Client client(Port());
    // The request names X-Private in Connection and repeats X-Forwarded-For, testing removal of
    // listed headers and merging of repeated fields.
    Response res = client.Exchange(
        "GET /edge/h HTTP/1.1\r\n"
        "Host: console.example:3000\r\n"
        "Connection: keep-alive, X-Private\r\n"
        "X-Private: secret\r\n"
        "Keep-Alive: timeout=5\r\n"
        "Proxy-Authorization: Basic abc\r\n"
        "Proxy-Authenticate: Basic\r\n"
        "Te: trailers\r\n"
        "Trailer: X-T\r\n"
        "Upgrade: h2c\r\n"
        "X-Forwarded-For: 10.0.0.1\r\n"
        "X-Forwarded-For: 10.0.0.2\r\n"
        "X-Kept: yes\r\n\r\n");
    EXPECT_EQ(res.result_int(), 203);
    EXPECT_EQ(res.body(), "ok");
    // None of the upstream's hop-by-hop headers may reach the client.
    for (auto name : {"X-Answer-Private", "Keep-Alive", "Proxy-Authenticate", "Upgrade"}) {
        EXPECT_EQ(res.find(name), res.end()) << name;
    }
    EXPECT_EQ(res["X-Answer"], "kept");
    EXPECT_EQ(res["X-Layer"], "set");
    // The upstream's Date is passed as is, and the count shows no second Date was added on the
    // way.
    EXPECT_EQ(res["Date"], "Wed, 21 Oct 2015 07:28:00 GMT");
    EXPECT_EQ(res.count("Date"), 1u);

    // The second request on the same connection carries a User-Agent and no earlier hops.
    res = client.Exchange(Get("/edge/h", "User-Agent: tester/1\r\n"));
    EXPECT_EQ(res.result_int(), 203);

    auto seen = upstream_.Requests();
    ASSERT_EQ(seen.size(), 2u);
    const Received& first = seen[0];
    for (auto name : {"Connection", "X-Private", "Keep-Alive", "Proxy-Authorization",
                      "Proxy-Authenticate", "Te", "Trailer", "Upgrade", "Transfer-Encoding"}) {
        EXPECT_EQ(first.Header(name), "<none>") << name;
    }
    EXPECT_EQ(first.Header("X-Kept"), "yes");
    EXPECT_EQ(first.Header("Host"), "console.example:3000");
    // The two incoming fields are joined with ", ", then the address of the connecting client
    // (loopback here) is appended.
    EXPECT_EQ(first.Header("X-Forwarded-For"), "10.0.0.1, 10.0.0.2, 127.0.0.1");
    EXPECT_EQ(first.Header("User-Agent"), "<none>");
    EXPECT_EQ(seen[1].Header("X-Forwarded-For"), "127.0.0.1");
    EXPECT_EQ(seen[1].Header("User-Agent"), "tester/1");
    // Host is forwarded as the client sent it, port included, here and in the first request.
    EXPECT_EQ(seen[1].Header("Host"), "console.test");
}

// A Connection list longer than a handful of names (over two fields, in any case) still takes
// every header it names out, both ways.
TEST_F(ProxyTest, EveryNameOfALongConnectionListIsLeftOut) {
    // Names are split over two Connection fields by i % 2, and every name whose index is not a
    // multiple of 3 is written as "x-HOP-" to test case-insensitive matching. Trace: i=0 gives
    // list[0]="X-Hop-0", i=1 gives list[1]="x-HOP-1", i=2 appends ", x-HOP-2" to list[0], and i=3
    // appends ", X-Hop-3" to list[1].
    constexpr int kNames = 40;
    std::string list[2], fields;
    for (int i = 0; i < kNames; ++i) {
        const std::string name = "X-Hop-" + std::to_string(i);
        list[i % 2] += (i < 2 ? "" : ", ") + (i % 3 == 0 ? name : "x-HOP-" + std::to_string(i));
        fields += name + ": " + std::to_string(i) + "\r\n";
    }
    // The same header block is sent by the client and returned by the upstream, so one list is
    // checked in both directions. The answer captures head by reference, which holds because head
    // outlives the exchange.
    const std::string head = "Connection: " + list[0] + "\r\nConnection: " + list[1] + "\r\n" +
                             fields + "X-Kept: yes\r\n";
    upstream_.SetAnswer([&](const Received&, tcp::socket& s, boost::beast::flat_buffer&) {
        return WriteRaw(s, "HTTP/1.1 200 OK\r\n" + head + "Content-Length: 2\r\n\r\nok");
    });
    Client client(Port());
    Response res = client.Exchange(Get("/edge/h", head));
    EXPECT_EQ(res.body(), "ok");
    auto seen = upstream_.Requests();
    ASSERT_EQ(seen.size(), 1u);
    for (int i = 0; i < kNames; ++i) {
        const std::string name = "X-Hop-" + std::to_string(i);
        EXPECT_EQ(seen[0].Header(name), "<none>") << name;
        EXPECT_EQ(res.find(name), res.end()) << name;
    }
    EXPECT_EQ(seen[0].Header("X-Kept"), "yes");
    EXPECT_EQ(res["X-Kept"], "yes");
}

// Chunk framing of a body, in pieces of 1 MiB.
std::string Chunked(const std::string& body) {
    std::string out;
    for (size_t at = 0; at < body.size(); at += 1 << 20) {
        size_t n = std::min<size_t>(1 << 20, body.size() - at);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out += size;
        out.append(body, at, n);
        out += "\r\n";
    }
    return out + "0\r\n\r\n";
}

TEST_F(ProxyTest, StreamsLargeBodiesBothWays) {
    // The fixed seed makes the 8 MiB of pseudo-random bytes repeatable between runs. Any byte
    // value may appear, including NUL, CR and LF.
    std::string body(8 << 20, '\0');
    std::mt19937 random(7);
    for (auto& c : body) {
        c = static_cast<char>(random());
    }
    struct Case {
        bool chunkedRequest;
        bool chunkedAnswer;
    };
    // All four combinations of request and answer framing, each on a fresh client connection.
    for (Case c : {Case{false, false}, Case{true, true}, Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(testing::Message() << "chunked request " << c.chunkedRequest
                                        << ", chunked answer " << c.chunkedAnswer);
        // The upstream echoes the request body, using chunked framing or a Content-Length set by
        // prepare_payload as the case says.
        upstream_.SetAnswer([chunked = c.chunkedAnswer](const Received& r, tcp::socket& s,
                                                        boost::beast::flat_buffer&) {
            Response res{bh::status::ok, 11};
            res.body() = r.body;
            if (chunked) {
                res.chunked(true);
            } else {
                res.prepare_payload();
            }
            error_code ec;
            bh::write(s, res, ec);
            return !ec;
        });
        Client client(Port());
        std::string head = "POST /edge/upload HTTP/1.1\r\nHost: console.test\r\n";
        if (c.chunkedRequest) {
            client.Write(head + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(body));
        } else {
            client.Write(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                         body);
        }
        Response res = client.Read();
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_TRUE(res.body() == body) << "answer body differs, size " << res.body().size();
        // The answer's framing reaches the client as the upstream chose it.
        EXPECT_EQ(res.chunked(), c.chunkedAnswer);
        const Received last = upstream_.Requests().back();
        EXPECT_TRUE(last.body == body) << "request body differs, size " << last.body.size();
        // The request's framing is passed on as well: the upstream sees chunked framing only when
        // the client sent it.
        EXPECT_EQ(last.Header("Transfer-Encoding"), c.chunkedRequest ? "chunked" : "<none>");
    }
}

// The client sends only the header with Expect: 100-continue. The body is written only after the
// interim 100 answer has been read.
TEST_F(ProxyTest, ClientWaitingForContinueGetsItBeforeSendingTheBody) {
    Client client(Port());
    client.Write(
        "PUT /edge/put HTTP/1.1\r\nHost: console.test\r\nExpect: 100-continue\r\n"
        "Content-Length: 5\r\n\r\n");
    // An empty_body parser reads just the interim header. Bytes behind it stay in the client's
    // buffer for the final Read.
    bh::response_parser<bh::empty_body> interim;
    error_code ec;
    bh::read_header(client.Socket(), client.Buffer(), interim, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(interim.get().result_int(), 100);
    client.Write("hello");
    EXPECT_EQ(client.Read().body(), "ok");
    EXPECT_EQ(upstream_.Requests().back().body, "hello");
}

// The HTTP/1.0 client gets the chunked answer decoded into "abcde", with neither chunking nor
// Content-Length. The parser takes the connection's close as the end of the body, so no error is
// reported.
TEST_F(ProxyTest, OldClientGetsAnUnframedBodyEndedByClose) {
    upstream_.SetAnswer([](const Received&, tcp::socket& s, boost::beast::flat_buffer&) {
        return WriteRaw(s,
                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    });
    Client client(Port());
    client.Write("GET /edge/old HTTP/1.0\r\nHost: console.test\r\n\r\n");
    error_code ec;
    Response res = client.Read(ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.version(), 10);
    EXPECT_FALSE(res.chunked());
    EXPECT_EQ(res.find("Content-Length"), res.end());
    EXPECT_EQ(res.body(), "abcde");
}

// The upstream sends the first event, then waits until the test has received it. A proxy that held
// the body until the upstream finished would leave both sides waiting until kLimit.
TEST_F(ProxyTest, EventStreamPiecesReachTheClientBeforeTheUpstreamFinishes) {
    struct Case {
        const char* name;
        const char* header;  // framing of the upstream's answer
        bool chunked;
    };
    // In the second case the answer has no length and ends only when the upstream closes. The
    // client still expects chunked framing, so the proxy must frame it itself.
    const Case cases[] = {
        {"chunked", "Transfer-Encoding: chunked\r\n", true},
        {"until close", "Connection: close\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> firstSeen;
        // shared_future is copyable, which the std::function inside Answer needs. The promise and
        // a plain future are move-only.
        auto seen = firstSeen.get_future().share();
        upstream_.SetAnswer(
            [&c, seen](const Received&, tcp::socket& s, boost::beast::flat_buffer&) {
                auto piece = [&](std::string_view data) {
                    if (!c.chunked) {
                        return WriteRaw(s, data);
                    }
                    char size[16];
                    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
                    return WriteRaw(s, size + std::string(data) + "\r\n");
                };
                WriteRaw(s, std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n") +
                                c.header + "\r\n");
                piece("event: message\ndata: one\n\n");
                // If the test never signals, false closes the connection without the second event.
                if (seen.wait_for(kLimit) != std::future_status::ready) {
                    return false;
                }
                piece("event: close\ndata: two\n\n");
                if (c.chunked) {
                    WriteRaw(s, "0\r\n\r\n");
                }
                // Returning false closes the upstream connection in both cases. In the "until
                // close" case this close is what ends the body.
                return false;
            });
        Client client(Port());
        client.Write(Get("/edge/stream"));
        bh::response_parser<bh::string_body> p;
        error_code ec;
        bh::read_header(client.Socket(), client.Buffer(), p, ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(p.get()["Content-Type"], "text/event-stream");
        EXPECT_TRUE(p.chunked());
        // Reading continues piece by piece until the first event shows up, at most 100 reads. A
        // hold-up blocks inside read_some until the watchdog shuts the socket.
        for (int i = 0; i < 100 && !ec && p.get().body().find("data: one\n\n") == std::string::npos;
             ++i) {
            bh::read_some(client.Socket(), client.Buffer(), p, ec);
        }
        // The exact match also shows that nothing beyond the first event was sent, since the
        // upstream has not yet written the second.
        EXPECT_EQ(p.get().body(), "event: message\ndata: one\n\n");
        firstSeen.set_value();
        bh::read(client.Socket(), client.Buffer(), p, ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(p.get().body(), "event: message\ndata: one\n\nevent: close\ndata: two\n\n");
    }
}

// The upstream sends one event, then waits only for its connection to close. The proxy must close
// that connection when the client leaves, even though no more data flows.
TEST_F(ProxyTest, QuietEventStreamEndsWhenTheClientLeaves) {
    std::promise<bool> upstreamClosed;
    upstream_.SetAnswer(
        [&upstreamClosed](const Received&, tcp::socket& s, boost::beast::flat_buffer&) {
            WriteRaw(s,
                     "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n6\r\ndata:\n\r\n");
            // No more events: only the proxy closing the connection ends the wait.
            pollfd p{s.native_handle(), POLLIN, 0};
            char byte;
            // The connection counts as closed by the peer when poll reports it readable and recv
            // returns 0, the orderly end of stream. A timeout leaves closed false.
            bool closed = ::poll(&p, 1, static_cast<int>(kLimit / 1ms)) == 1 &&
                          ::recv(s.native_handle(), &byte, 1, 0) == 0;
            upstreamClosed.set_value(closed);
            return false;
        });
    auto closed = upstreamClosed.get_future();
    {
        Client client(Port());
        client.Write(Get("/edge/events"));
        bh::response_parser<bh::string_body> p;
        error_code ec;
        for (int i = 0; i < 100 && !ec && p.get().body().empty(); ++i) {
            bh::read_some(client.Socket(), client.Buffer(), p, ec);
        }
        EXPECT_EQ(p.get().body(), "data:\n");
    }
    ASSERT_EQ(closed.wait_for(kLimit), std::future_status::ready);
    EXPECT_TRUE(closed.get());
}

// Pooled workers of this process.
int PooledWorkers() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name == http::kWorkerThreadName ? 1 : 0;
    }
    return count;
}

// An upstream answer that waits until the test lets it go.
Answer HeldAnswer(std::shared_future<void> go) {
    return [go](const Received& r, tcp::socket& s, boost::beast::flat_buffer& b) {
        return go.wait_for(kLimit) == std::future_status::ready && AnswerOk(r, s, b);
    };
}

// Polls every 5 ms for up to kLimit. It returns true only for exactly count requests, so more
// arriving also fails.
bool WaitForRequests(Upstream& upstream, size_t count) {
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (upstream.Requests().size() < count && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    return upstream.Requests().size() == count;
}

// Sixteen requests wait at once for held answers. Fewer than eight pooled workers alive shows that
// awaiting an answer does not tie one worker to each request.
TEST_F(ProxyTest, RequestsWaitingForTheirAnswersHoldNoWorker) {
    std::promise<void> release;
    upstream_.SetAnswer(HeldAnswer(release.get_future().share()));
    constexpr size_t kClients = 16;
    std::vector<std::unique_ptr<Client>> clients;
    for (size_t i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(Port()));
        clients.back()->Write(Get("/edge/slow/" + std::to_string(i)));
    }
    ASSERT_TRUE(WaitForRequests(upstream_, kClients));
    EXPECT_LT(PooledWorkers(), static_cast<int>(kClients / 2));
    // Releasing the answers lets each client read its "ok", and lets the upstream's answer threads
    // finish before TearDown joins them.
    release.set_value();
    for (auto& client : clients) {
        EXPECT_EQ(client->Read().body(), "ok");
    }
}

// The answer waits for POLLRDHUP, which Linux reports when the peer closes or shuts down its
// sending side. It records whether the proxy hung up on the upstream connection while the answer
// was still awaited.
TEST_F(ProxyTest, ClientLeavingWhileItsAnswerIsAwaitedClosesTheUpstreamConnection) {
    std::promise<bool> hungUp;
    auto seen = hungUp.get_future();
    upstream_.SetAnswer([&hungUp](const Received&, tcp::socket& s, boost::beast::flat_buffer&) {
        pollfd p{s.native_handle(), POLLRDHUP, 0};
        const int n = ::poll(&p, 1, static_cast<int>(kLimit / 1ms));
        hungUp.set_value(n == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0);
        return false;
    });
    {
        Client client(Port());
        // The client is destroyed only after the upstream has received the request, so it leaves
        // while the answer is pending.
        client.Write(Get("/edge/never"));
        ASSERT_TRUE(WaitForRequests(upstream_, 1));
    }
    ASSERT_EQ(seen.wait_for(kLimit), std::future_status::ready);
    EXPECT_TRUE(seen.get());
}

TEST_F(ProxyTest, PipelinedRequestsAreAnsweredInOrderWhileAnswersAreAwaited) {
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    // Each answer's body is the target the upstream received, so the client can tell which request
    // each answer belongs to.
    upstream_.SetAnswer([go](const Received& r, tcp::socket& s, boost::beast::flat_buffer&) {
        return go.wait_for(kLimit) == std::future_status::ready &&
               WriteRaw(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(r.target.size()) +
                               "\r\n\r\n" + r.target);
    });
    Client client(Port());
    // Both requests go out in one write. The third is written after the upstream has seen the
    // first, while that answer is still held.
    client.Write(Get("/edge/a") + Get("/edge/b"));  // read together with the first
    ASSERT_TRUE(WaitForRequests(upstream_, 1));
    client.Write(Get("/edge/c"));  // comes while the first answer is awaited
    release.set_value();
    // The prefix is removed, so the bodies read "/a", "/b", "/c", and must come back in that
    // order.
    for (const char* expected : {"/a", "/b", "/c"}) {
        EXPECT_EQ(client.Read().body(), expected);
    }
}

// The engine is stopped while an answer is held. The client's read must then end with an error,
// because its connection is closed without an answer.
TEST_F(ProxyTest, StopEndsRequestsWaitingForTheirAnswers) {
    std::promise<void> release;
    upstream_.SetAnswer(HeldAnswer(release.get_future().share()));
    Client client(Port());
    client.Write(Get("/edge/slow"));
    ASSERT_TRUE(WaitForRequests(upstream_, 1));
    engine_->Stop();
    serving_.join();
    error_code ec;
    client.Read(ec);
    EXPECT_TRUE(ec);  // closed without an answer
    // Releasing the held answer lets the upstream's serve thread finish, so TearDown's upstream
    // Stop does not wait kLimit to join it. TearDown skips the engine, since serving_ was already
    // joined.
    release.set_value();
}

TEST_F(ProxyTest, UpgradeJoinsBothConnections) {
    // The upstream writes the 101 switch and "hello;" together, then echoes every byte it gets
    // until its read fails. The echo starts with bytes the request parser already pulled in behind
    // the header, and is capped at 1000 rounds.
    upstream_.SetAnswer([](const Received&, tcp::socket& s, boost::beast::flat_buffer& buffer) {
        // The switch and the first bytes of the new protocol in one write.
        if (!WriteRaw(s,
                      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                      "Upgrade: websocket\r\nSec-WebSocket-Accept: accepted\r\n\r\nhello;")) {
            return false;
        }
        // Echo until the other side closes, starting with what was read behind the header.
        for (int i = 0; i < 1000; ++i) {
            // "early;" may already be in the buffer, read together with the request header.
            if (buffer.size() > 0) {
                if (!WriteRaw(s, std::string_view(static_cast<const char*>(buffer.data().data()),
                                                  buffer.size()))) {
                    break;
                }
                buffer.consume(buffer.size());
            }
            error_code ec;
            size_t n = s.read_some(buffer.prepare(4096), ec);
            if (ec) {
                break;
            }
            buffer.commit(n);
        }
        // Returning false makes serve close the upstream connection once the echo loop ends.
        return false;
    });
    Client client(Port());
    // Bytes of the new protocol right behind the request header.
    client.Write(
        "GET /edge/ws HTTP/1.1\r\nHost: console.test\r\nConnection: keep-alive, Upgrade\r\n"
        "Upgrade: websocket\r\nSec-WebSocket-Key: key\r\nSec-WebSocket-Version: 13\r\n\r\n"
        "early;");
    bh::response_parser<bh::empty_body> p;
    error_code ec;
    bh::read_header(client.Socket(), client.Buffer(), p, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(p.get().result_int(), 101);
    EXPECT_EQ(p.get()["Upgrade"], "websocket");
    EXPECT_EQ(p.get()["Connection"], "Upgrade");
    EXPECT_EQ(p.get()["Sec-WebSocket-Accept"], "accepted");

    auto& buffer = client.Buffer();
    // Reads until at least size bytes are buffered, an error occurs, or 100 reads have been made.
    // It then returns everything buffered and empties the buffer. Bytes read behind the 101 header
    // by read_header are included.
    auto readUntil = [&](size_t size) {
        for (int i = 0; i < 100 && buffer.size() < size; ++i) {
            size_t n = client.Socket().read_some(buffer.prepare(4096), ec);
            if (ec) {
                break;
            }
            buffer.commit(n);
        }
        std::string got(static_cast<const char*>(buffer.data().data()), buffer.size());
        buffer.consume(buffer.size());
        return got;
    };
    // "hello;" comes from the upstream's first write, and "early;" is its echo of the bytes behind
    // the request.
    EXPECT_EQ(readUntil(std::string("hello;early;").size()), "hello;early;");
    client.Write("ping");
    EXPECT_EQ(readUntil(4), "ping");
    // Half-closing the client's side must reach the upstream: its read fails, it closes, and that
    // close comes back to the client as end of stream.
    client.Socket().shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(readUntil(1), "");
    EXPECT_EQ(ec, net::error::eof);

    auto seen = upstream_.Requests();
    ASSERT_EQ(seen.size(), 1u);
    // Of the client's Connection list "keep-alive, Upgrade", only Upgrade reaches the upstream.
    EXPECT_EQ(seen[0].Header("Connection"), "Upgrade");
    EXPECT_EQ(seen[0].Header("Upgrade"), "websocket");
    EXPECT_EQ(seen[0].Header("Sec-WebSocket-Key"), "key");
}

TEST_F(ProxyTest, ReusesKeptAliveUpstreamConnections) {
    Client client(Port());
    EXPECT_EQ(client.Exchange(Get("/edge/one")).body(), "ok");
    EXPECT_EQ(client.Exchange(Get("/edge/two")).body(), "ok");
    // Both requests travelled on the first upstream connection, so the pool reused it.
    EXPECT_EQ(upstream_.Connections(), 1);

    // The upstream drops the kept-alive connection on the next request without answering:
    // a request without a body is sent once more on a fresh connection.
    std::atomic<bool> dropped{false};
    upstream_.SetAnswer(
        [&dropped](const Received& r, tcp::socket& s, boost::beast::flat_buffer& b) {
            // Only the first request after this point is dropped: the exchange flips dropped, and
            // later requests are answered.
            if (!dropped.exchange(true)) {
                return false;
            }
            return AnswerOk(r, s, b);
        });
    Response res = client.Exchange(Get("/edge/three"));
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "ok");
    auto seen = upstream_.Requests();
    // The four records are "one", "two", the dropped "three" on connection 1, and its repeat on
    // connection 2.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2].connection, 1);
    EXPECT_EQ(seen[3].connection, 2);
    EXPECT_EQ(seen[3].target, "/three");

    // A request with a body is not sent twice: the client gets 502.
    dropped = false;
    // Captures stderr, where the proxy writes its error line for the failed request.
    testing::internal::CaptureStderr();
    res = client.Exchange(
        "POST /edge/four HTTP/1.1\r\nHost: console.test\r\nContent-Length: 3\r\n\r\nabc");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(res.result_int(), 502);
    EXPECT_EQ(res.body(), "");
    EXPECT_NE(log.find(" http: proxy error: "), std::string::npos) << log;
    // The POST was sent once, on connection 2, and no third connection was opened for a retry.
    EXPECT_EQ(upstream_.Requests().size(), 5u);
    EXPECT_EQ(upstream_.Connections(), 2);
}

// Each answer without a body must end exactly at its header. Otherwise the connection's later
// answers would be misread, and the final "ok" on the same single upstream connection shows none
// was.
TEST_F(ProxyTest, AnswersWithoutBodyKeepTheConnectionUsable) {
    upstream_.SetAnswer([](const Received& r, tcp::socket& s, boost::beast::flat_buffer& b) {
        if (r.target == "/head") {
            return WriteRaw(s,
                            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                            "Content-Length: 1234\r\n\r\n");
        }
        if (r.target == "/empty") {
            return WriteRaw(s, "HTTP/1.1 204 No Content\r\nX-Answer: none\r\n\r\n");
        }
        if (r.target == "/same") {
            return WriteRaw(s, "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n\r\n");
        }
        if (r.target == "/own-words") {  // a status with no standard phrase keeps its own
            return WriteRaw(s, "HTTP/1.1 299 Own Words\r\nContent-Length: 0\r\n\r\n");
        }
        return AnswerOk(r, s, b);
    });
    Client client(Port());
    // head=true keeps the client from waiting for the 1234 body bytes that a HEAD answer never
    // carries.
    Response res = client.Exchange("HEAD /edge/head HTTP/1.1\r\nHost: console.test\r\n\r\n", true);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res["Content-Length"], "1234");
    res = client.Exchange(Get("/edge/empty"));
    EXPECT_EQ(res.result_int(), 204);
    EXPECT_EQ(res["X-Answer"], "none");
    res = client.Exchange(Get("/edge/same"));
    EXPECT_EQ(res.result_int(), 304);
    EXPECT_EQ(res["ETag"], "\"v1\"");
    res = client.Exchange(Get("/edge/own-words"));
    EXPECT_EQ(res.result_int(), 299);
    // The status code's own reason phrase is passed on.
    EXPECT_EQ(res.reason(), "Own Words");
    res = client.Exchange(Get("/edge/after"));
    EXPECT_EQ(res.body(), "ok");
    EXPECT_EQ(upstream_.Connections(), 1);
}

// An upstream that sends more than its answer declares: the extra bytes (here a whole second
// answer) must never be taken as the answer to a later request, whether they came in the read
// that ended the body or stayed in the socket behind an exactly sized last read.
TEST_F(ProxyTest, BytesBeyondAnAnswerRetireItsConnection) {
    static constexpr std::string_view kPoison =
        "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\npoison";
    // With 10 body bytes the extra answer arrives in the same read as the body. With 200000 it
    // stays in the socket behind the last body read.
    for (size_t size : {size_t{10}, size_t{200000}}) {
        SCOPED_TRACE(size);
        const std::string body(size, 'b');
        // The lambda captures body by reference, which holds because it is replaced in the next
        // iteration before body goes out of scope.
        upstream_.SetAnswer([&](const Received& r, tcp::socket& s, boost::beast::flat_buffer& b) {
            if (r.target != "/long") {
                return AnswerOk(r, s, b);
            }
            return WriteRaw(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\n\r\n" + body + std::string(kPoison));
        });
        Client client(Port());
        EXPECT_EQ(client.Exchange(Get("/edge/long")).body(), body);
        // The second answer must be the upstream's real "ok", not kPoison's "poison".
        EXPECT_EQ(client.Exchange(Get("/edge/next")).body(), "ok");
        const auto seen = upstream_.Requests();
        ASSERT_GE(seen.size(), 2u);
        // The last two requests came on different upstream connections, so the one that sent extra
        // bytes was not reused.
        EXPECT_NE(seen[seen.size() - 1].connection, seen[seen.size() - 2].connection);
    }
}

// The upstream announces 100 body bytes, sends 10, and closes. The header has already gone to the
// client, so the proxy can only cut the client's connection short.
TEST_F(ProxyTest, AnswerCutShortClosesTheClientConnection) {
    upstream_.SetAnswer([](const Received&, tcp::socket& s, boost::beast::flat_buffer&) {
        WriteRaw(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
        return false;
    });
    Client client(Port());
    testing::internal::CaptureStderr();
    client.Write(Get("/edge/short"));
    error_code ec;
    Response res = client.Read(ec);
    std::string log = testing::internal::GetCapturedStderr();
    // partial_message means the connection ended before the announced length. The status and the
    // 10 bytes that did arrive are still checked.
    EXPECT_EQ(ec, bh::error::partial_message) << ec.message();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "0123456789");
    EXPECT_NE(log.find(" http: proxy error: "), std::string::npos) << log;
}

// A chunk line that never ends (an extension without end) is given the room of one header,
// not all the memory there is: the relay fails and lets go of the upstream.
TEST_F(ProxyTest, EndlessChunkLineFailsTheRelay) {
    upstream_.SetAnswer([](const Received&, tcp::socket& s, boost::beast::flat_buffer&) {
        // After "5;ext=", up to 1 MiB of 'x' follows (16 writes of 64 KiB) with no line end.
        WriteRaw(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=");
        const std::string more(64 * 1024, 'x');
        // The loop stops early once a write fails, for example after the proxy has closed its
        // side.
        for (int i = 0; i < 16 && WriteRaw(s, more); ++i) {
        }
        // Held open until the service closes its side (at most 10 s).
        timeval limit{10, 0};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char byte;
        error_code ec;
        // The one-byte read returns when the proxy closes the connection, or when the 10 s receive
        // time-out passes.
        s.read_some(net::buffer(&byte, 1), ec);
        return false;
    });
    Client client(Port());
    testing::internal::CaptureStderr();
    client.Write(Get("/edge/endless"));
    error_code ec;
    client.Read(ec);
    std::string log = testing::internal::GetCapturedStderr();
    // (The header would have gone out with the first piece of the body.)
    EXPECT_EQ(ec, bh::error::end_of_stream) << ec.message();
    EXPECT_NE(log.find("buffer overflow"), std::string::npos) << log;
}

// Sockets of this process's network namespace connected to the given remote port whose peer
// closed them while this side kept them open (state CLOSE-WAIT, 08 in /proc/net/tcp).
int CloseWaitTo(unsigned short port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column titles
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const size_t colon = remote.find(':');
        if (colon != std::string::npos && state == "08" &&
            std::stoul(remote.substr(colon + 1), nullptr, 16) == port) {
            ++count;
        }
    }
    return count;
}

// Waits (bounded) until done() holds.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The upstream closes connections idle for 100 ms. The second half checks that the proxy notices
// those closes by itself and drops the pooled connections.
TEST_F(ProxyTest, PooledConnectionsTheUpstreamClosedAreDroppedAtOnce) {
    upstream_.SetIdleClose(100ms);
    constexpr int kClients = 8;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(Port()));
    }
    // All requests in flight at once: each takes an upstream connection of its own. The
    // upstream answers once all of them have come (or after 10 s, and the count below fails).
    std::mutex arrivedMutex;
    std::condition_variable arrivedCv;
    int arrived = 0;
    // Each answer waits until all eight requests have arrived, so the proxy never has a free
    // connection to reuse and must open eight.
    upstream_.SetAnswer([&](const Received& r, tcp::socket& s, boost::beast::flat_buffer& b) {
        {
            std::unique_lock lock(arrivedMutex);
            ++arrived;
            arrivedCv.notify_all();
            // The predicate form keeps waiting through spurious wakeups, and returns after 10 s
            // even if not all requests came.
            arrivedCv.wait_for(lock, 10s, [&] { return arrived >= kClients; });
        }
        return AnswerOk(r, s, b);
    });
    for (auto& c : clients) {
        c->Write(Get("/edge/burst"));
    }
    for (auto& c : clients) {
        EXPECT_EQ(c->Read().body(), "ok");
    }
    EXPECT_EQ(upstream_.Connections(), kClients);

    // The upstream closes the idle connections; the pool lets go of them well before its own
    // idle limit, without a request coming along.
    ASSERT_TRUE(Eventually([&] { return upstream_.Closed() == kClients; }));
    // No socket of this process left in CLOSE-WAIT toward the upstream, and an empty pool, show
    // that the closed connections were released rather than merely left unused.
    EXPECT_TRUE(Eventually([&] {
        return CloseWaitTo(upstream_.Port()) == 0 && proxy_->IdleConnections() == 0;
    })) << CloseWaitTo(upstream_.Port())
        << " in CLOSE-WAIT, " << proxy_->IdleConnections() << " pooled";

    // The next requests go out on fresh connections, once each.
    upstream_.SetAnswer(AnswerOk);
    for (auto& c : clients) {
        EXPECT_EQ(c->Exchange(Get("/edge/again")).body(), "ok");
    }
    // Exactly 16 recorded requests: each request of the second round reached the upstream once.
    EXPECT_EQ(upstream_.Requests().size(), 2u * kClients);
}

TEST_F(ProxyTest, RequestsRacingTheUpstreamsIdleCloseAllSucceed) {
    // The upstream closes kept-alive connections after 15 ms; requests come 0 to 30 ms apart,
    // so some are sent on a connection the upstream is closing at that moment.
    upstream_.SetIdleClose(15ms);
    Client client(Port());
    std::mt19937 random(11);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 40; ++i) {
        // random() % 31 gives pauses of 0 to 30 ms around the 15 ms idle limit. The seed 11 makes
        // the sequence repeatable.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 31));
        // Every fourth request is a HEAD, read without a body, so bodyless answers also pass
        // through the race.
        const bool head = i % 4 == 3;
        Response res =
            client.Exchange(std::string(head ? "HEAD" : "GET") + " /edge/r" + std::to_string(i) +
                                " HTTP/1.1\r\nHost: console.test\r\n\r\n",
                            head);
        EXPECT_EQ(res.result_int(), 200) << "request " << i;
    }
    std::string log = testing::internal::GetCapturedStderr();
    // An empty log shows that no request was reported as a proxy error, including any that had to
    // be repeated.
    EXPECT_EQ(log, "");
}

TEST_F(ProxyTest, IdleConnectionsCloseAfterTheIdleLimit) {
    // The routes read proxy_ on each request, so this proxy, with a 200 ms idle limit, serves the
    // whole test.
    proxy_ =
        std::make_unique<http::EdgeProxy>("127.0.0.1:" + std::to_string(upstream_.Port()), 200ms);
    Client client(Port());
    EXPECT_EQ(client.Exchange(Get("/edge/one")).body(), "ok");
    // Given back once the answer is out, and closed a little later.
    EXPECT_TRUE(Eventually([&] { return proxy_->IdleConnections() == 1; }));
    EXPECT_TRUE(Eventually([&] { return upstream_.Closed() == 1; }));
    EXPECT_EQ(proxy_->IdleConnections(), 0u);
    EXPECT_EQ(client.Exchange(Get("/edge/two")).body(), "ok");
    // The second request needs a new upstream connection, the second one accepted.
    EXPECT_EQ(upstream_.Connections(), 2);
}

// One line: "2026/12/16 06:48:32", then text, then an error message.
bool IsStampedLine(const std::string& log, const std::string& text) {
    const std::string_view shape = "dddd/dd/dd dd:dd:dd";
    // The size must exceed the stamp, text and newline together, which leaves room for a non-empty
    // error message. find('\n') equal to size - 1 means the only newline is the last character.
    if (log.size() <= shape.size() + text.size() + 1 || log.back() != '\n' ||
        log.find('\n') != log.size() - 1 || log.compare(shape.size(), text.size(), text) != 0) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        bool digit = std::isdigit(static_cast<unsigned char>(log[i])) != 0;
        // A 'd' in shape stands for any digit. Every other character of the stamp must match shape
        // exactly.
        if (shape[i] == 'd' ? !digit : log[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

TEST_F(ProxyTest, AnswersBadGatewayWhenTheUpstreamIsDown) {
    // Stopping closes the upstream's listener, so connecting to its port fails. Port() still
    // returns the stored number.
    upstream_.Stop();
    const std::string text =
        " http: proxy error: dial tcp 127.0.0.1:" + std::to_string(upstream_.Port()) +
        ": connect: ";
    // Both routes and the fallback must report the failure the same way.
    for (const char* target : {"/edge/x", "/edgezero/x", "/unmatched/path"}) {
        SCOPED_TRACE(target);
        Client client(Port());
        testing::internal::CaptureStderr();
        Response res = client.Exchange(Get(target));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(res.result_int(), 502);
        EXPECT_EQ(res.body(), "");
        // The 502 carries an explicit Content-Length of 0 and an empty body.
        EXPECT_EQ(res["Content-Length"], "0");
        EXPECT_TRUE(IsStampedLine(log, text)) << log;
    }
}

// A loopback listener that never accepts: the kernel completes up to `backlog` connections
// for it and takes their first bytes.
class SilentListener {
  public:
    // Each step runs only if the one before succeeded, so listening_ is true only when the socket
    // was bound, listening, and its address read back.
    explicit SilentListener(int backlog) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        addr_.sin_family = AF_INET;
        addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr_;
        // getsockname writes the port the system picked into addr_.
        listening_ = fd_ >= 0 &&
                     ::bind(fd_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) == 0 &&
                     ::listen(fd_, backlog) == 0 &&
                     ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len) == 0;
    }
    ~SilentListener() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // Copying is deleted so two objects never close the same descriptor.
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    bool Listening() const { return listening_; }
    const sockaddr_in& Address() const { return addr_; }
    unsigned short Port() const { return ntohs(addr_.sin_port); }

  private:
    int fd_;
    sockaddr_in addr_{};
    bool listening_ = false;
};

// An upstream that stops reading (here one that never accepts: the kernel takes the first
// megabytes for it) fails the body's relay once it takes nothing for the write limit, with a
// 502 and a log line, instead of holding the worker for as long as it stays connected.
TEST_F(ProxyTest, AnUpstreamThatStopsReadingFailsTheRelayAtTheWriteLimit) {
    // The body is relayed to a listener that never accepts. Once the kernel's buffers on the way
    // are full, the proxy's writes make no progress.
    SilentListener listener(8);
    ASSERT_TRUE(listener.Listening());
    const std::string port = std::to_string(listener.Port());
    // The third test below passes 300 ms where this call passes kPoolConnectTimeout. Here 300 ms
    // is the last argument, the limit after which this test expects the relay to fail with a
    // "timed out" log line.
    proxy_ = std::make_unique<http::EdgeProxy>("127.0.0.1:" + port, http::kPoolIdleLimit,
                                               http::kPoolConnectTimeout, 300ms);
    constexpr size_t kPieces = 256;  // of 1 MiB: far more than the sockets on the way take
    Client client(Port());
    // The header goes out before stderr is captured. Only log lines from the relay are expected in
    // the capture.
    client.Write("POST /edge/upload HTTP/1.1\r\nHost: console.test\r\nContent-Length: " +
                 std::to_string(kPieces << 20) + "\r\n\r\n");
    testing::internal::CaptureStderr();
    // The body is sent from its own thread, because its writes block once the buffers are full
    // while the main thread has to read the answer. MSG_NOSIGNAL makes a send on a closed
    // connection return an error instead of raising SIGPIPE.
    std::thread body([fd = client.Socket().native_handle()] {
        const std::string piece(1 << 20, 'u');
        for (size_t i = 0; i < kPieces; ++i) {
            if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) {
                return;  // the proxy gave up and closed the connection
            }
        }
    });
    error_code ec;
    Response res = client.Read(ec);
    // The body thread ends when all 256 MiB are sent or a send fails. It is joined before the log
    // is read.
    body.join();
    std::string log = testing::internal::GetCapturedStderr();
    if (!ec) {  // (the close may also reset the connection before the answer is read)
        EXPECT_EQ(res.result_int(), 502);
    }
    EXPECT_TRUE(IsStampedLine(log, " http: proxy error: upstream 127.0.0.1:" + port + ": ")) << log;
    EXPECT_NE(log.find("timed out"), std::string::npos) << log;
}

// With backlog 0, the listener's queue fills after few connections. Further connection attempts
// then get no reply, so only the proxy's connect timeout can end the attempt.
TEST_F(ProxyTest, AnUpstreamThatNeverAnswersTheConnectTimesOut) {
    // A listener whose accept queue is full drops further connection requests unanswered,
    // as an address behind a dropping firewall does.
    SilentListener listener(0);
    ASSERT_TRUE(listener.Listening());
    sockaddr_in addr = listener.Address();
    std::vector<int> fillers;
    bool full = false;
    // Up to eight nonblocking connects are made, until one does not complete within 200 ms. That
    // shows the queue is full.
    for (int i = 0; i < 8 && !full; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        pollfd p{fd, POLLOUT, 0};
        // poll returning 0 means the connect still had not completed after 200 ms.
        full = ::poll(&p, 1, 200) == 0;
    }
    ASSERT_TRUE(full);
    const std::string port = std::to_string(listener.Port());
    // Here 300 ms is the third argument, the limit the connect attempt is expected to run into.
    proxy_ = std::make_unique<http::EdgeProxy>("127.0.0.1:" + port, http::kPoolIdleLimit, 300ms);
    Client client(Port());
    testing::internal::CaptureStderr();
    Response res = client.Exchange(Get("/edge/x"));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(res.result_int(), 502);
    EXPECT_TRUE(IsStampedLine(log, " http: proxy error: dial tcp 127.0.0.1:" + port + ":")) << log;
    // The log line must end with the timeout reason, not a refusal or any other connect error.
    EXPECT_TRUE(log.ends_with(": i/o timeout\n")) << log;
    for (int fd : fillers) {
        ::close(fd);
    }
}

}  // namespace
