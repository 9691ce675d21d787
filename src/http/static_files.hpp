#pragma once
// The static file layer: a request whose path names an existing file or directory under the
// root is served from disk and ends there; anything else goes on to the routes. Names are
// always resolved inside the root: ".." cannot climb out, and no symbolic link may lead
// outside it.
#include <sys/types.h>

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
    // API request) goes on to the routes without a lookup on disk. It is read again whenever
    // the folder's modification time is not the one it was read at, and is trusted only once
    // that time is a few seconds old: changes within one tick of the file system's clock
    // leave the time as it was.
    struct TopNames {
        bool read = false;
        dev_t device = 0;  // the folder it lists, and the time it was read at
        ino_t inode = 0;
        timespec modified{};
        bool settled = false;
        std::vector<std::string> names;  // sorted
    };
    struct State {
        std::string root;
        std::mutex mutex;  // guards dir, checkedAt and top
        std::shared_ptr<const RootDir> dir;
        std::time_t checkedAt = 0;
        TopNames top;
        std::shared_ptr<const RootDir> Get();
        // False only when first (a name without "/") is surely absent from the root's top.
        bool MayExist(const RootDir& root, std::string_view first);
        std::shared_ptr<SmallFileCache> cache;
    };
    std::shared_ptr<State> state_;  // shared by the copies the chain keeps
};

// Content type by file name ("" when the extension is unknown).
std::string_view ContentTypeByName(std::string_view name);

}  // namespace http
