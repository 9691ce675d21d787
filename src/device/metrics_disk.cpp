// Partitions from the mount table, their physical file-system types from /proc/filesystems,
// and disk usage by statvfs.
#include <limits.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unordered_set>

#include "common/kvfile.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "device/metrics.hpp"
#include "device/proc_text.hpp"

namespace device::metrics {

namespace {

// Mount table fields escape blank, tab, line feed and backslash as \ooo.
std::string Unescape(std::string_view s) {
    // Decodes only a backslash followed by three octal digits whose first is 0-3, so the value
    // fits a byte: "my\040disk" gives "my disk". Any other backslash is copied as it is.
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
            s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out.push_back(
                static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The mount table our process sees (the one statvfs works in), else init's.
common::Result<std::vector<PartitionStat>> MountTable() {
    auto text = common::ReadWholeFile(common::DevicePath("/proc/self/mounts"));
    if (!text.ok()) {
        // Fallback when the process's own table cannot be read.
        text = common::ReadWholeFile(common::DevicePath("/proc/1/mounts"));
    }
    if (!text.ok()) {
        return common::Fail(text.error());
    }
    std::vector<PartitionStat> mounts;
    detail::ForEachLine(*text, [&](std::string_view line) {
        // The first four blank-separated fields are device, mount point, type and options. Lines
        // with fewer fields are skipped, and only the first two are unescaped.
        std::string_view field[4];
        for (auto& f : field) {
            // Trimming at each step skips the run of blanks before the next field.
            line = common::TrimSpace(line);
            size_t end = line.find_first_of(" \t");
            f = line.substr(0, end);
            line = end == std::string_view::npos ? std::string_view() : line.substr(end);
        }
        if (field[3].empty()) {
            return;
        }
        mounts.push_back(
            {Unescape(field[0]), Unescape(field[1]), std::string(field[2]), std::string(field[3])});
    });
    return mounts;
}

// File-system types that need a block device: the lines of /proc/filesystems without "nodev".
common::Result<std::unordered_set<std::string>> PhysicalTypes() {
    auto text = common::ReadWholeFile(common::DevicePath("/proc/filesystems"));
    if (!text.ok()) {
        return common::Fail(text.error());
    }
    std::unordered_set<std::string> types;
    detail::ForEachLine(*text, [&](std::string_view line) {
        // Type names on the other lines follow leading white space, which the trim removes.
        if (line.substr(0, 5) == "nodev") {
            return;
        }
        std::string_view name = common::TrimSpace(line);
        if (!name.empty()) {
            types.emplace(name);
        }
    });
    return types;
}

// Compares whole path components: "/data" holds "/data" and "/data/x" but not "/database". The
// root holds every path.
bool Under(std::string_view path, std::string_view mountpoint) {
    if (mountpoint == "/") {
        return true;
    }
    return path.substr(0, mountpoint.size()) == mountpoint &&
           (path.size() == mountpoint.size() || path[mountpoint.size()] == '/');
}

// The type of the last-mounted file system whose mount point holds the path.
std::string FsTypeOf(const std::string& path) {
    char resolved[PATH_MAX];
    // Resolving links lets a path reached through a symbolic link find its real mount point. On
    // failure the path is used as given.
    std::string real = ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
    auto mounts = MountTable();
    if (!mounts.ok()) {
        return {};
    }
    const PartitionStat* best = nullptr;
    for (const PartitionStat& m : *mounts) {
        if (Under(real, m.mountpoint) &&
            (best == nullptr || m.mountpoint.size() >= best->mountpoint.size())) {
            best = &m;
        }
    }
    return best != nullptr ? best->fstype : std::string();
}

double Percent(uint64_t part, uint64_t whole) {
    // A zero whole gives 0 rather than dividing by zero.
    return whole == 0 ? 0 : static_cast<double>(part) / static_cast<double>(whole) * 100;
}

}  // namespace

common::Result<std::vector<PartitionStat>> Partitions() {
    auto types = PhysicalTypes();
    if (!types.ok()) {
        return common::Fail(types.error());
    }
    auto mounts = MountTable();
    if (!mounts.ok()) {
        return common::Fail(mounts.error());
    }
    std::vector<PartitionStat> out;
    for (PartitionStat& m : *mounts) {
        // Entries whose device is "none" are dropped even when their type is physical.
        if (m.device != "none" && types->count(m.fstype) != 0) {
            out.push_back(std::move(m));
        }
    }
    return out;
}

common::Result<UsageStat> DiskUsage(const std::string& path) {
    struct statvfs fs;
    if (::statvfs(path.c_str(), &fs) != 0) {
        return common::Fail(detail::SysError("statvfs", path, errno));
    }
    UsageStat u;
    u.path = path;
    u.fstype = FsTypeOf(path);
    // f_blocks counts in units of f_frsize. f_bsize is used only when f_frsize is 0.
    const uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    u.total = static_cast<uint64_t>(fs.f_blocks) * unit;
    // Blocks reserved for the superuser are counted neither as free nor as used. With 100 blocks,
    // f_bfree 20 and f_bavail 15, used is 80, free is 15 and usedPercent is 80 / 95, about 84.2.
    u.free = static_cast<uint64_t>(fs.f_bavail) * unit;
    u.used = static_cast<uint64_t>(fs.f_blocks - fs.f_bfree) * unit;
    u.usedPercent = Percent(u.used, u.used + u.free);
    u.inodesTotal = fs.f_files;
    u.inodesFree = fs.f_ffree;
    // Guards against wrapping if the free count exceeds the total.
    u.inodesUsed = fs.f_files >= fs.f_ffree ? fs.f_files - fs.f_ffree : 0;
    u.inodesUsedPercent = Percent(u.inodesUsed, u.inodesTotal);
    return u;
}

}  // namespace device::metrics
