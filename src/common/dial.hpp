#pragma once
// TCP connect with one deadline covering the name lookup and the connect itself.
#include <chrono>
#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace common {

// A connected, non-blocking, close-on-exec socket to host:port. Errors read like
// "dial tcp 10.0.0.9:22: i/o timeout" or "dial tcp 127.0.0.1:1: connect: connection refused".
Result<int> DialTcp(const std::string& host, int64_t port, std::chrono::milliseconds timeout);

}  // namespace common
