#pragma once
// Engine-internal state of one client connection.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <mutex>
#include <optional>

#include "http/client_stream.hpp"

namespace http {

// A request header may take this many bytes; the read buffer holds at most one header and one
// relay piece, so a chunk-size line, a chunk extension or a trailer that never ends fails the
// read instead of growing the buffer.
inline constexpr uint32_t kHeaderLimit = 64 * 1024;
inline constexpr size_t kReadBufferLimit = kHeaderLimit + 64 * 1024;

struct ConnectionState {
    explicit ConnectionState(boost::asio::ip::tcp::socket s)
        : socket(std::move(s)), stream(socket), buffer(kReadBufferLimit) {}
    boost::asio::ip::tcp::socket socket;
    ClientStream stream;  // the socket with the connection's time limits
    boost::beast::flat_buffer buffer;
    // The parser of the current request, after its header was read.
    std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser;
    // Time a handler may take to receive a whole request body it reads at once.
    std::chrono::milliseconds bodyTimeout{30000};
    // The engine's registry lock (guards socketTaken against Stop() shutting the socket down);
    // null for a connection outside an engine (tests).
    std::mutex* registryMutex = nullptr;
    bool socketTaken = false;  // the socket left the HTTP loop (WebSocket, proxy tunnel)

    // Marks the socket as handed over, so that Stop() no longer touches its descriptor.
    void TakeSocket() {
        if (registryMutex != nullptr) {
            std::lock_guard lock(*registryMutex);
            socketTaken = true;
        } else {
            socketTaken = true;
        }
    }
};

}  // namespace http
