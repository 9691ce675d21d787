#pragma once
// Small static files kept in memory after their first read. A copy is served only while the
// watch on the file and its folders has seen no change since it was read, or, when it was read
// without a watch, while the name still leads to the same, unchanged file (device, inode, size,
// modification time).
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace http {

class SmallFileCache {
  public:
    static constexpr off_t kFileMax = 64 << 10;
    static constexpr size_t kTotalMax = 2 << 20;
    struct Entry {
        dev_t dev;
        ino_t ino;
        off_t size;
        struct timespec mtime;
        std::string type;
        std::string lastModified;  // the Last-Modified header value
        std::string body;
        uint64_t generation;  // the watch's generation when it was read (FolderWatch)
    };
    static bool Same(const Entry& e, const struct stat& st) {
        return e.dev == st.st_dev && e.ino == st.st_ino && e.size == st.st_size &&
               e.mtime.tv_sec == st.st_mtim.tv_sec && e.mtime.tv_nsec == st.st_mtim.tv_nsec;
    }
    // Reads a small regular file whole; nullptr when it cannot be read whole.
    static std::shared_ptr<const Entry> Read(int fd, const struct stat& st, std::string_view type,
                                             uint64_t generation);

    std::shared_ptr<const Entry> Find(const std::string& rel);
    // Whether a file of this size read for rel would be kept now.
    bool Room(const std::string& rel, off_t size);
    // Keeps the entry unless the cache is full (the file is then served from disk).
    void Put(const std::string& rel, std::shared_ptr<const Entry> entry);
    void Clear();

  private:
    size_t HeldLocked(const std::string& rel) const;  // the size of rel's copy (0: none)

    std::mutex mutex_;  // guards entries_ and total_
    std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_;
    size_t total_ = 0;
};

}  // namespace http
