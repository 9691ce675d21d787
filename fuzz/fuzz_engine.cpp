// The whole request path fed from memory: the input is what a client sends on one connection
// (one or more requests), served by the real route table through the engine's connection
// loop with its limits. The answers are read and thrown away.
//
// Nothing of the machine is touched: the device root is a fresh temporary folder, and the edge
// console address refuses connections at once. The service's own relative paths ("dist",
// "conf/user.cfg") stay relative to the working directory, which scripts/fuzz and the corpus
// test set to a scratch folder (libFuzzer keeps the corpus paths it was given, so the target
// itself does not change directory).
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/routes.hpp"
#include "common/settings.hpp"
#include "http/engine.hpp"

namespace {

// Fixed so that the seed corpus can carry a valid login cookie (see fuzz/README.md).
constexpr const char* kFuzzSigningKey = "fuzz-signing-key-0123456789abcdef";

struct Harness {
    boost::asio::io_context io;
    std::unique_ptr<http::Engine> engine;
};

Harness& Instance() {
    static Harness* harness = [] {
        signal(SIGPIPE, SIG_IGN);
        char dir[] = "/tmp/ks-fuzz-engine-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            perror("fuzz_engine: temporary folder");
            abort();
        }
        common::Settings settings;
        settings.SessionSigningKey = kFuzzSigningKey;
        settings.DeviceRoot = dir;
        settings.EdgeConsoleAddress = "127.0.0.1:1";
        settings.HeaderTimeoutSeconds = 1;
        settings.IdleTimeoutSeconds = 1;
        settings.WriteTimeoutSeconds = 1;
        settings.BodyTimeoutSeconds = 1;
        common::SetDeviceRoot(dir);
        static const std::string root = dir;
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        });
        auto* h = new Harness;
        h->engine = app::InitRouter(settings);
        return h;
    }();
    return *harness;
}

// Writes everything, then ends the client's sending side; stops early when the engine has
// closed the connection.
void WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
}

void Drain(int fd) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
    }
}

}  // namespace

// The login brake sleeps 1 s before each check from an address with repeated failures, and
// every input here comes from the same (empty) address: long sleeps are skipped so that the
// brake does not hold up every later input. Short sleeps still happen.
extern "C" int nanosleep(const struct timespec* request, struct timespec* remaining) {
    if (request != nullptr && (request->tv_sec > 0 || request->tv_nsec >= 500000000)) {
        return 0;
    }
    return static_cast<int>(syscall(SYS_nanosleep, request, remaining));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Harness& h = Instance();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        perror("fuzz_engine: socketpair");
        abort();
    }
    boost::asio::ip::tcp::socket server(h.io);
    server.assign(boost::asio::ip::tcp::v4(), fds[0]);
    // The client end both sends (writer) and reads (drain) at once, so that neither side
    // waits on a full socket buffer.
    std::thread writer([&] { WriteAll(fds[1], data, size); });
    std::thread drain([&] { Drain(fds[1]); });
    h.engine->ServeConnection(std::move(server));
    writer.join();
    drain.join();
    close(fds[1]);
    return 0;
}
