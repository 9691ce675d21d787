// The engine's connections: the listener, the event set of waiting connections and the
// worker pool (the requests of one connection are in request_loop.cpp).
//
// A connection is either busy (a worker runs its requests) or idle (it waits for its next
// request, a new connection for its first byte). An idle connection holds no thread and no
// read buffer: its socket is in the event set (one-shot), and it sits in the idle list,
// oldest first, where Serve() closes it at the idle limit. A handler may also suspend its
// request on a descriptor (the edge proxy, until the upstream answers): the connection holds
// no thread either, and the descriptor or the client's socket, whichever reports first, sends
// the request on to a worker. Workers that have nothing to do
// wait on the event set; the one that gets a connection's event (from the set, or from the
// ready queue of events taken with others) takes the connection, the one that gets the
// listener's event accepts and serves the new connection itself. When no worker would be left
// waiting, another one starts (up to one more than the connection cap, so a new connection can
// always be answered, with a 503 when over a cap); waiting workers beyond a few end after a
// while.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "common/settings.hpp"
#include "common/text.hpp"
#include "http/blocking.hpp"
#include "http/connection.hpp"
#include "http/engine.hpp"
#include "http/util.hpp"

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace http {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kThreadStack = 8 << 20;
#else
constexpr size_t kThreadStack = 512 << 10;  // workers are many and shallow
#endif

// Event ids of the two descriptors that are not connections (connection ids have a
// generation of at least 1 in their upper half and never reach these).
constexpr uint64_t kListenerId = ~uint64_t{0};
constexpr uint64_t kWakeId = ~uint64_t{0} - 1;
// Set in a connection's id for the descriptor its suspended request waits for (places stay
// below it).
constexpr uint64_t kAwaitedBit = uint64_t{1} << 31;
constexpr size_t kMaxPlaces = kAwaitedBit;

// Workers that wait beyond this many end after EngineLimits::workerLinger without an event.
constexpr size_t kSpareWorkers = 4;
// After this many connections ended, unused memory goes back to the system (at most every
// kTrimEvery, from Serve()'s thread, off the request path).
constexpr size_t kTrimAfter = 256;
constexpr auto kTrimEvery = std::chrono::seconds(2);
constexpr auto kLoopTick = std::chrono::seconds(1);
// How soon events that no running worker takes get one more worker, and how long after the
// pool last ran without a waiting worker Serve() keeps looking.
constexpr auto kStallTick = std::chrono::milliseconds(1);
constexpr auto kWatchLinger = std::chrono::milliseconds(100);

constexpr uint32_t kConnectionEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
// Events a worker takes from the event set at once: the first it serves itself, the others
// wait in the ready queue for the next worker that looks.
constexpr int kEventBatch = 8;

struct ThreadStart {
    std::function<void()> run;
};

void* ThreadMain(void* arg) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    start->run();
    return nullptr;
}

bool StartThread(std::function<void()> run) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kThreadStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* start = new ThreadStart{std::move(run)};
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, ThreadMain, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return false;
    }
    return true;
}

// Whether the event set holds a ready event (without taking it).
bool EventsPending(int epollFd) {
    pollfd p{epollFd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// The answer to a connection that cannot be served: written without waiting (the socket
// buffer of a fresh connection takes it), then the connection is closed.
void RefuseConnection(int fd) {
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 24\r\nConnection: close\r\n\r\n503 Service Unavailable\n";
    [[maybe_unused]] ssize_t n =
        ::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// The peer's address as text ("" for a socket without one, such as a socket pair).
std::string AddressText(const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text,
                    sizeof text);
    } else if (peer.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text,
                    sizeof text);
    }
    return text;
}

std::string PeerAddress(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return "";
    }
    return AddressText(peer);
}

}  // namespace

Engine::~Engine() {
    Stop();
    for (int fd : {listenFd_, epollFd_, wakeFd_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

common::Status Engine::Listen(const std::string& address) {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
        return common::Fail("listen tcp " + address + ": missing port");
    }
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') {
        host = host.substr(1, host.size() - 2);
    }
    if (host.empty()) {
        host = "0.0.0.0";
    }
    boost::system::error_code ec;
    auto ip = net::ip::make_address(host, ec);
    if (ec) {
        return common::Fail("listen tcp " + address + ": " + ec.message());
    }
    auto port = common::ParsePort(address, true);
    if (!port) {
        return common::Fail("listen tcp " + port.error());
    }
    tcp::endpoint ep(ip, *port);
    auto fail = [&](std::string_view op, int fd) {
        int error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        return common::Fail("listen tcp " + address + ": " + std::string(op) + ": " +
                            common::ErrnoText(error));
    };
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail("socket", fd);
    }
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        return fail("setsockopt", fd);
    }
    if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
        return fail("bind", fd);
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        return fail("listen", fd);
    }
    if (epollFd_ < 0) {
        epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epollFd_ < 0 || wakeFd_ < 0) {
            return fail("event set", fd);
        }
        epoll_event wake{};
        wake.events = EPOLLIN;  // level-triggered: once a stop began, every waiting worker sees it
        wake.data.u64 = kWakeId;
        if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &wake) != 0) {
            return fail("event set", fd);
        }
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
    }
    listenFd_ = fd;
    return {};
}

unsigned short Engine::Port() const {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (listenFd_ < 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return 0;
    }
    if (local.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
}

void Engine::Serve() {
    if (listenFd_ < 0 || stopping_) {
        return;
    }
    const EngineLimits& limits = options_.limits;
    epoll_event listener{};
    listener.events = EPOLLIN | EPOLLONESHOT;
    listener.data.u64 = kListenerId;
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &listener);
    {
        std::lock_guard lock(connMutex_);
        maxWorkers_ = std::max<size_t>(limits.maxConnections, 1) + 1;
        // The registry's places are reserved once: no copy of it while connections come and go.
        slots_.reserve(std::min<size_t>(limits.maxConnections, 1 << 20));
        runnerTarget_ = std::max<size_t>(std::thread::hardware_concurrency(), 2);
        ++workers_;
        ++runners_;
    }
    StartWorker();

    auto lastTrim = Clock::now();
    auto watchUntil = Clock::time_point{};
    uint64_t takenBefore = 0;
    std::unique_lock lock(connMutex_);
    while (!stopping_) {
        auto now = Clock::now();
        // Everything that waits now waits at least until now + the idle limit, so the head of
        // the list (or this) is the next moment one can expire.
        auto until = idleHead_ != nullptr ? idleHead_->idleUntil : now + limits.idleTimeout;
        until = std::min(until, now + kLoopTick);
        if (listenerPaused_) {
            until = std::min(until, listenerPausedUntil_);
        }
        // While workers run and none waits in the event set, a look every kStallTick (and a
        // while after, so that a busy pool does not have to wake this thread again and again).
        if ((waiters_ == 0 && runners_ > 0) || !ready_.empty()) {
            watchUntil = now + kWatchLinger;
        }
        watching_ = now < watchUntil;
        if (watching_) {
            until = std::min(until, now + kStallTick);
        }
        takenBefore = taken_;
        loopCv_.wait_until(lock, until);
        if (stopping_) {
            break;
        }
        now = Clock::now();
        // Events that no worker took meanwhile: the running ones are held up, one more runs.
        bool another = false;
        if (watching_ && promotions_ == 0 && taken_ == takenBefore &&
            (!ready_.empty() || (waiters_ == 0 && runners_ > 0 && EventsPending(epollFd_)))) {
            another = PromoteLocked();
        }
        // Connections over the idle limit: out of the registry here, closed after unlocking.
        ConnectionState* expired = nullptr;
        while (idleHead_ != nullptr && idleHead_->idleUntil <= now) {
            ConnectionState* conn = idleHead_;
            UnlinkIdleLocked(conn);
            UnregisterLocked(conn);
            conn->idleNext = expired;
            expired = conn;
        }
        if (listenerPaused_ && listenerPausedUntil_ <= now) {
            listenerPaused_ = false;
            ArmListener();
        }
        bool trim = closedSinceTrim_ >= kTrimAfter && now - lastTrim >= kTrimEvery;
        if (trim) {
            closedSinceTrim_ = 0;
            lastTrim = now;
        }
        lock.unlock();
        if (another) {
            StartWorker();
        }
        while (expired != nullptr) {
            ConnectionState* next = expired->idleNext;
            CloseClientSocket(*expired);
            delete expired;
            expired = next;
        }
        if (trim) {
            ::malloc_trim(0);
        }
        lock.lock();
    }
}

void Engine::ArmListener() {
    epoll_event listener{};
    listener.events = EPOLLIN | EPOLLONESHOT;
    listener.data.u64 = kListenerId;
    ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd_, &listener);
}

namespace {
// The engine whose pooled worker this thread is (nullptr in any other thread).
thread_local Engine* tWorkerOf = nullptr;
}  // namespace

BlockingWait::BlockingWait() : engine_(tWorkerOf) {
    if (engine_ != nullptr) {
        engine_->EnterWait();
    }
}

BlockingWait::~BlockingWait() {
    if (engine_ != nullptr) {
        engine_->LeaveWait();
    }
}

// Called on every wait for room to write during a long relay: the lock is taken only when no
// worker waits in the event set or events wait in the ready queue. A waiter that is just leaving it
// is missed here as it would be under the lock; Serve()'s look for untaken events covers that case.
void Engine::EnterWait() {
    --runners_;
    if (waiters_ != 0 && readyCount_.load(std::memory_order_relaxed) == 0) {
        return;
    }
    bool another = false;
    {
        std::lock_guard lock(connMutex_);
        if ((waiters_ == 0 || !ready_.empty()) && runners_ + promotions_ < runnerTarget_) {
            another = PromoteLocked();
        }
    }
    if (another) {
        StartWorker();
    }
}

void Engine::LeaveWait() {
    ++runners_;
}

bool Engine::PopReadyLocked(uint64_t& id) {
    if (ready_.empty()) {
        return false;
    }
    id = ready_.front();
    ready_.pop_front();
    readyCount_.store(ready_.size(), std::memory_order_relaxed);
    return true;
}

bool Engine::PromoteLocked() {
    if (stopping_) {
        return false;
    }
    if (followers_ > promotions_) {
        ++promotions_;
        followerCv_.notify_one();
        return false;
    }
    if (workers_ < maxWorkers_) {
        ++workers_;
        ++runners_;
        return true;
    }
    return false;
}

void Engine::StartWorker() {
    bool started = false;
    try {
        started = StartThread([this] { WorkerMain(); });
    } catch (const std::exception&) {
    }
    if (!started) {
        std::lock_guard lock(connMutex_);
        --workers_;
        --runners_;
        connCv_.notify_all();
    }
}

// A worker looks for a ready event without sleeping first: in the ready queue, then in the
// event set, from which it takes a few at once (one system call for several requests) and
// queues all but the first. Only when there is none does it wait: as the one worker blocked
// in the event set, or, when another already is, as a follower. Fewer sleeping threads means
// fewer thread switches per request: an event that comes while workers run is taken by the
// first one that finishes. A worker that takes an event hands the waiting on to a follower
// while fewer workers run than there are processors (the waiter does not look at the queue,
// so queued events count as no waiter); beyond that, Serve() promotes one when events stay
// untaken, in the event set or in the queue (the running workers are held up by slow
// requests). The queue stays short: a worker takes events from the set only when it found
// the queue empty.
void Engine::WorkerMain() {
    // Named so that a look at the process tells pooled workers from other threads.
    ::pthread_setname_np(::pthread_self(), kWorkerThreadName);
    tWorkerOf = this;
    std::unique_lock lock(connMutex_, std::defer_lock);
    // Counted among the runners by whoever started it. The lock is not held at the top of
    // the loop; every way out of it holds it.
    for (;;) {
        uint64_t id = 0;
        if (!NextEvent(lock, id)) {
            break;
        }
        if (id == kWakeId) {
            lock.unlock();
            continue;
        }
        ++taken_;
        ConnectionState* conn = nullptr;
        if (id != kListenerId) {
            conn = ClaimLocked(id);
            if (conn == nullptr) {
                lock.unlock();
                continue;
            }
        }
        bool another = false;
        if (waiters_ == 0 || !ready_.empty()) {
            if (runners_ + promotions_ < runnerTarget_) {
                another = PromoteLocked();
            } else if (!watching_) {
                loopCv_.notify_one();  // Serve() watches for events that nobody takes
            }
        }
        lock.unlock();
        if (another) {
            StartWorker();
        }
        if (conn != nullptr) {
            ServeUntilIdle(conn);
        } else {
            AcceptOne();
        }
    }
    // Last: once the count drops, Stop() may return and the engine go away.
    --runners_;
    --workers_;
    connCv_.notify_all();
}

bool Engine::NextEvent(std::unique_lock<std::mutex>& lock, uint64_t& id) {
    epoll_event events[kEventBatch];
    for (;;) {
        if (readyCount_.load(std::memory_order_relaxed) != 0) {
            lock.lock();
            if (stopping_) {
                return false;
            }
            if (PopReadyLocked(id)) {
                return true;
            }
            lock.unlock();
        }
        int n = ::epoll_wait(epollFd_, events, kEventBatch, 0);
        lock.lock();
        if (stopping_) {
            return false;
        }
        if (n <= 0) {
            if (PopReadyLocked(id)) {
                return true;
            }
            n = SleepLocked(lock, events);
            if (n < 0) {
                return false;
            }
        }
        if (n > 0) {
            id = events[0].data.u64;
            for (int i = 1; i < n; ++i) {
                // (The wake descriptor is level-triggered: every worker sees it anyway.)
                if (events[i].data.u64 != kWakeId) {
                    ready_.push_back(events[i].data.u64);
                }
            }
            readyCount_.store(ready_.size(), std::memory_order_relaxed);
            return true;
        }
        lock.unlock();
    }
}

int Engine::SleepLocked(std::unique_lock<std::mutex>& lock, epoll_event* events) {
    const auto lingerMs = static_cast<int>(options_.limits.workerLinger.count());
    --runners_;
    if (waiters_ == 0) {
        ++waiters_;
        lock.unlock();
        int n = ::epoll_wait(epollFd_, events, kEventBatch, lingerMs);
        int error = errno;
        lock.lock();
        --waiters_;
        ++runners_;
        if (stopping_) {
            return -1;
        }
        if ((n < 0 && error != EINTR) || (n == 0 && followers_ >= kSpareWorkers)) {
            // Enough others wait: this one ends, and a follower takes its place in the event
            // set (followers never look at it themselves).
            if (followers_ > promotions_) {
                ++promotions_;
                followerCv_.notify_one();
            }
            return -1;
        }
        return std::max(n, 0);
    }
    ++followers_;
    bool promoted = followerCv_.wait_for(lock, std::chrono::milliseconds(lingerMs),
                                         [&] { return promotions_ > 0 || stopping_; });
    --followers_;
    ++runners_;
    if (stopping_) {
        return -1;
    }
    if (promoted) {
        --promotions_;
    } else if (waiters_ + promotions_ > 0 && followers_ + waiters_ >= kSpareWorkers) {
        return -1;  // enough others wait, one of them in the event set (or on its way there)
    }
    return 0;
}

ConnectionState* Engine::ClaimLocked(uint64_t id) {
    const bool awaited = (id & kAwaitedBit) != 0;
    const auto place = static_cast<uint32_t>(id & ~kAwaitedBit);
    const auto generation = static_cast<uint32_t>(id >> 32);
    if (place >= slots_.size() || slots_[place].generation != generation) {
        return nullptr;  // closed meanwhile (its number may already serve another connection)
    }
    ConnectionState* conn = slots_[place].conn;
    if (awaited) {
        conn->awaitedArmed = false;  // one-shot: it reports no more
    }
    if (conn->phase == ConnectionPhase::Suspended) {
        // Its request goes on. When the client's socket reported (bytes of a next request, or
        // a hang-up), it is read again once the connection parks.
        conn->readyWhileBusy = conn->readyWhileBusy || !awaited;
        conn->disarmAwaited = std::exchange(conn->awaitedArmed, false);
        conn->phase = ConnectionPhase::Busy;
        return conn;
    }
    if (awaited) {
        // A worker is just suspending the request (or an earlier request's report came late).
        conn->awaitedReady = true;
        return nullptr;
    }
    if (conn->phase != ConnectionPhase::Idle) {
        // Bytes (a request body, say) came while a worker holds it: that worker goes on
        // itself, and the socket is muted until it parks, so that further bytes wake nobody.
        conn->readyWhileBusy = true;
        // (Not once the socket left the loop: its number may already be another's.)
        if (!conn->muted && conn->inEventSet && !conn->socketTaken) {
            epoll_event event{};
            event.events = EPOLLONESHOT;  // no interest, and at most one hang-up report
            event.data.u64 = conn->id;
            ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, conn->socket.native_handle(), &event);
            conn->muted = true;
        }
        return nullptr;
    }
    UnlinkIdleLocked(conn);
    conn->phase = ConnectionPhase::Busy;
    return conn;
}

void Engine::UnlinkIdleLocked(ConnectionState* conn) {
    (conn->idlePrev != nullptr ? conn->idlePrev->idleNext : idleHead_) = conn->idleNext;
    (conn->idleNext != nullptr ? conn->idleNext->idlePrev : idleTail_) = conn->idlePrev;
    conn->idlePrev = nullptr;
    conn->idleNext = nullptr;
}

void Engine::AcceptOne() {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            // Out of descriptors or memory: the listener rests while connections end, longer
            // each time.
            int backoff = std::clamp(acceptBackoffMs_.load() * 2, 5, 1000);
            acceptBackoffMs_ = backoff;
            std::lock_guard lock(connMutex_);
            if (!stopping_) {
                listenerPaused_ = true;
                listenerPausedUntil_ = Clock::now() + std::chrono::milliseconds(backoff);
                loopCv_.notify_all();
            }
            return;
        }
        if (!stopping_) {
            ArmListener();
        }
        return;
    }
    // Another worker may take the next connection while this one serves its own.
    if (!stopping_) {
        ArmListener();
    }
    if (acceptBackoffMs_.load(std::memory_order_relaxed) != 0) {
        acceptBackoffMs_ = 0;
    }
    // A failure here (an allocation, say) costs this connection only. Admit owns the descriptor
    // from its start: whatever fails there has closed it already, and the number may be
    // another descriptor's by now.
    ConnectionState* conn = nullptr;
    bool admitting = false;
    try {
        const std::string address = AddressText(peer);
        admitting = true;
        conn = Admit(fd, address);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s http: accept: %s\n", LogTimestamp().c_str(), e.what());
        if (!admitting) {
            ::close(fd);
        }
        return;
    }
    if (conn != nullptr) {
        ServeUntilIdle(conn);
    }
}

ConnectionState* Engine::Admit(int fd, const std::string& address) {
    const EngineLimits& limits = options_.limits;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_ptr<ConnectionState> conn;
    try {
        conn = std::make_unique<ConnectionState>(fd);
    } catch (...) {
        RefuseConnection(fd);
        throw;
    }
    conn->registryMutex = &connMutex_;
    conn->eventSet = epollFd_;
    conn->bodyTimeout = limits.bodyTimeout;
    conn->address = address;
    {
        std::lock_guard lock(connMutex_);
        size_t& fromAddress = perAddress_[address];
        if (stopping_ || liveConnections_ >= limits.maxConnections ||
            fromAddress >= limits.maxConnectionsPerAddress ||
            (freeSlot_ == 0 && slots_.size() >= kMaxPlaces)) {
            if (fromAddress == 0) {
                perAddress_.erase(address);
            }
            RefuseConnection(conn->socket.Release());
            return nullptr;
        }
        uint32_t place;
        if (freeSlot_ != 0) {
            place = freeSlot_ - 1;
            freeSlot_ = slots_[place].nextFree;
        } else {
            place = static_cast<uint32_t>(slots_.size());
            slots_.emplace_back();
        }
        slots_[place].conn = conn.get();
        conn->id = (uint64_t{slots_[place].generation} << 32) | place;
        ++fromAddress;
        ++liveConnections_;
    }
    conn->stream.SetWriteLimit(limits.writeTimeout);
    return conn.release();
}

void Engine::UnregisterLocked(ConnectionState* conn) {
    auto place = static_cast<uint32_t>(conn->id);
    Slot& slot = slots_[place];
    slot.conn = nullptr;
    // Never 0, and never equal for two connections that could meet in one event.
    slot.generation = slot.generation == UINT32_MAX ? 1 : slot.generation + 1;
    slot.nextFree = freeSlot_;
    freeSlot_ = place + 1;
    auto it = perAddress_.find(conn->address);
    if (it != perAddress_.end() && --it->second == 0) {
        perAddress_.erase(it);
    }
    --liveConnections_;
    ++closedSinceTrim_;
    connCv_.notify_all();
}

void Engine::CloseAndDelete(ConnectionState* conn) {
    {
        // Out of Stop()'s reach first: once closed, the descriptor number may be reused.
        std::lock_guard lock(connMutex_);
        conn->socketTaken = true;
        UnregisterLocked(conn);
    }
    CloseClientSocket(*conn);
    delete conn;
}

void Engine::ServeUntilIdle(ConnectionState* conn) {
    for (;;) {
        After after = After::Close;
        // The one catch-all of a worker: a failure outside a request's own handling (the
        // skip of an unread body, an allocation) ends this connection, not the service.
        try {
            if (conn->suspended) {
                if (std::exchange(conn->disarmAwaited, false)) {
                    // It did not report (the client did, or the request went on at once): out
                    // of the event set before the request goes on, since the descriptor may go
                    // on to serve another one.
                    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, conn->suspended->SuspendedOn(), nullptr);
                }
                after = ResumeRequests(*conn);
            } else {
                after = RunRequests(*conn, true);
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s [Recovery] connection failed: %s\n", LogTimestamp().c_str(),
                         e.what());
        } catch (...) {
            std::fprintf(stderr, "%s [Recovery] connection failed\n", LogTimestamp().c_str());
        }
        if (after == After::Close) {
            CloseAndDelete(conn);
            return;
        }
        if (after == After::Suspend) {
            if (SuspendConnection(conn)) {
                return;
            }
            continue;  // it goes on here
        }
        switch (Park(conn)) {
            case Parked::Waiting:
            case Parked::Closed:
                return;
            case Parked::ServeAgain:
                break;
        }
    }
}

bool Engine::SuspendConnection(ConnectionState* conn) {
    // The client's socket is watched too (its hang-up ends the wait), from its first wait on
    // as in Park().
    epoll_event client{};
    client.events = kConnectionEvents;
    client.data.u64 = conn->id;
    if (!conn->inEventSet &&
        ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, conn->socket.native_handle(), &client) != 0) {
        return false;
    }
    {
        std::lock_guard lock(connMutex_);
        conn->inEventSet = true;
        conn->awaitedReady = false;
        conn->awaitedArmed = true;
    }
    // A descriptor that reported once stays in the event set, disarmed (one-shot), until it
    // closes: the next wait on it (a kept-alive upstream connection) only arms it again.
    const int fd = conn->suspended->SuspendedOn();
    epoll_event awaited{};
    awaited.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    awaited.data.u64 = conn->id | kAwaitedBit;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &awaited) != 0 &&
        (errno != ENOENT || ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &awaited) != 0)) {
        std::lock_guard lock(connMutex_);
        conn->awaitedArmed = false;  // (a failed change leaves it as it was: disarmed)
        return false;
    }
    std::lock_guard lock(connMutex_);
    // A report that came before the connection is marked suspended found it busy: the request
    // goes on at once (as does one whose client was muted meanwhile).
    if (stopping_ || conn->readyWhileBusy || conn->awaitedReady || conn->muted) {
        conn->disarmAwaited = std::exchange(conn->awaitedArmed, false);
        return false;
    }
    conn->phase = ConnectionPhase::Suspended;
    return true;
}

Engine::Parked Engine::Park(ConnectionState* conn) {
    // Nothing of the request stays while the connection waits.
    conn->parser.reset();
    conn->buffer.shrink_to_fit();
    // The socket stays in the event set, edge-triggered, from its first wait to its close:
    // a kept-alive request costs no change to the set. Added (or unmuted) before it is marked
    // idle: an event that comes in between finds it busy and leaves it to this worker
    // (readyWhileBusy).
    epoll_event event{};
    event.events = kConnectionEvents;
    event.data.u64 = conn->id;
    if (!conn->inEventSet) {
        if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, conn->socket.native_handle(), &event) != 0) {
            CloseAndDelete(conn);
            return Parked::Closed;
        }
    }
    std::unique_lock lock(connMutex_);
    conn->inEventSet = true;
    if (stopping_) {
        lock.unlock();
        CloseAndDelete(conn);
        return Parked::Closed;
    }
    if (conn->muted) {
        conn->muted = false;
        if (::epoll_ctl(epollFd_, EPOLL_CTL_MOD, conn->socket.native_handle(), &event) != 0) {
            lock.unlock();
            CloseAndDelete(conn);
            return Parked::Closed;
        }
    }
    if (conn->readyWhileBusy) {
        conn->readyWhileBusy = false;
        return Parked::ServeAgain;
    }
    conn->phase = ConnectionPhase::Idle;
    conn->idleUntil = Clock::now() + options_.limits.idleTimeout;
    conn->idlePrev = idleTail_;
    conn->idleNext = nullptr;
    (idleTail_ != nullptr ? idleTail_->idleNext : idleHead_) = conn;
    idleTail_ = conn;
    return Parked::Waiting;
}

bool Engine::Shutdown(std::chrono::milliseconds grace) {
    if (!stopping_.exchange(true)) {
        if (listenFd_ >= 0) {
            if (epollFd_ >= 0) {
                ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
            }
            // Ends an accept() under way; the descriptor itself closes with the engine.
            ::shutdown(listenFd_, SHUT_RDWR);
        }
        if (wakeFd_ >= 0) {
            uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
        }
    }
    std::unique_lock lock(connMutex_);
    loopCv_.notify_all();
    followerCv_.notify_all();
    // Connections waiting for a request close now.
    while (idleHead_ != nullptr) {
        ConnectionState* conn = idleHead_;
        UnlinkIdleLocked(conn);
        UnregisterLocked(conn);
        CloseClientSocket(*conn);
        delete conn;
    }
    // Reading ends at once: a running request finishes its answer (the write side stays
    // open) and the connection closes after it. A suspended request is ended here, as a
    // waiting one ends when its client hangs up: no worker takes events any more.
    std::vector<ConnectionState*> suspended;
    for (const Slot& slot : slots_) {
        if (slot.conn == nullptr) {
            continue;
        }
        if (slot.conn->phase == ConnectionPhase::Suspended) {
            slot.conn->phase = ConnectionPhase::Busy;
            suspended.push_back(slot.conn);
        } else if (!slot.conn->socketTaken) {
            ::shutdown(slot.conn->socket.native_handle(), SHUT_RD);
        }
    }
    if (!suspended.empty()) {
        lock.unlock();
        for (ConnectionState* conn : suspended) {
            CloseAndDelete(conn);
        }
        lock.lock();
    }
    return connCv_.wait_for(lock, grace, [&] { return liveConnections_ == 0; });
}

void Engine::Stop() {
    if (!Shutdown(std::chrono::milliseconds(0))) {
        std::unique_lock lock(connMutex_);
        for (const Slot& slot : slots_) {
            if (slot.conn != nullptr && !slot.conn->socketTaken) {
                ::shutdown(slot.conn->socket.native_handle(), SHUT_RDWR);
            }
        }
        connCv_.wait(lock, [&] { return liveConnections_ == 0; });
    }
    // Waiting workers see the stop through the wake descriptor; busy ones end with their
    // connection.
    std::unique_lock lock(connMutex_);
    connCv_.wait(lock, [&] { return workers_ == 0; });
}

void Engine::ServeConnection(tcp::socket socket) {
    boost::system::error_code ec;
    ConnectionState conn(socket.release(ec));
    if (ec) {
        return;
    }
    conn.bodyTimeout = options_.limits.bodyTimeout;
    conn.address = PeerAddress(conn.socket.native_handle());
    conn.stream.SetWriteLimit(options_.limits.writeTimeout);
    try {
        RunRequests(conn, false);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s [Recovery] connection failed: %s\n", LogTimestamp().c_str(),
                     e.what());
    } catch (...) {
        std::fprintf(stderr, "%s [Recovery] connection failed\n", LogTimestamp().c_str());
    }
    if (!conn.socketTaken) {
        CloseClientSocket(conn);
    }
}

}  // namespace http
