// Thermal zones and GPU readings over fixture sysfs trees.
#include <gmock/gmock.h>

#include <optional>

#include "api/envelope.hpp"
#include "device/sysinfo.hpp"
#include "device/thermal.hpp"
#include "device_tree.hpp"

namespace device {
namespace {

using testing::DeviceTree;

class ThermalTest : public DeviceTree {};

// Zones 0 to 2 are reported as cpu, gpu and aux, in millidegrees over 1000 (41250 gives 41.25,
// "+1000" gives 1). A zone that is missing, reads zero or fails to parse is left out of the
// object. The temperature query answers the same text as GetTempInfo.
TEST_F(ThermalTest, ZonesInMillidegreesAndZeroOrUnreadableLeftOut) {
    struct Case {
        const char* name;
        std::optional<std::string> zone[3];
        const char* json;
    };
    const Case cases[] = {
        {"all three", {"45500\n", "38000\n", "41250\n"}, R"({"cpu":45.5,"gpu":38,"aux":41.25})"},
        {"negative and missing", {"-5000\n", std::nullopt, "+1000"}, R"({"cpu":-5,"aux":1})"},
        // Blanks and carriage returns make the value unparsable.
        {"zero and malformed", {"0\n", "42000 \n", "42000\r\n"}, "{}"},
        {"no zones", {std::nullopt, std::nullopt, std::nullopt}, "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing /sys per case keeps the previous case's zone files out of this one.
        Remove("/sys");
        for (int i = 0; i < 3; ++i) {
            if (c.zone[i]) {
                Write("/sys/devices/virtual/thermal/thermal_zone" + std::to_string(i) + "/temp",
                      *c.zone[i]);
            }
        }
        EXPECT_EQ(api::Dump(ToJson(GetTempInfo())), c.json);
        api::Reply reply = SysInfoQuery("temperature", "");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.json);
    }
}

TEST_F(ThermalTest, GpuLoadClockAndName) {
    // The reading runs the find and cat programs, so the test can't run without them.
    if (!testing::OnPath("find") || !testing::OnPath("cat")) {
        GTEST_SKIP() << "find and cat are needed on PATH";
    }
    struct Case {
        const char* name;
        const char* load;
        const char* curFreq;
        const char* json;
    };
    // Load is tenths of a percent truncated to a whole number (996 gives 99, 5 gives 0). cur_freq
    // is hertz shown in MHz (114750000 gives 114.75), with surrounding blanks allowed. The name is
    // OF_COMPATIBLE_0 from uevent. Unparsable values give 0 and still add no diagnostics.
    const Case cases[] = {
        {"full load", "1000\n", "1377000000\n",
         R"({"name":"nvidia,gv11b","frequency":1377,"usedPercent":100})"},
        {"truncated", "996\n", " 114750000 \n",
         R"({"name":"nvidia,gv11b","frequency":114.75,"usedPercent":99})"},
        {"below one percent", "5\n", "1377000000",
         R"({"name":"nvidia,gv11b","frequency":1377,"usedPercent":0})"},
        {"unparsable", "high\n", "fast\n",
         R"({"name":"nvidia,gv11b","frequency":0,"usedPercent":0})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Remove("/sys");
        Write("/sys/devices/gpu.0/load", c.load);
        Write("/sys/devices/gpu.0/uevent",
              "DRIVER=gk20a\nOF_NAME=gpu\nOF_COMPATIBLE_0=nvidia,gv11b\nOF_COMPATIBLE_N=1\n");
        Write("/sys/devices/gpu.0/devfreq/17000000.gv11b/cur_freq", c.curFreq);
        GpuReading reading = gpu();
        EXPECT_EQ(api::Dump(ToJson(reading.info)), c.json);
        EXPECT_THAT(reading.diagnostics, ::testing::IsEmpty());
    }
}

TEST_F(ThermalTest, GpuWithoutNodeAnswersZerosAndLogs) {
    if (!testing::OnPath("find") || !testing::OnPath("cat")) {
        GTEST_SKIP() << "find and cat are needed on PATH";
    }
    // With no GPU files under the root, the query still answers 200 with zeros and an empty name.
    // It logs one line for the failed load search and one for the missing uevent.
    api::Reply reply = SysInfoQuery("gpu", "");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"name":"","frequency":0,"usedPercent":0})");
    ASSERT_EQ(reply.log.size(), 2u);
    // Label, one blank, the error: two blanks in all, as the system information lines.
    EXPECT_THAT(reply.log[0], ::testing::StartsWith("open used failed:  exit status 1"));
    EXPECT_THAT(reply.log[1], ::testing::StartsWith("read gpu uevent failed:  open "));
}

TEST_F(ThermalTest, GpuWithTwoClockFilesHasNoFrequency) {
    if (!testing::OnPath("find") || !testing::OnPath("cat")) {
        GTEST_SKIP() << "find and cat are needed on PATH";
    }
    // With two cur_freq files found, frequency stays 0, while load 500 still gives 50.
    Write("/sys/devices/gpu.0/load", "500\n");
    Write("/sys/devices/gpu.0/devfreq/a/cur_freq", "1000000\n");
    Write("/sys/devices/gpu.0/devfreq/b/cur_freq", "1000000\n");
    GpuReading reading = gpu();
    EXPECT_EQ(reading.info.Frequency, 0);
    EXPECT_EQ(reading.info.UsedPercent, 50);
}

}  // namespace
}  // namespace device
