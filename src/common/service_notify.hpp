#pragma once
// Notices to the service manager (systemd's Type=notify): one datagram with "KEY=value" lines
// to the Unix socket named by $NOTIFY_SOCKET, as sd_notify(3) documents the protocol. Written
// here rather than linked from libsystemd, which would bring its compression and crypto
// libraries into this root process for one datagram.
#include <string_view>

#include "common/result.hpp"

namespace common {

// Sends state ("READY=1\nSTATUS=...") to $NOTIFY_SOCKET: a socket path, or "@name" for an
// abstract socket. Without the variable (not started by systemd) nothing is sent and the
// result is success.
Status NotifyServiceManager(std::string_view state);

}  // namespace common
