#pragma once
// The static file layer: a request whose path names an existing file or directory under the
// root is served from disk and ends there; anything else goes on to the routes. Names are
// always resolved inside the root: ".." cannot climb out, and no symbolic link may lead
// outside it.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.hpp"
#include "http/folder_watch.hpp"
#include "http/small_file_cache.hpp"

namespace http {

class StaticFiles {
  public:
    explicit StaticFiles(std::string root);
    // Serves and aborts the chain when the path names something under the root.
    void operator()(Context& ctx) const;

  private:
    // The names at the top of the root, so that a path whose first name is not there (every
    // API request) goes on to the routes without a lookup on disk. The list is current while
    // the root's watch has seen no change since it was read. Without a watch it is read again
    // whenever the folder's modification time is not the one it was read at, and is trusted
    // only once that time is a few seconds old: changes within one tick of the file system's
    // clock leave the time as it was.
    struct TopNames {
        bool read = false;
        uint64_t generation = FolderWatch::kUnwatched;  // the watch's, when it was read
        timespec modified{};                            // the folder's time it was read at
        bool settled = false;
        std::vector<std::string> names;  // sorted
    };
    // One root folder as opened, with what is known of it.
    struct RootDir {
        int fd = -1;       // O_PATH descriptor of the root folder
        std::string real;  // its real path
        dev_t device = 0;
        ino_t inode = 0;
        SmallFileCache cache;
        FolderWatch watch{[this] { cache.Clear(); }};
        std::mutex topMutex;  // guards top
        TopNames top;
        ~RootDir();
        // False only when first (a name without "/") is surely absent from the root's top.
        bool MayExist(std::string_view first);
    };
    struct State {
        std::string root;
        std::mutex mutex;  // guards dir, checkedAt and mounts
        std::shared_ptr<RootDir> dir;
        std::time_t checkedAt = 0;
        int mounts = -1;  // the mount table, polled for changes
        ~State();
        std::shared_ptr<RootDir> Get();
    };
    std::shared_ptr<State> state_;  // shared by the copies the chain keeps
};

// Content type by file name ("" when the extension is unknown).
std::string_view ContentTypeByName(std::string_view name);

}  // namespace http
