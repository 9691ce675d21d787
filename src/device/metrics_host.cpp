// Host information: names, times and process count from /proc, the distribution from
// /etc/os-release, a simple detection of containers and virtual machines.
#include <dirent.h>
#include <limits.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "common/kvfile.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "device/metrics.hpp"
#include "device/proc_text.hpp"

namespace device::metrics {

namespace {

// An unreadable file gives "", so each caller's fallback applies.
std::string ReadTrimmed(std::string_view absolutePath) {
    auto text = common::ReadWholeFile(common::DevicePath(absolutePath));
    return text.ok() ? std::string(common::TrimSpace(*text)) : std::string();
}

std::string Unquote(std::string s) {
    // Quotes are removed only when both ends carry the same quote character; '"x' stays unchanged.
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
        s = s.substr(1, s.size() - 2);
    }
    return s;
}

// Processes are counted in the proc file system that holds /proc/self, so that a device
// tree which links proc/self to the live /proc/self counts the live processes.
uint64_t CountProcesses() {
    std::string dir = common::DevicePath("/proc");
    char resolved[PATH_MAX];
    // Resolving proc/self gives the process's directory in whichever proc file system it points
    // to; its parent directory is the one counted.
    if (::realpath(common::DevicePath("/proc/self").c_str(), resolved) != nullptr) {
        std::string self = resolved;
        dir = self.substr(0, self.rfind('/'));
        // A resolved path directly under the root leaves no text before its slash, so the root
        // itself is used.
        if (dir.empty()) {
            dir = "/";
        }
    }
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return 0;
    }
    uint64_t count = 0;
    while (const dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        if (*n == '\0') {
            continue;
        }
        bool digits = true;
        // Only names made entirely of digits count as processes, so ".", ".." and "self" are left
        // out.
        for (const char* p = n; *p != '\0'; ++p) {
            digits = digits && std::isdigit(*p);
        }
        if (digits) {
            ++count;
        }
    }
    ::closedir(d);
    return count;
}

void Distribution(HostStat& h) {
    auto release = common::ReadINI(common::DevicePath("/etc/os-release"));
    if (!release.status.ok()) {
        // The second file is tried only when the first could not be read.
        release = common::ReadINI(common::DevicePath("/usr/lib/os-release"));
    }
    auto get = [&](const char* key) {
        auto it = release.map.find(key);
        return it == release.map.end() ? std::string() : Unquote(it->second);
    };
    h.platform = get("ID");
    h.platformVersion = get("VERSION_ID");
    // The family is the first distribution the platform says it is like (ubuntu: debian).
    std::string like = get("ID_LIKE");
    // "rhel fedora" gives "rhel". With no ID_LIKE, the family is the platform itself.
    h.platformFamily = like.empty() ? h.platform : like.substr(0, like.find(' '));
}

void Virtualization(HostStat& h) {
    std::string cgroup = ReadTrimmed("/proc/self/cgroup");
    // The checks run in order and the first match wins. DMI names are consulted only when the
    // cgroup text and the marker file show no container.
    if (common::FileExist(common::DevicePath("/.dockerenv")) ||
        cgroup.find("docker") != std::string::npos) {
        h.virtualizationSystem = "docker";
    } else if (cgroup.find("lxc") != std::string::npos) {
        h.virtualizationSystem = "lxc";
    } else if (cgroup.find("kubepods") != std::string::npos) {
        h.virtualizationSystem = "kubepods";
    } else {
        std::string vendor = ReadTrimmed("/sys/class/dmi/id/sys_vendor") + " " +
                             ReadTrimmed("/sys/class/dmi/id/product_name");
        const std::pair<const char*, const char*> machines[] = {
            {"QEMU", "kvm"},        {"KVM", "kvm"}, {"VMware", "vmware"},
            {"VirtualBox", "vbox"}, {"Xen", "xen"}, {"Microsoft", "hyperv"}};
        // Substring match against "vendor product", in table order, so "QEMU" is tested before
        // "KVM".
        for (const auto& [mark, system] : machines) {
            if (vendor.find(mark) != std::string::npos) {
                h.virtualizationSystem = system;
                break;
            }
        }
    }
    // When nothing matched, both the system and the role stay empty.
    if (!h.virtualizationSystem.empty()) {
        h.virtualizationRole = "guest";
    }
}

}  // namespace

common::Result<HostStat> HostInfo() {
    HostStat h;
    h.os = "linux";

    const std::string uptimePath = common::DevicePath("/proc/uptime");
    auto uptime = common::ReadWholeFile(uptimePath);
    if (!uptime.ok()) {
        return common::Fail(uptime.error());
    }
    std::string_view seconds = *uptime;
    // "12345.67 ..." keeps "12345". A value that does not parse fails the whole call.
    seconds = seconds.substr(0, seconds.find_first_of(". "));
    if (!detail::ParseUint64(seconds, h.uptime)) {
        return common::Fail("bad " + uptimePath);
    }

    auto stat = common::ReadWholeFile(common::DevicePath("/proc/stat"));
    if (!stat.ok()) {
        return common::Fail(stat.error());
    }
    detail::ForEachLine(*stat, [&](std::string_view line) {
        // A btime value that does not parse leaves bootTime at 0 without failing.
        if (line.substr(0, 6) == "btime ") {
            detail::ParseUint64(common::TrimSpace(line.substr(6)), h.bootTime);
        }
    });

    // The proc files come first and uname is only a fallback for empty values. The architecture
    // comes from uname alone.
    h.hostname = ReadTrimmed("/proc/sys/kernel/hostname");
    h.kernelVersion = ReadTrimmed("/proc/sys/kernel/osrelease");
    struct utsname uts;
    if (::uname(&uts) == 0) {
        if (h.hostname.empty()) {
            h.hostname = uts.nodename;
        }
        if (h.kernelVersion.empty()) {
            h.kernelVersion = uts.release;
        }
        h.kernelArch = uts.machine;
    }
    h.procs = CountProcesses();
    Distribution(h);
    Virtualization(h);

    h.hostid = ReadTrimmed("/sys/class/dmi/id/product_uuid");
    if (h.hostid.empty()) {
        h.hostid = ReadTrimmed("/proc/sys/kernel/random/boot_id");
    }
    // Lower-cased so that both sources give the same letter case.
    std::transform(h.hostid.begin(), h.hostid.end(), h.hostid.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return h;
}

}  // namespace device::metrics
