#include "http/folder_watch.hpp"

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace http {

namespace {

// A folder: every change of what its names lead to, and of who may open them (the content of
// its files is watched on the files kept, so that writes to others, a log archive growing
// say, queue nothing).
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// A file: its content and its attributes (its time, its links), through any of its names.
constexpr uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// Reads of the queue per taking in; a writer that queues faster is taken in by the next look.
constexpr int kMaxReads = 64;

}  // namespace

FolderWatch::FolderWatch(std::function<void()> changed)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), changed_(std::move(changed)) {}

FolderWatch::~FolderWatch() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

uint64_t FolderWatch::Cover(int rootFd, std::string_view rel) {
    if (fd_ < 0) {
        return kUnwatched;
    }
    if (rel == ".") {
        rel = {};
    }
    std::lock_guard lock(mutex_);
    // The root, then every folder on the way: for "a/b/f", "", "a" and "a/b".
    std::string_view folder;
    size_t scan = 0;
    for (;;) {
        if (!folders_.contains(std::string(folder))) {
            if (Full()) {
                return kUnwatched;
            }
            // The root through its descriptor, so that a folder moved into its place since
            // it was opened is not the one watched. Below it no link is followed: a folder
            // reached through one is not watched (its own folder would have to be).
            std::string path = "/proc/self/fd/" + std::to_string(rootFd);
            uint32_t mask = kFolderEvents;
            if (!folder.empty()) {
                path.append("/").append(folder);
                mask |= IN_DONT_FOLLOW;
            }
            int wd = ::inotify_add_watch(fd_, path.c_str(), mask);
            if (wd < 0) {
                return kUnwatched;
            }
            watches_.insert(wd);
            folders_.emplace(folder, wd);
        }
        const size_t slash = rel.find('/', scan);
        if (slash == std::string_view::npos) {
            // Taken under the lock: a change taken in from here on moves it on, and one taken
            // in before has had its folders watched anew above.
            return generation_.load();
        }
        folder = rel.substr(0, slash);
        scan = slash + 1;
    }
}

bool FolderWatch::WatchFile(int fd) {
    if (fd_ < 0) {
        return false;
    }
    std::lock_guard lock(mutex_);
    if (Full()) {
        return false;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int wd = ::inotify_add_watch(fd_, path.c_str(), kFileEvents);
    if (wd < 0) {
        return false;
    }
    watches_.insert(wd);
    return true;
}

bool FolderWatch::Full() const {
    // Two names of one folder (a file system that ignores case) share a watch.
    return watches_.size() >= kMaxWatches || folders_.size() >= kMaxWatches;
}

bool FolderWatch::Unchanged(uint64_t generation) {
    if (fd_ < 0 || (generation & 1) != 0) {
        return false;
    }
    int queued = 0;
    if (::ioctl(fd_, FIONREAD, &queued) != 0) {
        return false;
    }
    if (queued != 0 && !TakeChangesIn()) {
        return false;
    }
    // A change taken in by another thread emptied the queue after moving the generation on.
    return generation_.load() == generation;
}

bool FolderWatch::TakeChangesIn() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        return false;  // another thread takes them in; until it is done the generation is odd
    }
    const uint64_t before = generation_.fetch_add(1);  // odd before an event leaves the queue
    bool changed = false;
    bool moved = false;  // a folder on some covered way may be another one now
    bool emptied = false;
    alignas(inotify_event) char buf[4096];
    for (int reads = 0; reads < kMaxReads; ++reads) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) {
            emptied = n < 0 && errno == EAGAIN;  // (interrupted: the next look takes the rest in)
            break;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if ((e->mask & IN_IGNORED) != 0) {
                watches_.erase(e->wd);
                if (removed_.erase(e->wd) != 0) {
                    continue;  // the end of a watch taken off below
                }
            }
            if ((e->mask & IN_Q_OVERFLOW) != 0) {
                removed_.clear();  // their ends may be lost: a late one counts as a change
            }
            changed = true;
            // A name created (a folder too), or anything written or changed in place, leaves
            // every folder on a covered way as it was; anything else may have put another
            // folder (or a link) in one's place.
            const uint32_t kind = e->mask & ~IN_ISDIR;
            if ((kind & ~(IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) != 0) {
                moved = true;
            }
        }
    }
    if (moved) {
        // Watch again from scratch: each folder is watched anew on the next Cover.
        for (int wd : watches_) {
            if (::inotify_rm_watch(fd_, wd) == 0) {
                removed_.insert(wd);
            }
        }
        watches_.clear();
        folders_.clear();
    }
    if (!changed) {
        generation_.store(before);  // only the ends of watches taken off here: tags stay
        return emptied;
    }
    if (changed_) {
        changed_();
    }
    generation_.fetch_add(1);
    return false;
}

}  // namespace http
