#pragma once
// Readings of the Tegra system-on-chip that the metrics reader lacks: three thermal zones
// and the integrated GPU's name, clock and load, read from sysfs at every call.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace device {

// Degrees Celsius of thermal zones 0, 1 and 2; 0 when the zone can't be read.
struct TemperatureInfo {
    double CPUTemp = 0;  // "cpu"
    double GPUTemp = 0;  // "gpu"
    double AuxTemp = 0;  // "aux"
};

struct GpuInfo {
    std::string Name;      // "name": OF_COMPATIBLE_0 of the GPU's uevent
    double Frequency = 0;  // "frequency": MHz
    int UsedPercent = 0;   // "usedPercent": load per mille / 10, truncated
};

// A GPU reading never fails; lines for standard output are handed back to the caller.
struct GpuReading {
    GpuInfo info;
    std::vector<std::string> diagnostics;
};

TemperatureInfo GetTempInfo();
// Runs `find` and `cat` (two short-lived processes).
GpuReading gpu();

// Keys left out when their value is 0.
nlohmann::ordered_json ToJson(const TemperatureInfo& info);
// Every key present.
nlohmann::ordered_json ToJson(const GpuInfo& info);

}  // namespace device
