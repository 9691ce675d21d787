/*
 * Implements the socket peer, the per-test sandbox, stdout capture and small process probes used
 * by the camera tests. A Peer binds its Unix socket in the constructor and runs one thread that
 * accepts a single connection, reads the request, acts, then waits for release. Test-thread calls
 * read the outcome through one mutex and condition variable. The destructor sets released_,
 * signals an eventfd to cut short any poll, and joins before closing descriptors. Sandbox
 * redirects the device root and working directory for its lifetime.
 */
#include "peer.hpp"

#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "camera/unix_socket.hpp"
#include "common/settings.hpp"

namespace camera_test {
namespace {

constexpr int kWaitMs = 10000;  // upper bound of every wait of the peer
constexpr auto kWait = std::chrono::milliseconds(kWaitMs);

}  // namespace

bool Peer::WaitReadable(int fd) {
    // Polling stopFd_ alongside fd lets the destructor end a wait at once instead of after
    // kWaitMs.
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    int rc;
    do {
        // Retries when a signal interrupts poll, so an interruption does not end the wait as a
        // time-out.
        rc = ::poll(p, 2, kWaitMs);
    } while (rc < 0 && errno == EINTR);
    // False on time-out (rc 0), on error, or when stopFd_ fired, even if fd is readable too.
    return rc > 0 && p[1].revents == 0;
}

Peer::Peer(std::string path, size_t expect, Act act, std::vector<uint8_t> reply)
    : path_(std::move(path)), expect_(expect), act_(act), reply_(std::move(reply)) {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    // An existing socket file at the path would make binding fail.
    std::filesystem::remove(path_);
    auto fd = camera::ListenUnix(path_, 4);
    if (!fd.ok()) {
        throw std::runtime_error("listen " + path_ + ": " + fd.error());
    }
    listenFd_ = fd.value();
    // Created before the thread starts, because Run polls it.
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, so every member Run reads is already set.
    thread_ = std::thread([this] { Run(); });
}

Peer::~Peer() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock before notifying, so Run's final wait_for cannot miss it.
        released_ = true;
    }
    changed_.notify_all();
    const uint64_t one = 1;
    (void)::write(stopFd_, &one, sizeof(one));
    // Joined before the descriptors close, so Run never uses a closed descriptor.
    thread_.join();
    ::close(stopFd_);
    ::close(listenFd_);
    std::error_code ignored;
    // The error_code overload keeps a missing socket file from throwing inside a destructor.
    std::filesystem::remove(path_, ignored);
}

void Peer::Run() {
    if (!WaitReadable(listenFd_)) {
        return;
    }
    // Only one connection is ever accepted.
    const int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        accepted_ = true;
    }
    std::vector<uint8_t> got;
    // Stops at expect_ bytes, end of file or time-out. got can exceed expect_ when a single recv
    // returns more.
    while (got.size() < expect_ && WaitReadable(conn)) {
        uint8_t buffer[256];
        ssize_t n = ::recv(conn, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            break;
        }
        got.insert(got.end(), buffer, buffer + n);
    }
    {
        std::lock_guard lock(mutex_);
        // Published even after a short read, so Received returns without waiting out kWait.
        received_ = got;
        readDone_ = true;
    }
    changed_.notify_all();

    bool open = true;
    switch (act_) {
        case Act::Reply:
            (void)::send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            break;
        case Act::CloseWithoutReply:
            ::close(conn);
            open = false;
            break;
        case Act::ReplyAfterHangup: {
            bool hangup = false;
            if (WaitReadable(conn)) {
                uint8_t byte;
                // recv returns 0 only on the client's orderly shutdown; a byte or a time-out
                // leaves hangup false.
                hangup = ::recv(conn, &byte, 1, 0) == 0;
            }
            (void)::send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            std::lock_guard lock(mutex_);
            hangup_ = hangup;
            break;
        }
    }
    {
        std::unique_lock lock(mutex_);
        acted_ = true;
        changed_.notify_all();
        // Keeps the connection open until the destructor, bounded by kWait, so the client sees no
        // end of file early.
        changed_.wait_for(lock, kWait, [&] { return released_; });
    }
    if (open) {
        ::close(conn);
    }
}

std::vector<uint8_t> Peer::Received() {
    std::unique_lock lock(mutex_);
    // Bounded wait: after a time-out it returns whatever has been stored so far, possibly nothing.
    changed_.wait_for(lock, kWait, [&] { return readDone_; });
    return received_;
}

bool Peer::WaitHangup() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kWait, [&] { return acted_; });
    return hangup_;
}

bool Peer::Accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
}

Sandbox::Sandbox() : base_("kscam-") {
    root_ = std::filesystem::path(base_.Path()) / "root";
    work_ = std::filesystem::path(base_.Path()) / "work";
    std::filesystem::create_directories(root_ / "tmp");
    std::filesystem::create_directories(work_ / "conf");
    previousDir_ = std::filesystem::current_path();
    // The working directory is process-wide, so relative paths such as conf/gmsl.json resolve
    // under work_ until the destructor restores it.
    std::filesystem::current_path(work_);
    common::SetDeviceRoot(root_.string());
}

Sandbox::~Sandbox() {
    common::SetDeviceRoot("/");
    std::error_code ignored;
    std::filesystem::current_path(previousDir_, ignored);
}

std::string Sandbox::Device(const std::string& absolutePath) const {
    // Dropping the leading slash matters: path / "/opt/x" would replace root_ entirely, while
    // "opt/x" gives <root>/opt/x.
    return (root_ / absolutePath.substr(1)).string();
}

void Sandbox::WriteDevice(const std::string& absolutePath, const std::string& content) const {
    const std::filesystem::path path = Device(absolutePath);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string Sandbox::ReadDevice(const std::string& absolutePath) const {
    std::ifstream in(Device(absolutePath), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void Sandbox::WriteWork(const std::string& relativePath, const std::string& content) const {
    const std::filesystem::path path = work_ / relativePath;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// rdbuf returns the previous buffer, which the destructor puts back.
CoutCapture::CoutCapture() : previous_(std::cout.rdbuf(out_.rdbuf())) {}
CoutCapture::~CoutCapture() {
    std::cout.rdbuf(previous_);
}

static size_t CountEntries(const char* dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) {
        ++n;
    }
    return n;
}
size_t ThreadCount() {
    return CountEntries("/proc/self/task");
}
size_t ThreadCountSettledAt(size_t expected) {
    // Polls every 5 ms for up to 2 s and returns the last count, whether it settled or not.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    size_t n = ThreadCount();
    while (n != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = ThreadCount();
    }
    return n;
}
size_t DescriptorCount() {
    return CountEntries("/proc/self/fd");
}

std::vector<uint8_t> Words(std::initializer_list<int32_t> words) {
    std::vector<uint8_t> out;
    for (int32_t w : words) {
        // Unsigned shifts keep negatives well defined: -1 gives ff ff ff ff, 2 gives 02 00 00 00.
        auto u = static_cast<uint32_t>(w);
        for (int shift = 0; shift < 32; shift += 8) {
            out.push_back(static_cast<uint8_t>(u >> shift));
        }
    }
    return out;
}

EnvelopeParts ReadEnvelope(const api::Reply& reply) {
    EnvelopeParts parts;
    // With exceptions off, invalid JSON parses to a discarded value, which fails is_object and
    // leaves code -1.
    const auto j = nlohmann::ordered_json::parse(reply.body, nullptr, false);
    if (!j.is_object() || !j.contains("code") || !j["code"].is_number_integer()) {
        return parts;
    }
    parts.code = j["code"].get<int>();
    parts.message = j.value("message", "");
    if (j.contains("data")) {
        parts.data = j["data"];
    }
    return parts;
}

}  // namespace camera_test
