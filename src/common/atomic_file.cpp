#include "common/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include "common/text.hpp"

namespace common {

namespace {

Error PathError(const char* op, const std::string& path, int errnum) {
    return Fail(std::string(op) + " " + path + ": " + ErrnoText(errnum));
}

std::string DirOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links at the end of the path (a bounded number of hops), so that the
// file a link points to is replaced rather than the link itself.
std::string ResolveLinks(std::string path) {
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            break;
        }
        std::string link(PATH_MAX, '\0');
        const ssize_t n = readlink(path.c_str(), link.data(), link.size());
        if (n <= 0) {
            break;
        }
        link.resize(static_cast<size_t>(n));
        path = link.front() == '/' ? link : DirOf(path) + "/" + link;
    }
    return path;
}

Status WriteContent(int fd, std::string_view content, const std::string& path) {
    while (!content.empty()) {
        const ssize_t n = write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return PathError("write", path, errno);
        }
        content.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Creates a temporary file beside `target` that no one else uses; returns its descriptor.
int CreateTemp(const std::string& target, mode_t mode, std::string& tempPath) {
    static std::atomic<unsigned long> counter{0};
    const std::string prefix =
        DirOf(target) + "/." + BaseOf(target) + ".tmp-" + std::to_string(getpid()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempPath = prefix + std::to_string(counter.fetch_add(1));
        const int fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

Status SyncDir(const std::string& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return PathError("open", dir, errno);
    }
    int rc = fsync(fd);
    const int err = errno;
    close(fd);
    // Some file systems cannot sync a directory; the rename has happened all the same.
    if (rc != 0 && err != EINVAL) {
        return PathError("sync", dir, err);
    }
    return {};
}

Status WriteAtomic(const std::string& path, std::string_view content,
                   std::optional<mode_t> forcedMode) {
    const std::string target = ResolveLinks(path);
    struct stat old {};
    const bool exists = stat(target.c_str(), &old) == 0;

    std::optional<mode_t> finalMode = forcedMode;
    if (!finalMode && exists) {
        finalMode = old.st_mode & 07777;
    }
    // A new file without a given mode is created 0666 and the kernel applies the umask.
    std::string temp;
    const int fd = CreateTemp(target, finalMode ? 0600 : 0666, temp);
    if (fd < 0) {
        return PathError("open", path, errno);
    }

    auto fail = [&](Error e) -> Status {
        if (fd >= 0) {
            close(fd);
        }
        unlink(temp.c_str());
        return e;
    };

    if (exists) {
        struct stat mine {};
        // Keep the owner of the old file; only root can do this, others keep their own (a
        // failed change is no failure of the write).
        if (fstat(fd, &mine) == 0 && (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
            fchown(fd, old.st_uid, old.st_gid) != 0) {
            errno = 0;
        }
    }
    if (finalMode && fchmod(fd, *finalMode) != 0) {
        return fail(PathError("chmod", path, errno));
    }
    if (Status s = WriteContent(fd, content, path); !s) {
        return fail(Fail(s.error()));
    }
    if (fsync(fd) != 0) {
        return fail(PathError("sync", path, errno));
    }
    if (close(fd) != 0) {
        const int err = errno;
        unlink(temp.c_str());
        return PathError("close", path, err);
    }
    if (rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        unlink(temp.c_str());
        return PathError("rename", path, err);
    }
    return SyncDir(DirOf(target));
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view content) {
    return WriteAtomic(path, content, std::nullopt);
}

Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
    return WriteAtomic(path, content, mode & 07777);
}

std::mutex& PathLock(const std::string& path) {
    static std::mutex mapMutex;  // guards locks
    static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
    // Keyed on the file that a write replaces: links at the end are followed as the writer
    // follows them, and the folder is taken by its real path, so two names of one file share
    // one lock.
    std::string file = ResolveLinks(CleanPath(path));
    std::string key = CleanPath(file);
    if (char* real = realpath(DirOf(file).c_str(), nullptr); real != nullptr) {
        key = CleanPath(std::string(real) + "/" + BaseOf(file));
        free(real);
    }
    std::lock_guard guard(mapMutex);
    auto& slot = locks[std::move(key)];
    if (!slot) {
        slot = std::make_unique<std::mutex>();
    }
    return *slot;
}

size_t RemoveStaleTemporaries(const std::string& dir) {
    DIR* folder = opendir(dir.c_str());
    if (folder == nullptr) {
        return 0;
    }
    const std::string own = ".tmp-" + std::to_string(getpid()) + "-";
    size_t removed = 0;
    while (const dirent* entry = readdir(folder)) {
        // ".<name>.tmp-<pid>-<n>", left by a writer that stopped between create and rename.
        const std::string_view name = entry->d_name;
        const size_t mark = name.rfind(".tmp-");
        if (name.size() < 2 || name.front() != '.' || mark == std::string_view::npos || mark == 0 ||
            name.substr(mark, own.size()) == own) {
            continue;
        }
        const std::string_view rest = name.substr(mark + 5);
        const size_t dash = rest.find('-');
        const auto digits = [](std::string_view s) {
            return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
        };
        if (dash == std::string_view::npos || !digits(rest.substr(0, dash)) ||
            !digits(rest.substr(dash + 1)) || entry->d_type == DT_DIR) {
            continue;
        }
        if (unlinkat(dirfd(folder), entry->d_name, 0) == 0) {
            ++removed;
        }
    }
    closedir(folder);
    return removed;
}

}  // namespace common
