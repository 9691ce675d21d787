#pragma once
// The running terminal: one thread per terminal drives both its WebSocket and its SSH channel
// with asynchronous waits, so the WebSocket is only ever read and written from that thread.
#include <memory>

#include "common/result.hpp"
#include "http/context.hpp"
#include "terminal/ssh_client.hpp"

namespace terminal {

// Starts the bridge thread. It copies browser messages into the shell one by one, sends the
// shell's output in batches (one text message per 100-microsecond period in which output
// arrived), sends the closing notice when the shell side ends, and closes everything when
// either side is gone. On failure both the client and the WebSocket are closed.
common::Status StartBridge(SSHClient client, std::unique_ptr<http::WebSocketConnection> ws);

}  // namespace terminal
