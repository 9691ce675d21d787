#pragma once
// HTTP handlers and the start-up step of the Docker registry settings.
#include <string>
#include <string_view>

#include "http/context.hpp"

namespace docker {

// Start-up: makes sure the maker's registry is listed (nothing when the setting is empty).
// Failures are printed only.
void initDockerDaemon(const std::string& registry);
// POST /api/settings/edit_docker_cfg: adds the form field "url".
void EditDockerDaemonConfig(http::Context& ctx);
// GET /api/settings/docker_registries: the stored list.
void GetDockerInsecureRegistries(http::Context& ctx);

// A field of a form body (application/x-www-form-urlencoded or multipart/form-data); "" when
// absent or when the body is not a form.
std::string PostFormValue(http::Context& ctx, std::string_view name);

}  // namespace docker
