/*
 * Opens a TCP connection to a host name or address under one deadline shared by the lookup and
 * every connect attempt. Resolve answers numeric addresses at once; otherwise it runs getaddrinfo
 * on a detached thread and waits on a shared Lookup until the deadline. DialTcp then tries each
 * returned address in order with a non-blocking connect polled until that same deadline, keeping
 * the last error text for when none succeeds.
 */
#include "common/dial.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "common/text.hpp"

namespace common {

namespace {

using Clock = std::chrono::steady_clock;

struct AddrInfoDeleter {
    void operator()(addrinfo* a) const {
        if (a != nullptr) {
            freeaddrinfo(a);
        }
    }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// A name lookup that may outlive its caller: the C library's resolver cannot be interrupted,
// so a lookup past the deadline finishes on its own thread (bounded by the resolver's own
// time-outs) and its result is dropped.
struct Lookup {
    // Held through shared_ptr by both the waiting caller and the lookup thread, so whichever
    // finishes last frees it and its addresses.
    std::mutex mutex;  // guards done, rc, result
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    AddrList result;
};

addrinfo Hints(int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    return hints;
}

Result<AddrList> Resolve(const std::string& host, Clock::time_point deadline,
                         const std::string& prefix) {
    // Addresses given as numbers need no lookup and no thread.
    addrinfo hints = Hints(AI_NUMERICHOST);
    addrinfo* found = nullptr;
    // AI_NUMERICHOST makes this fail at once for a name instead of querying the resolver.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
        return AddrList(found);
    }
    auto lookup = std::make_shared<Lookup>();
    try {
        // The host is copied into the thread, since the caller's string may be gone when a late
        // lookup ends.
        std::thread([lookup, host] {
            addrinfo hints = Hints(0);
            addrinfo* result = nullptr;
            int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
            std::lock_guard lock(lookup->mutex);
            lookup->rc = rc;
            lookup->result.reset(result);
            lookup->done = true;
            lookup->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return Fail(prefix + ": lookup " + host + ": " + e.what());
    }
    std::unique_lock lock(lookup->mutex);
    // The predicate guards against spurious wake-ups; on time-out the thread keeps running and its
    // result is freed with the last reference.
    if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
        return Fail(prefix + ": lookup " + host + ": i/o timeout");
    }
    if (lookup->rc != 0) {
        const char* why = lookup->rc == EAI_NONAME || lookup->rc == EAI_NODATA
                              ? "no such host"
                              : gai_strerror(lookup->rc);
        return Fail(prefix + ": lookup " + host + ": " + why);
    }
    return std::move(lookup->result);
}

}  // namespace

Result<int> DialTcp(const std::string& host, int64_t port, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // host:port as the address is written, an IPv6 host in brackets ("[::1]:22").
    const std::string address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                                ":" + std::to_string(port);
    if (port < 0 || port > 65535) {
        return Fail("dial tcp: address " + address + ": invalid port");
    }
    auto addresses = Resolve(host, deadline, "dial tcp");
    if (!addresses.ok()) {
        return Fail(addresses.error());
    }
    std::string lastError = "dial tcp " + address + ": no suitable address found";
    for (addrinfo* a = addresses->get(); a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            // No service was given to getaddrinfo, so the lookup sets no port; it is written in
            // here before connecting.
            reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_port =
                htons(static_cast<uint16_t>(port));
        } else if (a->ai_family == AF_INET6) {
            reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_port =
                htons(static_cast<uint16_t>(port));
        } else {
            continue;
        }
        // Non-blocking so that connect returns EINPROGRESS and the wait can be bounded by poll.
        int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            lastError = "dial tcp " + address + ": socket: " + ErrnoText(errno);
            continue;
        }
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        int err = rc == 0 ? 0 : errno;
        if (err == EINPROGRESS) {
            // Wait for the connect until the deadline (poll again after a signal).
            for (;;) {
                // Recomputed on each pass, so an interrupted poll never waits past the deadline;
                // with 0.4 ms left, truncation gives 0 and the attempt times out.
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0) {
                    err = ETIMEDOUT;
                    break;
                }
                pollfd p{fd, POLLOUT, 0};
                int n = ::poll(&p, 1, static_cast<int>(left.count()));
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    err = n == 0 ? ETIMEDOUT : errno;
                    break;
                }
                socklen_t len = sizeof err;
                // Once the socket is writable, SO_ERROR holds the connect outcome: 0 on success,
                // otherwise an error such as ECONNREFUSED.
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                    err = errno;
                }
                break;
            }
        }
        if (err == 0) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        ::close(fd);
        // The deadline is shared, so a time-out on one address ends the whole dial rather than
        // trying the next.
        if (err == ETIMEDOUT) {
            return Fail("dial tcp " + address + ": i/o timeout");
        }
        lastError = "dial tcp " + address + ": connect: " + ErrnoText(err);
    }
    return Fail(lastError);
}

}  // namespace common
