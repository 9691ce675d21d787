/*
 * Text helpers for the HTTP layer: URL-safe Base64 that accepts only canonical text, HTTP dates
 * written and read in GMT, the local timestamp that prefixes lines on standard error, and the
 * failure report that RunGuarded prints when a thread's body throws.
 */
#include "http/util.hpp"

#include <cstdio>
#include <ctime>

#include "common/base64.hpp"

namespace http {

std::string Base64UrlEncode(std::string_view data) {
    return common::Base64Encode(data, common::Base64Alphabet::Url, false);
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
    auto out = common::Base64Decode(text, common::Base64Alphabet::Url);
    // Only the canonical text of these bytes is accepted (no padding, the unused low bits of
    // the last character zero), so one value has exactly one encoding.
    if (!out || Base64UrlEncode(*out) != text) {
        return std::nullopt;
    }
    return out;
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf, n);
}

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text) {
    std::string s(text);
    std::tm tm{};
    const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // Text left after the GMT suffix rejects the value, so "Wed, 21 Oct 2015 07:28:00 GMT; x"
    // gives nullopt.
    if (end == nullptr || *end != '\0') {
        return std::nullopt;
    }
    // timegm reads the fields as UTC, matching the literal GMT; its -1 error value is taken as
    // failure.
    std::time_t tt = timegm(&tm);
    if (tt == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    return std::chrono::system_clock::from_time_t(tt);
}

std::string LogTimestamp() {
    std::time_t tt = std::time(nullptr);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return std::string(buf, n);
}

void ReportThreadFailure(std::string_view thread, std::string_view what) {
    // RunGuarded is noexcept, so an exception from building the timestamp string is swallowed here
    // rather than ending the process.
    try {
        // The %.*s conversion with an explicit length prints a string_view, which need not end in
        // a null byte.
        std::fprintf(stderr, "%s [Recovery] %.*s thread failed: %.*s\n", LogTimestamp().c_str(),
                     static_cast<int>(thread.size()), thread.data(), static_cast<int>(what.size()),
                     what.data());
    } catch (...) {
    }
}

}  // namespace http
