#pragma once
// Small helpers for secrets: comparing them without leaking where they differ, wiping them,
// and drawing random bytes from the kernel.
#include <cstddef>

#include "common/result.hpp"

namespace common {

// Equality of two byte ranges of one length, in a time that depends only on the length.
bool ConstantTimeEqual(const void* a, const void* b, size_t size);

// Overwrites the bytes with zeros; the compiler may not drop it as a dead store.
void Cleanse(void* data, size_t size);

// size bytes from the kernel's random source (getrandom); fails only when the kernel has none.
Status RandomBytes(void* out, size_t size);

}  // namespace common
