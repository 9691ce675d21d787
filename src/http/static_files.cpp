#include "http/static_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "http/small_file_cache.hpp"
#include "http/util.hpp"

namespace http {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// fstat(2) itself. glibc's fstat() asks fstatat() for an empty name, which the kernel takes in
// as a name before it sees that there is none: a third more time, on every request (the root's
// look in MayExist).
int StatDescriptor(int fd, struct stat& st) {
#if defined(SYS_fstat) && (defined(__x86_64__) || defined(__aarch64__))
    return static_cast<int>(::syscall(SYS_fstat, fd, &st));  // the kernel's struct stat is libc's
#else
    return ::fstat(fd, &st);
#endif
}

std::string HtmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// True when resolved (a real path) lies inside root (a real path).
bool Inside(const std::string& resolved, const std::string& root) {
    return resolved == root ||
           (resolved.size() > root.size() && resolved.compare(0, root.size(), root) == 0 &&
            (root == "/" || resolved[root.size()] == '/'));
}

std::string SniffType(int fd) {
    char buf[512];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    if (n <= 0) {
        return "text/plain; charset=utf-8";
    }
    for (ssize_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(buf[i]);
        if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != 0x1b) {
            return "application/octet-stream";
        }
    }
    return "text/plain; charset=utf-8";
}

struct ByteRange {
    uint64_t start;
    uint64_t length;
};
enum class RangeResult { None, One, Unsatisfiable };

// A single "bytes=a-b" range; several ranges are answered with the whole file.
RangeResult ParseRange(std::string_view header, uint64_t size, ByteRange& out) {
    if (!header.starts_with("bytes=")) {
        return RangeResult::None;
    }
    header.remove_prefix(6);
    if (header.find(',') != std::string_view::npos) {
        return RangeResult::None;
    }
    size_t dash = header.find('-');
    if (dash == std::string_view::npos) {
        return RangeResult::Unsatisfiable;
    }
    std::string a(header.substr(0, dash)), b(header.substr(dash + 1));
    auto num = [](const std::string& s, uint64_t& v) {
        if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        errno = 0;
        v = std::strtoull(s.c_str(), nullptr, 10);
        return errno == 0;
    };
    uint64_t x = 0, y = 0;
    if (a.empty()) {  // suffix range: the last y bytes
        if (!num(b, y) || y == 0 || size == 0) {
            return RangeResult::Unsatisfiable;
        }
        y = std::min(y, size);
        out = {size - y, y};
        return RangeResult::One;
    }
    if (!num(a, x) || x >= size) {
        return RangeResult::Unsatisfiable;
    }
    if (b.empty()) {
        y = size - 1;
    } else if (!num(b, y) || y < x) {
        return RangeResult::Unsatisfiable;
    }
    y = std::min(y, size - 1);
    out = {x, y - x + 1};
    return RangeResult::One;
}

void ServeListing(Context& ctx, Fd& dir) {
    std::vector<std::pair<std::string, bool>> names;  // name, is a directory
    if (DIR* d = ::fdopendir(dir.fd)) {
        dir.fd = -1;  // owned by the DIR stream now
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            struct stat st {};
            bool isDir = ::fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
            names.emplace_back(std::move(name), isDir);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string body = "<pre>\n";
    for (const auto& [n, isDir] : names) {
        // A relative link: "./" keeps a name with ":" from reading as a URL scheme.
        std::string href = boost::urls::encode(n, boost::urls::pchars);
        if (href.find(':') != std::string::npos) {
            href.insert(0, "./");
        }
        std::string slash = isDir ? "/" : "";
        body += "<a href=\"" + HtmlEscape(href) + slash + "\">" + HtmlEscape(n) + slash + "</a>\n";
    }
    body += "</pre>\n";
    ctx.Send(200, "text/html; charset=utf-8", std::move(body));
}

}  // namespace

namespace {

// A request that the cached copy can answer: the whole file, unconditionally.
bool PlainRequest(Context& ctx) {
    return ctx.Header("Range").empty() && ctx.Header("If-Modified-Since").empty() &&
           ctx.Header("If-Unmodified-Since").empty();
}

void SendCached(Context& ctx, const SmallFileCache::Entry& e) {
    ctx.SetHeader("Last-Modified", e.lastModified);
    ctx.SetHeader("Accept-Ranges", "bytes");
    ctx.Send(200, e.type, e.body);
}

// A small file read whole for the cache is tagged with generation, the folder watch's before
// the file was opened.
void ServeFile(Context& ctx, const std::string& file, const Fd& f, const struct stat& st,
               SmallFileCache* cache = nullptr, uint64_t generation = FolderWatch::kUnwatched) {
    auto mtime = std::chrono::system_clock::from_time_t(st.st_mtime);
    std::string_view type = ContentTypeByName(file);
    std::string sniffed;
    if (type.empty()) {
        sniffed = SniffType(f.fd);
        type = sniffed;
    }
    if (cache != nullptr && st.st_size <= SmallFileCache::kFileMax && PlainRequest(ctx)) {
        if (auto entry = SmallFileCache::Read(f.fd, st, type, generation)) {
            cache->Put(file, entry);
            SendCached(ctx, *entry);
            return;
        }
    }
    ctx.SetHeader("Last-Modified", HttpDate(mtime));
    ctx.SetHeader("Accept-Ranges", "bytes");
    // Conditional requests (no ETag is sent, so If-None-Match never matches).
    std::string_view ius = ctx.Header("If-Unmodified-Since");
    if (!ius.empty() && ctx.Header("If-Match").empty()) {
        auto t = ParseHttpDate(ius);
        if (t && mtime > *t) {
            ctx.Send(412, "", "");
            return;
        }
    }
    std::string_view ims = ctx.Header("If-Modified-Since");
    if (!ims.empty() && ctx.Header("If-None-Match").empty() &&
        (ctx.Method() == "GET" || ctx.Method() == "HEAD")) {
        auto t = ParseHttpDate(ims);
        if (t && mtime <= *t) {
            ctx.Send(304, "", "");
            return;
        }
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    std::string_view rangeHeader = ctx.Header("Range");
    if (!rangeHeader.empty()) {
        std::string_view ifRange = ctx.Header("If-Range");
        if (!ifRange.empty()) {
            auto t = ParseHttpDate(ifRange);
            if (!t || mtime > *t) {
                rangeHeader = {};
            }
        }
    }
    ByteRange range{0, size};
    switch (rangeHeader.empty() ? RangeResult::None : ParseRange(rangeHeader, size, range)) {
        case RangeResult::Unsatisfiable:
            ctx.SetHeader("Content-Range", "bytes */" + std::to_string(size));
            ctx.Send(416, "text/plain; charset=utf-8", "invalid range: failed to overlap\n");
            return;
        case RangeResult::One:
            ctx.SetHeader("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                               std::to_string(range.start + range.length - 1) +
                                               "/" + std::to_string(size));
            ctx.SendFile(206, type, f.fd, range.start, range.length);
            return;
        case RangeResult::None:
            ctx.SendFile(200, type, f.fd, 0, size);
            return;
    }
}

// The Location of a redirect to another path of this site, built from the decoded request
// path: percent-encoded, so no control character or quote reaches the header or the HTML
// body, and never starting with "//", which a browser reads as the name of another host.
std::string LocalRedirect(Context& ctx, std::string_view path) {
    std::string location = boost::urls::encode(path, boost::urls::pchars + '/');
    size_t slashes = std::min(location.find_first_not_of('/'), location.size());
    if (slashes > 1) {
        location.erase(0, slashes - 1);
    }
    if (!ctx.RawQuery().empty()) {
        location.append("?").append(ctx.RawQuery());
    }
    return location;
}

}  // namespace

std::string_view ContentTypeByName(std::string_view name) {
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".xml", "text/xml; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".avif", "image/avif"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".eot", "application/vnd.ms-fontobject"},
        {".wasm", "application/wasm"},
        {".pdf", "application/pdf"},
        {".zip", "application/zip"},
        {".gz", "application/gzip"},
        {".mp4", "video/mp4"},
        {".csv", "text/csv; charset=utf-8"},
    };
    size_t dot = name.rfind('.');
    size_t slash = name.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return {};
    }
    std::string ext(name.substr(dot));
    for (char& c : ext) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const auto& [e, t] : kTypes) {
        if (e == ext) {
            return t;
        }
    }
    return {};
}

StaticFiles::StaticFiles(std::string root) : state_(std::make_shared<State>()) {
    state_->root = std::move(root);
}

// The root folder, opened again at most once a second so that a replaced folder is noticed.
// While it is the same folder, what is known of it (its copies, its watch) is kept, unless
// something was mounted or unmounted meanwhile (a folder watch does not see mounts).
std::shared_ptr<StaticFiles::RootDir> StaticFiles::State::Get() {
    std::time_t now = std::time(nullptr);
    std::shared_ptr<RootDir> gone;
    std::lock_guard lock(mutex);
    if (now != checkedAt) {
        checkedAt = now;
        if (mounts < 0) {
            mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        }
        // The mount table reports a change once, to the next poll after it.
        pollfd table{mounts, POLLPRI, 0};
        const bool remounted =
            mounts >= 0 && ::poll(&table, 1, 0) > 0 && (table.revents & (POLLPRI | POLLERR));
        Fd fd{::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
        struct stat st {};
        char buf[PATH_MAX];
        if (fd.fd < 0 || StatDescriptor(fd.fd, st) != 0 ||
            ::realpath(root.c_str(), buf) == nullptr) {
            gone = std::move(dir);
        } else if (!dir || remounted || dir->device != st.st_dev || dir->inode != st.st_ino ||
                   dir->real != buf) {
            gone = std::move(dir);  // (closing its watch may wait: after the lock is let go)
            auto fresh = std::make_shared<RootDir>();
            fresh->fd = std::exchange(fd.fd, -1);
            fresh->real = buf;
            fresh->device = st.st_dev;
            fresh->inode = st.st_ino;
            dir = std::move(fresh);
        }
    }
    return dir;
}

namespace {

// How far from now the folder's modification time must be before a listing read after it is
// trusted.
constexpr std::time_t kSettleSeconds = 2;

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool StaticFiles::RootDir::MayExist(std::string_view first) {
    uint64_t listed = FolderWatch::kUnwatched;
    {
        std::lock_guard lock(topMutex);
        if (top.read) {
            listed = top.generation;
        }
    }
    if (watch.Unchanged(listed)) {
        std::lock_guard lock(topMutex);
        if (top.read && top.generation == listed) {
            return std::binary_search(top.names.begin(), top.names.end(), first);
        }
    }
    struct stat st {};
    if (StatDescriptor(fd, st) != 0) {
        return true;
    }
    std::lock_guard lock(topMutex);
    if (!top.read || top.generation != FolderWatch::kUnwatched || !top.settled ||
        !SameTime(top.modified, st.st_mtim)) {
        // Read again. The watch's generation and the folder's time are taken before the
        // listing: a change during the read moves them on, and the next request reads once
        // more.
        top.read = false;
        top.names.clear();
        uint64_t generation = watch.Cover(fd, {});
        int dirFd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* d = dirFd >= 0 ? ::fdopendir(dirFd) : nullptr;
        if (d == nullptr) {
            if (dirFd >= 0) {
                ::close(dirFd);
            }
            return true;
        }
        while (const dirent* e = ::readdir(d)) {
            top.names.emplace_back(e->d_name);
        }
        ::closedir(d);
        std::sort(top.names.begin(), top.names.end());
        top.read = true;
        top.generation = generation;
        top.modified = st.st_mtim;
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        // A time far in the future (a clock set back since) is as safe as one in the past:
        // a change now moves it to now.
        top.settled =
            std::abs(static_cast<long long>(now.tv_sec - st.st_mtim.tv_sec)) > kSettleSeconds;
    }
    return std::binary_search(top.names.begin(), top.names.end(), first);
}

StaticFiles::RootDir::~RootDir() {
    if (fd >= 0) {
        ::close(fd);
    }
}

StaticFiles::State::~State() {
    if (mounts >= 0) {
        ::close(mounts);
    }
}

namespace {

// Opens rel (relative, cleaned) beneath the root without following anything out of it.
// openat2 with RESOLVE_BENEATH does it in one call; kernels older than 5.6, and paths through
// absolute links, resolve the real path and compare instead.
int OpenBeneath(int rootFd, const std::string& rootReal, const std::string& rel) {
    static std::atomic<bool> noOpenat2{false};
    constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;  // O_NONBLOCK: a FIFO never blocks
    if (!noOpenat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = kFlags;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        long fd = ::syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how);
        // EXDEV: an absolute link or a ".." on the way, which may still end inside the root.
        if (fd >= 0 || (errno != ENOSYS && errno != EXDEV)) {
            return static_cast<int>(fd);
        }
        if (errno == ENOSYS) {
            noOpenat2 = true;
        }
    }
    std::string full = rel == "." ? rootReal : rootReal + "/" + rel;
    char buf[PATH_MAX];
    if (::realpath(full.c_str(), buf) == nullptr) {
        return -1;
    }
    if (!Inside(buf, rootReal)) {
        errno = EXDEV;
        return -1;
    }
    return ::open(buf, kFlags);
}

}  // namespace

void StaticFiles::operator()(Context& ctx) const {
    const std::string& urlPath = ctx.Path();
    if (urlPath.find('\0') != std::string::npos) {
        return;
    }
    auto root = state_->Get();
    if (!root) {
        return;
    }
    std::string cleaned = common::CleanRootedPath(urlPath);
    std::string rel = cleaned == "/" ? std::string(".") : cleaned.substr(1);
    bool cacheable = urlPath.back() != '/' && !urlPath.ends_with("/index.html");
    bool plain = cacheable && PlainRequest(ctx);
    if (plain) {
        if (auto hit = root->cache.Find(rel)) {
            // A copy read under the watch is current while the watch has seen no change; one
            // read without it is compared with the file the name leads to now.
            struct stat st {};
            if (root->watch.Unchanged(hit->generation) ||
                (hit->generation == FolderWatch::kUnwatched &&
                 ::fstatat(root->fd, rel.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode) &&
                 SmallFileCache::Same(*hit, st))) {
                ctx.Abort();
                SendCached(ctx, *hit);
                return;
            }
        }
    }
    if (rel != "." && !root->MayExist(std::string_view(rel).substr(0, rel.find('/')))) {
        return;  // not there: the routes answer
    }
    // The watch covers the file's folders before it is opened, so that a change from here on
    // is seen.
    uint64_t generation = plain ? root->watch.Cover(root->fd, rel) : FolderWatch::kUnwatched;
    Fd f{OpenBeneath(root->fd, root->real, rel)};
    if (f.fd < 0) {
        if (errno != EACCES && errno != EPERM) {
            return;  // not there (or outside the root): the routes answer
        }
        ctx.Abort();
        ctx.Send(403, "text/plain; charset=utf-8", "403 Forbidden\n");
        return;
    }
    struct stat st {};
    if (StatDescriptor(f.fd, st) != 0) {
        return;
    }

    ctx.Abort();
    bool trailing = urlPath.size() > 1 && urlPath.back() == '/';
    if (urlPath.size() >= 11 && urlPath.ends_with("/index.html")) {
        ctx.Redirect(301, LocalRedirect(ctx, urlPath.substr(0, urlPath.size() - 10)));
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        if (urlPath.back() != '/') {
            ctx.Redirect(301, LocalRedirect(ctx, urlPath + "/"));
            return;
        }
        std::string indexRel = rel == "." ? "index.html" : rel + "/index.html";
        Fd index{OpenBeneath(root->fd, root->real, indexRel)};
        struct stat ist {};
        if (index.fd >= 0 && StatDescriptor(index.fd, ist) == 0 && S_ISREG(ist.st_mode)) {
            ServeFile(ctx, indexRel, index, ist);
            return;
        }
        ServeListing(ctx, f);
        return;
    }
    if (trailing) {
        ctx.Redirect(301, LocalRedirect(ctx, urlPath.substr(0, urlPath.size() - 1)));
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        ctx.Send(403, "text/plain; charset=utf-8", "403 Forbidden\n");
        return;
    }
    // A copy kept in memory follows the file's content through a watch on the file itself,
    // and its name through the folders' watches. The file is looked at once more after its
    // watch is in place: a write between the first look and the watch is not heard, and the
    // size first seen is the size read. A name that is a link leads to a file in a folder
    // that nobody watches: such a copy is compared with the file on every answer instead.
    if (generation != FolderWatch::kUnwatched && root->cache.Room(rel, st.st_size)) {
        struct stat named {};
        struct stat watched {};
        if (::fstatat(root->fd, rel.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            named.st_dev != st.st_dev || named.st_ino != st.st_ino ||
            !root->watch.WatchFile(f.fd) || StatDescriptor(f.fd, watched) != 0 ||
            watched.st_size != st.st_size || !SameTime(watched.st_mtim, st.st_mtim)) {
            generation = FolderWatch::kUnwatched;
        }
    }
    ServeFile(ctx, rel, f, st, cacheable ? &root->cache : nullptr, generation);
}

}  // namespace http
