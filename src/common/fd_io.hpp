#pragma once
// Writing to a descriptor until everything is out.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.hpp"

namespace common {

// Writes all bytes to a socket or pipe, going on after partial writes and interrupted calls.
// A socket whose peer is gone fails (no SIGPIPE); a descriptor with a send time-out
// (SO_SNDTIMEO) fails when it runs out.
Status WriteAll(int fd, std::span<const char> bytes);
Status WriteAll(int fd, std::span<const uint8_t> bytes);

// Gives a socket's blocking writes a time limit (SO_SNDTIMEO); false when the socket refuses.
bool SetSendTimeout(int fd, std::chrono::milliseconds limit);

}  // namespace common
