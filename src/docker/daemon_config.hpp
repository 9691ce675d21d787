#pragma once
// The Docker daemon's configuration file: its "insecure-registries" list, read and added to.
// Every other key is kept as read.
#include <nlohmann/json.hpp>
#include <string>

#include "common/result.hpp"

namespace docker {

inline constexpr const char* kDaemonJsonPath = "/etc/docker/daemon.json";

// The file form: keys in byte order, four spaces per level, no final line break, "<", ">"
// and "&" escaped as \u003c, \u003e and \u0026.
common::Result<std::string> SerializeDaemonConfig(const nlohmann::json& config);

// Adds registry to the list of the file at path (created when missing) unless a text element
// equals it already. The file is rewritten and Docker restarted (systemctl restart docker,
// its result ignored) only when the bytes change; the result says whether they did. Edits
// run one at a time. On failure the file and Docker are left as they were.
common::Result<bool> AddInsecureRegistry(const std::string& path, const std::string& registry);

// The value of "insecure-registries" as stored (null when absent).
common::Result<nlohmann::ordered_json> InsecureRegistries(const std::string& path);

}  // namespace docker
