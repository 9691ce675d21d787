#pragma once
#include "http/context.hpp"

namespace http {

// Default CORS layer: every origin allowed; cross-origin preflights end with 204.
void DefaultCors(Context& ctx);
// The explicit CORS layer: fixed allow headers on every answer; OPTIONS ends with 204.
void CORSMiddleware(Context& ctx);

}  // namespace http
