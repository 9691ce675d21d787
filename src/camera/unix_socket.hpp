#pragma once
// One request/reply exchange with a local daemon over a Unix-domain stream socket: connect,
// one write, one read of at most `bufsize` bytes on a reader thread, and a bounded wait for
// that read. Every exchange has its own connection and thread; nothing survives it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace camera {

// How long the requesting side waits for a daemon's reply.
inline constexpr std::chrono::milliseconds kReplyTimeout = std::chrono::seconds(120);

// The endpoint of one exchange.
struct unixSocket {
    std::string filename;  // socket path (already resolved under the device root)
    int bufsize = 0;       // bytes accepted as a reply: the size of the record
    std::chrono::milliseconds timeout = kReplyTimeout;

    // Prints "socket:<path>" (no line end), then "Get response correctly" or
    // "Wait response timeout" (and "received msg error: <err>" from the reader when its read
    // fails). Answers the reply's bytes (possibly none), or nullopt when there was no
    // connection, the write failed or the wait timed out. No thread or descriptor outlives
    // the call: after a time-out the socket is shut down, which ends the reader's read at
    // once, and the reader is joined.
    std::optional<std::vector<uint8_t>> clientSendData(std::span<const uint8_t> bytes) const;
};

// A connected stream socket to the path (close-on-exec). Paths longer than sun_path are
// reached through their folder's descriptor.
common::Result<int> ConnectUnix(const std::string& path);
// A listening socket bound to the path (the path must not exist).
common::Result<int> ListenUnix(const std::string& path, int backlog);

}  // namespace camera
