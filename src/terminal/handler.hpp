#pragma once
// GET /api/webssh/ws: the browser terminal's WebSocket, bridged to an SSH shell.
#include <cstdint>
#include <string_view>

#include "http/context.hpp"

namespace terminal {

// Query: msg (base64 of the login JSON), cols (default "150"), rows (default "35").
void ShellWs(http::Context& ctx);

// A terminal size from the query: a signed decimal number (0 when it is not one), passed on
// as its low 32 bits.
uint32_t TerminalSize(std::string_view text);

}  // namespace terminal
