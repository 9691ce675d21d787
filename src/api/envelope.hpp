#pragma once
// The response envelope {"code","data","message"} and the error helpers every handler shares.
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/lenient_json.hpp"
#include "api/reply.hpp"
#include "common/result.hpp"
#include "http/context.hpp"

namespace api {

// Outcome codes of the envelope.
inline constexpr int kFail = 0;
inline constexpr int kOk = 1;

// A recorded error that asks for a particular HTTP status.
struct ApiError {
    int Code = 0;
    std::string Message;
    const std::string& Error() const { return Message; }
};

// Compact JSON, UTF-8 written as is.
std::string Dump(const nlohmann::ordered_json& j);
// Sends a JSON answer with the JSON content type.
void Json(http::Context& ctx, int status, const nlohmann::ordered_json& body);
// The envelope's text, {"code":code,"message":message} plus "data" when given (members in
// name order), then more string members in the order given.
std::string EnvelopeText(
    int code, std::string_view message, const nlohmann::ordered_json* data = nullptr,
    std::initializer_list<std::pair<std::string_view, std::string_view>> more = {});
void SendEnvelope(http::Context& ctx, int code, std::string_view message,
                  std::optional<nlohmann::ordered_json> data = std::nullopt, int status = 200);
// Plain-text answer.
void Text(http::Context& ctx, int status, std::string_view body);

void RecordError(http::Context& ctx, const ApiError& error);
void RecordError(http::Context& ctx, std::string message);

// Reads the body into out; the caller answers a failure itself.
template <class T>
common::Status ParseJSONBody(http::Context& ctx, T& out) {
    auto body = ctx.Body();
    if (!body.ok()) {
        return common::Fail(body.error());
    }
    return DecodeLenient(body.value(), out);
}

// Reads the body into out; on failure sends the status line 400 at once, records the error
// as a parse failure and stops the chain. The caller may still write (under that 400).
void MarkBindFailure(http::Context& ctx, const std::string& error);
template <class T>
common::Status BindJSONBody(http::Context& ctx, T& out) {
    auto status = ParseJSONBody(ctx, out);
    if (!status.ok()) {
        MarkBindFailure(ctx, status.error());
    }
    return status;
}

// The error reporter layer: after the rest of the chain, answers the first recorded error
// (an ApiError with its status, anything else with 500) as an indented document, unless the
// handler already wrote a body.
void JsonAppErrorReporter(http::Context& ctx);
// The exact four-line document the reporter writes.
std::string ErrorDocument(int code, std::string_view message);

}  // namespace api
