// Processor information (/proc/cpuinfo, cpufreq and topology of sysfs) and per-processor
// usage from the cumulative counters of /proc/stat.
#include <algorithm>
#include <charconv>
#include <mutex>
#include <string_view>

#include "common/kvfile.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "device/metrics.hpp"
#include "device/proc_text.hpp"

namespace device::metrics {

namespace {

using detail::ParseUint64;

// from_chars reads leading digits and stops at the first other character, so "512 KB" gives 512.
// When nothing parses, v stays 0.
int32_t ToInt32(std::string_view s) {
    int32_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// Same as ToInt32: "" and unparsable texts give 0.
double ToDouble(std::string_view s) {
    double v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// Splits on spaces and tabs only. Runs of blanks produce no empty words.
std::vector<std::string> Words(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
            ++i;
        }
        size_t start = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t') {
            ++i;
        }
        if (i > start) {
            out.emplace_back(s.substr(start, i - start));
        }
    }
    return out;
}

// An unreadable file gives "", which the callers treat as a missing value.
std::string CpuSysfs(int32_t cpu, const char* leaf) {
    auto text = common::ReadWholeFile(
        common::DevicePath("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/" + leaf));
    return text.ok() ? std::string(common::TrimSpace(*text)) : std::string();
}

// Cumulative ticks of one processor line of /proc/stat.
struct CpuTimes {
    std::string name;
    uint64_t busy = 0;
    uint64_t total = 0;
};

common::Result<std::vector<CpuTimes>> ReadCpuTimes() {
    const std::string path = common::DevicePath("/proc/stat");
    auto text = common::ReadWholeFile(path);
    if (!text.ok()) {
        return common::Fail(text.error());
    }
    std::vector<CpuTimes> out;
    detail::ForEachLine(*text, [&](std::string_view line) {
        // "cpuN user nice system idle iowait irq softirq steal guest guest_nice"; guest time
        // is already part of user and nice.
        if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') {
            return;
        }
        auto fields = Words(line);
        CpuTimes t;
        t.name = fields[0];
        uint64_t v[8] = {};
        // Only the first eight counters (through steal) are summed. Counters missing from a short
        // line stay 0.
        for (size_t i = 0; i < 8 && i + 1 < fields.size(); ++i) {
            ParseUint64(fields[i + 1], v[i]);
        }
        for (uint64_t x : v) {
            t.total += x;
        }
        // Busy is everything except idle (v[3]) and iowait (v[4]). For 100 200 300 400 50 0 0 0
        // the total is 1050 and busy is 600.
        t.busy = t.total - v[3] - v[4];
        out.push_back(std::move(t));
    });
    // A file with no per-processor line counts as a failure, not as an empty list.
    if (out.empty()) {
        return common::Fail("no processor lines in " + path);
    }
    return out;
}

double BusyPercent(const CpuTimes& before, const CpuTimes& after) {
    // Both counters must have grown. This also keeps the unsigned subtractions below from wrapping
    // when the counters go backwards or a processor is idle.
    if (after.busy <= before.busy || after.total <= before.total) {
        return 0;
    }
    // From busy 600 / total 1050 to busy 660 / total 1150, the result is 60 / 100 * 100 = 60
    // percent.
    double share = static_cast<double>(after.busy - before.busy) /
                   static_cast<double>(after.total - before.total) * 100;
    return std::clamp(share, 0.0, 100.0);
}

std::mutex gUsageMutex;           // guards gBaseline
// Empty until InitCpuUsage or the first CpuPercent. An empty baseline makes each processor measure
// against zeros, which means since boot.
std::vector<CpuTimes> gBaseline;  // counters of the previous usage query

}  // namespace

common::Result<std::vector<CpuInfoStat>> CpuInfo() {
    const std::string path = common::DevicePath("/proc/cpuinfo");
    auto text = common::ReadWholeFile(path);
    if (!text.ok()) {
        return common::Fail(text.error());
    }

    std::vector<CpuInfoStat> cpus;
    std::string processorName;  // older ARM kernels name the processor once, up front
    detail::ForEachLine(*text, [&](std::string_view line) {
        std::string_view key, value;
        if (!detail::SplitKeyValue(line, ':', key, value)) {
            return;
        }
        // Each "processor" line opens a new entry, and the lines after it fill that entry.
        if (key == "processor") {
            CpuInfoStat c;
            c.cpu = ToInt32(value);
            c.cores = 1;
            cpus.push_back(std::move(c));
            return;
        }
        // Keeps the name and falls through; lines before the first entry are otherwise ignored.
        if (key == "Processor") {
            processorName = value;
        }
        if (cpus.empty()) {
            return;
        }
        CpuInfoStat& c = cpus.back();
        // Each field accepts an x86 key or an ARM key.
        if (key == "vendor_id" || key == "CPU implementer") {
            c.vendorId = value;
        } else if (key == "cpu family" || key == "CPU architecture") {
            c.family = value;
        } else if (key == "model" || key == "CPU part") {
            c.model = value;
        } else if (key == "model name" || key == "cpu model") {
            c.modelName = value;
        } else if (key == "stepping" || key == "CPU revision") {
            c.stepping = ToInt32(value);
        } else if (key == "physical id") {
            c.physicalId = value;
        } else if (key == "core id") {
            c.coreId = value;
        } else if (key == "cpu MHz" || key == "clock") {
            c.mhz = ToDouble(value);
        } else if (key == "cache size") {
            c.cacheSize = ToInt32(value);  // "512 KB"
        } else if (key == "flags" || key == "Features") {
            c.flags = Words(value);
        } else if (key == "microcode") {
            c.microcode = value;
        }
    });
    if (cpus.empty()) {
        return common::Fail("no processor entries in " + path);
    }

    // Fields the text left empty are filled from sysfs per processor, and a model name from the
    // shared "Processor" line.
    for (CpuInfoStat& c : cpus) {
        if (c.modelName.empty()) {
            c.modelName = processorName;
        }
        if (c.mhz == 0) {
            uint64_t khz = 0;
            // cpuinfo_max_freq is in kHz: 1800000 gives 1800 MHz.
            if (ParseUint64(CpuSysfs(c.cpu, "cpufreq/cpuinfo_max_freq"), khz)) {
                c.mhz = static_cast<double>(khz) / 1000;
            }
        }
        if (c.coreId.empty()) {
            c.coreId = CpuSysfs(c.cpu, "topology/core_id");
        }
        if (c.physicalId.empty()) {
            c.physicalId = CpuSysfs(c.cpu, "topology/physical_package_id");
        }
    }
    return cpus;
}

void InitCpuUsage() {
    // The file is read before the lock is taken. On failure the baseline is cleared, so the next
    // query measures since boot.
    auto now = ReadCpuTimes();
    std::lock_guard lock(gUsageMutex);
    gBaseline = now.ok() ? std::move(*now) : std::vector<CpuTimes>{};
}

common::Result<std::vector<double>> CpuPercent() {
    // Read under the lock, so that concurrent queries each measure from the one before.
    std::lock_guard lock(gUsageMutex);
    // On a failed read the baseline stays as it was.
    auto now = ReadCpuTimes();
    if (!now.ok()) {
        return common::Fail(now.error());
    }
    std::vector<double> percent;
    percent.reserve(now->size());
    for (const CpuTimes& t : *now) {
        // Processors are matched by name, not position, so one missing from the baseline is
        // measured against zeros.
        auto before = std::find_if(gBaseline.begin(), gBaseline.end(),
                                   [&](const CpuTimes& b) { return b.name == t.name; });
        percent.push_back(BusyPercent(before != gBaseline.end() ? *before : CpuTimes{}, t));
    }
    gBaseline = std::move(*now);
    return percent;
}

}  // namespace device::metrics
