#include "common/secure.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/text.hpp"

namespace common {

bool ConstantTimeEqual(const void* a, const void* b, size_t size) {
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    // Every byte is looked at whatever the earlier ones held: the differences are gathered
    // without a branch, and the empty asm keeps the compiler from ending the loop early.
    uint64_t diff = 0;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t u;
        uint64_t v;
        std::memcpy(&u, x + i, 8);
        std::memcpy(&v, y + i, 8);
        diff |= u ^ v;
        asm volatile("" : "+r"(diff));
    }
    for (; i < size; ++i) {
        diff |= static_cast<uint64_t>(x[i] ^ y[i]);
        asm volatile("" : "+r"(diff));
    }
    return diff == 0;
}

void Cleanse(void* data, size_t size) {
    ::explicit_bzero(data, size);
}

Status RandomBytes(void* out, size_t size) {
    auto* at = static_cast<unsigned char*>(out);
    while (size > 0) {
        const ssize_t n = ::getrandom(at, size, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Fail("getrandom: " + ErrnoText(errno));
        }
        at += n;
        size -= static_cast<size_t>(n);
    }
    return {};
}

}  // namespace common
