// The service binary end to end: start-up, login with a real account, the guard, the
// session cookie, static files before routes, CORS, redirects and the edge proxy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/harness.hpp"

namespace {

using e2e::Request;
using e2e::Response;
using Json = nlohmann::json;

// Cuts Set-Cookie at the first ';' to keep the name=value pair without attributes; with no ';',
// npos keeps the whole header, and a missing header gives "".
std::string CookieFrom(const Response& r) {
    std::string header = r.Header("Set-Cookie");
    return header.substr(0, header.find(';'));
}

class CoreTest : public ::testing::Test {
  protected:
    // The two front-end files are written before start; the second shares its path with a route,
    // for the test that a static file is served before the route.
    void SetUp() override {
        e2e::WriteFile(service_.Work() + "/dist/index.html", "<p>front end</p>");
        e2e::WriteFile(service_.Work() + "/dist/api/system/info", "static wins");
        ASSERT_TRUE(service_.Start()) << service_.Stderr();
    }
    static bool AccountReady() { return !e2e::SudoUser().empty(); }
    e2e::Service service_;
};

// The check route answers 200 with code 0 when not logged in, while a guarded route answers 401
// with the same body.
TEST_F(CoreTest, LoginCheckExitAndGuard) {
    unsigned short port = service_.Port();
    Response check = Request(port, "GET", "/api/user/check");
    EXPECT_EQ(check.status, 200);
    EXPECT_EQ(check.body, R"({"code":0,"message":"未登录"})");
    EXPECT_EQ(check.Header("Content-Type"), "application/json; charset=utf-8");

    Response guarded = Request(port, "GET", "/api/system/version");
    EXPECT_EQ(guarded.status, 401);
    EXPECT_EQ(guarded.body, R"({"code":0,"message":"未登录"})");

    // A body that is not JSON gets 400. Wrong credentials get code 0 and no cookie.
    Response bad = Request(port, "POST", "/api/user/login", {}, "not json");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"code":0,"message":"参数解析错误"})");

    Response wrong = Request(port, "POST", "/api/user/login", {},
                             R"({"username":"nobody-here","password":"wrong"})");
    EXPECT_EQ(wrong.body, R"({"code":0,"message":"登录失败"})");
    EXPECT_TRUE(wrong.Header("Set-Cookie").empty());

    if (!AccountReady()) {
        GTEST_SKIP() << "needs root and useradd to make a real sudo account";
    }
    std::string cookie = e2e::LoginCookie(service_.Port());
    ASSERT_FALSE(cookie.empty());
    Response logged = Request(port, "GET", "/api/user/check", {{"Cookie", cookie}});
    EXPECT_EQ(logged.body,
              R"({"code":1,"message":"已登录","username":")" + e2e::SudoUser() + R"("})");
    EXPECT_EQ(Request(port, "GET", "/api/system/version", {{"Cookie", cookie}}).status, 200);
    // A successful login adds a "name=" line for the account to conf/user.cfg.
    EXPECT_NE(e2e::ReadFile(service_.Work() + "/conf/user.cfg").find(e2e::SudoUser() + "="),
              std::string::npos);

    // A tampered value, a foreign signature: no session.
    std::string tampered = cookie;
    // Swaps the middle character between 'A' and 'B', so the cookie always changes and its
    // signature check must fail.
    tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
    EXPECT_EQ(Request(port, "GET", "/api/system/version", {{"Cookie", tampered}}).status, 401);

    Response exit = Request(port, "GET", "/api/user/exit", {{"Cookie", cookie}});
    EXPECT_EQ(exit.body, R"({"code":1,"message":"退出成功"})");
    // The exit answer sets a new cookie; it carries no session, so check and guarded routes treat
    // it as logged out.
    std::string after = CookieFrom(exit);
    EXPECT_EQ(Request(port, "GET", "/api/user/check", {{"Cookie", after}}).body,
              R"({"code":0,"message":"未登录"})");
    EXPECT_EQ(Request(port, "GET", "/api/system/version", {{"Cookie", after}}).status, 401);
}

TEST_F(CoreTest, CookieSignedUnderAnotherKeyIsRefused) {
    if (!AccountReady()) {
        GTEST_SKIP() << "needs root and useradd to make a real sudo account";
    }
    std::string cookie = e2e::LoginCookie(service_.Port());
    // A second service with a different SessionSigningKey refuses the first one's cookie and logs
    // the refusal.
    e2e::Service other("SessionSigningKey=another-key-entirely\n");
    ASSERT_TRUE(other.Start());
    EXPECT_EQ(Request(other.Port(), "GET", "/api/system/version", {{"Cookie", cookie}}).status,
              401);
    EXPECT_NE(other.Stderr().find("session cookie refused"), std::string::npos);
}

// With no key in the settings, start-up writes SessionSigningKey into settings.cfg and leaves the
// file readable and writable by its owner alone.
TEST_F(CoreTest, SigningKeyIsGeneratedPrivately) {
    std::string settings = e2e::ReadFile(service_.Work() + "/conf/settings.cfg");
    EXPECT_NE(settings.find("SessionSigningKey="), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((service_.Work() + "/conf/settings.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CoreTest, FrontEndRedirectsAndCors) {
    unsigned short port = service_.Port();
    struct Case {
        const char* method;
        const char* target;
        std::map<std::string, std::string> headers;
        int status;
        const char* location;
    };
    // "/index.html" goes to "/" with 301. A GET with a trailing slash gets 301, while a POST gets
    // 307, which keeps the method. OPTIONS gets 204 with or without Origin and on paths with no
    // route.
    const Case cases[] = {
        {"GET", "/", {}, 200, ""},
        {"GET", "/index.html", {}, 301, "/"},
        {"GET", "/api/system/info/", {}, 301, "/api/system/info"},
        {"POST", "/api/user/login/", {}, 307, "/api/user/login"},
        {"OPTIONS", "/api/user/login", {{"Origin", "http://elsewhere.example"}}, 204, ""},
        {"OPTIONS", "/nothing-here", {}, 204, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        Response r = Request(port, c.method, c.target, c.headers);
        EXPECT_EQ(r.status, c.status);
        // An empty location marks a case whose Location header is not checked.
        if (*c.location) {
            EXPECT_EQ(r.Header("Location"), c.location);
        }
    }
    Response index = Request(port, "GET", "/");
    EXPECT_EQ(index.body, "<p>front end</p>");
    Response check = Request(port, "GET", "/api/user/check");
    EXPECT_EQ(check.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(check.Header("Access-Control-Allow-Credentials"), "true");

    // A file of the front end whose path equals a route is served instead of the route.
    EXPECT_EQ(Request(port, "GET", "/api/system/info").body, "static wins");

    // A preflight with Origin gets a 43200-second max age and no credentials header; an OPTIONS
    // without Origin still lists the allowed methods.
    Response preflight =
        Request(port, "OPTIONS", "/api/user/login", {{"Origin", "http://elsewhere.example"}});
    EXPECT_EQ(preflight.Header("Access-Control-Max-Age"), "43200");
    EXPECT_EQ(preflight.Header("Access-Control-Allow-Credentials"), "");
    Response own = Request(port, "OPTIONS", "/nothing-here");
    EXPECT_EQ(own.Header("Access-Control-Allow-Methods"), "POST, OPTIONS, GET, PUT");
}

// A minimal edge console: answers every request with its method and target.
class Upstream {
  public:
    // Listens on an ephemeral loopback port. One thread serves connections one at a time, at most
    // 32, reading one request from each and answering "METHOD target" with keep-alive off.
    Upstream()
        : acceptor_(io_,
                    boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] {
            namespace bh = boost::beast::http;
            for (int served = 0; served < 32; ++served) {
                boost::asio::ip::tcp::socket s(io_);
                boost::system::error_code ec;
                acceptor_.accept(s, ec);
                // stop_ is checked after accept returns, so the destructor's wake-up connection
                // ends the loop instead of being served.
                if (ec || stop_) {
                    return;
                }
                boost::beast::flat_buffer buf;
                bh::request<bh::string_body> req;
                bh::read(s, buf, req, ec);
                // A connection whose request cannot be read is dropped but still counts toward the
                // 32.
                if (ec) {
                    continue;
                }
                bh::response<bh::string_body> res{bh::status::ok, 11};
                res.body() = std::string(req.method_string()) + " " + std::string(req.target());
                res.prepare_payload();
                res.keep_alive(false);
                bh::write(s, res, ec);
            }
        });
    }
    // Sets stop_ and then connects once so the blocked accept returns; errors land in ec, so the
    // connect is harmless when the thread has already ended after 32 connections.
    ~Upstream() {
        stop_ = true;
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    unsigned short Port() const { return acceptor_.local_endpoint().port(); }

  private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Paths under "/edge/" lose that prefix, and other paths, even "/edgezero/...", routeless paths
// and a GET on "/api/user/login", reach the upstream unchanged.
TEST(EdgeProxyE2E, PathsReachTheEdgeConsoleAndDownIs502) {
    Upstream upstream;
    e2e::Service service("EdgeConsoleAddress=127.0.0.1:" + std::to_string(upstream.Port()) + "\n");
    ASSERT_TRUE(service.Start());
    struct Case {
        const char* method;
        const char* target;
        const char* seen;
    };
    const Case cases[] = {
        {"GET", "/edge/ui/index.html?x=1", "GET /ui/index.html?x=1"},
        {"GET", "/edge/", "GET /"},
        {"DELETE", "/edgezero/nodes/list", "DELETE /edgezero/nodes/list"},
        {"GET", "/foo/bar", "GET /foo/bar"},
        {"GET", "/api/user/login", "GET /api/user/login"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Response r = Request(service.Port(), c.method, c.target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.seen);
    }

    // With no listener on the free port, every proxied path gets 502 and a "proxy error" line on
    // stderr.
    e2e::Service lonely("EdgeConsoleAddress=127.0.0.1:" + std::to_string(e2e::FreePort()) + "\n");
    ASSERT_TRUE(lonely.Start());
    for (const char* target : {"/edge/x", "/edgezero/x", "/no/route"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(Request(lonely.Port(), "GET", target).status, 502);
    }
    EXPECT_NE(lonely.Stderr().find("http: proxy error: "), std::string::npos);
}

TEST(StartupE2E, PortTakenEndsWithOneLineAndStatus1) {
    e2e::Service first;
    ASSERT_TRUE(first.Start());
    e2e::Service second;
    e2e::WriteFile(second.Work() + "/conf/settings.cfg",
                   "ListenAddress=127.0.0.1:" + std::to_string(first.Port()) + "\n");
    // The second service is run directly on the first one's port; it must exit with status 1 after
    // writing exactly one line to stderr.
    std::string cmd = "cd '" + second.Work() + "' && '" + KS_BINARY + "' 2>err.log";
    int status = e2e::Shell(cmd);
    EXPECT_EQ(status, 1);
    std::string err = e2e::ReadFile(second.Work() + "/err.log");
    EXPECT_NE(err.find("address already in use"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

}  // namespace
