#pragma once
// Engine-internal state of one client connection.
#include <sys/epoll.h>
#include <sys/socket.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/client_stream.hpp"
#include "http/context.hpp"
#include "http/read_buffer.hpp"

namespace http {

// A request header may take this many bytes; the read buffer holds at most one header and one
// relay piece, so a chunk-size line, a chunk extension or a trailer that never ends fails the
// read instead of growing the buffer.
inline constexpr uint32_t kHeaderLimit = 64 * 1024;
inline constexpr size_t kReadBufferLimit = kHeaderLimit + 64 * 1024;

// Where a connection of the engine's pool is: running on a worker, waiting for its next
// request in the engine's event set, or with a suspended request (Context::Suspend) whose
// descriptor and client socket are in the event set.
enum class ConnectionPhase : uint8_t { Busy, Idle, Suspended };

struct ConnectionState {
    explicit ConnectionState(int fd) : socket(fd), stream(socket), buffer(kReadBufferLimit) {}
    Socket socket;
    ClientStream stream;  // the socket with the connection's time limits
    // Bytes read and not yet parsed. Released while the connection waits with nothing in it.
    ReadBuffer buffer;
    // The parser of the current request, after its header was read.
    std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser;
    // Time a handler may take to receive a whole request body it reads at once.
    std::chrono::milliseconds bodyTimeout{30000};
    // The engine's registry lock (guards socketTaken against Stop() shutting the socket down,
    // and the fields of the pool below); null for a connection outside an engine (tests).
    std::mutex* registryMutex = nullptr;
    bool socketTaken = false;  // the socket left the HTTP loop (WebSocket, proxy tunnel)
    std::string address;       // the client's address ("" when it has none)

    // ---- the engine's pool (guarded by the registry lock) ----
    uint64_t id = 0;  // slot and generation in the engine's registry
    ConnectionPhase phase = ConnectionPhase::Busy;
    int eventSet = -1;            // the engine's event set
    bool inEventSet = false;      // the socket is in it (from its first wait on)
    bool muted = false;           // in it without interest (bytes came while it was busy)
    bool readyWhileBusy = false;  // its event came while a worker still held it
    bool awaitedReady = false;    // the suspended request's descriptor reported while busy
    bool awaitedArmed = false;    // its registration in the event set may still report
    bool disarmAwaited = false;   // the request went on without it: its worker takes it out
    // The suspended request (set while Suspended, and while a worker resumes it).
    std::unique_ptr<Context> suspended;
    Clock::time_point idleUntil;  // while idle: when the idle limit closes it
    ConnectionState* idlePrev = nullptr;
    ConnectionState* idleNext = nullptr;

    // Marks the socket as handed over, so that Stop() no longer touches its descriptor, and
    // takes it out of the engine's event set, where its bytes would wake workers.
    void TakeSocket() {
        if (registryMutex != nullptr) {
            std::lock_guard lock(*registryMutex);
            socketTaken = true;
            if (inEventSet) {
                ::epoll_ctl(eventSet, EPOLL_CTL_DEL, socket.native_handle(), nullptr);
                inEventSet = false;
            }
        } else {
            socketTaken = true;
        }
    }
};

// Ends the connection: the answer's last bytes go out before the descriptor closes.
inline void CloseClientSocket(ConnectionState& conn) {
    ::shutdown(conn.socket.native_handle(), SHUT_WR);
    conn.socket.Close();
}

}  // namespace http
