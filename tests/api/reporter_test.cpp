// The envelope helpers and the error reporter, in the service's chain on a loopback port.
#include <gtest/gtest.h>

#include "api/envelope.hpp"
#include "http/engine_harness.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace testhttp;

// Body record for the bind routes; its JSON names are lowercase, so a request's "IP" and
// "Password" match only by case folding.
struct Address {
    std::string Ip;
    std::string Password;
};

}  // namespace

template <>
struct api::Fields<Address> {
    static constexpr auto kList =
        std::make_tuple(api::Field("ip", &Address::Ip), api::Field("password", &Address::Password));
};

namespace {

TEST(EnvelopeTest, CompactJsonWithMembersInNameOrder) {
    const nlohmann::ordered_json data{{"b", 1}, {"a", "x"}};
    EXPECT_EQ(api::EnvelopeText(1, "成功", &data),
              R"({"code":1,"data":{"b":1,"a":"x"},"message":"成功"})");
    EXPECT_EQ(api::EnvelopeText(0, "失败"), R"({"code":0,"message":"失败"})");
    // Invalid UTF-8 in a value does not fail the answer.
    EXPECT_EQ(api::EnvelopeText(0, std::string("bad \xff byte")),
              "{\"code\":0,\"message\":\"bad \xEF\xBF\xBD byte\"}");
}

class ReporterTest : public ::testing::Test {
  protected:
    // Builds a server with the service's layers over a temporary root, plus /t routes that each
    // record errors or answer in a different way, so each test sees what reaches the client.
    ReporterTest()
        : server_([this](http::Engine& e) {
              UseServiceLayers(e, root_.Path());
              auto g = e.Group("/t");
              g.GET("/api400", [](http::Context& ctx) {
                  // ApiError carries its own status, so this goes out as 400 with code 400.
                  api::RecordError(ctx, api::ApiError{400, "IP地址或密码不能为空"});
              });
              g.GET("/plain",
                    [](http::Context& ctx) { api::RecordError(ctx, "decode: bad \"x\""); });
              g.GET("/two", [](http::Context& ctx) {
                  // Only the first recorded error is answered; the second one, and its 400, are
                  // dropped.
                  api::RecordError(ctx, "first failure");
                  api::RecordError(ctx, api::ApiError{400, "second failure"});
              });
              g.GET("/recorded-and-written", [](http::Context& ctx) {
                  // The handler's own answer takes precedence over the error it recorded.
                  api::RecordError(ctx, api::ApiError{400, "ignored"});
                  api::SendEnvelope(ctx, api::kOk, "handler wins");
              });
              g.GET("/quiet", [](http::Context&) {});
              g.GET("/answered", [](http::Context& ctx) { api::Text(ctx, 202, "accepted"); });
              g.POST("/bind-own", [](http::Context& ctx) {
                  Address a;
                  // A failed bind sets status 400; the envelope the handler then writes replaces
                  // the reporter's document but keeps that status.
                  if (!api::BindJSONBody(ctx, a).ok()) {
                      api::SendEnvelope(ctx, api::kFail, "参数错误");
                      return;
                  }
                  api::SendEnvelope(ctx, api::kOk, a.Ip + "/" + a.Password);
              });
              g.POST("/bind-silent", [](http::Context& ctx) {
                  Address a;
                  // Returning without an answer leaves the reporter to send the recorded decode
                  // error as a code-500 document under the 400 status.
                  if (!api::BindJSONBody(ctx, a).ok()) {
                      return;
                  }
                  api::SendEnvelope(ctx, api::kOk, a.Ip);
              });
              g.POST("/parse", [](http::Context& ctx) {
                  Address a;
                  // Parsing records nothing, so both the 400 and the body come from the explicit
                  // SendEnvelope arguments.
                  auto status = api::ParseJSONBody(ctx, a);
                  if (!status.ok()) {
                      api::SendEnvelope(ctx, api::kFail, "登录失败", std::nullopt, 400);
                      return;
                  }
                  api::SendEnvelope(ctx, api::kOk, a.Ip);
              });
          }) {}

    // Sends one request to this fixture's server; the optional is empty when no response was read,
    // which each test asserts against first.
    std::optional<Response> Do(const std::string& method, const std::string& target,
                               const std::string& body = {}) {
        return Exchange(server_.Port(), Req(method, target, {}, body));
    }

    // Declared before server_, so the folder exists before the server is built and is removed only
    // after the server is destroyed.
    testutil::TempDir root_;
    TestServer server_;
};

TEST_F(ReporterTest, AnswersTheFirstRecordedErrorAsAnIndentedDocument) {
    auto r = Do("GET", "/t/api400");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 400);
    EXPECT_EQ(HeaderOf(*r, "Content-Type"), "application/json; charset=utf-8");
    // The error document is indented by four spaces, unlike the compact envelopes that handlers
    // write.
    EXPECT_EQ(r->body(), "{\n    \"code\": 400,\n    \"message\": \"IP地址或密码不能为空\"\n}");
    // The reporter sits before CORSMiddleware: its answer still carries the CORS headers.
    EXPECT_EQ(HeaderOf(*r, "Access-Control-Allow-Credentials"), "true");

    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    // Each case gives a target, its status and its exact body; the escaped quotes show the message
    // is JSON-escaped inside the document.
    const Case cases[] = {
        {"/t/plain", 500, "{\n    \"code\": 500,\n    \"message\": \"decode: bad \\\"x\\\"\"\n}"},
        {"/t/two", 500, "{\n    \"code\": 500,\n    \"message\": \"first failure\"\n}"},
        {"/t/recorded-and-written", 200, R"({"code":1,"message":"handler wins"})"},
        {"/t/quiet", 200, ""},
        {"/t/answered", 202, "accepted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto res = Do("GET", c.target);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->result_int(), c.status);
        EXPECT_EQ(res->body(), c.body);
    }
}

TEST_F(ReporterTest, BindFailureFixesStatus400AndTheHandlerMayAnswerItself) {
    Address probe;
    // Decoding the same body directly gives the exact message the reporter must echo.
    auto expected = api::DecodeLenient("not json", probe);
    ASSERT_FALSE(expected.ok());

    auto own = Do("POST", "/t/bind-own", "not json");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->result_int(), 400);
    EXPECT_EQ(own->body(), R"({"code":0,"message":"参数错误"})");

    auto silent = Do("POST", "/t/bind-silent", "not json");
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->result_int(), 400);
    // The status stays 400 from the bind, while the document itself carries code 500.
    EXPECT_EQ(silent->body(), api::ErrorDocument(500, expected.error()));

    auto empty = Do("POST", "/t/bind-silent", "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->result_int(), 400);
    EXPECT_EQ(empty->body(), "{\n    \"code\": 500,\n    \"message\": \"EOF\"\n}");

    // Uppercase member names bind by case folding, and the unknown "x" is ignored.
    auto good = Do("POST", "/t/bind-own", R"({"IP":"10.0.0.2","Password":"pw","x":1})");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->result_int(), 200);
    EXPECT_EQ(good->body(), R"({"code":1,"message":"10.0.0.2/pw"})");

    // Deep nesting is read without recursion on the connection thread's small stack.
    auto deep = Do("POST", "/t/bind-silent", std::string(200000, '[') + std::string(200000, ']'));
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->result_int(), 400);

    // ParseJSONBody records nothing: only the handler's own answer goes out.
    auto parsed = Do("POST", "/t/parse", "[]");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->result_int(), 400);
    EXPECT_EQ(parsed->body(), R"({"code":0,"message":"登录失败"})");
}

TEST_F(ReporterTest, AnOversizedBodyFailsTheRead) {
    // A second server with the same layers, a 16-byte body limit and a route that only binds.
    TestServer small(
        [this](http::Engine& e) {
            UseServiceLayers(e, root_.Path());
            e.AddRoute(boost::beast::http::verb::post, "/t/bind", {[](http::Context& ctx) {
                           Address a;
                           (void)api::BindJSONBody(ctx, a);
                       }});
        },
        kSigningKey, 16);
    // A declared length over the limit is refused when the handler reads the body.
    Client declared(small.Port());
    // A 31-byte body, almost twice the 16-byte limit.
    ASSERT_TRUE(declared.Send(Req("POST", "/t/bind", {}, R"({"ip":"0123456789012345678901"})")));
    auto early = declared.Read();
    ASSERT_TRUE(early);
    EXPECT_EQ(early->result_int(), 400);
    EXPECT_EQ(early->body(), api::ErrorDocument(500, "http: request body too large"));
    // The refusal also closes the connection.
    EXPECT_FALSE(early->keep_alive());
    // A chunked body only shows its size while the handler reads it.
    Client chunked(small.Port());
    ASSERT_TRUE(
        chunked.Send("POST /t/bind HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "10\r\n{\"ip\":\"012345678\r\n10\r\n9012345678901\"}\r\n0\r\n\r\n"));
    auto r = chunked.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 400);
    EXPECT_EQ(r->body(), api::ErrorDocument(500, "http: request body too large"));
    EXPECT_FALSE(r->keep_alive());
}

}  // namespace
