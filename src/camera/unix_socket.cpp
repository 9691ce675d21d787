#include "camera/unix_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/fd_io.hpp"
#include "common/text.hpp"

namespace camera {
namespace {

using common::ErrnoText;

// One diagnostic piece on standard output, written in one go so that pieces of different
// threads do not mix inside a line.
void Print(const std::string& text) {
    std::cout << text << std::flush;
}

// A socket address for a path. A path too long for sun_path is reached as
// /proc/self/fd/<folder descriptor>/<name>, the folder staying open while the address is used.
class UnixAddress {
  public:
    UnixAddress() = default;
    UnixAddress(const UnixAddress&) = delete;
    UnixAddress& operator=(const UnixAddress&) = delete;
    ~UnixAddress() {
        if (dirFd_ >= 0) {
            ::close(dirFd_);
        }
    }

    common::Status Set(const std::string& path) {
        std::string target = path;
        if (target.empty()) {
            return common::Fail("empty socket path");
        }
        if (target.size() >= sizeof(addr_.sun_path)) {
            auto slash = path.rfind('/');
            if (slash == std::string::npos) {
                return common::Fail("socket path too long");
            }
            std::string dir = slash == 0 ? "/" : path.substr(0, slash);
            dirFd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (dirFd_ < 0) {
                return common::Fail(ErrnoText(errno));
            }
            target = "/proc/self/fd/" + std::to_string(dirFd_) + "/" + path.substr(slash + 1);
            if (target.size() >= sizeof(addr_.sun_path)) {
                return common::Fail("socket path too long");
            }
        }
        addr_.sun_family = AF_UNIX;
        std::memcpy(addr_.sun_path, target.data(), target.size());
        len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size() + 1);
        return {};
    }
    const sockaddr* Addr() const { return reinterpret_cast<const sockaddr*>(&addr_); }
    socklen_t Len() const { return len_; }

  private:
    sockaddr_un addr_{};
    socklen_t len_ = 0;
    int dirFd_ = -1;
};

// The one-place hand-off between the reader thread and the waiting side.
struct Handoff {
    std::mutex mutex;  // guards delivered, abandoned and bytes
    std::condition_variable ready;
    bool delivered = false;
    bool abandoned = false;  // the waiting side gave up: a late delivery is dropped quietly
    std::vector<uint8_t> bytes;
};

// The reader thread: exactly one read of at most bufsize bytes, then the hand-off.
void ReadOnce(int fd, int bufsize, Handoff& handoff) {
    std::vector<uint8_t> buffer(static_cast<size_t>(bufsize > 0 ? bufsize : 0));
    ssize_t got;
    do {
        got = ::recv(fd, buffer.data(), buffer.size(), 0);
    } while (got < 0 && errno == EINTR);
    std::string error;
    if (got < 0) {
        error = ErrnoText(errno);
    } else if (got == 0 && !buffer.empty()) {
        error = "EOF";
    }
    buffer.resize(got > 0 ? static_cast<size_t>(got) : 0);

    std::lock_guard lock(handoff.mutex);
    if (handoff.abandoned) {
        return;
    }
    if (!error.empty()) {
        Print("received msg error: " + error + "\n");
    }
    handoff.bytes = std::move(buffer);
    handoff.delivered = true;
    handoff.ready.notify_one();
}

}  // namespace

common::Result<int> ConnectUnix(const std::string& path) {
    UnixAddress address;
    if (auto s = address.Set(path); !s.ok()) {
        return common::Fail(s.error());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return common::Fail(ErrnoText(errno));
    }
    int rc;
    do {
        rc = ::connect(fd, address.Addr(), address.Len());
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        int err = errno;
        ::close(fd);
        return common::Fail(ErrnoText(err));
    }
    return fd;
}

common::Result<int> ListenUnix(const std::string& path, int backlog) {
    UnixAddress address;
    if (auto s = address.Set(path); !s.ok()) {
        return common::Fail(s.error());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return common::Fail(ErrnoText(errno));
    }
    if (::bind(fd, address.Addr(), address.Len()) < 0 || ::listen(fd, backlog) < 0) {
        int err = errno;
        ::close(fd);
        return common::Fail(ErrnoText(err));
    }
    return fd;
}

std::optional<std::vector<uint8_t>> unixSocket::clientSendData(
    std::span<const uint8_t> bytes) const {
    Print("socket:" + filename);
    auto connected = ConnectUnix(filename);
    if (!connected.ok()) {
        return std::nullopt;
    }
    const int fd = connected.value();

    // The records are a few bytes, but a daemon that never reads must not hold the write.
    common::SetSendTimeout(fd, timeout);
    if (!common::WriteAll(fd, bytes).ok()) {
        ::close(fd);
        return std::nullopt;
    }

    Handoff handoff;
    std::thread reader;
    try {
        reader = std::thread(ReadOnce, fd, bufsize, std::ref(handoff));
    } catch (const std::system_error&) {
        ::close(fd);
        return std::nullopt;
    }

    std::optional<std::vector<uint8_t>> answer;
    {
        std::unique_lock lock(handoff.mutex);
        if (handoff.ready.wait_for(lock, timeout, [&] { return handoff.delivered; })) {
            answer = std::move(handoff.bytes);
        } else {
            handoff.abandoned = true;
        }
    }
    if (answer) {
        Print("Get response correctly\n");
    } else {
        Print("Wait response timeout\n");
        // Ends the reader's pending read at once, so it can be joined right away.
        ::shutdown(fd, SHUT_RDWR);
    }
    reader.join();
    ::close(fd);
    return answer;
}

}  // namespace camera
