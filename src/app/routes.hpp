#pragma once
#include <memory>

#include "common/settings.hpp"
#include "http/engine.hpp"

namespace app {

// Builds the engine: global layers, the edge console routes, the API groups with their
// guard, and the fallback proxy.
std::unique_ptr<http::Engine> InitRouter(const common::Settings& settings);

}  // namespace app
