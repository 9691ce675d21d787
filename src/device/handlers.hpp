#pragma once
// Handlers of the device information routes (registered by the route table).
#include "http/context.hpp"

namespace device {

// GET /api/system/info?cmd=...: the record itself, or a plain-text 400/404.
void GetSysInfoAPI(http::Context& ctx);
// GET /api/system/version: the service package's version in the envelope.
void GetSettingsVersion(http::Context& ctx);

}  // namespace device
