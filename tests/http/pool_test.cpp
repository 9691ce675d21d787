// The engine's connection pool: connections that wait for a request hold no thread, go back and
// forth between the event set and the workers, and end at the idle limit or at a shutdown.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "http/engine_harness.hpp"

namespace {

using namespace testhttp;
using namespace std::chrono_literals;

size_t ThreadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// A handler that holds its request until the test lets it go (at most 10 s).
class Gate {
  public:
    void Wait() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait_for(lock, 10s, [&] { return open_; });
    }
    bool AwaitWaiting(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return waiting_ >= n; });
    }
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;  // guards waiting_ and open_
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

class PoolTest : public ::testing::Test {
  protected:
    void Routes(http::Engine& e) {
        e.Group("/").GET("/echo", [](http::Context& ctx) {
            ctx.Send(200, "text/plain", "n=" + ctx.Query("n"));
        });
        e.Group("/").GET("/held", [this](http::Context& ctx) {
            gate_.Wait();
            ctx.Send(200, "text/plain", "done");
        });
    }
    static std::string Echo(int n) { return Req("GET", "/echo?n=" + std::to_string(n)); }
    // Opens n connections whose requests wait at the gate, each holding a worker; false when
    // one cannot be sent or they do not all arrive.
    bool HoldWorkers(unsigned short port, int n, std::vector<std::unique_ptr<Client>>& held) {
        for (int i = 0; i < n; ++i) {
            held.push_back(std::make_unique<Client>(port));
            if (!held.back()->Send(Req("GET", "/held"))) {
                return false;
            }
        }
        return gate_.AwaitWaiting(n);
    }
    static void ExpectEcho(Client& c, int n) {
        auto r = c.Read();
        ASSERT_TRUE(r) << n;
        EXPECT_EQ(r->body(), "n=" + std::to_string(n));
    }

    Gate gate_;
    TestServer server_{[this](http::Engine& e) { Routes(e); }};
};

TEST_F(PoolTest, WaitingConnectionsHoldNoThreadAndCloseAtTheIdleLimit) {
    http::EngineLimits limits;
    limits.idleTimeout = 400ms;
    TestServer server([this](http::Engine& e) { Routes(e); }, kSigningKey, 8 << 20, limits);
    Client warm(server.Port());
    ASSERT_TRUE(warm.Send(Echo(0)));
    ExpectEcho(warm, 0);
    const size_t before = ThreadCount();
    constexpr int kConnections = 60;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<Client>(server.Port()));
        ASSERT_TRUE(clients.back()->Connected());
        if (i % 2 == 0) {  // half answered once, half never send a byte
            ASSERT_TRUE(clients.back()->Send(Echo(i)));
            ExpectEcho(*clients.back(), i);
        }
    }
    EXPECT_LT(ThreadCount() - before, kConnections / 4) << "a thread per waiting connection";

    // A connection that keeps asking stays open past the idle limit; the waiting ones close.
    Client busy(server.Port());
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(busy.Send(Echo(i)));
        ExpectEcho(busy, i);
        std::this_thread::sleep_for(150ms);
    }
    for (auto& c : clients) {
        EXPECT_TRUE(c->WaitClosed());
    }
}

TEST_F(PoolTest, PipelinedAndSplitRequestsAcrossHandBacks) {
    Client c(server_.Port());
    int n = 0;
    for (int round = 0; round < 3; ++round) {
        // Three in one piece: the two behind the first are served from the read buffer.
        ASSERT_TRUE(c.Send(Echo(n) + Echo(n + 1) + Echo(n + 2)));
        for (int i = 0; i < 3; ++i) {
            ExpectEcho(c, n++);
        }
        // The connection waits in the event set, then two and a half requests arrive.
        std::this_thread::sleep_for(30ms);
        std::string third = Echo(n + 2);
        ASSERT_TRUE(c.Send(Echo(n) + Echo(n + 1) + third.substr(0, 10)));
        ExpectEcho(c, n++);
        ExpectEcho(c, n++);
        std::this_thread::sleep_for(30ms);
        ASSERT_TRUE(c.Send(third.substr(10)));
        ExpectEcho(c, n++);
    }
}

TEST_F(PoolTest, ABatchLargerThanOneReadIsServedWhole) {
    // Requests of exactly 1 KiB each, sent at once: a read of 4 KiB ends on a request's
    // boundary with more still in the socket, which no new event announces.
    auto padded = [](int n) {
        std::string r = Echo(n);
        std::string pad = "X-Pad: ";
        r.insert(r.size() - 2, pad + std::string(1024 - r.size() - pad.size() - 2, 'p') + "\r\n");
        return r;
    };
    Client c(server_.Port());
    for (int round = 0; round < 3; ++round) {
        std::string batch;
        for (int i = 0; i < 10; ++i) {
            ASSERT_EQ(padded(i).size(), 1024u);
            batch += padded(i);
        }
        ASSERT_TRUE(c.Send(batch));
        for (int i = 0; i < 10; ++i) {
            ExpectEcho(c, i);
        }
    }
}

TEST_F(PoolTest, BusyWorkersDoNotHoldUpOtherConnections) {
    constexpr int kHeld = 6;
    std::vector<std::unique_ptr<Client>> held;
    ASSERT_TRUE(HoldWorkers(server_.Port(), kHeld, held));
    // More waiting connections than workers, each asked in turn in reverse order.
    std::vector<std::unique_ptr<Client>> waiting;
    for (int i = 0; i < 40; ++i) {
        waiting.push_back(std::make_unique<Client>(server_.Port()));
        ASSERT_TRUE(waiting.back()->Send(Echo(i)));
        ExpectEcho(*waiting.back(), i);
    }
    for (int i = 39; i >= 0; --i) {
        ASSERT_TRUE(waiting[static_cast<size_t>(i)]->Send(Echo(100 + i)));
    }
    for (int i = 0; i < 40; ++i) {
        ExpectEcho(*waiting[static_cast<size_t>(i)], 100 + i);
    }
    gate_.Open();
    for (auto& c : held) {
        auto r = c->Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body(), "done");
    }
}

// Requests that arrive together on waiting connections are taken from the event set in one
// go; those behind a held one are still served, each held one gets a worker of its own.
TEST_F(PoolTest, RequestsArrivingTogetherAreServedWhileOthersAreHeld) {
    constexpr int kClients = 12;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(server_.Port()));
        ASSERT_TRUE(clients.back()->Send(Echo(i)));
        ExpectEcho(*clients.back(), i);
    }
    std::this_thread::sleep_for(30ms);  // all of them wait in the event set
    // Every third one is held; the ones held come first in each group of three.
    for (int i = 0; i < kClients; ++i) {
        ASSERT_TRUE(clients[static_cast<size_t>(i)]->Send(i % 3 == 0 ? Req("GET", "/held")
                                                                     : Echo(100 + i)));
    }
    for (int i = 0; i < kClients; ++i) {
        if (i % 3 != 0) {
            ExpectEcho(*clients[static_cast<size_t>(i)], 100 + i);
        }
    }
    ASSERT_TRUE(gate_.AwaitWaiting(kClients / 3));
    gate_.Open();
    for (int i = 0; i < kClients; i += 3) {
        auto r = clients[static_cast<size_t>(i)]->Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body(), "done");
    }
}

// Spare workers end after the linger, and the one that waits in the event set began first:
// when it ends, another takes its place there. A request that comes next is served at once,
// not when the other spare workers' own waits run out (a second and a half later here).
TEST_F(PoolTest, AWorkerLeavingTheEventSetHandsTheWaitOn) {
    http::EngineLimits limits;
    limits.workerLinger = 3s;
    TestServer server([this](http::Engine& e) { Routes(e); }, kSigningKey, 8 << 20, limits);
    constexpr int kHeld = 6;
    std::vector<std::unique_ptr<Client>> held;
    ASSERT_TRUE(HoldWorkers(server.Port(), kHeld, held));
    Client first(server.Port());  // served by one more worker, which then waits in the event set
    ASSERT_TRUE(first.Send(Echo(0)));
    ExpectEcho(first, 0);
    std::this_thread::sleep_for(1500ms);
    gate_.Open();  // six workers go back to wait, behind the one in the event set
    for (auto& c : held) {
        ASSERT_TRUE(c->Read());
    }
    const size_t threads = ThreadCount();
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (ThreadCount() >= threads && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_LT(ThreadCount(), threads) << "no worker ended";

    Client late(server.Port());
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(late.Send(Echo(1)));
    ExpectEcho(late, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 750ms) << "nobody waited in the event set";
}

TEST_F(PoolTest, ShutdownClosesWaitingConnectionsAndLetsARunningRequestFinish) {
    Client idle(server_.Port());
    ASSERT_TRUE(idle.Send(Echo(1)));
    ExpectEcho(idle, 1);
    Client silent(server_.Port());
    Client running(server_.Port());
    ASSERT_TRUE(silent.Connected());
    ASSERT_TRUE(running.Send(Req("GET", "/held")));
    ASSERT_TRUE(gate_.AwaitWaiting(1));

    auto stopped =
        std::async(std::launch::async, [this] { return server_.Engine().Shutdown(5000ms); });
    EXPECT_TRUE(idle.WaitClosed());
    EXPECT_TRUE(silent.WaitClosed());
    EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
    gate_.Open();
    auto r = running.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "done");
    EXPECT_TRUE(running.WaitClosed());
    EXPECT_TRUE(stopped.get());
}

}  // namespace
