#include "api/lenient_json.hpp"

#include <cctype>

namespace api {
namespace detail {

std::string JsonTypeName(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::string:
            return "string";
        case nlohmann::json::value_t::boolean:
            return "bool";
        case nlohmann::json::value_t::array:
            return "array";
        case nlohmann::json::value_t::object:
            return "object";
        case nlohmann::json::value_t::null:
            return "null";
        default:
            return "number";
    }
}

bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace detail

common::Result<nlohmann::json> ParseFirstValue(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    if (i == text.size())
        return common::Fail("EOF");
    nlohmann::json result;
    nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(result, false);
    // strict = false: stop after the first complete value and ignore what follows.
    bool ok = nlohmann::json::sax_parse(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(),
                                        &sax, nlohmann::json::input_format_t::json, false);
    if (!ok || sax.is_errored())
        return common::Fail("invalid character in JSON body");
    return result;
}

}  // namespace api
