#include "update/config.hpp"

#include <curl/curl.h>

#include <mutex>

namespace update {

namespace {
Config config;  // written before serving, read-only afterwards
std::once_flag curlInit;
}  // namespace

void Configure(Config c) {
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    config = std::move(c);
}

void Configure(const common::Settings& settings) {
    Config c;
    c.otaEndpoint = settings.otaEndpoint;
    c.otaAccessKeyId = settings.otaAccessKeyId;
    c.otaSecretAccessKey = settings.otaSecretAccessKey;
    c.repositoryDomain = settings.repositoryDomain;
    c.checkTimeout = std::chrono::seconds(settings.UpdateCheckTimeoutSeconds);
    Configure(std::move(c));
}

const Config& GetConfig() {
    return config;
}

}  // namespace update
