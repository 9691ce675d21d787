/*
 * Holds the update settings in one file-local Config. Either Configure overload replaces it and
 * GetConfig returns a reference to it, so configuration must finish before anything reads it.
 */
#include "update/config.hpp"

namespace update {

namespace {
Config config;  // written before serving, read-only afterwards
}  // namespace

void Configure(Config c) {
    config = std::move(c);
}

void Configure(const common::Settings& settings) {
    Config c;
    c.otaEndpoint = settings.otaEndpoint;
    c.otaAccessKeyId = settings.otaAccessKeyId;
    c.otaSecretAccessKey = settings.otaSecretAccessKey;
    c.repositoryDomain = settings.repositoryDomain;
    // The check timeout is read from the settings as whole seconds.
    c.checkTimeout = std::chrono::seconds(settings.UpdateCheckTimeoutSeconds);
    Configure(std::move(c));
}

const Config& GetConfig() {
    return config;
}

}  // namespace update
