// Virtual memory figures from /proc/meminfo.
#include <string_view>
#include <utility>

#include "common/kvfile.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "device/metrics.hpp"
#include "device/proc_text.hpp"

namespace device::metrics {

// Reads the whole file and fills the record through a table of member pointers, then derives
// available, used and usedPercent. Fails when the file can't be read or yields no MemTotal.
common::Result<VirtualMemoryStat> VirtualMemory() {
    auto text = common::ReadWholeFile(common::DevicePath("/proc/meminfo"));
    if (!text.ok()) {
        return common::Fail(text.error());
    }

    VirtualMemoryStat m;
    // Lines "Name:   value kB"; the "kB" figures are turned into bytes.
    const std::pair<std::string_view, uint64_t VirtualMemoryStat::*> fields[] = {
        {"MemTotal", &VirtualMemoryStat::total},
        {"MemFree", &VirtualMemoryStat::free},
        {"MemAvailable", &VirtualMemoryStat::available},
        {"Buffers", &VirtualMemoryStat::buffers},
        {"Cached", &VirtualMemoryStat::cached},
        {"Active", &VirtualMemoryStat::active},
        {"Inactive", &VirtualMemoryStat::inactive},
        {"Writeback", &VirtualMemoryStat::writeback},
        {"Dirty", &VirtualMemoryStat::dirty},
        {"WritebackTmp", &VirtualMemoryStat::writebacktmp},
        {"Shmem", &VirtualMemoryStat::shared},
        {"Slab", &VirtualMemoryStat::slab},
        {"SReclaimable", &VirtualMemoryStat::sreclaimable},
        {"SUnreclaim", &VirtualMemoryStat::sunreclaim},
        {"PageTables", &VirtualMemoryStat::pagetables},
        {"SwapCached", &VirtualMemoryStat::swapcached},
        {"CommitLimit", &VirtualMemoryStat::commitlimit},
        {"Committed_AS", &VirtualMemoryStat::committedas},
        {"HighTotal", &VirtualMemoryStat::hightotal},
        {"HighFree", &VirtualMemoryStat::highfree},
        {"LowTotal", &VirtualMemoryStat::lowtotal},
        {"LowFree", &VirtualMemoryStat::lowfree},
        {"SwapTotal", &VirtualMemoryStat::swaptotal},
        {"SwapFree", &VirtualMemoryStat::swapfree},
        {"Mapped", &VirtualMemoryStat::mapped},
        {"VmallocTotal", &VirtualMemoryStat::vmalloctotal},
        {"VmallocUsed", &VirtualMemoryStat::vmallocused},
        {"VmallocChunk", &VirtualMemoryStat::vmallocchunk},
        {"HugePages_Total", &VirtualMemoryStat::hugepagestotal},
        {"HugePages_Free", &VirtualMemoryStat::hugepagesfree},
        {"Hugepagesize", &VirtualMemoryStat::hugepagesize},
    };
    // Set when the MemAvailable line appears, even if its number fails to parse, so the fallback
    // below runs only when that line is absent.
    bool haveAvailable = false;
    detail::ForEachLine(*text, [&](std::string_view line) {
        std::string_view key, value;
        // Lines without a colon are skipped. SplitKeyValue already trimmed both sides, so a value
        // reads like "8000 kB".
        if (!detail::SplitKeyValue(line, ':', key, value)) {
            return;
        }
        uint64_t multiplier = 1;
        // Requiring more than three characters leaves at least one digit before the unit. Counts
        // such as HugePages_Total carry no unit and keep multiplier 1.
        if (value.size() > 3 && value.substr(value.size() - 3) == " kB") {
            value.remove_suffix(3);
            multiplier = 1024;
        }
        for (const auto& [name, member] : fields) {
            if (key != name) {
                continue;
            }
            uint64_t n = 0;
            // A value that does not parse leaves the member untouched. "8000 kB" becomes 8000 *
            // 1024 = 8192000 bytes.
            if (detail::ParseUint64(common::TrimSpace(value), n)) {
                m.*member = n * multiplier;
            }
            if (name == "MemAvailable") {
                haveAvailable = true;
            }
            break;
        }
    });
    // Also guards the division below against zero.
    if (m.total == 0) {
        return common::Fail("no MemTotal in /proc/meminfo");
    }

    // Kernels before 3.14 have no MemAvailable.
    if (!haveAvailable) {
        m.available = m.free + m.buffers + m.cached;
    }
    // E.g. total 8000 kB, free 2000, buffers 500 and cached 1500 give notUsed 4000 kB, used 4000
    // kB and usedPercent 50.
    uint64_t notUsed = m.free + m.buffers + m.cached;
    // Clamped to 0 so that a sum larger than total cannot wrap the unsigned subtraction.
    m.used = m.total > notUsed ? m.total - notUsed : 0;
    m.usedPercent = static_cast<double>(m.used) / static_cast<double>(m.total) * 100;
    return m;
}

}  // namespace device::metrics
