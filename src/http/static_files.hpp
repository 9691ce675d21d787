#pragma once
// The static file layer: a request whose path names an existing file or directory under the
// root is served from disk and ends there; anything else goes on to the routes. Names are
// always resolved inside the root: ".." cannot climb out, and no symbolic link may lead
// outside it.
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.hpp"

namespace http {

class SmallFileCache;

class StaticFiles {
  public:
    explicit StaticFiles(std::string root);
    // Serves and aborts the chain when the path names something under the root.
    void operator()(Context& ctx) const;

  private:
    struct RootDir {
        int fd = -1;       // O_PATH descriptor of the root folder
        std::string real;  // its real path
        ~RootDir();
    };
    // The names at the top of the root, so that a path whose first name is not there (every
    // API request) goes on to the routes without a lookup on disk. The folder is looked at
    // again at most every kTopRecheck; the names are read again whenever its modification time
    // is not the one they were read at, and are trusted only once that time is a few seconds
    // old: changes within one tick of the file system's clock leave the time as it was.
    struct TopNames {
        bool read = false;
        dev_t device = 0;  // the folder it lists, and the time it was read at
        ino_t inode = 0;
        timespec modified{};
        bool settled = false;
        std::chrono::steady_clock::time_point recheckAt{};
        std::vector<std::string> names;  // sorted
    };
    struct State {
        std::string root;
        std::mutex mutex;  // guards dir, reopenAt and top
        std::shared_ptr<const RootDir> dir;
        std::chrono::steady_clock::time_point reopenAt{};
        TopNames top;
        // The root folder, and whether first (a name without "/", or "" for the root itself)
        // may be at its top: false only when it surely is not.
        std::shared_ptr<const RootDir> Get(std::string_view first, bool& mayExist);
        bool MayExistLocked(const RootDir& root, std::string_view first,
                            std::chrono::steady_clock::time_point now);
        std::shared_ptr<SmallFileCache> cache;
    };
    std::shared_ptr<State> state_;  // shared by the copies the chain keeps
};

// Content type by file name ("" when the extension is unknown).
std::string_view ContentTypeByName(std::string_view name);

}  // namespace http
