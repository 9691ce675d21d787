#include "accounts/throttle.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(HashSlotsTest, AFullQueueFailsFastAndGuardsAlwaysGiveBack) {
    accounts::HashSlots slots(2, 1, 50ms);
    {
        accounts::SlotGuard a(slots);
        accounts::SlotGuard b(slots);
        ASSERT_TRUE(a.Held() && b.Held());
        // The one place in the queue times out; with it taken, a further check fails at once.
        const auto start = Clock::now();
        accounts::SlotGuard waits(slots);
        EXPECT_FALSE(waits.Held());
        EXPECT_GE(Clock::now() - start, 40ms);
    }
    // A check that throws still gives its slot back: two such failures must not hang logins.
    for (int i = 0; i < 3; ++i) {
        try {
            accounts::SlotGuard g(slots);
            ASSERT_TRUE(g.Held());
            throw std::runtime_error("boom");
        } catch (const std::runtime_error&) {
        }
    }
    accounts::SlotGuard a(slots);
    accounts::SlotGuard b(slots);
    EXPECT_TRUE(a.Held() && b.Held());
}

TEST(FailureThrottleTest, FiveFailuresInAMinuteThrottleOneAddress) {
    accounts::FailureThrottle throttle(5, std::chrono::seconds(60), 3);
    const auto t0 = Clock::now();
    for (int i = 0; i < 4; ++i) {
        throttle.RecordFailure("10.0.0.1", t0 + std::chrono::seconds(i));
    }
    EXPECT_FALSE(throttle.Throttled("10.0.0.1", t0 + 5s));
    throttle.RecordFailure("10.0.0.1", t0 + 5s);
    EXPECT_TRUE(throttle.Throttled("10.0.0.1", t0 + 6s));
    EXPECT_FALSE(throttle.Throttled("10.0.0.2", t0 + 6s));
    // The oldest failure leaves the window.
    EXPECT_FALSE(throttle.Throttled("10.0.0.1", t0 + 61s));
    // A success forgets the address.
    for (int i = 0; i < 5; ++i) {
        throttle.RecordFailure("10.0.0.3", t0 + 70s);
    }
    throttle.Forget("10.0.0.3");
    EXPECT_FALSE(throttle.Throttled("10.0.0.3", t0 + 71s));
    // The table holds at most three addresses: the one failed longest ago goes first.
    for (const char* a : {"a", "b", "c", "d"}) {
        for (int i = 0; i < 5; ++i) {
            throttle.RecordFailure(a, t0 + 100s + std::chrono::seconds(a[0] - 'a'));
        }
    }
    EXPECT_FALSE(throttle.Throttled("a", t0 + 104s));
    EXPECT_TRUE(throttle.Throttled("d", t0 + 104s));
}

}  // namespace
