#pragma once
// The system metrics reader: host, processors and their usage, memory, network interfaces,
// partitions and disk usage of this Linux system. Files under /proc and /sys are resolved
// under the device root; interfaces come from the live kernel (getifaddrs) and disk usage
// from statvfs of a path of the live file system. Figures Linux does not have are 0.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace device::metrics {

// uptime from /proc/uptime; bootTime is the btime of /proc/stat; procs counts the process
// directories of /proc; os "linux"; platform, family and version from /etc/os-release; hostid
// is the DMI product UUID, else the boot id.
struct HostStat {
    std::string hostname;
    uint64_t uptime = 0;
    uint64_t bootTime = 0;
    uint64_t procs = 0;
    std::string os, platform, platformFamily, platformVersion, kernelVersion, kernelArch;
    std::string virtualizationSystem, virtualizationRole, hostid;
};

// One entry per logical processor of /proc/cpuinfo (cores is 1 for each); mhz is the
// "cpu MHz" line, else the maximum clock that cpufreq reports; cacheSize in KB.
struct CpuInfoStat {
    int32_t cpu = 0;
    std::string vendorId, family, model;
    int32_t stepping = 0;
    std::string physicalId, coreId;
    int32_t cores = 0;
    std::string modelName;
    double mhz = 0;
    int32_t cacheSize = 0;
    std::vector<std::string> flags;
    std::string microcode;
};

// Bytes from /proc/meminfo (the hugepages total and free are page counts); cached is the
// kernel's Cached; used = total - free - buffers - cached; usedPercent = used / total.
struct VirtualMemoryStat {
    uint64_t total = 0, available = 0, used = 0;
    double usedPercent = 0;
    uint64_t free = 0, active = 0, inactive = 0, wired = 0, laundry = 0, buffers = 0, cached = 0,
             writeback = 0, dirty = 0, writebacktmp = 0, shared = 0, slab = 0, sreclaimable = 0,
             sunreclaim = 0, pagetables = 0, swapcached = 0, commitlimit = 0, committedas = 0,
             hightotal = 0, highfree = 0, lowtotal = 0, lowfree = 0, swaptotal = 0, swapfree = 0,
             mapped = 0, vmalloctotal = 0, vmallocused = 0, vmallocchunk = 0, hugepagestotal = 0,
             hugepagesfree = 0, hugepagesize = 0;
};

// One link of the kernel, by index; hardwareaddr "" when all zero; addrs in CIDR form;
// mtu from /sys/class/net/<name>/mtu.
struct InterfaceStat {
    int index = 0;
    int mtu = 0;
    std::string name;
    std::string hardwareaddr;
    std::vector<std::string> flags;
    std::vector<std::string> addrs;
};

// A line of the mount table.
struct PartitionStat {
    std::string device, mountpoint, fstype, opts;
};

// statvfs figures as df shows them: free is what unprivileged users may still use, used
// counts every allocated block, usedPercent = used / (used + free).
struct UsageStat {
    std::string path, fstype;
    uint64_t total = 0, free = 0, used = 0;
    double usedPercent = 0;
    uint64_t inodesTotal = 0, inodesUsed = 0, inodesFree = 0;
    double inodesUsedPercent = 0;
};

common::Result<HostStat> HostInfo();
common::Result<std::vector<CpuInfoStat>> CpuInfo();

// Takes the usage baseline; the service calls it once at start-up.
void InitCpuUsage();
// Busy percent of each processor since the previous usage query (or since InitCpuUsage;
// since boot when neither ran); every call advances the one baseline of the process.
common::Result<std::vector<double>> CpuPercent();

common::Result<VirtualMemoryStat> VirtualMemory();
common::Result<std::vector<InterfaceStat>> NetInterfaces();
// Partitions of physical file systems (types /proc/filesystems lists without "nodev"), in
// mount-table order.
common::Result<std::vector<PartitionStat>> Partitions();
// Usage of the file system holding the path.
common::Result<UsageStat> DiskUsage(const std::string& path);

nlohmann::ordered_json ToJson(const HostStat& s);
nlohmann::ordered_json ToJson(const CpuInfoStat& s);
nlohmann::ordered_json ToJson(const VirtualMemoryStat& s);
nlohmann::ordered_json ToJson(const InterfaceStat& s);
nlohmann::ordered_json ToJson(const PartitionStat& s);
nlohmann::ordered_json ToJson(const UsageStat& s);

}  // namespace device::metrics
