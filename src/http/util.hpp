#pragma once
// Small text helpers of the HTTP engine.
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace http {

std::string Base64UrlEncode(std::string_view data);
std::optional<std::string> Base64UrlDecode(std::string_view text);
// "Wed, 21 Oct 2015 07:28:00 GMT"
std::string HttpDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text);
// "2026/12/16 06:48:32" in local time, the prefix of lines on standard error.
std::string LogTimestamp();
// One header line, "name: value\r\n", onto out.
inline void AppendField(std::string& out, std::string_view name, std::string_view value) {
    using namespace std::string_view_literals;  // (appended with their lengths: no strlen)
    out += name;
    out += ": "sv;
    out += value;
    out += "\r\n"sv;
}

// Runs the body of a thread the service starts: an exception that escapes it (an allocation
// failure, a broken invariant of a library) is reported on standard error as a crash report
// and ends only that thread's work, never the process.
void ReportThreadFailure(std::string_view thread, std::string_view what);
template <class Body>
void RunGuarded(std::string_view thread, Body&& body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        ReportThreadFailure(thread, e.what());
    } catch (...) {
        ReportThreadFailure(thread, "unknown exception");
    }
}
using common::IEquals;

}  // namespace http
