#pragma once
// A handler's whole answer as a value: the logic behind a handler builds it without a server,
// and the handler only sends it.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.hpp"

namespace api {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

struct Reply {
    int status = 200;
    std::string_view contentType = kJsonContentType;
    std::string body;
    std::vector<std::string> log;  // diagnostic lines the handler prints on standard output

    // The envelope {"code","data","message"} (see api::EnvelopeText).
    static Reply Envelope(int status, int code, std::string_view message,
                          std::optional<nlohmann::ordered_json> data = std::nullopt);
    // A JSON document as the whole body.
    static Reply Json(int status, const nlohmann::ordered_json& body);
    // A plain-text body.
    static Reply Text(int status, std::string body);
};

// Prints the reply's diagnostic lines on standard output, then sends it.
void SendReply(http::Context& ctx, Reply reply);

}  // namespace api
