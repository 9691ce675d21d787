#include "http/session.hpp"

#include <atomic>
#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/secure.hpp"
#include "http/util.hpp"

namespace http {

namespace {

constexpr size_t kMaxCookieLength = 4096;

std::atomic<uint64_t> gCodecIds{0};

// The last cookie that a thread accepted: a client's next request with the same cookie costs
// a comparison instead of a code, two Base64 decodings and a JSON parse. Only its age is
// checked again.
struct Accepted {
    uint64_t codec = 0;  // 0: none
    std::string value;
    long long created = 0;
    std::map<std::string, std::string> values;
};
thread_local Accepted tAccepted;

bool Fresh(long long created, std::chrono::system_clock::time_point now) {
    long long nowSec =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return created <= nowSec + 60 && nowSec - created < kSessionMaxAge;
}

}  // namespace

SessionCodec::SessionCodec(std::string key) : hmac_(key), id_(++gCodecIds) {
    common::Cleanse(key.data(), key.size());
}

// The code of "mysession|payload|created".
std::string SessionCodec::Mac(std::string_view payload, std::string_view created) const {
    common::Sha256::Digest code = hmac_.Code(kSessionCookie, "|", payload, "|", created);
    std::string out(reinterpret_cast<const char*>(code.data()), code.size());
    common::Cleanse(code.data(), code.size());
    return out;
}

std::string SessionCodec::Encode(const std::map<std::string, std::string>& values,
                                 std::chrono::system_clock::time_point created) const {
    nlohmann::json j(values);
    std::string payload = Base64UrlEncode(j.dump());
    std::string stamp = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(created.time_since_epoch()).count());
    std::string code = Base64UrlEncode(Mac(payload, stamp));
    return payload + "." + stamp + "." + code;
}

std::optional<std::map<std::string, std::string>> SessionCodec::Decode(
    std::string_view value, std::chrono::system_clock::time_point now) const {
    if (value.empty() || value.size() > kMaxCookieLength) {
        return std::nullopt;
    }
    Accepted& last = tAccepted;
    // Compared in constant time as well: the remembered cookie may be another client's.
    if (last.codec == id_ && last.value.size() == value.size() &&
        common::ConstantTimeEqual(last.value.data(), value.data(), value.size())) {
        if (!Fresh(last.created, now)) {
            return std::nullopt;
        }
        return last.values;
    }
    size_t a = value.find('.');
    if (a == std::string_view::npos) {
        return std::nullopt;
    }
    size_t b = value.find('.', a + 1);
    if (b == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view payload = value.substr(0, a);
    std::string_view stamp = value.substr(a + 1, b - a - 1);
    auto code = Base64UrlDecode(value.substr(b + 1));
    if (!code) {
        return std::nullopt;
    }
    std::string expected = Mac(payload, stamp);
    // Compared in constant time: the code must not leak through timing.
    if (code->size() != expected.size() ||
        !common::ConstantTimeEqual(code->data(), expected.data(), expected.size())) {
        return std::nullopt;
    }
    long long created = 0;
    auto [p, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), created);
    if (ec != std::errc() || p != stamp.data() + stamp.size()) {
        return std::nullopt;
    }
    if (!Fresh(created, now)) {
        return std::nullopt;
    }
    auto json = Base64UrlDecode(payload);
    if (!json) {
        return std::nullopt;
    }
    try {
        auto j = nlohmann::json::parse(*json);
        if (!j.is_object()) {
            return std::nullopt;
        }
        std::map<std::string, std::string> values;
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (!it.value().is_string()) {
                return std::nullopt;
            }
            values[it.key()] = it.value().get<std::string>();
        }
        last.codec = 0;  // (a failure below leaves no half-filled entry)
        last.value.assign(value);
        last.created = created;
        last.values = values;
        last.codec = id_;
        return values;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string SessionCodec::SetCookieHeader(const std::map<std::string, std::string>& values,
                                          std::chrono::system_clock::time_point now) const {
    std::string header(kSessionCookie);
    header += "=";
    header += Encode(values, now);
    header += "; Path=/; Expires=";
    header += HttpDate(now + std::chrono::seconds(kSessionMaxAge));
    header += "; Max-Age=" + std::to_string(kSessionMaxAge);
    // Scripts never need the cookie (the front end asks /api/user/check for the login state),
    // and other sites never get it sent with their requests.
    header += "; HttpOnly; SameSite=Strict";
    return header;
}

std::optional<std::string> Session::Get(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void Session::Set(const std::string& key, std::string value) {
    values_[key] = std::move(value);
}

void Session::Delete(const std::string& key) {
    values_.erase(key);
}

}  // namespace http
