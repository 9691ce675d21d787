// The per-thread store of read-buffer blocks: blocks of the common size come back to the
// thread that frees them, a few at most; other sizes go to the heap.
#include "http/read_buffer.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using http::BlockStore;

TEST(BlockStore, KeepsAFewBlocksOfTheCommonSizeAndReusesThem) {
    const size_t before = BlockStore::Kept();
    void* block = BlockStore::Take(BlockStore::kBlockSize);
    BlockStore::Give(block, BlockStore::kBlockSize);
    EXPECT_EQ(BlockStore::Take(BlockStore::kBlockSize), block);  // the same block again
    BlockStore::Give(block, BlockStore::kBlockSize);

    void* other = BlockStore::Take(100);  // another size: never kept
    BlockStore::Give(other, 100);
    EXPECT_EQ(BlockStore::Kept(), std::max<size_t>(before, 1));

    std::vector<void*> many;
    for (size_t i = 0; i < BlockStore::kKept + 3; ++i) {
        many.push_back(BlockStore::Take(BlockStore::kBlockSize));
    }
    EXPECT_EQ(BlockStore::Kept(), 0u);
    for (void* b : many) {
        BlockStore::Give(b, BlockStore::kBlockSize);
    }
    EXPECT_EQ(BlockStore::Kept(), BlockStore::kKept);  // the rest went back to the heap
}

// A buffer released while a connection waits hands its block to the next request's buffer;
// a block freed on another thread stays with that thread.
TEST(BlockStore, ReadBuffersShareBlocksAcrossRequestsAndThreads) {
    http::ReadBuffer first;
    auto space = first.prepare(BlockStore::kBlockSize);
    const void* block = space.data();
    first.shrink_to_fit();
    http::ReadBuffer second;
    EXPECT_EQ(second.prepare(BlockStore::kBlockSize).data(), block);

    size_t keptThere = 0;
    std::thread([&] {
        const size_t before = BlockStore::Kept();
        second.shrink_to_fit();  // freed here
        keptThere = BlockStore::Kept() - before;
    }).join();  // (the thread's store is released as it ends)
    EXPECT_EQ(keptThere, 1u);
}

}  // namespace
