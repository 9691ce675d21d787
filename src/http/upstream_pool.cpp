#include "http/upstream_pool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "common/dial.hpp"
#include "common/fd_io.hpp"
#include "common/text.hpp"
#include "http/blocking.hpp"
#include "http/util.hpp"

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace http {

namespace {

// True when an idle connection has something to read: the upstream closed it (end of
// stream, reset) or sent bytes nobody asked for. Either way it cannot carry a request.
bool Disturbed(const pollfd& p) {
    return (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

UpstreamPool::UpstreamPool(std::string host, int64_t port, std::chrono::milliseconds idleLimit,
                           std::chrono::milliseconds connectTimeout,
                           std::chrono::milliseconds writeTimeout)
    : host_(std::move(host)),
      port_(port),
      idleLimit_(idleLimit),
      connectTimeout_(connectTimeout),
      writeTimeout_(writeTimeout) {}

UpstreamPool::~UpstreamPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (sweeper_.joinable()) {
        sweeper_.join();
    }
}

std::unique_ptr<UpstreamPool::Socket> UpstreamPool::Take(bool allowIdle, bool& reused,
                                                         std::string& error) {
    reused = false;
    if (allowIdle) {
        std::unique_lock lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        while (!idle_.empty()) {
            Idle entry = std::move(idle_.back());
            idle_.pop_back();
            if (now - entry.since >= idleLimit_) {
                continue;  // the older ones have expired as well
            }
            pollfd p{entry.socket->native_handle(), POLLIN | POLLRDHUP, 0};
            if (::poll(&p, 1, 0) == 0) {
                reused = true;
                return std::move(entry.socket);
            }
        }
    }
    return Connect(error);
}

std::unique_ptr<UpstreamPool::Socket> UpstreamPool::Connect(std::string& error) {
    auto fd = [&] {
        BlockingWait wait;  // the lookup and the connect wait for the network
        return common::DialTcp(host_, port_, connectTimeout_);
    }();
    if (!fd.ok()) {
        error = fd.error();
        return nullptr;
    }
    // The relay reads and writes the upstream with blocking calls; a blocking write ends when
    // the upstream takes nothing for the write limit.
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    int flags = ::fcntl(*fd, F_GETFL);
    if (flags < 0 || ::fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        !common::SetSendTimeout(*fd, writeTimeout_) ||
        ::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        error = "dial tcp: " + common::ErrnoText(errno);
        ::close(*fd);
        return nullptr;
    }
    auto s = std::make_unique<Socket>(io_);
    error_code ec;
    s->assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), *fd, ec);
    if (ec) {
        error = "dial tcp: " + ec.message();
        ::close(*fd);
        return nullptr;
    }
    return s;
}

void UpstreamPool::GiveBack(std::unique_ptr<Socket> socket) {
    std::lock_guard lock(mutex_);
    if (stopping_ || idle_.size() >= kPoolMaxIdle) {
        return;
    }
    idle_.push_back({std::move(socket), std::chrono::steady_clock::now()});
    if (!sweeper_.joinable()) {
        try {
            sweeper_ = std::thread([this] { RunGuarded("proxy pool", [this] { SweepLoop(); }); });
        } catch (const std::system_error&) {
            // No sweeper: Take() still drops closed and expired connections.
        }
    } else if (sweeperParked_) {
        sweeperParked_ = false;
        wake_.notify_one();  // only a parked sweeper: a busy pool does not wake it per request
    }
}

size_t UpstreamPool::IdleCount() {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

void UpstreamPool::Sweep(std::chrono::steady_clock::time_point now) {
    std::array<pollfd, kPoolMaxIdle> fds{};
    const size_t count = std::min(idle_.size(), fds.size());
    for (size_t i = 0; i < count; ++i) {
        fds[i] = {idle_[i].socket->native_handle(), POLLIN | POLLRDHUP, 0};
    }
    if (::poll(fds.data(), count, 0) < 0) {
        return;  // EINTR and the like: the next round looks again
    }
    size_t kept = 0;
    for (size_t i = 0; i < idle_.size(); ++i) {
        const bool expired = now - idle_[i].since >= idleLimit_;
        if (expired || (i < count && Disturbed(fds[i]))) {
            continue;  // closed as the entry goes
        }
        if (kept != i) {
            idle_[kept] = std::move(idle_[i]);
        }
        ++kept;
    }
    idle_.resize(kept);
}

void UpstreamPool::SweepLoop() {
    // A few looks per idle limit: a closed or expired connection stays at most this long.
    const auto period =
        std::clamp(idleLimit_ / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (idle_.empty()) {
            sweeperParked_ = true;
            wake_.wait(lock, [this] { return stopping_ || !idle_.empty(); });
            sweeperParked_ = false;
            continue;
        }
        wake_.wait_for(lock, period, [this] { return stopping_; });
        if (!stopping_) {
            Sweep(std::chrono::steady_clock::now());
        }
    }
    idle_.clear();
}

}  // namespace http
