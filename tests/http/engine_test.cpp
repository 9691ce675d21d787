// The engine on a loopback port: router, middleware chain, session cookie, CORS layers,
// streaming, WebSocket upgrade, keep-alive and crash recovery.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "http/engine_harness.hpp"
#include "http/util.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace testhttp;
using namespace std::chrono_literals;
namespace net = boost::asio;

// What the layers and handlers of a request did, in order (they run on connection threads).
class Trace {
  public:
    // Appends under the lock and wakes every thread blocked in Take(n), so a test waiting for a
    // count sees each step as soon as a connection thread records it.
    void Add(std::string step) {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(step));
        added_.notify_all();
    }
    // Returns all steps so far and leaves the list empty, so each case starts from nothing; it
    // does not wait, so it only sees steps that were recorded before the answer reached the
    // client.
    std::vector<std::string> Take() {
        std::lock_guard lock(mutex_);
        return std::exchange(steps_, {});
    }
    // Takes the steps once there are n of them (layers may still run after the answer).
    std::vector<std::string> Take(size_t n) {
        // The predicate is re-checked after each notify and the wait gives up after ten seconds;
        // on time-out it still returns what is there, so a missing step shows as a failed
        // comparison instead of a hang.
        std::unique_lock lock(mutex_);
        added_.wait_for(lock, std::chrono::seconds(10), [&] { return steps_.size() >= n; });
        return std::exchange(steps_, {});
    }

  private:
    std::mutex mutex_;  // guards steps_
    // Signalled by every Add; only Take(n) waits on it.
    std::condition_variable added_;
    std::vector<std::string> steps_;
};

// Puts an unrelated cookie ahead of the session one, so every use also checks that the session
// cookie is picked out of a list of several.
std::string Cookie(const std::string& value) {
    return "Cookie: theme=dark; " + std::string(http::kSessionCookie) + "=" + value;
}

// The service's layers with test routes, like the route file builds them.
class EngineTest : public ::testing::Test {
  protected:
    // Members are built in declaration order, so root_, trace_ and server_codec_ exist before
    // server_ starts serving and the route lambdas that capture this can reach trace_ from
    // connection threads.
    EngineTest()
        : server_([this](http::Engine& e) {
              UseServiceLayers(e, root_.Path());
              auto root = e.Group("/");
              // Any registers the route for every method; "*path" puts the rest of the path into
              // Param("path"), which the routing cases expect decoded and with its leading "/".
              root.Any("/edge/*path", [this](http::Context& ctx) {
                  trace_.Add("edge");
                  api::Text(ctx, 200, "edge:" + ctx.Param("path"));
              });
              auto user = e.Group("/api/user");
              user.GET("/check", [this](http::Context& ctx) {
                  trace_.Add("check");
                  api::Text(ctx, 200, "check " + ctx.Query("a"));
              });
              // Saving the session is what gives the answer its Set-Cookie; the exit route deletes
              // the key and saves again, and the guard test expects that newer cookie to be
              // refused.
              user.POST("/login", [](http::Context& ctx) {
                  ctx.GetSession().Set("signed_in_name", "alice");
                  ctx.GetSession().Save();
                  api::SendEnvelope(ctx, api::kOk, "ok");
              });
              user.GET("/exit", [](http::Context& ctx) {
                  ctx.GetSession().Delete("signed_in_name");
                  ctx.GetSession().Save();
                  api::SendEnvelope(ctx, api::kOk, "bye");
              });
              user.POST("/ignore", [](http::Context& ctx) { api::Text(ctx, 200, "ignored"); });
              // Body() carries either the bytes or an error text; both are echoed, so a test sees
              // which one it got.
              user.POST("/echo", [](http::Context& ctx) {
                  auto body = ctx.Body();
                  api::Text(ctx, 200, body.ok() ? std::string(body.value()) : body.error());
              });
              // The exception leaves the handler; the crash test expects a 500 with an empty body
              // and the server still serving afterwards.
              user.GET("/crash", [](http::Context&) { throw std::runtime_error("handler bug"); });
              // The group's guard runs before each handler under /api/jet, so "bind" or "secret"
              // appears in the trace only when the session holds the login.
              auto jet = e.Group("/api/jet", {RequireLogin});
              jet.POST("/bind", [this](http::Context& ctx) {
                  trace_.Add("bind");
                  api::Text(ctx, 200, "bind");
              });
              jet.GET("/secret", [this](http::Context& ctx) {
                  trace_.Add("secret");
                  api::Text(ctx, 200, "secret");
              });
              // Also receives paths that have a route for another method only, or differ in case
              // or extra segments; echoing method and raw path lets a case tell which request fell
              // through.
              e.NoRoute([this](http::Context& ctx) {
                  trace_.Add("noroute");
                  api::Text(ctx, 404, "noroute " + std::string(ctx.Method()) + " " + ctx.Path());
              });
          }) {}

    std::optional<Response> Do(const std::string& request, bool head = false) {
        return Exchange(server_.Port(), request, head);
    }
    // Encodes with the server's own key and the current time, so the server accepts the cookie
    // unless the chosen values make it too long or leave out the login.
    std::string ValidCookie(std::map<std::string, std::string> values = {
                                {"signed_in_name", "alice"}}) const {
        return server_codec_.Encode(values, std::chrono::system_clock::now());
    }

    testutil::TempDir root_;
    Trace trace_;
    // The same key that TestServer passes to the engine by default, which is why ValidCookie's
    // output verifies.
    http::SessionCodec server_codec_{kSigningKey};
    // Declared last so it is destroyed first: its destructor stops and joins the serving thread
    // while trace_ and root_, which the handlers use, still exist.
    TestServer server_;
};

TEST_F(EngineTest, RoutesByExactMethodAndPathWithRedirectsAndNoRouteFallback) {
    struct Case {
        std::string method, target;
        int status;
        std::string body;      // expected body (ignored for redirects)
        std::string location;  // expected Location of a redirect
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {"GET", "/api/user/check?a=1", 200, "check 1", "", {"check"}},
        {"GET", "/api/user/check/", 301, "", "/api/user/check", {}},
        {"GET", "/api/user/check/?a=1&b=%20", 301, "", "/api/user/check?a=1&b=%20", {}},
        {"POST", "/api/jet/bind/", 307, "", "/api/jet/bind", {}},
        {"PUT", "/api/jet/bind/", 404, "noroute PUT /api/jet/bind/", "", {"noroute"}},
        {"GET", "/edge", 301, "", "/edge/", {}},
        // no 405: a path with a route only for another method is a request without a route
        {"GET", "/api/user/login", 404, "noroute GET /api/user/login", "", {"noroute"}},
        {"DELETE", "/api/user/check", 404, "noroute DELETE /api/user/check", "", {"noroute"}},
        {"GET", "/API/user/check", 404, "noroute GET /API/user/check", "", {"noroute"}},
        {"GET", "/api/user/check/more", 404, "noroute GET /api/user/check/more", "", {"noroute"}},
        // the catch-all takes the rest of the path, decoded, with its leading "/"
        {"GET", "/edge/a/b%20c/%C3%A9?x=1", 200, "edge:/a/b c/\xC3\xA9", "", {"edge"}},
        {"DELETE", "/edge/", 200, "edge:/", "", {"edge"}},
        {"PATCH", "/edge/x", 200, "edge:/x", "", {"edge"}},
        // characters that browsers leave raw are read as if escaped
        {"GET", "/edge/a|b^c?q={1}", 200, "edge:/a|b^c", "", {"edge"}},
        {"GET", "/api/user/check?a={x}|%7B", 200, "check {x}|{", "", {"check"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        // Every method but GET sends a one-byte body, so the request carries a Content-Length that
        // the engine has to read or skip even when the answer is a redirect or NoRoute.
        auto r = Do(Req(c.method, c.target, {}, c.method == "GET" ? "" : "x"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->result_int(), c.status);
        // An empty location marks a case that is not a redirect; a redirect is judged by its
        // Location only, and its body is not compared.
        if (c.location.empty()) {
            EXPECT_EQ(r->body(), c.body);
        } else {
            EXPECT_EQ(HeaderOf(*r, "Location"), c.location);
        }
        // Take() does not wait, so this relies on the step being recorded before the answer is
        // sent; redirect cases expect no step, meaning no handler and no NoRoute ran.
        EXPECT_EQ(trace_.Take(), c.steps);
    }
}

TEST_F(EngineTest, GuardStopsTheHandlerUnlessTheSessionHoldsTheLogin) {
    auto r = Do(Req("GET", "/api/jet/secret", {Cookie(ValidCookie())}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 200);
    EXPECT_EQ(r->body(), "secret");
    EXPECT_EQ(trace_.Take(), std::vector<std::string>{"secret"});

    const auto now = std::chrono::system_clock::now();
    const http::SessionCodec otherKey("another-signing-key!!");
    std::string good = ValidCookie();
    // Keeps the original code but puts another payload in front of it; the code covers the
    // payload, so the guard has to refuse it.
    std::string forged =
        http::Base64UrlEncode(R"({"signed_in_name":"root"})") + good.substr(good.find('.'));
    std::string flipped = good;
    // The lowest bit of the last character is an unused bit of a 32-byte code: a cookie that
    // differs only there must still be refused (one value, one encoding).
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // XOR with 1 swaps a character with its neighbour in the base64url alphabet (A and B, a and b,
    // 0 and 1, - and _), changing only the lowest of its six bits.
    flipped.back() = alphabet[alphabet.find(flipped.back()) ^ 1];
    // Each entry is a reason and a cookie value the guard must refuse; an empty value means no
    // Cookie header is sent. "expired" is one second past kSessionMaxAge, and the 4000-byte pad
    // pushes the cookie over 4096 bytes.
    const std::pair<std::string, std::string> bad[] = {
        {"no cookie", ""},
        {"other key", otherKey.Encode({{"signed_in_name", "alice"}}, now)},
        {"expired", server_codec_.Encode({{"signed_in_name", "alice"}},
                                         now - std::chrono::seconds(http::kSessionMaxAge + 1))},
        {"over 4096 bytes",
         ValidCookie({{"signed_in_name", "alice"}, {"pad", std::string(4000, 'x')}})},
        {"tampered payload", forged},
        {"tampered code", flipped},
        {"garbage", "not-a-session"},
        {"session without login", ValidCookie({{"theme", "dark"}})},
    };
    for (const auto& [name, cookie] : bad) {
        SCOPED_TRACE(name);
        std::vector<std::string> headers;
        if (!cookie.empty()) {
            headers.push_back(Cookie(cookie));
        }
        auto res = Do(Req("GET", "/api/jet/secret", headers));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->result_int(), 401);
        // The guard's envelope: kFail comes out as code 0, with the guard's message and the 401
        // status.
        EXPECT_EQ(res->body(), R"({"code":0,"message":"未登录"})");
        EXPECT_EQ(HeaderOf(*res, "Content-Type"), "application/json; charset=utf-8");
        // An empty trace proves the guard stopped the chain before the protected handler.
        EXPECT_TRUE(trace_.Take().empty()) << "the guarded handler ran";
    }
}

TEST_F(EngineTest, LoginCookieOpensTheGuardAndExitClosesIt) {
    auto login = Do(Req("POST", "/api/user/login"));
    ASSERT_TRUE(login);
    std::string setCookie = HeaderOf(*login, "Set-Cookie");
    ASSERT_TRUE(setCookie.starts_with("mysession=")) << setCookie;
    // "mysession=" is 10 characters, so the value is what lies between it and the first ';'.
    std::string value = setCookie.substr(10, setCookie.find(';') - 10);
    // Max-Age 2592000 is 30 days of seconds, the same 30-day window the codec tests check.
    for (const char* attr :
         {"; Path=/", "; Max-Age=2592000", "; Expires=", "; HttpOnly", "; SameSite=Strict"}) {
        EXPECT_NE(setCookie.find(attr), std::string::npos) << attr << " in " << setCookie;
    }
    // Neither Secure nor Domain is expected: without Domain a browser keeps the cookie host-only,
    // and the tests run over plain HTTP.
    EXPECT_EQ(setCookie.find("Secure"), std::string::npos);
    EXPECT_EQ(setCookie.find("Domain"), std::string::npos);

    auto in = Do(Req("GET", "/api/jet/secret", {Cookie(value)}));
    ASSERT_TRUE(in);
    EXPECT_EQ(in->result_int(), 200);

    auto exit = Do(Req("GET", "/api/user/exit", {Cookie(value)}));
    ASSERT_TRUE(exit);
    std::string after = HeaderOf(*exit, "Set-Cookie");
    ASSERT_TRUE(after.starts_with("mysession="));
    // The cookie from the exit answer no longer holds the login, so the same guarded request now
    // gets 401.
    auto out = Do(Req("GET", "/api/jet/secret", {Cookie(after.substr(10, after.find(';') - 10))}));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->result_int(), 401);
    // Answers that do not touch the session carry no cookie.
    auto plain = Do(Req("GET", "/api/user/check"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(HeaderOf(*plain, "Set-Cookie"), "<absent>");
}

// The code is standard HMAC-SHA-256 of "mysession|payload|created", whatever the key's length
// against the hash's 64-byte block; OpenSSL's one-shot HMAC is the reference.
TEST(SessionCodecTest, CodesAreHmacSha256OfTheSignedText) {
    // A fixed time point keeps the signed text identical from run to run.
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    // HMAC hashes keys longer than the 64-byte block and zero-pads shorter ones, so 63, 64 and 65
    // straddle that boundary, 200 is well past it, and 0 is the empty key.
    for (size_t length : {0, 7, 63, 64, 65, 200}) {
        SCOPED_TRACE(length);
        std::string key;
        // 'A' + i % 50 keeps every key byte printable, from 'A' up to 'r'.
        for (size_t i = 0; i < length; ++i) {
            key += static_cast<char>('A' + i % 50);
        }
        std::string cookie = http::SessionCodec(key).Encode({{"signed_in_name", "bob"}}, when);
        // The cookie's last '.' separates the code from what was signed; turning the first '.' of
        // the part before it into '|' rebuilds the signed text with its prefix.
        size_t b = cookie.rfind('.');
        std::string text = "mysession|" + cookie.substr(0, b);
        text[text.find('.')] = '|';
        unsigned char code[EVP_MAX_MD_SIZE];
        unsigned int codeLength = 0;
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(text.data()), text.size(), code, &codeLength);
        // The code in the cookie must be the base64url of the 32-byte HMAC, character for
        // character.
        EXPECT_EQ(cookie.substr(b + 1),
                  http::Base64UrlEncode(std::string(reinterpret_cast<char*>(code), codeLength)));
    }
}

TEST(SessionCodecTest, AcceptsOnlyItsOwnFreshShortCookies) {
    const http::SessionCodec codec("key-one");
    const auto now = std::chrono::system_clock::now();
    const std::map<std::string, std::string> values = {{"signed_in_name", "alice"},
                                                       {"note", "a \"quoted\" ü"}};
    std::string cookie = codec.Encode(values, now);
    // Decode returns the same map that was encoded; a refused cookie compares false in the checks
    // below.
    EXPECT_EQ(codec.Decode(cookie, now), values);
    // Cookies travel in a header: the value needs no quoting.
    EXPECT_EQ(cookie.find_first_of(" ;,\"\\"), std::string::npos) << cookie;

    const auto day = std::chrono::hours(24);
    // The same cookie again (the last one accepted is remembered): its age and the key
    // still count.
    EXPECT_EQ(codec.Decode(cookie, now), values);
    // Thirty days and a second after creation the cookie that was just accepted is refused, so a
    // remembered acceptance does not skip the age check.
    EXPECT_FALSE(codec.Decode(cookie, now + 30 * day + 1s));
    // A codec with another key refuses the cookie even though this codec accepted it a moment ago.
    EXPECT_FALSE(http::SessionCodec("key-two").Decode(cookie, now));
    // Accepted again after the refusals: a refusal leaves nothing behind that blocks a valid
    // cookie.
    EXPECT_EQ(codec.Decode(cookie, now), values);
    // The age window's edges: created 30 days minus a minute ago still decodes, 30 days and a
    // second ago does not.
    EXPECT_EQ(codec.Decode(codec.Encode(values, now - 30 * day + 60s), now), values);
    EXPECT_FALSE(codec.Decode(codec.Encode(values, now - 30 * day - 1s), now));
    // The same refusals repeated after a fresh acceptance, so whatever is remembered from the last
    // accepted cookie cannot bypass either check.
    EXPECT_FALSE(codec.Decode(cookie, now + 30 * day + 1s));
    EXPECT_FALSE(http::SessionCodec("key-two").Decode(cookie, now));
    // Dropping the last character breaks the code; an empty value and one with too few parts are
    // refused outright.
    EXPECT_FALSE(codec.Decode(cookie.substr(0, cookie.size() - 1), now));
    EXPECT_FALSE(codec.Decode("", now));
    EXPECT_FALSE(codec.Decode("a.b", now));
    // The creation time is signed too: a refreshed stamp does not verify.
    std::string old = codec.Encode(values, now - 40 * day);
    // a and b are the dots around the creation stamp; the restamped cookie keeps payload and code
    // but puts the current seconds between them.
    size_t a = old.find('.'), b = old.find('.', a + 1);
    std::string restamped =
        old.substr(0, a + 1) + std::to_string(now.time_since_epoch() / 1s) + old.substr(b);
    EXPECT_FALSE(codec.Decode(restamped, now));

    // A 3100-byte pad makes the encoded cookie longer than 4096 bytes (asserted next) and Decode
    // refuses it; a 2900-byte pad is expected to round-trip.
    std::map<std::string, std::string> big = {{"pad", std::string(3100, 'x')}};
    std::string longCookie = codec.Encode(big, now);
    ASSERT_GT(longCookie.size(), 4096u);
    EXPECT_FALSE(codec.Decode(longCookie, now));
    std::map<std::string, std::string> fits = {{"pad", std::string(2900, 'x')}};
    EXPECT_EQ(codec.Decode(codec.Encode(fits, now), now), fits);

    // The Expires attribute is the HTTP date of creation plus 30 days and is followed by ';',
    // because more attributes come after it.
    std::string header = codec.SetCookieHeader(values, now);
    EXPECT_NE(header.find("; Expires=" + http::HttpDate(now + 30 * day) + ";"), std::string::npos)
        << header;
}

// The bytes of an answer: the start line, the date, the handler's headers in their order, the
// session cookie, the content type and length, and the connection's fate where the version
// does not imply it. Clients and proxies may rely on any of it.
TEST(AnswerWireTest, HeadersComeInOneFixedOrderAndForm) {
    TestServer server([](http::Engine& e) {
        e.Group("/").GET("/plain", [](http::Context& ctx) {
            ctx.SetHeader("X-One", "1");
            ctx.Send(200, "text/plain", "hi");
        });
        e.Group("/").GET("/fixed-set", [](http::Context& ctx) {
            // A middleware's static set: sent first, one of them replaced by name.
            static constexpr http::StaticHeader kSet[] = {{"X-A", "a"}, {"X-B", "b"}};
            ctx.SetHeader("x-a", "dropped by the set");
            ctx.SetStaticHeaders(kSet);
            ctx.SetHeader("x-b", "B");
            ctx.Send(200, "text/plain", "f");
        });
        // With an empty type and empty body the expected answer has no Content-Type line and
        // Content-Length 0.
        e.Group("/").GET("/empty", [](http::Context& ctx) { ctx.Send(404, "", ""); });
        // 299 has no standard phrase; the expected start line carries "<unknown-status>" in its
        // place.
        e.Group("/").GET("/odd", [](http::Context& ctx) { ctx.Send(299, "text/plain", "x"); });
        e.Group("/").GET("/typed", [](http::Context& ctx) {
            // A Content-Type set as a header is kept when Send gets an empty type, and it is
            // written in the content type's slot.
            ctx.SetHeader("Content-Type", "a/b");
            ctx.Send(200, "", "z");
        });
        // The expected answer puts Set-Cookie after the handler's own headers and before
        // Content-Type.
        e.Group("/").GET("/login", [](http::Context& ctx) {
            ctx.GetSession().Set("signed_in_name", "bob");
            ctx.GetSession().Save();
            ctx.SetHeader("X-One", "1");
            ctx.Send(200, "text/plain", "s");
        });
    });
    struct Case {
        std::string request;
        std::string answer;  // with the date and the cookie's value replaced
    };
    const std::vector<Case> cases = {
        {"GET /plain HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: D\r\nX-One: 1\r\nContent-Type: text/plain\r\n"
         "Content-Length: 2\r\n\r\nhi"},
        {"GET /plain HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 200 OK\r\nDate: D\r\nX-One: 1\r\nContent-Type: text/plain\r\n"
         "Content-Length: 2\r\nConnection: keep-alive\r\n\r\nhi"},
        {"GET /fixed-set HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: D\r\nX-A: a\r\nx-b: B\r\nContent-Type: text/plain\r\n"
         "Content-Length: 1\r\n\r\nf"},
        {"GET /empty HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
        {"GET /odd HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 299 <unknown-status>\r\nDate: D\r\nContent-Type: text/plain\r\n"
         "Content-Length: 1\r\n\r\nx"},
        {"GET /typed HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: a/b\r\nContent-Length: 1\r\n\r\nz"},
        {"GET /login HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: D\r\nX-One: 1\r\nSet-Cookie: C\r\n"
         "Content-Type: text/plain\r\nContent-Length: 1\r\n\r\ns"},
        {"GET /plain HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: D\r\nX-One: 1\r\nContent-Type: text/plain\r\n"
         "Content-Length: 2\r\nConnection: close\r\n\r\nhi"},
    };
    // Replaces the value of the header line that starts with name.
    auto blank = [](std::string& raw, std::string_view name, std::string_view with) {
        // Only the first match is blanked, up to the next '\r', so the line ending stays; if the
        // name is absent, raw is left as it was and the comparison fails.
        size_t at = raw.find(name);
        if (at != std::string::npos) {
            at += name.size();
            raw.replace(at, raw.find('\r', at) - at, with);
        }
    };
    // One connection serves all cases in turn; each answer is read completely before the next
    // request is sent, and the last case asks for close.
    Client c(server.Port());  // kept alive up to the last case
    for (const Case& k : cases) {
        SCOPED_TRACE(k.request);
        ASSERT_TRUE(c.Send(k.request));
        std::string raw;
        // The tail is the blank line plus the body, so once it has arrived raw holds exactly one
        // whole answer; nothing further is sent until the next request.
        const std::string tail = k.answer.substr(k.answer.rfind("\r\n\r\n"));
        ASSERT_TRUE(c.ReadUntil(raw, tail)) << raw;
        blank(raw, "\r\nDate: ", "D");
        // The cookie's value changes with the time, so only its name and final attributes are
        // checked before it is blanked.
        if (k.answer.find("Set-Cookie") != std::string::npos) {
            EXPECT_NE(raw.find("\r\nSet-Cookie: mysession="), std::string::npos);
            EXPECT_NE(raw.find("; HttpOnly; SameSite=Strict\r\n"), std::string::npos);
            blank(raw, "\r\nSet-Cookie: ", "C");
        }
        EXPECT_EQ(raw, k.answer);
    }
}

TEST(MiddlewareOrderTest, EarlierLayersFinishAfterALayerEndsTheRequest) {
    Trace trace;
    TestServer server([&](http::Engine& e) {
        // This layer calls Next itself, so its "after" step runs only once every later layer and
        // the handler have returned.
        e.Use([&](http::Context& ctx) {
            trace.Add("outer before");
            ctx.Next();
            trace.Add("outer after");
        });
        e.Use([&](http::Context& ctx) {
            if (ctx.Path() == "/stop") {
                trace.Add("stopper ends");
                // Abort stops the later layers and the route handler, yet the outer layer still
                // resumes after its Next, as the expected trace shows.
                ctx.Abort();
                api::Text(ctx, 200, "stopped");
                return;
            }
            trace.Add("stopper passes");
        });
        // This layer never calls Next; the expected trace shows the handler still runs after it
        // returns.
        e.Use([&](http::Context&) { trace.Add("inner"); });
        e.AddRoute(boost::beast::http::verb::get, "/stop",
                   {[&](http::Context&) { trace.Add("stop handler"); }});
        e.AddRoute(boost::beast::http::verb::get, "/go", {[&](http::Context& ctx) {
                       trace.Add("handler");
                       api::Text(ctx, 200, "went");
                   }});
    });
    auto stopped = Exchange(server.Port(), Req("GET", "/stop"));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->body(), "stopped");
    // Take(3) waits, because "outer after" may be recorded after the answer has reached the
    // client.
    EXPECT_EQ(trace.Take(3),
              (std::vector<std::string>{"outer before", "stopper ends", "outer after"}));
    auto went = Exchange(server.Port(), Req("GET", "/go"));
    ASSERT_TRUE(went);
    EXPECT_EQ(went->body(), "went");
    EXPECT_EQ(trace.Take(5), (std::vector<std::string>{"outer before", "stopper passes", "inner",
                                                       "handler", "outer after"}));
}

TEST_F(EngineTest, CrossOriginPreflightEndsInTheDefaultCorsLayer) {
    // The Origin differs from the Host, so DefaultCors answers the preflight itself: 204, its
    // Max-Age and allow-lists, no credentials header, and no handler or NoRoute step.
    auto r = Do(Req("OPTIONS", "/api/user/login", {"Origin: http://other.example"}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 204);
    EXPECT_EQ(r->body(), "");
    EXPECT_EQ(HeaderOf(*r, "Access-Control-Max-Age"), "43200");
    EXPECT_EQ(HeaderOf(*r, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(HeaderOf(*r, "Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,HEAD");
    EXPECT_EQ(HeaderOf(*r, "Access-Control-Allow-Headers"), "Origin,Content-Length,Content-Type");
    EXPECT_EQ(HeaderOf(*r, "Access-Control-Allow-Credentials"), "<absent>");
    EXPECT_TRUE(trace_.Take().empty());
}

TEST_F(EngineTest, SameOriginOptionsEndsInCorsMiddlewareAndAnswersCarryItsHeaders) {
    // No Origin, or one that matches the Host under either scheme, gets past DefaultCors;
    // CORSMiddleware then answers with its own values and no Max-Age.
    for (std::string origin : {"", "Origin: http://test.local", "Origin: https://test.local"}) {
        SCOPED_TRACE(origin);
        std::vector<std::string> headers;
        if (!origin.empty()) {
            headers.push_back(origin);
        }
        // A path without a route, the catch-all and a guarded path: each answers 204 without
        // reaching guard, handler or NoRoute.
        for (const char* target : {"/api/nothing/here", "/edge/x", "/api/jet/secret"}) {
            auto r = Do(Req("OPTIONS", target, headers));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->result_int(), 204) << target;
            EXPECT_EQ(HeaderOf(*r, "Access-Control-Allow-Origin"), "*");
            EXPECT_EQ(HeaderOf(*r, "Access-Control-Allow-Credentials"), "true");
            EXPECT_EQ(HeaderOf(*r, "Access-Control-Allow-Methods"), "POST, OPTIONS, GET, PUT");
            EXPECT_EQ(HeaderOf(*r, "Access-Control-Allow-Headers"),
                      "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, "
                      "Authorization, accept, origin, Cache-Control, X-Requested-With");
            EXPECT_EQ(HeaderOf(*r, "Access-Control-Max-Age"), "<absent>");
            EXPECT_TRUE(trace_.Take().empty()) << "a handler ran for " << target;
        }
    }
    // Every answer behind CORSMiddleware carries its headers, once, with or without Origin.
    for (const auto& req : {Req("GET", "/api/user/check", {"Origin: http://other.example"}),
                            Req("GET", "/api/jet/secret"), Req("GET", "/nothing")}) {
        auto r = Do(req);
        ASSERT_TRUE(r);
        EXPECT_EQ(HeaderOf(*r, "Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(HeaderOf(*r, "Access-Control-Allow-Credentials"), "true");
        EXPECT_EQ(r->count("Access-Control-Allow-Origin"), 1u);
    }
}

TEST_F(EngineTest, KeepAliveServesRequestsOneAfterAnotherAndSkipsUnreadBodies) {
    Client c(server_.Port());
    ASSERT_TRUE(c.Send(Req("GET", "/api/user/check?a=1")));
    auto first = c.Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body(), "check 1");
    ASSERT_TRUE(c.Send(Req("POST", "/api/user/ignore", {}, "hello world")));
    auto ignored = c.Read();
    ASSERT_TRUE(ignored);
    EXPECT_EQ(ignored->body(), "ignored");
    // A chunked body that nobody reads, then two requests sent in one piece.
    ASSERT_TRUE(c.Send(
        "POST /api/user/ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n0\r\n\r\n" +
        Req("POST", "/api/user/echo", {}, "echoed body") + Req("GET", "/api/user/check?a=2")));
    for (const char* want : {"ignored", "echoed body", "check 2"}) {
        auto r = c.Read();
        ASSERT_TRUE(r) << want;
        EXPECT_EQ(r->body(), want);
        EXPECT_TRUE(r->keep_alive());
    }
    // "Expect: 100-continue": the body is asked for when the handler reads it.
    ASSERT_TRUE(
        c.Send("POST /api/user/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
               "Content-Length: 5\r\n\r\n"));
    std::string interim;
    // The interim answer is read raw; the final answer comes only after the body is sent, and Read
    // parses it from the bytes that follow.
    ASSERT_TRUE(c.ReadUntil(interim, "\r\n\r\n"));
    EXPECT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n")) << interim;
    ASSERT_TRUE(c.Send("later"));
    auto continued = c.Read();
    ASSERT_TRUE(continued);
    EXPECT_EQ(continued->body(), "later");
    // "Connection: close" is honoured.
    ASSERT_TRUE(c.Send(Req("GET", "/api/user/check", {"Connection: close"})));
    ASSERT_TRUE(c.Read());
    // WaitClosed drains whatever arrives until the server's end of stream.
    EXPECT_TRUE(c.WaitClosed());
}

TEST_F(EngineTest, ABodyThatTheClientHoldsBackIsNeverWaitedFor) {
    // The handler answers without reading: the client never sends the body, so the
    // connection cannot go on, but the answer comes at once.
    Client c(server_.Port());
    // The ignore handler answers without reading, so the five body bytes are never sent; the
    // answer must come anyway, and the connection then closes because the request was never
    // finished.
    ASSERT_TRUE(
        c.Send("POST /api/user/ignore HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
               "Content-Length: 5\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "ignored");
    EXPECT_TRUE(c.WaitClosed());
}

TEST_F(EngineTest, AHandlerThatThrowsAnswers500AndTheServerKeepsServing) {
    Client c(server_.Port());
    ASSERT_TRUE(c.Send(Req("GET", "/api/user/crash")));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 500);
    EXPECT_EQ(r->body(), "");
    // A new connection after the 500 still gets an ordinary answer.
    auto next = Do(Req("GET", "/api/user/check?a=ok"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body(), "check ok");
}

TEST_F(EngineTest, StopClosesIdleKeptAliveConnections) {
    Client idle(server_.Port());
    ASSERT_TRUE(idle.Send(Req("GET", "/api/user/check")));
    ASSERT_TRUE(idle.Read());
    Client silent(server_.Port());  // connected, never sends a request
    ASSERT_TRUE(silent.Connected());
    server_.Stop();  // returns only when every connection thread has ended
    // Both the kept-alive connection and the one that never sent a request are expected to see end
    // of stream.
    EXPECT_TRUE(idle.WaitClosed());
    EXPECT_TRUE(silent.WaitClosed());
}

TEST_F(EngineTest, MalformedRequestsAnswer400) {
    // A target split by spaces, an absolute-form target, a bad escape in the path, a cut escape in
    // the query, and a request line without target or version; each expects 400 and no step.
    for (const char* raw : {"GET /a b c HTTP/1.1\r\nHost: x\r\n\r\n",
                            "GET http://x.example/ HTTP/1.1\r\nHost: x\r\n\r\n",
                            "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                            "GET /a?b=%2 HTTP/1.1\r\nHost: x\r\n\r\n", "BREW\r\n\r\n"}) {
        SCOPED_TRACE(raw);
        auto r = Do(raw);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->result_int(), 400);
    }
    EXPECT_TRUE(trace_.Take().empty());
}

// ---- streaming and WebSocket ----

class StreamTest : public ::testing::Test {
  protected:
    StreamTest()
        : server_([this](http::Engine& e) {
              UseServiceLayers(e, root_.Path());
              e.AddRoute(boost::beast::http::verb::get, "/events", {[this](http::Context& ctx) {
                             // The test expects the head with Transfer-Encoding chunked, and each
                             // Write to reach the client before the handler goes on.
                             auto s = ctx.BeginStream(200, "text/event-stream");
                             s->Write("event:message\ndata:first\n\n");
                             // Waits until the client has seen the first event.
                             if (firstSeen_.wait_for(10s) != std::future_status::ready) {
                                 return;
                             }
                             s->Write("event:message\ndata:second\n\n");
                             s->Write("event:close\ndata:done\n\n");
                             s->Finish();
                         }});
              e.AddRoute(boost::beast::http::verb::get, "/gone", {[this](http::Context& ctx) {
                             auto s = ctx.BeginStream(200, "text/event-stream");
                             s->Write("data:hello\n\n");
                             // Taken right after the first write while the client is still
                             // connected; the test expects false.
                             bool before = s->ClientGone();
                             // Tells the test the first reading is taken, so it may close the
                             // connection now.
                             started_.set_value();
                             bool gone = false;
                             // Polls every 10 ms for about ten seconds before reporting both
                             // readings.
                             for (int i = 0; i < 1000 && !gone; ++i) {
                                 gone = s->ClientGone();
                                 if (!gone) {
                                     std::this_thread::sleep_for(10ms);
                                 }
                             }
                             goneSeen_.set_value({before, gone});
                         }});
              e.AddRoute(boost::beast::http::verb::get, "/ws", {[this](http::Context& ctx) {
                             // A refused upgrade has answered already (403 or 400).
                             auto r = ctx.UpgradeWebSocket();
                             if (r.ok()) {
                                 upgraded_.set_value(std::move(r.value()));
                             }
                         }});
          }) {}

    testutil::TempDir root_;
    std::promise<void> firstSeenPromise_;
    // A shared future lets the handler wait while the test keeps the promise that releases it.
    std::shared_future<void> firstSeen_ = firstSeenPromise_.get_future().share();
    std::promise<void> started_;
    std::promise<std::pair<bool, bool>> goneSeen_;
    std::promise<std::unique_ptr<http::WebSocketConnection>> upgraded_;
    // Declared last so the serving thread is stopped before the promises its handlers use are
    // destroyed.
    TestServer server_;
};

TEST_F(StreamTest, EachEventReachesTheClientBeforeTheStreamEnds) {
    Client c(server_.Port());
    ASSERT_TRUE(c.Send(Req("GET", "/events")));
    std::string raw;
    ASSERT_TRUE(c.ReadUntil(raw, "data:first\n\n")) << raw;
    EXPECT_NE(raw.find("Transfer-Encoding: chunked"), std::string::npos) << raw;
    EXPECT_NE(raw.find("Content-Type: text/event-stream"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("second"), std::string::npos);
    // Releases the handler to write the second event, the close event and the end of the stream.
    firstSeenPromise_.set_value();
    // The zero-length chunk that ends a chunked body.
    ASSERT_TRUE(c.ReadUntil(raw, "\r\n0\r\n\r\n")) << raw;
    // The whole answer is one well-formed chunked response.
    bh::response_parser<bh::string_body> parser;
    boost::system::error_code ec;
    parser.eager(true);
    // The whole raw answer goes in one put; eager makes the parser read the body in that same
    // call.
    parser.put(net::buffer(raw), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(parser.is_done());
    EXPECT_EQ(
        parser.get().body(),
        "event:message\ndata:first\n\nevent:message\ndata:second\n\nevent:close\ndata:done\n\n");
}

TEST_F(StreamTest, ClientGoneTurnsTrueAfterTheClientCloses) {
    Client c(server_.Port());
    ASSERT_TRUE(c.Send(Req("GET", "/gone")));
    std::string raw;
    ASSERT_TRUE(c.ReadUntil(raw, "data:hello"));
    // Waits until the handler has taken its "before" reading, so that reading reflects an open
    // connection.
    auto started = started_.get_future();
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    c.Close();
    auto seen = goneSeen_.get_future();
    // Twenty seconds leaves room beyond the handler's ten seconds of polling.
    ASSERT_EQ(seen.wait_for(20s), std::future_status::ready);
    auto [before, gone] = seen.get();
    EXPECT_FALSE(before);
    EXPECT_TRUE(gone);
}

// Runs the client's io_context until done is set (bounded).
bool RunUntil(net::io_context& io, const bool& done) {
    // restart is needed because run_for leaves the context stopped once it runs out of work; up to
    // 100 slices of 50 ms bound the wait to about five seconds.
    io.restart();
    for (int i = 0; i < 100 && !done; ++i) {
        io.run_for(50ms);
    }
    return done;
}

TEST_F(StreamTest, WebSocketUpgradeChecksOriginAndHandshakeThenEchoes) {
    const std::string upgrade =
        "Upgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==";
    // A foreign Origin with full handshake headers expects 403; a same-origin request without
    // upgrade headers expects 400.
    auto foreign =
        Exchange(server_.Port(), Req("GET", "/ws", {upgrade, "Origin: http://evil.example"}));
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->result_int(), 403);
    auto plain = Exchange(server_.Port(), Req("GET", "/ws", {"Origin: http://test.local"}));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->result_int(), 400);

    namespace ws = boost::beast::websocket;
    net::io_context io;
    ws::stream<net::ip::tcp::socket> client(io);
    client.next_layer().connect({net::ip::make_address("127.0.0.1"), server_.Port()});
    // The decorator adds a same-origin Origin to the client's handshake request, which the upgrade
    // route expects.
    client.set_option(ws::stream_base::decorator(
        [](ws::request_type& req) { req.set("Origin", "http://test.local"); }));
    bool done = false;
    boost::system::error_code ec;
    client.async_handshake(kHost, "/ws", [&](boost::system::error_code e) {
        ec = e;
        done = true;
    });
    ASSERT_TRUE(RunUntil(io, done));
    ASSERT_FALSE(ec) << ec.message();

    auto upgraded = upgraded_.get_future();
    ASSERT_EQ(upgraded.wait_for(10s), std::future_status::ready);
    std::unique_ptr<http::WebSocketConnection> conn = upgraded.get();
    ASSERT_TRUE(conn && conn->ws);
    // The server side echoes one message and then waits for the close.
    std::thread echo([&conn] {
        boost::beast::flat_buffer buf;
        auto& s = *conn->ws;
        s.async_read(buf, [&](boost::system::error_code e, size_t) {
            if (e) {
                return;
            }
            // got_text tells whether the message read was text, so the echo goes back as the same
            // frame type.
            s.text(s.got_text());
            s.async_write(buf.data(), [&](boost::system::error_code e2, size_t) {
                if (e2) {
                    return;
                }
                buf.consume(buf.size());
                s.async_read(buf, [](boost::system::error_code, size_t) {});
            });
        });
        // Returns early once no work is left, which is after the last read ends with the close.
        conn->io.run_for(10s);
    });

    done = false;
    client.async_write(net::buffer(std::string_view("ping 你好")),
                       [&](boost::system::error_code e, size_t) {
                           ec = e;
                           done = true;
                       });
    EXPECT_TRUE(RunUntil(io, done));
    boost::beast::flat_buffer in;
    done = false;
    client.async_read(in, [&](boost::system::error_code e, size_t) {
        ec = e;
        done = true;
    });
    EXPECT_TRUE(RunUntil(io, done));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(boost::beast::buffers_to_string(in.data()), "ping 你好");
    done = false;
    // A normal close ends the server's pending read, so the echo thread finishes and the join
    // below returns.
    client.async_close(ws::close_code::normal, [&](boost::system::error_code) { done = true; });
    EXPECT_TRUE(RunUntil(io, done));
    echo.join();
}

}  // namespace
