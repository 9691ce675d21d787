/*
 * Gives the client stream and TimedWriter reads and writes that wait only as long as the stream's
 * limits allow. Each call first tries a non-blocking system call. Only when the kernel has no
 * bytes, or no room, does it poll the descriptor with a timeout taken from the limits, inside a
 * BlockingWait so the pool can pass events to another worker meanwhile. An EINTR retries the call.
 * Timeouts, end of stream and errors come back through ec, not as exceptions.
 */
#include "http/client_stream.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cerrno>

#include "common/fd_io.hpp"
#include "http/blocking.hpp"

namespace http {

namespace {

boost::system::error_code SystemError(int number) {
    return {number, boost::system::system_category()};
}

// Milliseconds until the earlier of the deadline and now + idle (-1: no limit at all).
int PollTimeout(Clock::time_point deadline, std::chrono::milliseconds idle) {
    const auto now = Clock::now();
    Clock::time_point until = deadline;
    // The idle limit wins only when it ends sooner. For example, with the deadline 5 s away and an
    // idle limit of 2 s, until becomes now + 2 s and poll gets 2000.
    if (idle.count() > 0 && (until == Clock::time_point::max() || now + idle < until)) {
        until = now + idle;
    }
    if (until == Clock::time_point::max()) {
        return -1;
    }
    if (until <= now) {
        return 0;
    }
    // Rounding up makes a remainder of 0.3 ms give 1 ms instead of 0. A zero would make poll
    // return at once and report timed_out before the deadline.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    // Clamps the count so the cast to int cannot overflow.
    return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

}  // namespace

void Socket::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void ClientStream::SetWriteLimit(std::chrono::milliseconds limit) {
    writeLimit_ = limit;
    common::SetSendTimeout(socket_.native_handle(), limit);
}

bool ClientStream::WaitReadable(boost::system::error_code& ec) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    // One BlockingWait covers every poll of the loop, including retries after EINTR.
    BlockingWait waiting;
    for (;;) {
        // Recomputed on each pass: the deadline stays absolute, but the idle window starts again
        // from the retry.
        const int timeout = PollTimeout(readDeadline_, idleLimit_);
        const int n = ::poll(&p, 1, timeout);
        if (n > 0) {
            return true;
        }
        // poll returned without an event, so the earlier of the two limits has passed.
        if (n == 0) {
            ec = boost::asio::error::timed_out;
            return false;
        }
        if (errno != EINTR) {
            ec = SystemError(errno);
            return false;
        }
    }
}

bool ClientStream::AwaitData(boost::system::error_code& ec) {
    // WaitReadable only sets ec on failure, so a success must start from a cleared code.
    ec = {};
    return WaitReadable(ec);
}

size_t ClientStream::ReadSome(void* data, size_t size, boost::system::error_code& ec) {
    ec = {};
    for (;;) {
        // MSG_DONTWAIT makes only this call non-blocking; the socket itself stays in blocking
        // mode.
        const ssize_t n = ::recv(socket_.native_handle(), data, size, MSG_DONTWAIT);
        if (n > 0) {
            NoteRead(static_cast<size_t>(n), size);
            return static_cast<size_t>(n);
        }
        if (n == 0) {
            // End of stream counts as not drained, because the last read did not find the socket
            // empty.
            drained_ = false;
            ec = boost::asio::error::eof;
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ec = SystemError(errno);
            return 0;
        }
        // The code polls only after the kernel reported no data. Once poll says readable, the loop
        // tries recv again.
        if (!WaitReadable(ec)) {
            return 0;
        }
    }
}

size_t TimedWriter::WriteSome(const Piece* pieces, size_t count, boost::system::error_code& ec) {
    ec = {};
    if (count == 0) {
        return 0;
    }
    // count is at most 16, because write_some stops at kMaxPieces and skips empty buffers.
    iovec iov[16];
    for (size_t i = 0; i < count; ++i) {
        iov[i].iov_base = const_cast<void*>(pieces[i].data);
        iov[i].iov_len = pieces[i].size;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    for (;;) {
        const ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL | flags_);
        // A partial count is returned as it is; boost::asio::write calls again for the rest.
        if (n >= 0) {
            return static_cast<size_t>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ec = SystemError(errno);
            return 0;
        }
        pollfd p{fd_, POLLOUT, 0};
        // The limit restarts on each wait, so it bounds the time without progress, not the whole
        // write.
        const int timeout = limit_.count() > 0 ? static_cast<int>(limit_.count()) : -1;
        int ready;
        {
            BlockingWait waiting;
            // An interrupted poll starts again with the full timeout.
            do {
                ready = ::poll(&p, 1, timeout);
            } while (ready < 0 && errno == EINTR);
        }
        if (ready == 0) {
            ec = boost::asio::error::timed_out;
            return 0;
        }
        if (ready < 0) {
            ec = SystemError(errno);
            return 0;
        }
    }
}

}  // namespace http
