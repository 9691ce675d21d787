#pragma once
// Small text helpers of the HTTP engine.
#include <chrono>
#include <cstring>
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
// The line grows the text once and is copied in, rather than four appends that each check
// the room again.
inline void AppendField(std::string& out, std::string_view name, std::string_view value) {
    const size_t at = out.size();
    out.resize(at + name.size() + value.size() + 4);
    char* to = out.data() + at;
    if (!name.empty()) {
        std::memcpy(to, name.data(), name.size());
        to += name.size();
    }
    *to++ = ':';
    *to++ = ' ';
    if (!value.empty()) {
        std::memcpy(to, value.data(), value.size());
        to += value.size();
    }
    *to++ = '\r';
    *to = '\n';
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
