#pragma once
// The static file layer: a request whose path names an existing file or directory under the
// root is served from disk and ends there; anything else goes on to the routes. Names are
// always resolved inside the root: ".." cannot climb out, and no symbolic link may lead
// outside it.
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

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
    struct State {
        std::string root;
        std::mutex mutex;  // guards dir and checkedAt
        std::shared_ptr<const RootDir> dir;
        std::time_t checkedAt = 0;
        std::shared_ptr<const RootDir> Get();
        std::shared_ptr<SmallFileCache> cache;
    };
    std::shared_ptr<State> state_;  // shared by the copies the chain keeps
};

// Content type by file name ("" when the extension is unknown).
std::string_view ContentTypeByName(std::string_view name);

}  // namespace http
