#pragma once
// What a camera or synchronisation handler answers, as a plain value: the handlers only send
// it, so the logic behind them runs without an HTTP server.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace camera {

struct Reply {
    enum class Kind { Envelope, Json, Text };
    Kind kind = Kind::Envelope;
    int status = 200;
    // Envelope: code, message and the optional data.
    int code = 0;
    std::string message;
    std::optional<nlohmann::ordered_json> data;
    // Json: the body itself.
    nlohmann::ordered_json json;
    // Text: the plain-text body.
    std::string text;

    static Reply Envelope(int status, int code, std::string message,
                          std::optional<nlohmann::ordered_json> data = std::nullopt) {
        Reply r;
        r.status = status;
        r.code = code;
        r.message = std::move(message);
        r.data = std::move(data);
        return r;
    }
    static Reply JsonBody(nlohmann::ordered_json body) {
        Reply r;
        r.kind = Kind::Json;
        r.json = std::move(body);
        return r;
    }
    static Reply PlainText(int status, std::string body) {
        Reply r;
        r.kind = Kind::Text;
        r.status = status;
        r.text = std::move(body);
        return r;
    }
};

}  // namespace camera
