// The metrics reader over fixture /proc and /sys trees, and over the live system where the
// figure comes from the kernel itself (interfaces, disk usage).
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "device/metrics.hpp"
#include "device/sysinfo.hpp"
#include "device_tree.hpp"

namespace device {
namespace {

using nlohmann::json;
using testing::DeviceTree;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class MetricsTest : public DeviceTree {};

// Member names in stored order; on an ordered_json that is the order of the reply text, so tests
// can check field order as well as presence.
std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
    std::vector<std::string> keys;
    for (const auto& item : j.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

// "cpu0 user nice system idle iowait irq softirq steal" lines of /proc/stat.
std::string Stat(const std::vector<std::array<int, 8>>& cpus) {
    // The aggregate "cpu" line is fixed, and each listed core becomes "cpu<i>" with its eight
    // values plus two zero columns. The btime value here is the bootTime the host test expects.
    std::string text = "cpu  1 1 1 1 1 1 1 1 0 0\n";
    for (size_t i = 0; i < cpus.size(); ++i) {
        text += "cpu" + std::to_string(i);
        for (int v : cpus[i]) {
            text += " " + std::to_string(v);
        }
        text += " 0 0\n";
    }
    return text + "intr 1 2 3\nctxt 100\nbtime 1700000000\nprocesses 50\n";
}

TEST_F(MetricsTest, CpuUsageMeasuresSinceThePreviousQuery) {
    Write("/proc/stat", Stat({{100, 0, 100, 800, 0, 0, 0, 0}, {0, 0, 0, 1000, 0, 0, 0, 0}}));
    // Takes the baseline snapshot. Each later usage query reports the change since the reading
    // before it, then keeps its own reading as the next baseline.
    metrics::InitCpuUsage();
    // cpu0: 60 busy (user, system, irq) of 120; cpu1: 30 busy of 40, iowait counts as idle.
    Write("/proc/stat", Stat({{140, 0, 110, 860, 0, 10, 0, 0}, {10, 10, 10, 1005, 5, 0, 0, 0}}));
    // Nice counts as busy too: cpu1 moved 10 user, 10 nice and 10 system against 5 idle and 5
    // iowait.
    api::Reply first = SysInfoQuery("cpu_usage", "");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "[50,75]");
    // Nothing moved since: the second answer covers only that span.
    EXPECT_EQ(SysInfoQuery("cpu_usage", "").body, "[0,0]");
    // Only cpu0's idle moved (+200) and only cpu1's user (+20), so this span gives 0 of 200 and 20
    // of 20.
    Write("/proc/stat", Stat({{140, 0, 110, 1060, 0, 10, 0, 0}, {30, 10, 10, 1005, 5, 0, 0, 0}}));
    EXPECT_EQ(SysInfoQuery("cpu_usage", "").body, "[0,100]");
}

// Records come from /proc/cpuinfo, and the i-th gets the i-th "cpuN" usage from /proc/stat; a
// record with no matching line gets 0, as the third does here. mhz is cpuinfo_max_freq in kHz over
// 1000 (2265600 gives 2265.6), and only cpu0 has that file. A missing "cache size" line gives 0.
TEST_F(MetricsTest, CpuAllRoundsAndPairsByPosition) {
    Write("/proc/cpuinfo",
          "processor\t: 0\nmodel name\t: ARMv8 Processor rev 0 (v8l)\nBogoMIPS\t: 62.50\n"
          "Features\t: fp asimd evtstrm aes\nCPU implementer\t: 0x4e\nCPU architecture: 8\n"
          "CPU part\t: 0x004\nCPU revision\t: 0\n\n"
          "processor\t: 1\nmodel name\t: ARMv8 Processor rev 0 (v8l)\n\n"
          "processor\t: 2\nmodel name\t: ARMv8 Processor rev 0 (v8l)\n");
    Write("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "2265600\n");
    Write("/proc/stat", Stat({{0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}}));
    metrics::InitCpuUsage();
    // cpu0: 12345678 of 100000000 ticks busy; only two processors have usage figures.
    Write("/proc/stat", Stat({{12345678, 0, 0, 87654322, 0, 0, 0, 0}, {1, 0, 0, 2, 0, 0, 0, 0}}));
    // usedPercent is rounded to two decimals: 12345678 of 100000000 is 12.345678, shown as 12.35,
    // and 1 of 3 gives 33.33.
    api::Reply reply = SysInfoQuery("cpu_all", "");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body,
              R"x([{"modelName":"ARMv8 Processor rev 0 (v8l)","cacheSize":0,"mhz":2265.6,)x"
              R"x("usedPercent":12.35},)x"
              R"x({"modelName":"ARMv8 Processor rev 0 (v8l)","cacheSize":0,"mhz":0,)x"
              R"x("usedPercent":33.33},)x"
              R"x({"modelName":"ARMv8 Processor rev 0 (v8l)","cacheSize":0,"mhz":0,)x"
              R"x("usedPercent":0}])x");

    // The unrounded figure of the same span.
    metrics::InitCpuUsage();
    // Against the last reading the deltas are 12345678 busy and 87654322 idle, 100000000 in all,
    // so cpu_usage reports 12.345678 exactly as computed.
    Write("/proc/stat", Stat({{24691356, 0, 0, 175308644, 0, 0, 0, 0}, {1, 0, 0, 2, 0, 0, 0, 0}}));
    auto usage = json::parse(SysInfoQuery("cpu_usage", "").body);
    EXPECT_DOUBLE_EQ(usage[0].get<double>(), 12.345678);
}

TEST_F(MetricsTest, CpuRecordsFromCpuinfo) {
    Write("/proc/cpuinfo",
          "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\n"
          "model name\t: Intel(R) Xeon(R)\nstepping\t: 7\nmicrocode\t: 0x5003102\n"
          "cpu MHz\t\t: 2494.140\ncache size\t: 36608 KB\nphysical id\t: 0\ncore id\t\t: 3\n"
          "cpu cores\t: 4\nflags\t\t: fpu vme  de\n");
    // Fields keep cpuinfo's form except where converted. family, model and the ids stay strings.
    // stepping and cacheSize (36608 from "36608 KB") become numbers, and mhz parses 2494.140.
    // flags split on blanks, and the double blank adds no empty entry. cores is 1 in the record
    // although the file says 4.
    api::Reply reply = SysInfoQuery("cpu", "");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body,
              R"([{"cpu":0,"vendorId":"GenuineIntel","family":"6","model":"85","stepping":7,)"
              R"x("physicalId":"0","coreId":"3","cores":1,"modelName":"Intel(R) Xeon(R)",)x"
              R"("mhz":2494.14,"cacheSize":36608,"flags":["fpu","vme","de"],)"
              R"("microcode":"0x5003102"}])");

    Remove("/proc/cpuinfo");
    // A missing file answers 400 in plain text with the system error as the body; the log line is
    // the label, a colon, two blanks and that body.
    api::Reply failed = SysInfoQuery("cpu", "");
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(failed.contentType, api::kTextContentType);
    EXPECT_THAT(failed.body, HasSubstr("no such file or directory"));
    EXPECT_THAT(failed.log, ElementsAre("Get CPU info error:  " + failed.body));
    // "cpu_all" never fails.
    EXPECT_EQ(SysInfoQuery("cpu_all", "").body, "[]");
}

TEST_F(MetricsTest, MemoryFromMeminfo) {
    Write("/proc/meminfo",
          "MemTotal:        8000 kB\nMemFree:         1000 kB\nMemAvailable:    5000 kB\n"
          "Buffers:          500 kB\nCached:          2500 kB\nSwapCached:         0 kB\n"
          "Shmem:            100 kB\nSReclaimable:     200 kB\nSwapTotal:       4096 kB\n"
          "HugePages_Total:      2\nHugepagesize:     2048 kB\n");
    // Values are read in kB and scaled to bytes by 1024, while HugePages_Total is a count and
    // stays 2. All 35 fields appear in a fixed order, and fields absent from the file, like wired,
    // come out as 0.
    api::Reply reply = SysInfoQuery("mem", "");
    ASSERT_EQ(reply.status, 200);
    auto m = nlohmann::ordered_json::parse(reply.body);
    EXPECT_EQ(m["total"], 8000u * 1024);
    EXPECT_EQ(m["available"], 5000u * 1024);
    EXPECT_EQ(m["used"], 4000u * 1024);  // total - free - buffers - cached
    // usedPercent is used over total, 4000 of 8000 kB; total minus available would have given
    // 37.5.
    EXPECT_EQ(m["usedPercent"], 50.0);
    EXPECT_EQ(m["shared"], 100u * 1024);
    EXPECT_EQ(m["hugepagestotal"], 2u);
    EXPECT_EQ(m["hugepagesize"], 2048u * 1024);
    EXPECT_EQ(m["wired"], 0u);
    EXPECT_THAT(
        Keys(m),
        ElementsAre("total", "available", "used", "usedPercent", "free", "active", "inactive",
                    "wired", "laundry", "buffers", "cached", "writeback", "dirty", "writebacktmp",
                    "shared", "slab", "sreclaimable", "sunreclaim", "pagetables", "swapcached",
                    "commitlimit", "committedas", "hightotal", "highfree", "lowtotal", "lowfree",
                    "swaptotal", "swapfree", "mapped", "vmalloctotal", "vmallocused",
                    "vmallocchunk", "hugepagestotal", "hugepagesfree", "hugepagesize"));

    Remove("/proc/meminfo");
    api::Reply failed = SysInfoQuery("mem", "");
    EXPECT_EQ(failed.status, 400);
    EXPECT_THAT(failed.log, ElementsAre("Get memory info error:  " + failed.body));
}

TEST_F(MetricsTest, HostFromProcAndOsRelease) {
    Write("/proc/uptime", "12345.67 20000.00\n");
    Write("/proc/stat", Stat({{0, 0, 0, 0, 0, 0, 0, 0}}));
    Write("/proc/sys/kernel/hostname", "jetson-xavier\n");
    Write("/proc/sys/kernel/osrelease", "4.9.253-tegra\n");
    Write("/proc/sys/kernel/random/boot_id", "0F1E2D3C-aaaa\n");
    Write("/etc/os-release", "NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"18.04\"\n");
    // Only numeric entries under /proc count as processes, so self is skipped and procs is 2.
    MakeDir("/proc/self");
    MakeDir("/proc/1");
    MakeDir("/proc/4242");
    // uptime keeps the whole seconds of the first field (12345.67 gives 12345), and bootTime is
    // btime from /proc/stat. Values lose their line end, os-release quotes are dropped, and hostid
    // is boot_id in lower case.
    api::Reply reply = SysInfoQuery("host", "");
    ASSERT_EQ(reply.status, 200);
    auto h = nlohmann::ordered_json::parse(reply.body);
    EXPECT_THAT(Keys(h),
                ElementsAre("hostname", "uptime", "bootTime", "procs", "os", "platform",
                            "platformFamily", "platformVersion", "kernelVersion", "kernelArch",
                            "virtualizationSystem", "virtualizationRole", "hostid"));
    EXPECT_EQ(h["hostname"], "jetson-xavier");
    EXPECT_EQ(h["uptime"], 12345u);
    EXPECT_EQ(h["bootTime"], 1700000000u);
    EXPECT_EQ(h["procs"], 2u);
    EXPECT_EQ(h["os"], "linux");
    EXPECT_EQ(h["platform"], "ubuntu");
    EXPECT_EQ(h["platformFamily"], "debian");
    EXPECT_EQ(h["platformVersion"], "18.04");
    EXPECT_EQ(h["kernelVersion"], "4.9.253-tegra");
    EXPECT_EQ(h["hostid"], "0f1e2d3c-aaaa");

    Remove("/proc/uptime");
    // Losing one source, here /proc/uptime, fails the whole host answer rather than leaving that
    // field empty.
    api::Reply failed = SysInfoQuery("host", "");
    EXPECT_EQ(failed.status, 400);
    EXPECT_THAT(failed.log, ElementsAre("Get host info error:  " + failed.body));
}

TEST_F(MetricsTest, PartitionsArePhysicalAndListEachDeviceOnce) {
    Write("/proc/filesystems",
          "nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\nnodev\toverlay\n\text4\n\tvfat\n");
    Write("/proc/self/mounts",
          "sysfs /sys sysfs rw,nosuid 0 0\n"
          "/dev/mmcblk0p1 / ext4 rw,relatime 0 0\n"
          "tmpfs /run tmpfs rw 0 0\n"
          "overlay /var/lib/docker/overlay2/x/merged overlay rw 0 0\n"
          "/dev/mmcblk0p1 /var/lib/docker ext4 rw,relatime 0 0\n"  // bind mount
          "/dev/sda1 /media/usb\\040disk vfat ro 0 0\n"
          "none /mnt/none ext4 rw 0 0\n");
    // Only mounts whose fstype is listed in /proc/filesystems without nodev are kept, and each
    // device appears once with its first mount point. So the bind mount of /dev/mmcblk0p1 and the
    // "none" device are dropped. The \040 escape of the mount table becomes a blank.
    api::Reply disk = SysInfoQuery("disk", "");
    ASSERT_EQ(disk.status, 200);
    EXPECT_EQ(disk.body, R"([{"device":"/dev/mmcblk0p1","mountpoint":"/","fstype":"ext4",)"
                         R"("opts":"rw,relatime"},)"
                         R"({"device":"/dev/sda1","mountpoint":"/media/usb disk","fstype":"vfat",)"
                         R"("opts":"ro"}])");

    // "/" is measured on the live system; the missing mount point keeps zeros.
    auto all = nlohmann::ordered_json::parse(SysInfoQuery("disk_all", "").body);
    // disk_all answers the same two devices with usage fields added and no mountpoint or opts.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_THAT(Keys(all[0]),
                ElementsAre("device", "fstype", "total", "free", "used", "usedPercent"));
    EXPECT_EQ(all[0]["device"], "/dev/mmcblk0p1");
    EXPECT_GT(all[0]["total"].get<uint64_t>(), 0u);
    double percent = all[0]["usedPercent"].get<double>();
    // The live figure is already rounded to two decimals, so rounding again changes nothing.
    EXPECT_EQ(percent, RoundPercent(percent));
    EXPECT_EQ(all[1].dump(), R"({"device":"/dev/sda1","fstype":"vfat","total":0,"free":0,"used":0,)"
                             R"("usedPercent":0})");
}

TEST_F(MetricsTest, NoPhysicalPartitionOrNoMountTable) {
    Write("/proc/filesystems", "nodev\tproc\nnodev\ttmpfs\n\text4\n");
    Write("/proc/self/mounts", "proc /proc proc rw 0 0\ntmpfs /run tmpfs rw 0 0\n");
    // With nothing physical, disk answers null rather than an empty list, while disk_all answers
    // [].
    EXPECT_EQ(SysInfoQuery("disk", "").body, "null");
    EXPECT_EQ(SysInfoQuery("disk_all", "").body, "[]");

    Remove("/proc/self/mounts");
    // Without a mount table disk fails with 400 and logs the error, yet disk_all still answers an
    // empty list.
    api::Reply failed = SysInfoQuery("disk", "");
    EXPECT_EQ(failed.status, 400);
    EXPECT_THAT(failed.log, ElementsAre("Get disk info error:  " + failed.body));
    EXPECT_EQ(SysInfoQuery("disk_all", "").body, "[]");
}

TEST(MetricsLive, DiskUsageHasOneSlotPerPath) {
    // Runs against the host's own filesystem. The second argument splits on commas into one slot
    // per path, and a path whose usage can't be read gets null in its slot.
    auto list = nlohmann::ordered_json::parse(SysInfoQuery("disk_usage", "/,/no/such/path").body);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_THAT(Keys(list[0]),
                ElementsAre("path", "fstype", "total", "free", "used", "usedPercent", "inodesTotal",
                            "inodesUsed", "inodesFree", "inodesUsedPercent"));
    EXPECT_EQ(list[0]["path"], "/");
    EXPECT_FALSE(list[0]["fstype"].get<std::string>().empty());
    // Only requires total to cover used plus free, so the filesystem may hold space counted in
    // neither.
    EXPECT_GE(list[0]["total"].get<uint64_t>(),
              list[0]["used"].get<uint64_t>() + list[0]["free"].get<uint64_t>());
    EXPECT_TRUE(list[1].is_null());

    // Adjacent commas give an empty path, whose usage can't be read.
    auto gaps = nlohmann::ordered_json::parse(SysInfoQuery("disk_usage", ",/").body);
    ASSERT_EQ(gaps.size(), 2u);
    EXPECT_TRUE(gaps[0].is_null());
    EXPECT_EQ(gaps[1]["path"], "/");

    // An empty argument is refused before any lookup, with the message as both the body and the
    // log text.
    api::Reply missing = SysInfoQuery("disk_usage", "");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.contentType, api::kTextContentType);
    EXPECT_EQ(missing.body, "Invalid param 'dev'");
    EXPECT_THAT(missing.log, ElementsAre("Get disk usage error: Invalid param 'dev'"));
}

TEST(MetricsLive, LoopbackInterface) {
    auto links = nlohmann::ordered_json::parse(SysInfoQuery("net", "").body);
    const nlohmann::ordered_json* lo = nullptr;
    for (const auto& link : links) {
        if (link["name"] == "lo") {
            lo = &link;
        }
    }
    if (lo == nullptr) {
        GTEST_SKIP() << "this machine has no loopback interface";
    }
    EXPECT_THAT(Keys(*lo), ElementsAre("index", "mtu", "name", "hardwareaddr", "flags", "addrs"));
    EXPECT_GT((*lo)["index"].get<int>(), 0);
    EXPECT_GT((*lo)["mtu"].get<int>(), 0);
    EXPECT_EQ((*lo)["hardwareaddr"], "");
    auto flags = (*lo)["flags"].get<std::vector<std::string>>();
    EXPECT_THAT(flags, ::testing::IsSupersetOf({"up", "loopback"}));
    EXPECT_THAT((*lo)["addrs"],
                ::testing::Contains(nlohmann::ordered_json{{"addr", "127.0.0.1/8"}}));
}

TEST(SysInfoQuery, UnknownWordsAreNotFound) {
    // Command words match exactly: case, trailing blanks and near names all miss, and a miss logs
    // nothing.
    for (const char* cmd : {"HOST", "", "cpu ", "Disk", "product2"}) {
        SCOPED_TRACE(cmd);
        api::Reply reply = SysInfoQuery(cmd, "/");
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.contentType, api::kTextContentType);
        EXPECT_EQ(reply.body, "Request not found");
        EXPECT_TRUE(reply.log.empty());
    }
}

TEST(SysInfoQuery, RoundPercentKeepsTwoDecimals) {
    // Rounds to two decimals: 12.345678 to 12.35, 99.999 up to 100 and 0.004 down to 0.
    EXPECT_EQ(RoundPercent(12.345678), 12.35);
    EXPECT_EQ(RoundPercent(99.999), 100.0);
    EXPECT_EQ(RoundPercent(0.004), 0.0);
}

}  // namespace
}  // namespace device
