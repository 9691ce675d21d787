#include "logs/zip_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "common/text.hpp"

namespace logs {

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

std::string SysError(const char* op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + common::ErrnoText(err);
}

// Names in the folder in ascending byte order (without "." and ".."); empty when unreadable.
std::vector<std::string> SortedNames(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return names;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") {
            names.emplace_back(n);
        }
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

class Writer {
  public:
    Writer(zipFile zip, size_t rootLength, const DiagnosticFunc& diagnostic)
        : zip_(zip), rootLength_(rootLength), diagnostic_(diagnostic), buffer_(kCopyBuffer) {}

    // The root itself may be a link to the folder; below it, links are not followed.
    void Walk(const std::string& path, bool isRoot = false) {
        struct stat st {};
        if ((isRoot ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
            return;  // vanished between listing and examining
        }
        if (S_ISDIR(st.st_mode)) {
            for (const std::string& name : SortedNames(path)) {
                Walk(path == "/" ? "/" + name : path + "/" + name);
            }
            return;
        }
        AddFile(path);
    }

  private:
    void Diagnose(const char* format, const std::string& text) {
        if (diagnostic_) {
            std::string line = format;
            line.replace(line.find("%s"), 2, text);
            diagnostic_(line);
        }
    }

    void AddFile(const std::string& path) {
        // Non-blocking, so that a FIFO or a device cannot hold the export.
        Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
        const int openErr = errno;
        struct stat st {};
        std::string openFailure;
        if (file.fd < 0) {
            openFailure = SysError("open", path, openErr);
        } else if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            openFailure = "open " + path + ": not a regular file";
        }

        const std::string name = path.substr(rootLength_);
        zip_fileinfo info{};
        const int zip64 = st.st_size >= 0xffffffffLL ? 1 : 0;
        if (zipOpenNewFileInZip64(zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                  Z_DEFLATED, Z_DEFAULT_COMPRESSION, zip64) != ZIP_OK) {
            Diagnose("Create failed: %s\n", "zip: cannot add entry " + name);
            return;
        }
        if (!openFailure.empty()) {
            Diagnose("Open failed: %s\n", openFailure);
            zipCloseFileInZip(zip_);
            return;
        }
        ::fcntl(file.fd, F_SETFL, O_RDONLY);  // regular file: ordinary blocking reads
        for (;;) {
            const ssize_t n = ::read(file.fd, buffer_.data(), buffer_.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                Diagnose("Copy failed: %s\n", SysError("read", path, errno));
                break;
            }
            if (n == 0) {
                break;
            }
            if (zipWriteInFileInZip(zip_, buffer_.data(), static_cast<unsigned>(n)) != ZIP_OK) {
                Diagnose("Copy failed: %s\n", "zip: cannot write entry " + name);
                break;
            }
        }
        zipCloseFileInZip(zip_);
    }

    zipFile zip_;
    size_t rootLength_;
    const DiagnosticFunc& diagnostic_;
    std::vector<char> buffer_;
};

}  // namespace

common::Status ZipDir(const std::string& root, const std::string& target,
                      const DiagnosticFunc& diagnostic) {
    auto fail = [&](const std::string& text) {
        if (diagnostic) {
            diagnostic("Create zip file failed: " + text + "\n");
        }
        return common::Fail(text);
    };
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return fail(SysError("open", target, errno));
    }
    ::close(fd);
    zipFile zip = zipOpen64(target.c_str(), APPEND_STATUS_CREATE);
    if (zip == nullptr) {
        return fail("open " + target + ": cannot start the archive");
    }
    std::string base = root;
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    Writer writer(zip, base == "/" ? 0 : base.size(), diagnostic);
    writer.Walk(base, true);
    zipClose(zip, nullptr);
    return {};
}

}  // namespace logs
