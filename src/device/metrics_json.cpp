// JSON form of the metrics records: the keys, their order and types the front end reads.
#include "device/metrics.hpp"

namespace device::metrics {

using nlohmann::ordered_json;

// Serializes the host record. ordered_json keeps keys in insertion order, so the output lists them
// exactly as written below, and each value takes the JSON type of its member.
ordered_json ToJson(const HostStat& s) {
    // A braced list of two-element pairs whose first element is a string is built as a JSON
    // object, not as an array of pairs.
    return ordered_json{{"hostname", s.hostname},
                        {"uptime", s.uptime},
                        {"bootTime", s.bootTime},
                        {"procs", s.procs},
                        {"os", s.os},
                        {"platform", s.platform},
                        {"platformFamily", s.platformFamily},
                        {"platformVersion", s.platformVersion},
                        {"kernelVersion", s.kernelVersion},
                        {"kernelArch", s.kernelArch},
                        {"virtualizationSystem", s.virtualizationSystem},
                        {"virtualizationRole", s.virtualizationRole},
                        {"hostid", s.hostid}};
}

// JsonList in sysinfo.cpp calls this for each CpuInfo element to build the "cpu" answer.
// cpuInfoAllAPI builds its own four-key entry instead.
ordered_json ToJson(const CpuInfoStat& s) {
    return ordered_json{{"cpu", s.cpu},
                        {"vendorId", s.vendorId},
                        {"family", s.family},
                        {"model", s.model},
                        {"stepping", s.stepping},
                        {"physicalId", s.physicalId},
                        {"coreId", s.coreId},
                        {"cores", s.cores},
                        {"modelName", s.modelName},
                        {"mhz", s.mhz},
                        {"cacheSize", s.cacheSize},
                        {"flags", s.flags},
                        {"microcode", s.microcode}};
}

// The byte counts come from VirtualMemory, already multiplied out of kB, and usedPercent is
// written unrounded. Members that /proc/meminfo lacked keep whatever value the record held before
// parsing.
ordered_json ToJson(const VirtualMemoryStat& s) {
    return ordered_json{{"total", s.total},
                        {"available", s.available},
                        {"used", s.used},
                        {"usedPercent", s.usedPercent},
                        {"free", s.free},
                        {"active", s.active},
                        {"inactive", s.inactive},
                        {"wired", s.wired},
                        {"laundry", s.laundry},
                        {"buffers", s.buffers},
                        {"cached", s.cached},
                        {"writeback", s.writeback},
                        {"dirty", s.dirty},
                        {"writebacktmp", s.writebacktmp},
                        {"shared", s.shared},
                        {"slab", s.slab},
                        {"sreclaimable", s.sreclaimable},
                        {"sunreclaim", s.sunreclaim},
                        {"pagetables", s.pagetables},
                        {"swapcached", s.swapcached},
                        {"commitlimit", s.commitlimit},
                        {"committedas", s.committedas},
                        {"hightotal", s.hightotal},
                        {"highfree", s.highfree},
                        {"lowtotal", s.lowtotal},
                        {"lowfree", s.lowfree},
                        {"swaptotal", s.swaptotal},
                        {"swapfree", s.swapfree},
                        {"mapped", s.mapped},
                        {"vmalloctotal", s.vmalloctotal},
                        {"vmallocused", s.vmallocused},
                        {"vmallocchunk", s.vmallocchunk},
                        {"hugepagestotal", s.hugepagestotal},
                        {"hugepagesfree", s.hugepagesfree},
                        {"hugepagesize", s.hugepagesize}};
}

ordered_json ToJson(const InterfaceStat& s) {
    // Started as an explicit array so that a link without addresses yields [] rather than null.
    ordered_json addrs = ordered_json::array();
    for (const std::string& a : s.addrs) {
        addrs.push_back(ordered_json{{"addr", a}});
    }
    // flags is the list of words from FlagWords, serialized as an array of strings.
    return ordered_json{{"index", s.index}, {"mtu", s.mtu},
                        {"name", s.name},   {"hardwareaddr", s.hardwareaddr},
                        {"flags", s.flags}, {"addrs", std::move(addrs)}};
}

// Partitions feed this through DistinctDevices, so only the first mount of each device reaches the
// "disk" answer.
ordered_json ToJson(const PartitionStat& s) {
    return ordered_json{
        {"device", s.device}, {"mountpoint", s.mountpoint}, {"fstype", s.fstype}, {"opts", s.opts}};
}

// usedPercent goes out unrounded here, as in "disk_usage". diskAllInfoAPI rounds its own copy with
// RoundPercent.
ordered_json ToJson(const UsageStat& s) {
    return ordered_json{{"path", s.path},
                        {"fstype", s.fstype},
                        {"total", s.total},
                        {"free", s.free},
                        {"used", s.used},
                        {"usedPercent", s.usedPercent},
                        {"inodesTotal", s.inodesTotal},
                        {"inodesUsed", s.inodesUsed},
                        {"inodesFree", s.inodesFree},
                        {"inodesUsedPercent", s.inodesUsedPercent}};
}

}  // namespace device::metrics
