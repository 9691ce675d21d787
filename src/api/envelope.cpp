/*
 * Builds every JSON answer as text and hands it to the context. EnvelopeText writes the envelope,
 * Dump writes the compact form of a value, and ErrorDocument writes the indented error body.
 * Handlers send through SendEnvelope, Json and Text, or build a Reply for SendReply. Errors
 * recorded by RecordError or MarkBindFailure are answered later by JsonAppErrorReporter.
 */
#include "api/envelope.hpp"

#include <iostream>

#include "api/json_text.hpp"

namespace api {

// Literals are appended with their lengths ("..."sv): appending a C string is an out-of-line
// call that measures it first.
using namespace std::string_view_literals;

std::string Dump(const nlohmann::ordered_json& j) {
    std::string out;
    AppendJson(out, j);
    return out;
}

std::string EnvelopeText(
    int code, std::string_view message, const nlohmann::ordered_json* data,
    std::initializer_list<std::pair<std::string_view, std::string_view>> more) {
    // One allocation for the common envelope: the fixed text, the code and the texts, plus
    // room for a few escapes (the data, when there is some, grows it as needed).
    size_t size = 64 + message.size();
    for (const auto& [name, value] : more) {
        size += name.size() + value.size() + 8;
    }
    std::string out;
    out.reserve(size);
    out += "{\"code\":"sv;
    out += std::to_string(code);
    if (data != nullptr) {
        out += ",\"data\":"sv;
        AppendJson(out, *data);
    }
    out += ",\"message\":"sv;
    AppendJsonString(out, message);
    for (const auto& [name, value] : more) {
        out += ',';
        AppendJsonString(out, name);
        out += ':';
        AppendJsonString(out, value);
    }
    out += '}';
    return out;
}

void Json(http::Context& ctx, int status, const nlohmann::ordered_json& body) {
    ctx.Send(status, kJsonContentType, Dump(body));
}

void SendEnvelope(http::Context& ctx, int code, std::string_view message,
                  std::optional<nlohmann::ordered_json> data, int status) {
    // An absent optional becomes a null pointer, so the data member is left out.
    ctx.Send(status, kJsonContentType, EnvelopeText(code, message, data ? &*data : nullptr));
}

void Text(http::Context& ctx, int status, std::string_view body) {
    ctx.Send(status, kTextContentType, std::string(body));
}

Reply Reply::Envelope(int status, int code, std::string_view message,
                      std::optional<nlohmann::ordered_json> data) {
    Reply r;
    r.status = status;
    r.body = EnvelopeText(code, message, data ? &*data : nullptr);
    return r;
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
        // Each line is written as one string together with its newline.
        std::cout << (line + "\n") << std::flush;
    }
    ctx.Send(reply.status, reply.contentType, std::move(reply.body));
}

void RecordError(http::Context& ctx, const ApiError& error) {
    ctx.AddError(http::ErrorKind::Plain, error.Message, error.Code);
}

void RecordError(http::Context& ctx, std::string message) {
    // Without a code, the reporter answers this error with 500.
    ctx.AddError(http::ErrorKind::Plain, std::move(message));
}

void MarkBindFailure(http::Context& ctx, const std::string& error) {
    ctx.WriteHeaderNow(400);
    ctx.AddError(http::ErrorKind::Bind, error);
    ctx.Abort();
}

std::string ErrorDocument(int code, std::string_view message) {
    // Code 404 with message x gives four lines: the brace, "code": 404, "message": "x", and the
    // closing brace, with members indented by four spaces.
    std::string out = "{\n    \"code\": " + std::to_string(code) + ",\n    \"message\": ";
    AppendJsonString(out, message);
    out += "\n}"sv;
    return out;
}

void JsonAppErrorReporter(http::Context& ctx) {
    // The rest of the chain runs first, so only then are its recorded errors visible.
    ctx.Next();
    const auto& errors = ctx.Errors();
    if (errors.empty() || ctx.Written() || ctx.Detached()) {
        return;
    }
    const auto& first = errors.front();
    int code = first.apiCode.value_or(500);
    // The same number serves as the HTTP status and as the document's code.
    ctx.Send(code, kJsonContentType, ErrorDocument(code, first.message));
}

}  // namespace api
