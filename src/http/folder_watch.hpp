#pragma once
// Knowing, with one cheap system call, that nothing changed in a few folders since a moment.
// An inotify queue watches the folders; the kernel queues an event before the call that made
// the change returns, so an empty queue means that every change finished so far has been
// taken in. Taking changes in moves the generation on, and whatever was read from the folders
// is tagged with the generation taken before the read: it is current while the generation is
// the same and the queue is empty.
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
    // The tag of what was read without a watch: never current. Generations taken while a
    // change is being taken in are this too.
    static constexpr uint64_t kUnwatched = 1;
    // Folders watched at most; past them, files are read without a watch.
    static constexpr size_t kMaxWatches = 256;

    // changed runs whenever changes have been taken in, under the watch's lock: it must not
    // call the watch.
    explicit FolderWatch(std::function<void()> changed = {});
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Watches the root (the descriptor rootFd) and every folder on the way from it to rel, a
    // cleaned path relative to the root ("." or "" for the root alone), and gives the tag for
    // what is read from there next. The tag is kUnwatched when one of the folders cannot be
    // watched: no inotify, a symbolic link on the way, too many folders.
    uint64_t Cover(int rootFd, std::string_view rel);
    // True when nothing changed in the covered folders since the generation was taken.
    bool Unchanged(uint64_t generation);

  private:
    // Empties the queue; true when it held no change (only the ends of watches taken off).
    bool TakeChangesIn();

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
