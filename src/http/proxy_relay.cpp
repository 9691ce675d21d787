/*
 * Carries the blocking socket work of the relay: reads that wait for data, and the two-way join of
 * an upgraded connection. ReadSome reads without blocking while a client socket is watched and,
 * when nothing is there yet, waits in AwaitReadable on the read side and the client's hang-up at
 * once. Join first flushes the bytes buffered behind both headers, then copies each direction
 * until one ends; the end of either copy shuts down both sockets, which ends the other copy too.
 */
#include "http/proxy_relay.hpp"

#include <poll.h>

#include <boost/asio/write.hpp>
#include <memory>
#include <span>
#include <system_error>
#include <thread>

#include "common/fd_io.hpp"
#include "http/blocking.hpp"
#include "http/util.hpp"

namespace http::relay {

error_code AwaitReadable(int fd, int watch) {
    if (watch < 0) {
        return {};
    }
    // Any event on fd, hang-up and error included, returns so that the following recv reports it;
    // only the watched socket's hang-up becomes kClientGone.
    pollfd p[2] = {{fd, POLLIN, 0}, {watch, POLLRDHUP, 0}};
    BlockingWait waiting;
    for (;;) {
        int n = ::poll(p, 2, -1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || p[0].revents != 0) {
            return {};  // the read itself reports what happened
        }
        if ((p[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            return kClientGone;
        }
    }
}

error_code ReadSome(int fd, char* into, size_t want, int watch, size_t& n) {
    for (;;) {
        // With a watched client the read does not block, so an empty socket waits in
        // AwaitReadable, where a client hang-up can end the wait.
        ssize_t r = ::recv(fd, into, want, watch >= 0 ? MSG_DONTWAIT : 0);
        if (r > 0) {
            n = static_cast<size_t>(r);
            return {};
        }
        if (r == 0) {
            return boost::asio::error::eof;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return {errno, boost::system::system_category()};
        }
        if (error_code ec = AwaitReadable(fd, watch)) {
            return ec;
        }
    }
}

namespace {

// Copies one direction of a joined connection until it ends, then ends both directions.
void CopyUntilClosed(int from, int to) {
    std::unique_ptr<char[]> buf(new char[kPiece]);
    for (;;) {
        ssize_t n = ::recv(from, buf.get(), kPiece, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of stream (0), an error other than EINTR, or a failed write all end this direction.
        if (n <= 0 ||
            !common::WriteAll(to, std::span<const char>(buf.get(), static_cast<size_t>(n)))) {
            break;
        }
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
}

}  // namespace

void Join(ClientStream& client, ReadBuffer& clientBuf, boost::asio::ip::tcp::socket& upstream,
          ReadBuffer& upBuf) {
    error_code ec;
    if (clientBuf.size() > 0) {
        // (A blocking write: the upstream socket's SO_SNDTIMEO ends it.)
        const auto bytes = clientBuf.data();
        if (!common::WriteAll(upstream.native_handle(),
                              {static_cast<const char*>(bytes.data()), bytes.size()})) {
            ec = boost::asio::error::broken_pipe;
        }
    }
    // Both buffers are emptied whether or not their flush succeeded.
    clientBuf.consume(clientBuf.size());
    if (!ec && upBuf.size() > 0) {
        boost::asio::write(client, upBuf.data(), ec);
    }
    upBuf.consume(upBuf.size());
    int c = client.Socket().native_handle();
    int u = upstream.native_handle();
    // After a failed flush neither copy starts; shutting both sockets ends the exchange for both
    // peers.
    if (ec) {
        ::shutdown(c, SHUT_RDWR);
        ::shutdown(u, SHUT_RDWR);
        return;
    }
    std::thread back;
    // This thread copies upstream to client; if it cannot be created, both sockets are shut down
    // so that neither peer is left waiting.
    try {
        back = std::thread([c, u] { RunGuarded("proxy relay", [&] { CopyUntilClosed(u, c); }); });
    } catch (const std::system_error&) {
        ::shutdown(c, SHUT_RDWR);
        ::shutdown(u, SHUT_RDWR);
        return;
    }
    // The calling thread copies client to upstream; its shutdown of both sockets makes the other
    // thread's recv return before the join.
    CopyUntilClosed(c, u);
    back.join();
}

}  // namespace http::relay
