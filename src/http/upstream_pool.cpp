#include "http/upstream_pool.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <cstdlib>
#include <system_error>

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

UpstreamPool::UpstreamPool(std::string host, std::string port, std::chrono::milliseconds idleLimit)
    : host_(std::move(host)), port_(std::move(port)), idleLimit_(idleLimit) {
    error_code ec;
    auto ip = net::ip::make_address(host_, ec);
    if (!ec) {
        endpoint_.emplace(ip,
                          static_cast<unsigned short>(std::strtoul(port_.c_str(), nullptr, 10)));
    }
}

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
                                                         error_code& ec) {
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
    return Connect(ec);
}

std::unique_ptr<UpstreamPool::Socket> UpstreamPool::Connect(error_code& ec) {
    auto s = std::make_unique<Socket>(io_);
    if (endpoint_) {
        s->connect(*endpoint_, ec);
    } else {
        tcp::resolver resolver(io_);
        auto results = resolver.resolve(host_, port_, ec);
        if (!ec) {
            net::connect(*s, results, ec);
        }
    }
    if (ec) {
        return nullptr;
    }
    error_code ignored;
    s->set_option(tcp::no_delay(true), ignored);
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
