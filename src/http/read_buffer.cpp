/*
 * Keeps up to kKept blocks of exactly kBlockSize in a store per thread: Take hands back the block
 * given most recently, and any other size or an empty store goes to operator new. Give sends a
 * block to the heap when the store is full or its thread is ending.
 */
#include "http/read_buffer.hpp"

#include <array>

namespace http {

namespace {

struct Store {
    std::array<void*, BlockStore::kKept> blocks{};
    size_t count = 0;
    bool gone = false;  // the thread is ending: blocks go straight to the heap
    ~Store() {
        for (size_t i = 0; i < count; ++i) {
            ::operator delete(blocks[i]);
        }
        count = 0;
        // Set so that a Give running after this destructor deletes its block instead of storing
        // it.
        gone = true;
    }
};

thread_local Store tStore;

}  // namespace

void* BlockStore::Take(size_t size) {
    if (size == kBlockSize && tStore.count > 0) {
        return tStore.blocks[--tStore.count];
    }
    return ::operator new(size);
}

void BlockStore::Give(void* block, size_t size) noexcept {
    if (size == kBlockSize && tStore.count < kKept && !tStore.gone) {
        tStore.blocks[tStore.count++] = block;
        return;
    }
    ::operator delete(block);
}

size_t BlockStore::Kept() noexcept {
    return tStore.count;
}

}  // namespace http
