#include "common/secure.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "common/text.hpp"

namespace common {

bool ConstantTimeEqual(const void* a, const void* b, size_t size) {
    const auto* x = static_cast<const volatile unsigned char*>(a);
    const auto* y = static_cast<const volatile unsigned char*>(b);
    unsigned char diff = 0;
    for (size_t i = 0; i < size; ++i) {
        diff |= static_cast<unsigned char>(x[i] ^ y[i]);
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
