#include "accounts/lookup_buffer.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace accounts {
namespace {

// A lookup that needs `need` bytes: ERANGE below, then writes its entry and succeeds.
TEST(LookupBuffer, GrowsUntilTheEntryFitsAndStopsAtTheCap) {
    struct Case {
        size_t need;
        int failure;  // answered instead of success once the entry fits (0: none)
        bool ok;
        int calls;
    };
    const Case cases[] = {
        {10, 0, true, 1},
        {LookupBuffer::kFirstSize, 0, true, 1},
        {LookupBuffer::kFirstSize + 1, 0, true, 2},
        {LookupBuffer::kMaxSize, 0, true, 11},
        {LookupBuffer::kMaxSize + 1, 0, false, 11},  // never fits: gives up at the cap
        {10, EIO, false, 1},                         // another error ends at once
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.need);
        LookupBuffer buffer;
        int calls = 0;
        const bool ok = buffer.Run([&](char* bytes, size_t size) {
            ++calls;
            if (size < c.need) {
                return ERANGE;
            }
            std::memset(bytes, 'x', c.need);
            return c.failure;
        });
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(calls, c.calls);
    }
}

}  // namespace
}  // namespace accounts
