#pragma once
// The engine's read buffers. A connection releases its buffer whenever it waits for its next
// request, so that an idle connection holds none; the next request takes one again. Blocks of
// the common first size go back to a small per-thread store instead of the heap, where a block
// this large would take the allocator's slow path on every request.
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <new>

namespace http {

// A few blocks of one size, kept by each thread. A block freed on a thread other than the one
// that took it joins that thread's store; a thread's store goes with the thread.
class BlockStore {
  public:
    static constexpr size_t kBlockSize = 4096;  // the first read of a request or an answer
    static constexpr size_t kKept = 4;          // per thread

    static void* Take(size_t size);
    static void Give(void* block, size_t size) noexcept;
    // Blocks the calling thread keeps (for tests).
    static size_t Kept() noexcept;
};

template <class T>
struct StoreAllocator {
    using value_type = T;
    StoreAllocator() noexcept = default;
    template <class U>
    StoreAllocator(const StoreAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return static_cast<T*>(BlockStore::Take(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept { BlockStore::Give(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const StoreAllocator<U>&) const noexcept {
        return true;
    }
};

using ReadBuffer = boost::beast::basic_flat_buffer<StoreAllocator<char>>;

}  // namespace http
