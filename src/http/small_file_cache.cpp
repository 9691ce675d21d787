/*
 * Keeps whole copies of small files in memory, keyed by their relative name and bounded by a
 * per-file and a total byte limit. Read builds an entry from an open descriptor and its stat
 * without touching the shared map; Find, Room, Put and Clear share entries_ and total_ under
 * mutex_. Room can be asked before reading, and Put checks the limit again on insertion.
 */
#include "http/small_file_cache.hpp"

#include <unistd.h>

#include <chrono>

#include "http/util.hpp"

namespace http {

std::shared_ptr<const SmallFileCache::Entry> SmallFileCache::Read(int fd, const struct stat& st,
                                                                  std::string_view type,
                                                                  uint64_t generation) {
    auto e = std::make_shared<Entry>();
    e->dev = st.st_dev;
    e->ino = st.st_ino;
    e->size = st.st_size;
    e->mtime = st.st_mtim;
    e->generation = generation;
    e->type = std::string(type);
    e->lastModified = HttpDate(std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec));
    e->body.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < e->body.size()) {
        ssize_t n =
            ::pread(fd, e->body.data() + done, e->body.size() - done, static_cast<off_t>(done));
        // Zero or an error before the stat's size is reached (the file shrank, or a failed read)
        // drops the entry, so a partial body is never kept.
        if (n <= 0) {
            return nullptr;
        }
        done += static_cast<size_t>(n);
    }
    return e;
}

std::shared_ptr<const SmallFileCache::Entry> SmallFileCache::Find(const std::string& rel) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rel);
    return it == entries_.end() ? nullptr : it->second;
}

size_t SmallFileCache::HeldLocked(const std::string& rel) const {
    auto it = entries_.find(rel);
    return it == entries_.end() ? 0 : it->second->body.size();
}

bool SmallFileCache::Room(const std::string& rel, off_t size) {
    if (size > kFileMax) {
        return false;
    }
    std::lock_guard lock(mutex_);
    // The bytes of rel's current copy are subtracted first, since they would be replaced: with the
    // cache full at 2 MiB and rel holding 10 KiB, a new 10 KiB copy still fits.
    return total_ - HeldLocked(rel) + static_cast<size_t>(size) <= kTotalMax;
}

void SmallFileCache::Put(const std::string& rel, std::shared_ptr<const Entry> entry) {
    std::lock_guard lock(mutex_);
    const size_t old = HeldLocked(rel);
    // Checked again because other threads may have added copies since Room answered; a refused
    // entry is still served to this request.
    if (total_ - old + entry->body.size() > kTotalMax) {
        return;
    }
    total_ = total_ - old + entry->body.size();
    entries_[rel] = std::move(entry);
}

void SmallFileCache::Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    total_ = 0;
}

}  // namespace http
