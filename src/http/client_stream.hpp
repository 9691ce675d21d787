#pragma once
// The client side of a connection as a synchronous Beast stream with time limits.
//
// The socket itself stays in blocking mode (the proxy's raw relay relies on that); every read
// and write here is a non-blocking system call followed, when the kernel is not ready, by a
// poll() bounded by the current limits:
//   - reads end with timed_out at the read deadline (an absolute time: the header deadline,
//     the body deadline) or after the idle limit without a byte, whichever comes first;
//   - writes end with timed_out when the client accepts no byte for the write limit.
// The socket also carries SO_SNDTIMEO with the write limit, so that the blocking system calls
// made elsewhere (sendfile, the joined relay of an upgraded connection) stop as well.
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>

namespace http {

using Clock = std::chrono::steady_clock;

// A connected socket's descriptor, closed with the object.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { Close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Named as Asio's socket names it: the relay code uses either kind.
    int native_handle() const { return fd_; }
    // Hands the descriptor over; the object no longer closes it.
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Close();

  private:
    int fd_;
};

// Writes to a connected socket (in blocking mode or not) that wait a limited time: each
// write_some sends what the kernel takes at once and, when it takes nothing, waits at most the
// limit for room (then timed_out; zero: no limit). A synchronous stream for boost::asio::write.
// (Asio's own write on a blocking socket waits for room without any limit, even past the
// socket's SO_SNDTIMEO.)
class TimedWriter {
  public:
    TimedWriter(int fd, std::chrono::milliseconds limit, int flags = 0)
        : fd_(fd), limit_(limit), flags_(flags) {}
    template <class ConstBuffers>
    size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
        constexpr size_t kMaxPieces = 16;
        Piece pieces[kMaxPieces];
        size_t count = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && count < kMaxPieces; ++it) {
            boost::asio::const_buffer b = *it;
            if (b.size() > 0) {
                pieces[count++] = Piece{b.data(), b.size()};
            }
        }
        return WriteSome(pieces, count, ec);
    }

  private:
    struct Piece {
        const void* data = nullptr;
        size_t size = 0;
    };
    size_t WriteSome(const Piece* pieces, size_t count, boost::system::error_code& ec);

    int fd_;
    std::chrono::milliseconds limit_;
    int flags_;
};

class ClientStream {
  public:
    explicit ClientStream(http::Socket& socket) : socket_(socket) {}

    http::Socket& Socket() { return socket_; }

    // Reads end at this moment at the latest (time_point::max() for none).
    void SetReadDeadline(Clock::time_point deadline) { readDeadline_ = deadline; }
    // A read that waits this long without a byte ends (zero: no idle limit).
    void SetIdleLimit(std::chrono::milliseconds limit) { idleLimit_ = limit; }
    // A write that makes no progress for this long ends (zero: no limit). Also applied to the
    // socket as SO_SNDTIMEO.
    void SetWriteLimit(std::chrono::milliseconds limit);
    std::chrono::milliseconds WriteLimit() const { return writeLimit_; }
    // While set, writes tell the kernel that more follows at once (a header before the file
    // that sendfile sends): they go out with it instead of in a packet of their own.
    void SetMoreFollows(bool more) { moreFollows_ = more; }

    // Waits for the first byte of a request: true when one is there, false on the deadline,
    // the idle limit, or an error (ec says which).
    bool AwaitData(boost::system::error_code& ec);
    // Whether the last read found the socket empty, or got fewer bytes than it had room for:
    // then everything that arrived so far was read, and anything later is news to the
    // engine's edge-triggered event set.
    bool Drained() const { return drained_; }
    void NoteRead(size_t got, size_t room) { drained_ = got < room; }

    template <class MutableBuffers>
    size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::mutable_buffer b = *it;
            if (b.size() > 0) {
                return ReadSome(b.data(), b.size(), ec);
            }
        }
        ec = {};
        return 0;
    }
    template <class MutableBuffers>
    size_t read_some(const MutableBuffers& buffers) {
        boost::system::error_code ec;
        size_t n = read_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return n;
    }

    template <class ConstBuffers>
    size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
        return TimedWriter(socket_.native_handle(), writeLimit_, moreFollows_ ? MSG_MORE : 0)
            .write_some(buffers, ec);
    }
    template <class ConstBuffers>
    size_t write_some(const ConstBuffers& buffers) {
        boost::system::error_code ec;
        size_t n = write_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return n;
    }

  private:
    size_t ReadSome(void* data, size_t size, boost::system::error_code& ec);
    // Polls for events up to the read limits; false with ec set when they ran out.
    bool WaitReadable(boost::system::error_code& ec);

    http::Socket& socket_;
    Clock::time_point readDeadline_ = Clock::time_point::max();
    std::chrono::milliseconds idleLimit_{0};
    std::chrono::milliseconds writeLimit_{0};
    bool moreFollows_ = false;
    bool drained_ = false;
};

}  // namespace http
