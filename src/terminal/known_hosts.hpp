#pragma once
// The known-hosts store: the host keys of the SSH servers seen so far, keyed by host and port.
#include <libssh2.h>

#include <string>

#include "common/result.hpp"

namespace terminal {

// Checks the host key of the handshaken session against the store file: an unknown
// "[host]:port" is recorded (the file rewritten atomically) and accepted, a matching key is
// accepted, and a different key (of any type) is refused.
common::Status CheckKnownHost(LIBSSH2_SESSION* session, const std::string& path,
                              const std::string& host, int64_t port);

}  // namespace terminal
