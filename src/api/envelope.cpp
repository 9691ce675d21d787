#include "api/envelope.hpp"

#include <cmath>
#include <cstdint>
#include <iostream>

namespace api {

namespace {

bool IsIntegralDouble(const nlohmann::ordered_json& j) {
    if (!j.is_number_float()) {
        return false;
    }
    double d = j.get<double>();
    return std::trunc(d) == d && std::fabs(d) < 9.0e18;
}

bool HasIntegralDouble(const nlohmann::ordered_json& j) {
    if (j.is_structured()) {
        for (const auto& e : j) {
            if (HasIntegralDouble(e)) {
                return true;
            }
        }
        return false;
    }
    return IsIntegralDouble(j);
}

void IntegralDoublesToIntegers(nlohmann::ordered_json& j) {
    if (j.is_structured()) {
        for (auto& e : j) {
            IntegralDoublesToIntegers(e);
        }
    } else if (IsIntegralDouble(j)) {
        j = static_cast<int64_t>(j.get<double>());
    }
}

}  // namespace

std::string Dump(const nlohmann::ordered_json& j) {
    // Invalid UTF-8 is replaced rather than failing the whole answer.
    constexpr auto kReplace = nlohmann::ordered_json::error_handler_t::replace;
    // Doubles go out in their shortest form: 41, not 41.0.
    if (HasIntegralDouble(j)) {
        nlohmann::ordered_json copy = j;
        IntegralDoublesToIntegers(copy);
        return copy.dump(-1, ' ', false, kReplace);
    }
    return j.dump(-1, ' ', false, kReplace);
}

void Json(http::Context& ctx, int status, const nlohmann::ordered_json& body) {
    ctx.Send(status, kJsonContentType, Dump(body));
}

nlohmann::ordered_json Envelope(int code, std::string_view message,
                                std::optional<nlohmann::ordered_json> data) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["code"] = code;
    if (data) {
        j["data"] = std::move(*data);
    }
    j["message"] = message;
    return j;
}

void SendEnvelope(http::Context& ctx, int code, std::string_view message,
                  std::optional<nlohmann::ordered_json> data, int status) {
    Json(ctx, status, Envelope(code, message, std::move(data)));
}

void Text(http::Context& ctx, int status, std::string_view body) {
    ctx.Send(status, kTextContentType, std::string(body));
}

Reply Reply::Envelope(int status, int code, std::string_view message,
                      std::optional<nlohmann::ordered_json> data) {
    return Json(status, api::Envelope(code, message, std::move(data)));
}

Reply Reply::Json(int status, const nlohmann::ordered_json& body) {
    Reply r;
    r.status = status;
    r.body = Dump(body);
    return r;
}

Reply Reply::Text(int status, std::string body) {
    Reply r;
    r.status = status;
    r.contentType = kTextContentType;
    r.body = std::move(body);
    return r;
}

void SendReply(http::Context& ctx, Reply reply) {
    for (const std::string& line : reply.log) {
        std::cout << (line + "\n") << std::flush;
    }
    ctx.Send(reply.status, reply.contentType, std::move(reply.body));
}

void RecordError(http::Context& ctx, const ApiError& error) {
    ctx.AddError(http::ErrorKind::Plain, error.Message, error.Code);
}

void RecordError(http::Context& ctx, std::string message) {
    ctx.AddError(http::ErrorKind::Plain, std::move(message));
}

void MarkBindFailure(http::Context& ctx, const std::string& error) {
    ctx.WriteHeaderNow(400);
    ctx.AddError(http::ErrorKind::Bind, error);
    ctx.Abort();
}

std::string ErrorDocument(int code, std::string_view message) {
    return "{\n    \"code\": " + std::to_string(code) +
           ",\n    \"message\": " + Dump(nlohmann::ordered_json(message)) + "\n}";
}

void JsonAppErrorReporter(http::Context& ctx) {
    ctx.Next();
    const auto& errors = ctx.Errors();
    if (errors.empty() || ctx.Written() || ctx.Detached()) {
        return;
    }
    const auto& first = errors.front();
    int code = first.apiCode.value_or(500);
    ctx.Send(code, kJsonContentType, ErrorDocument(code, first.message));
}

}  // namespace api
