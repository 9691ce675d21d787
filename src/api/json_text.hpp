#pragma once
// Compact JSON text straight into a string, without nlohmann's serializer: the answers of
// every API route go through here. The text is byte for byte what
// dump(-1, ' ', false, error_handler_t::replace) writes, except that a double holding a whole
// number below 9e18 in magnitude is written as that integer (41, not 41.0).
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace api {

void AppendJson(std::string& out, const nlohmann::ordered_json& j);
// A JSON string: quoted and escaped; UTF-8 written as is, an invalid byte as U+FFFD.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace api
