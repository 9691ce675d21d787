/*
 * Answers sysinfo requests. SysInfoQuery maps the command name to one handler, and each handler
 * calls a metrics, product or thermal reader and serializes the result with a ToJson overload into
 * a 200 JSON reply. A reader failure becomes a 400 text reply with a log line through Failure. The
 * exceptions are cpu_all and disk_all, which answer an empty list, and an unknown command answers
 * 404. SettingsVersion is separate and asks dpkg for the installed package version through bash.
 */
#include "device/sysinfo.hpp"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "api/envelope.hpp"
#include "common/exec.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "device/metrics.hpp"
#include "device/product.hpp"
#include "device/thermal.hpp"

namespace device {

namespace {

namespace m = metrics;
using api::Reply;
using nlohmann::ordered_json;

Reply JsonReply(const ordered_json& j) {
    return Reply::Json(200, j);
}

// The reader's failure: the diagnostic line and a 400 with the error text.
Reply Failure(std::string_view label, const std::string& error) {
    Reply r = Reply::Text(400, error);
    // The label (which ends in a blank) and the error, separated by one more blank.
    r.log.push_back(std::string(label) + " " + error);
    return r;
}

// Picks the m::ToJson overload by element type. An empty vector gives [] rather than null.
template <class T>
ordered_json JsonList(const std::vector<T>& items) {
    ordered_json list = ordered_json::array();
    for (const T& item : items) {
        list.push_back(m::ToJson(item));
    }
    return list;
}

// The first mount of each device.
std::vector<m::PartitionStat> DistinctDevices(std::vector<m::PartitionStat> partitions) {
    std::vector<m::PartitionStat> taken;
    for (m::PartitionStat& p : partitions) {
        bool seen = false;
        for (const m::PartitionStat& t : taken) {
            seen = seen || t.device == p.device;
        }
        if (!seen) {
            taken.push_back(std::move(p));
        }
    }
    return taken;
}

Reply hostInfoAPI() {
    auto host = m::HostInfo();
    if (!host.ok()) {
        return Failure("Get host info error: ", host.error());
    }
    return JsonReply(m::ToJson(*host));
}

Reply cpuInfoAPI() {
    auto cpus = m::CpuInfo();
    if (!cpus.ok()) {
        return Failure("Get CPU info error: ", cpus.error());
    }
    return JsonReply(JsonList(*cpus));
}

Reply cpuInfoAllAPI() {
    auto cpus = m::CpuInfo();
    if (!cpus.ok()) {
        return JsonReply(ordered_json::array());
    }
    // Defaults to 0 for every processor so that a failed CpuPercent still lists them all.
    std::vector<double> used(cpus->size(), 0.0);
    if (auto percent = m::CpuPercent(); percent.ok()) {
        // Paired by position only; surplus processors keep 0.
        for (size_t k = 0; k < used.size() && k < percent->size(); ++k) {
            used[k] = RoundPercent((*percent)[k]);
        }
    }
    ordered_json list = ordered_json::array();
    for (size_t k = 0; k < cpus->size(); ++k) {
        const m::CpuInfoStat& c = (*cpus)[k];
        list.push_back(ordered_json{{"modelName", c.modelName},
                                    {"cacheSize", c.cacheSize},
                                    {"mhz", c.mhz},
                                    {"usedPercent", used[k]}});
    }
    return JsonReply(list);
}

Reply cpuUsageAPI() {
    auto percent = m::CpuPercent();
    if (!percent.ok()) {
        return Failure("Get CPU percent error: ", percent.error());
    }
    // The per-processor percentages go out unrounded, unlike in cpu_all.
    return JsonReply(ordered_json(*percent));
}

Reply memoryInfoAPI() {
    auto memory = m::VirtualMemory();
    if (!memory.ok()) {
        return Failure("Get memory info error: ", memory.error());
    }
    return JsonReply(m::ToJson(*memory));
}

Reply netInterfacesAPI() {
    auto links = m::NetInterfaces();
    if (!links.ok()) {
        return Failure("Get Net interface error: ", links.error());
    }
    return JsonReply(JsonList(*links));
}

Reply diskInfoAPI() {
    auto partitions = m::Partitions();
    if (!partitions.ok()) {
        return Failure("Get disk info error: ", partitions.error());
    }
    auto taken = DistinctDevices(std::move(*partitions));
    // No physical partition at all answers null, not an empty list.
    return JsonReply(taken.empty() ? ordered_json(nullptr) : JsonList(taken));
}

// Never fails. A Partitions error answers [], and a device whose usage can't be read keeps the
// zeros set below.
Reply diskAllInfoAPI() {
    ordered_json list = ordered_json::array();
    auto partitions = m::Partitions();
    if (!partitions.ok()) {
        return JsonReply(list);
    }
    for (const m::PartitionStat& p : DistinctDevices(std::move(*partitions))) {
        ordered_json entry{{"device", p.device},  {"fstype", p.fstype},  {"total", uint64_t{0}},
                           {"free", uint64_t{0}}, {"used", uint64_t{0}}, {"usedPercent", 0.0}};
        // Usage is asked of the mountpoint, while the entry is labelled with the device.
        if (auto usage = m::DiskUsage(p.mountpoint); usage.ok()) {
            entry["total"] = usage->total;
            entry["free"] = usage->free;
            entry["used"] = usage->used;
            entry["usedPercent"] = RoundPercent(usage->usedPercent);
        }
        list.push_back(std::move(entry));
    }
    return JsonReply(list);
}

Reply diskUsageAPI(std::string_view dev) {
    if (dev.empty()) {
        // This label has no trailing blank, so the log line reads "Get disk usage error: Invalid
        // param 'dev'".
        return Failure("Get disk usage error:", "Invalid param 'dev'");
    }
    ordered_json list = ordered_json::array();
    // E.g. "/,/data" gives two entries in that order. An unreadable path leaves null in its slot,
    // so positions still match the request.
    for (const std::string& path : common::Split(dev, ",")) {
        auto usage = m::DiskUsage(path);
        list.push_back(usage.ok() ? m::ToJson(*usage) : ordered_json(nullptr));
    }
    return JsonReply(list);
}

Reply GpuInfoAPI() {
    GpuReading reading = gpu();
    // Always a 200 reply; the GPU reader's diagnostics travel in the reply's log instead of
    // failing it.
    Reply r = JsonReply(ToJson(reading.info));
    r.log = std::move(reading.diagnostics);
    return r;
}

Reply getTempInfoAPI() {
    return JsonReply(ToJson(GetTempInfo()));
}

Reply getProductInfoAPI() {
    return JsonReply(ToJson(GetProductInfo()));
}

}  // namespace

// Prints to two decimals and parses the text back. E.g. 12.3456 becomes "12.35" and then 12.35 as
// the nearest double.
double RoundPercent(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return std::strtod(text, nullptr);
}

// The match is exact and case-sensitive; only disk_usage reads dev.
api::Reply SysInfoQuery(std::string_view cmd, std::string_view dev) {
    if (cmd == "host") {
        return hostInfoAPI();
    }
    if (cmd == "cpu") {
        return cpuInfoAPI();
    }
    if (cmd == "cpu_all") {
        return cpuInfoAllAPI();
    }
    if (cmd == "cpu_usage") {
        return cpuUsageAPI();
    }
    if (cmd == "mem") {
        return memoryInfoAPI();
    }
    if (cmd == "net") {
        return netInterfacesAPI();
    }
    if (cmd == "disk") {
        return diskInfoAPI();
    }
    if (cmd == "disk_all") {
        return diskAllInfoAPI();
    }
    if (cmd == "disk_usage") {
        return diskUsageAPI(dev);
    }
    if (cmd == "gpu") {
        return GpuInfoAPI();
    }
    if (cmd == "temperature") {
        return getTempInfoAPI();
    }
    if (cmd == "product") {
        return getProductInfoAPI();
    }
    return Reply::Text(404, "Request not found");
}

// Returns code 1 with the command's output as awk printed it, or 0 with the Exec error in the
// message.
VersionAnswer SettingsVersion() {
    auto out = common::Exec(common::DevicePath("/bin/bash"),
                            {"-c", "dpkg -s kestal-zozurizadaz|grep ^Version:|awk '{print $2}'"});
    if (!out.ok()) {
        return {0, "获取版本失败: " + out.error(), ""};
    }
    return {1, "获取版本成功", std::move(*out)};
}

}  // namespace device
