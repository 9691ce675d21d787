/*
 * Writes a whole buffer to a descriptor in a loop and sets a socket send time-out. Both WriteAll
 * overloads funnel into WriteBytes, which tries send() with MSG_NOSIGNAL so a vanished peer yields
 * an error instead of SIGPIPE, and switches to write() for the rest once the descriptor proves not
 * to be a socket.
 */
#include "common/fd_io.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.hpp"

namespace common {

namespace {

Status WriteBytes(int fd, const char* data, size_t size) {
    bool socket = true;  // send() is tried first; other descriptors fall back to write()
    while (size > 0) {
        ssize_t n = socket ? ::send(fd, data, size, MSG_NOSIGNAL) : ::write(fd, data, size);
        if (n < 0 && errno == ENOTSOCK && socket) {
            socket = false;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return Fail(ErrnoText(errno));
        }
        if (n == 0) {
            return Fail("nothing written");
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return {};
}

}  // namespace

Status WriteAll(int fd, std::span<const char> bytes) {
    return WriteBytes(fd, bytes.data(), bytes.size());
}

Status WriteAll(int fd, std::span<const uint8_t> bytes) {
    return WriteBytes(fd, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool SetSendTimeout(int fd, std::chrono::milliseconds limit) {
    timeval tv{};
    // Splits milliseconds into timeval: 1500 ms gives 1 s and 500000 µs.
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

}  // namespace common
