#pragma once
// Cookie session: a small map of text values kept entirely in the "mysession" cookie.
// The value is signed (HMAC-SHA-256), not encrypted: base64url(JSON values) "." creation
// time "." base64url(code). Cookies over 4096 bytes, older than 30 days or with a code that
// does not verify read as an empty session.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/sha256.hpp"

namespace http {

inline constexpr std::string_view kSessionCookie = "mysession";
inline constexpr long kSessionMaxAge = 2592000;  // 30 days, in seconds

class SessionCodec {
  public:
    explicit SessionCodec(std::string key);
    SessionCodec(const SessionCodec&) = delete;
    SessionCodec& operator=(const SessionCodec&) = delete;
    std::string Encode(const std::map<std::string, std::string>& values,
                       std::chrono::system_clock::time_point created) const;
    // nullopt when refused (bad code, too old, too long, malformed).
    std::optional<std::map<std::string, std::string>> Decode(
        std::string_view cookieValue, std::chrono::system_clock::time_point now) const;
    // The whole Set-Cookie header value for a session.
    std::string SetCookieHeader(const std::map<std::string, std::string>& values,
                                std::chrono::system_clock::time_point now) const;

  private:
    std::string Mac(std::string_view payload, std::string_view created) const;

    common::HmacSha256 hmac_;
    uint64_t id_;  // tells this codec's accepted cookies from another's (see Decode)
};

class Session {
  public:
    Session() = default;
    explicit Session(std::map<std::string, std::string> values) : values_(std::move(values)) {}
    std::optional<std::string> Get(const std::string& key) const;
    void Set(const std::string& key, std::string value);
    void Delete(const std::string& key);
    // Marks the session for writing: the answer carries a Set-Cookie header.
    void Save() { saved_ = true; }
    bool Saved() const { return saved_; }
    const std::map<std::string, std::string>& Values() const { return values_; }

  private:
    std::map<std::string, std::string> values_;
    bool saved_ = false;
};

}  // namespace http
