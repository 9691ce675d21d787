#pragma once
// Settings of the update subsystem, set once at start-up before serving.
#include <chrono>
#include <string>

#include "common/settings.hpp"

namespace update {

struct Config {
    std::string otaEndpoint;
    std::string otaAccessKeyId;
    std::string otaSecretAccessKey;  // never printed
    std::string repositoryDomain;
    std::chrono::seconds checkTimeout{120};
};

// Takes the values from the service settings (call before serving).
void Configure(const common::Settings& settings);
void Configure(Config config);
const Config& GetConfig();

}  // namespace update
