#pragma once
// Knowing, with one cheap system call, that nothing changed in a few folders and files since a
// moment. An inotify queue watches the names in the folders and the content of the files; the
// kernel queues an event before the call that made the change returns, so an empty queue
// means that every change finished so far has been taken in. Taking changes in moves the
// generation on, and whatever was read is tagged with the generation taken before the read:
// it is current while the generation is the same and the queue is empty.
//
// Not seen: writes through a shared memory mapping, changes made on another machine (a
// network file system) and mounts (the static layer looks at those once a second).
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace http {

class FolderWatch {
  public:
    // The tag of what was read without a watch: never current.
    static constexpr uint64_t kUnwatched = 1;
    // Folders and files watched at most; past them, files are read without a watch.
    static constexpr size_t kMaxWatches = 1024;

    // changed runs whenever changes have been taken in, under the watch's lock: it must not
    // call the watch.
    explicit FolderWatch(std::function<void()> changed = {});
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Watches the names in the root (the descriptor rootFd) and in every folder on the way
    // from it to rel, a path relative to the root ("." or "" for the root alone), and gives
    // the tag for what is read from there next. The tag is kUnwatched when one of the folders
    // cannot be watched: no inotify, a symbolic link on the way, too many watches.
    uint64_t Cover(int rootFd, std::string_view rel);
    // Watches the content of the open file fd, whichever of its names is written. Call it
    // before reading the file; false when it cannot be watched.
    bool WatchFile(int fd);
    // True when nothing changed in what is watched since the generation was taken.
    bool Unchanged(uint64_t generation);

  private:
    // Empties the queue; true when it held no change (only the ends of watches taken off).
    bool TakeChangesIn();
    bool Full() const;

    int fd_ = -1;
    // Even while settled; odd while changes are being taken in.
    std::atomic<uint64_t> generation_{0};
    std::mutex mutex_;  // guards reading the queue, folders_, watches_ and removed_
    std::unordered_map<std::string, int> folders_;  // covered folder (relative) -> watch
    std::unordered_set<int> watches_;               // every watch the queue holds
    std::unordered_set<int> removed_;  // watches taken off here, whose last event is to come
    std::function<void()> changed_;
};

}  // namespace http
