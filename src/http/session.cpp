#include "http/session.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "http/util.hpp"

namespace http {
namespace {

constexpr size_t kMaxCookieLength = 4096;

EVP_MAC_CTX* KeyedHmac(const std::string& key) {
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (hmac == nullptr) {
        return nullptr;
    }
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac);
    EVP_MAC_free(hmac);  // the context keeps its own reference
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                           OSSL_PARAM_construct_end()};
    if (ctx == nullptr || EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()),
                                       key.size(), params) != 1) {
        EVP_MAC_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

}  // namespace

SessionCodec::SessionCodec(std::string key) : key_(std::move(key)), keyed_(KeyedHmac(key_)) {}

SessionCodec::~SessionCodec() {
    EVP_MAC_CTX_free(keyed_);
}

// The code of "mysession|payload|created".
std::string SessionCodec::Mac(std::string_view payload, std::string_view created) const {
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t outLen = 0;
    EVP_MAC_CTX* ctx = keyed_ != nullptr ? EVP_MAC_CTX_dup(keyed_) : nullptr;
    if (ctx != nullptr) {
        auto add = [&](std::string_view part) {
            return EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(part.data()),
                                  part.size()) == 1;
        };
        bool ok = add(kSessionCookie) && add("|") && add(payload) && add("|") && add(created) &&
                  EVP_MAC_final(ctx, out, &outLen, sizeof out) == 1;
        EVP_MAC_CTX_free(ctx);
        if (ok) {
            return std::string(reinterpret_cast<const char*>(out), outLen);
        }
    }
    std::string message;
    message.reserve(payload.size() + created.size() + 16);
    message.append(kSessionCookie).append("|").append(payload).append("|").append(created);
    unsigned int length = 0;
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &length);
    return std::string(reinterpret_cast<const char*>(out), length);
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
        CRYPTO_memcmp(code->data(), expected.data(), expected.size()) != 0) {
        return std::nullopt;
    }
    long long created = 0;
    auto [p, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), created);
    if (ec != std::errc() || p != stamp.data() + stamp.size()) {
        return std::nullopt;
    }
    long long nowSec =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (created > nowSec + 60 || nowSec - created >= kSessionMaxAge) {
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
