#pragma once
// Small text helpers of the HTTP engine.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace http {

std::string Base64UrlEncode(std::string_view data);
std::optional<std::string> Base64UrlDecode(std::string_view text);
// "Wed, 21 Oct 2015 07:28:00 GMT"
std::string HttpDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text);
// "2026/12/16 06:48:32" in local time, the prefix of lines on standard error.
std::string LogTimestamp();
bool IEquals(std::string_view a, std::string_view b);

}  // namespace http
