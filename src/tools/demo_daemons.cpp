// demo-daemons ROOT: stand-ins for the device's GMSL-1, GMSL-2 and synchronisation daemons,
// for running the service against a fixture device root. Listens on ROOT/tmp/server.gmsl.1,
// ROOT/tmp/server.gmsl.2 and ROOT/tmp/gps_file (stale socket files are removed first) and
// answers every complete record with the same record, Result set to 0. Runs until killed.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "camera/records.hpp"

namespace {

struct Endpoint {
    std::string path;
    size_t size;                                                  // bytes of one record
    std::vector<uint8_t> (*answer)(const std::vector<uint8_t>&);  // the reply to a request
    int fd = -1;
};

template <class R>
std::vector<uint8_t> Acknowledge(const std::vector<uint8_t>& request) {
    R record;
    if (!record.Decode(request).ok()) {
        return {};
    }
    record.Result = 0;
    return record.Encode();
}

// Reads one record (a stuck client is dropped after a few seconds) and answers it.
void Serve(const Endpoint& endpoint, int conn) {
    timeval limit{5, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    std::vector<uint8_t> request(endpoint.size);
    size_t got = 0;
    while (got < request.size()) {
        ssize_t n = ::recv(conn, request.data() + got, request.size() - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    request.resize(got);
    const std::vector<uint8_t> reply = endpoint.answer(request);
    if (!reply.empty()) {
        (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(conn);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: demo-daemons ROOT\n";
        return 2;
    }
    const std::filesystem::path root = argv[1];
    std::vector<Endpoint> endpoints = {
        {(root / "tmp/server.gmsl.1").string(), 24, Acknowledge<camera::dataGmsl>},
        {(root / "tmp/server.gmsl.2").string(), 8, Acknowledge<camera::dataGmsl2>},
        {(root / "tmp/gps_file").string(), 20, Acknowledge<camera::dataR5>},
    };
    std::error_code ec;
    std::filesystem::create_directories(root / "tmp", ec);
    std::vector<pollfd> polls;
    for (Endpoint& endpoint : endpoints) {
        std::filesystem::remove(endpoint.path, ec);
        auto fd = camera::ListenUnix(endpoint.path, 16);
        if (!fd.ok()) {
            std::cerr << "listen " << endpoint.path << ": " << fd.error() << "\n";
            return 1;
        }
        endpoint.fd = fd.value();
        polls.push_back({endpoint.fd, POLLIN, 0});
        std::cout << "listening on " << endpoint.path << std::endl;
    }
    for (;;) {
        if (::poll(polls.data(), polls.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::perror("poll");
            return 1;
        }
        for (size_t i = 0; i < polls.size(); ++i) {
            if (!(polls[i].revents & POLLIN)) {
                continue;
            }
            const int conn = ::accept4(endpoints[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn >= 0) {
                Serve(endpoints[i], conn);
            }
        }
    }
}
