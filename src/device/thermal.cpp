/*
 * Reads temperatures and integrated-GPU figures from sysfs under common::DevicePath and turns them
 * into JSON. GetTempInfo reads thermal zones 0 to 2 in millidegrees. gpu() finds the clock file
 * with `find`, reads the load with `cat` and reads the name from the uevent key file. When the
 * load or uevent can't be read, gpu() records a text for the caller instead of failing. Each call
 * reads afresh; nothing is cached or shared between calls.
 */
#include "device/thermal.hpp"

#include <charconv>

#include "common/exec.hpp"
#include "common/kvfile.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "device/product.hpp"

namespace device {

namespace {

// Drops every line feed, not only a final one, so multi-line output collapses into one string;
// other whitespace is left for TrimSpace to handle.
std::string WithoutLineFeeds(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c != '\n') {
            out.push_back(c);
        }
    }
    return out;
}

// Any read or parse failure yields 0, the same as a true 0 reading, which ToJson then leaves out;
// a temp file holding 45500 gives 45.5.
double ZoneCelsius(int zone) {
    std::string path = "/sys/devices/virtual/thermal/thermal_zone" + std::to_string(zone) + "/temp";
    long long milli = 0;
    if (!common::ParseInt64(ReadFileToFormat(common::DevicePath(path)), milli)) {
        return 0;
    }
    return static_cast<double>(milli) / 1000;
}

// The whole text as a double; 0 when it isn't one.
double ParseDouble(std::string_view s) {
    // std::from_chars takes no leading '+', so one is dropped first; "+-3" keeps it and so fails,
    // rather than being read as -3.
    if (s.size() > 1 && s.front() == '+' && s[1] != '-') {
        s.remove_prefix(1);
    }
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Text that only starts with a number, such as "12 MHz", counts as unreadable and gives 0.
    if (ec != std::errc() || end != s.data() + s.size()) {
        return 0;
    }
    return value;
}

}  // namespace

TemperatureInfo GetTempInfo() {
    TemperatureInfo info;
    info.CPUTemp = ZoneCelsius(0);
    info.GPUTemp = ZoneCelsius(1);
    info.AuxTemp = ZoneCelsius(2);
    return info;
}

GpuReading gpu() {
    GpuReading reading;
    GpuInfo& info = reading.info;

    // Several cur_freq files run together into a path that can't be read (frequency 0).
    auto found =
        common::Run("find", {common::DevicePath("/sys/devices/gpu.0/"), "-name", "cur_freq"});
    std::string freqText =
        std::string(common::TrimSpace(ReadFileToFormat(WithoutLineFeeds(found.out))));
    // cur_freq holds hertz: 921600000 gives 921.6; an empty or unreadable result gives 0.
    info.Frequency = ParseDouble(freqText) / 1000000;

    std::string loadText;
    auto load = common::Exec("cat", {common::DevicePath("/sys/devices/gpu.0/load")});
    if (load.ok()) {
        loadText = *load;
    } else {
        // The label ends in a blank and one more separates it from the error, as the system
        // information lines have it.
        reading.diagnostics.push_back("open used failed:  " + load.error());
    }
    long long perMille = 0;
    if (common::ParseInt64(common::TrimSpace(WithoutLineFeeds(loadText)), perMille)) {
        // Integer division truncates: 734 per mille gives 73, and 5 gives 0.
        info.UsedPercent = static_cast<int>(perMille / 10);
    }

    // A failed read adds a diagnostic and leaves Name empty; a readable file without
    // OF_COMPATIBLE_0 leaves it empty silently.
    auto uevent = common::ReadINI(common::DevicePath("/sys/devices/gpu.0/uevent"));
    if (!uevent.status.ok()) {
        reading.diagnostics.push_back("read gpu uevent failed:  " + uevent.status.error());
    } else if (auto it = uevent.map.find("OF_COMPATIBLE_0"); it != uevent.map.end()) {
        info.Name = it->second;
    }
    return reading;
}

nlohmann::ordered_json ToJson(const TemperatureInfo& info) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (info.CPUTemp != 0) {
        j["cpu"] = info.CPUTemp;
    }
    if (info.GPUTemp != 0) {
        j["gpu"] = info.GPUTemp;
    }
    if (info.AuxTemp != 0) {
        j["aux"] = info.AuxTemp;
    }
    return j;
}

nlohmann::ordered_json ToJson(const GpuInfo& info) {
    return nlohmann::ordered_json{
        {"name", info.Name}, {"frequency", info.Frequency}, {"usedPercent", info.UsedPercent}};
}

}  // namespace device
