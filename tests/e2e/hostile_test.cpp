// Hostile clients against the running binary: what one client can make the service spend in
// memory, threads and time stays bounded, and a malformed request is never misread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "e2e/harness.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A raw client connection, so a test can misbehave the way an attacker would.
class Raw {
  public:
    Raw(unsigned short port, const char* from = "127.0.0.1", int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~Raw() { ::close(fd_); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    bool Connected() const { return connected_; }
    // False once the service closed the connection (or reset it).
    bool Send(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until the service closes the connection or `limit` passes; the bytes read.
    std::string ReadUntilClosed(std::chrono::milliseconds limit, bool* closed = nullptr) {
        std::string got;
        const auto until = Clock::now() + limit;
        bool ended = false;
        while (!ended && Clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) {
                continue;
            }
            char buf[16384];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                ended = true;
            } else {
                got.append(buf, static_cast<size_t>(n));
            }
        }
        if (closed != nullptr) {
            *closed = ended;
        }
        return got;
    }
    // The first answer's status line (reads until the header ends or the limit passes).
    std::string StatusLine(std::chrono::milliseconds limit) {
        std::string got;
        const auto until = Clock::now() + limit;
        while (got.find("\r\n") == std::string::npos && Clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
        return got.substr(0, got.find("\r\n"));
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

long ResidentKiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

const std::string kLoginHead =
    "POST /api/user/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";

// Streams up to `total` bytes of `filler` after `head`, in pieces; true when the service
// stopped reading (closed the connection) before all of it went out.
bool Flood(Raw& c, const std::string& head, char filler, size_t total) {
    if (!c.Send(head)) {
        return true;
    }
    const std::string piece(64 * 1024, filler);
    for (size_t sent = 0; sent < total; sent += piece.size()) {
        if (!c.Send(piece)) {
            return true;
        }
    }
    return false;
}

TEST(HostileE2E, EndlessChunkLineAndTrailerAreCutOff) {
    e2e::Service service;
    ASSERT_TRUE(service.Start());
    const long before = ResidentKiB(service.Pid());
    struct Case {
        const char* name;
        std::string head;
    };
    const Case cases[] = {
        {"chunk extension", kLoginHead + "Transfer-Encoding: chunked\r\n\r\n1;"},
        {"chunk size", kLoginHead + "Transfer-Encoding: chunked\r\n\r\n"},
        {"trailer", kLoginHead + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: "},
        {"header line", "GET / HTTP/1.1\r\nX-Long: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Raw client(service.Port());
        ASSERT_TRUE(client.Connected());
        const char filler = std::string_view(c.name) == "chunk size" ? '0' : 'a';
        // 64 MiB offered; the service must stop reading long before.
        const bool cut = Flood(client, c.head, filler, 64u << 20);
        const std::string answer = client.ReadUntilClosed(3s);
        EXPECT_TRUE(cut || answer.rfind("HTTP/1.1 400", 0) == 0) << answer.substr(0, 80);
    }
    const long after = ResidentKiB(service.Pid());
    EXPECT_LT(after - before, 16 * 1024) << "resident " << before << " -> " << after << " KiB";
    EXPECT_EQ(e2e::Request(service.Port(), "GET", "/api/user/check").status, 200);
}

TEST(HostileE2E, MalformedRequestsAreRefusedAndClosed) {
    e2e::Service service;
    ASSERT_TRUE(service.Start());
    struct Case {
        const char* name;
        std::string request;
        const char* status;
    };
    // A request smuggled in the body of a request whose length cannot be trusted must never
    // be answered as a request of its own.
    const std::string smuggled = "GET /api/user/check HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string body = "{}";
    const Case cases[] = {
        {"gzip only", kLoginHead + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, "400"},
        {"chunked then gzip", kLoginHead + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled,
         "400"},
        {"length and chunked",
         kLoginHead + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
         "400"},
        {"oversized login body",
         kLoginHead + "Content-Length: 5000\r\n\r\n" + std::string(5000, ' ') + smuggled, "400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Raw client(service.Port());
        ASSERT_TRUE(client.Connected());
        client.Send(c.request);
        bool closed = false;
        const std::string answer = client.ReadUntilClosed(3s, &closed);
        EXPECT_EQ(answer.substr(9, 3), c.status) << answer.substr(0, 120);
        EXPECT_TRUE(closed);
        EXPECT_EQ(answer.find("已登录"), std::string::npos);
        EXPECT_EQ(answer.find("未登录"), std::string::npos) << "the smuggled request was answered";
    }
}

TEST(HostileE2E, SlowAndSilentClientsAreClosed) {
    e2e::Service service("HeaderTimeoutSeconds=2\nIdleTimeoutSeconds=2\n");
    ASSERT_TRUE(service.Start());

    // Slowloris: a header that trickles in is cut at the header deadline.
    Raw slow(service.Port());
    ASSERT_TRUE(slow.Connected());
    const auto start = Clock::now();
    bool alive = slow.Send("GET / HTTP/1.1\r\n");
    for (int i = 0; alive && i < 10; ++i) {
        std::this_thread::sleep_for(500ms);
        alive = slow.Send("X-" + std::to_string(i) + ": y\r\n");
    }
    bool closed = false;
    slow.ReadUntilClosed(3s, &closed);
    EXPECT_TRUE(closed || !alive);
    EXPECT_LT(Clock::now() - start, 5500ms);

    // A connection that never sends a byte, and a kept-alive one after its answer.
    Raw silent(service.Port());
    Raw kept(service.Port());
    ASSERT_TRUE(silent.Connected() && kept.Connected());
    kept.Send("GET /api/user/check HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(kept.StatusLine(2s), "HTTP/1.1 200 OK");
    bool silentClosed = false;
    bool keptClosed = false;
    silent.ReadUntilClosed(4s, &silentClosed);
    kept.ReadUntilClosed(4s, &keptClosed);
    EXPECT_TRUE(silentClosed);
    EXPECT_TRUE(keptClosed);
}

TEST(HostileE2E, ConnectionCapsAnswer503) {
    e2e::Service service("MaxConnections=4\nMaxConnectionsPerAddress=2\n");
    ASSERT_TRUE(service.Start());
    const std::string check = "GET /api/user/check HTTP/1.1\r\nHost: x\r\n\r\n";

    // One address over its share; another address is still served. The harness's own
    // start-up probe may hold a place of 127.0.0.1 until the service has seen it close (a
    // moment longer on a loaded machine), so the first two are opened again until both are
    // answered.
    std::optional<Raw> a1;
    std::optional<Raw> a2;
    bool admitted = false;
    for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
        a1.reset();
        a2.reset();
        std::this_thread::sleep_for(100ms);
        a1.emplace(service.Port());
        a2.emplace(service.Port());
        ASSERT_TRUE(a1->Connected() && a2->Connected());
        a1->Send(check);
        a2->Send(check);
        admitted =
            a1->StatusLine(2s) == "HTTP/1.1 200 OK" && a2->StatusLine(2s) == "HTTP/1.1 200 OK";
    }
    // Answered, so admitted: a1 and a2 hold the two places of 127.0.0.1.
    ASSERT_TRUE(admitted);
    Raw a3(service.Port());
    ASSERT_TRUE(a3.Connected());
    a3.Send(check);
    EXPECT_EQ(a3.StatusLine(2s), "HTTP/1.1 503 Service Unavailable");
    Raw b1(service.Port(), "127.0.0.2");
    Raw b2(service.Port(), "127.0.0.3");
    ASSERT_TRUE(b1.Connected() && b2.Connected());
    b1.Send(check);
    EXPECT_EQ(b1.StatusLine(2s), "HTTP/1.1 200 OK");
    // Connections are admitted by whichever worker accepted them, so one accepted later may be
    // admitted first: b2 is answered before the next one is opened.
    b2.Send(check);
    EXPECT_EQ(b2.StatusLine(2s), "HTTP/1.1 200 OK");

    // The cap of all connections (a1, a2, b1, b2 are open and admitted).
    Raw over(service.Port(), "127.0.0.4");
    over.Send(check);
    EXPECT_EQ(over.StatusLine(2s), "HTTP/1.1 503 Service Unavailable");
}

TEST(HostileE2E, AClientThatReadsNothingIsDropped) {
    e2e::Service service("MaxConnections=2\nWriteTimeoutSeconds=2\n");
    // A large static file; the client asks for it and never reads.
    e2e::WriteFile(service.Work() + "/dist/big.bin", "");
    ASSERT_EQ(::truncate((service.Work() + "/dist/big.bin").c_str(), 64 << 20), 0);
    ASSERT_TRUE(service.Start());
    Raw stuck(service.Port(), "127.0.0.1", 4096);
    ASSERT_TRUE(stuck.Connected());
    stuck.Send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(500ms);

    // While the stuck client holds its place, a third connection is over the cap; once it is
    // dropped for accepting nothing, the place is free again. The second place is taken and
    // answered first: connections accepted at once may be admitted in either order.
    auto probe = [&] {
        const std::string check = "GET /api/user/check HTTP/1.1\r\nHost: x\r\n\r\n";
        Raw second(service.Port());
        second.Send(check);
        if (std::string status = second.StatusLine(1s); status != "HTTP/1.1 200 OK") {
            return status;
        }
        Raw asking(service.Port(), "127.0.0.2");
        asking.Send(check);
        return asking.StatusLine(1s);
    };
    EXPECT_EQ(probe(), "HTTP/1.1 503 Service Unavailable");
    bool served = false;
    for (int i = 0; i < 40 && !served; ++i) {
        std::this_thread::sleep_for(250ms);
        served = probe() == "HTTP/1.1 200 OK";
    }
    EXPECT_TRUE(served);
}

TEST(HostileE2E, StopSignalEndsTheServiceCleanly) {
    e2e::Service service;
    ASSERT_TRUE(service.Start());
    Raw idle(service.Port());
    Raw kept(service.Port());
    ASSERT_TRUE(idle.Connected() && kept.Connected());
    kept.Send("GET /api/user/check HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(kept.StatusLine(2s), "HTTP/1.1 200 OK");
    const auto start = Clock::now();
    EXPECT_EQ(service.Terminate(10s), 0);
    EXPECT_LT(Clock::now() - start, 3s) << "connections waiting for a request hold up the stop";
}

}  // namespace
