// The work behind each `cmd` row of /api/system/info and behind /api/system/version. Rows
// that read live figures run against this machine; "gpu", "temperature" and "product" run
// against a small Jetson identity tree written to a temporary folder.
// Medians: --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/settings.hpp"
#include "device/metrics.hpp"
#include "device/sysinfo.hpp"

namespace {

// Set from the folder that mkdtemp created in MakeJetsonTree; Row points the device root at it for
// rows marked jetson, and main deletes it after Shutdown.
std::string gJetsonRoot;  // written once before the benchmarks run

void WriteFile(const std::string& path, const std::string& content) {
    // std::ofstream does not create missing parent folders, so they are made first; without this
    // each nested file would fail to open and stay unwritten.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

void MakeJetsonTree() {
    // mkdtemp fills in the trailing XXXXXX in place, so after the call pattern holds the created
    // folder's path.
    char pattern[] = "/tmp/bench-device-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::abort();
    }
    gJetsonRoot = pattern;
    const std::string& r = gJetsonRoot;
    WriteFile(r + "/etc/kestal_release", "KESTAL ZIR XAVIER II 1.2.3\n");
    // The content is built as a std::string so that the appended '\0' is kept and written as the
    // file's last byte.
    WriteFile(r + "/proc/device-tree/nvidia,dtsfilename",
              std::string("/dvs/kernel-dts/tegra194-p2888-0001-p2822-0000.dts") + '\0');
    WriteFile(r + "/proc/device-tree/serial-number", std::string("1423019045123") + '\0');
    WriteFile(r + "/sys/module/tegra_fuse/parameters/tegra_chip_id", "25\n");
    WriteFile(r + "/sys/class/kestal/eeprom/hardware_sn", "KS20230001\n");
    // The three zones get 40000, 41500 and 43000, each followed by a newline.
    for (int zone = 0; zone < 3; ++zone) {
        WriteFile(r + "/sys/devices/virtual/thermal/thermal_zone" + std::to_string(zone) + "/temp",
                  std::to_string(40000 + zone * 1500) + "\n");
    }
    WriteFile(r + "/sys/devices/gpu.0/load", "996\n");
    WriteFile(r + "/sys/devices/gpu.0/uevent", "DRIVER=gk20a\nOF_COMPATIBLE_0=nvidia,gv11b\n");
    WriteFile(r + "/sys/devices/gpu.0/devfreq/17000000.gv11b/cur_freq", "1377000000\n");
}

// A reply whose status differs from the expected one (200 unless given) marks the row as failed,
// using the body as the message. The root is reset to "/" afterwards, so later rows and Version
// read this machine.
void Row(benchmark::State& state, const char* cmd, const char* dev, bool jetson, int status = 200) {
    common::SetDeviceRoot(jetson ? gJetsonRoot : "/");
    for (auto _ : state) {
        api::Reply reply = device::SysInfoQuery(cmd, dev);
        if (reply.status != status) {
            state.SkipWithError(reply.body.c_str());
        }
        benchmark::DoNotOptimize(reply.body.data());
    }
    common::SetDeviceRoot("/");
}

void Version(benchmark::State& state) {
    for (auto _ : state) {
        device::VersionAnswer answer = device::SettingsVersion();
        benchmark::DoNotOptimize(answer.data.data());
    }
}

}  // namespace

BENCHMARK_CAPTURE(Row, host, "host", "", false);
BENCHMARK_CAPTURE(Row, cpu, "cpu", "", false);
BENCHMARK_CAPTURE(Row, cpu_all, "cpu_all", "", false);
BENCHMARK_CAPTURE(Row, cpu_usage, "cpu_usage", "", false);
BENCHMARK_CAPTURE(Row, mem, "mem", "", false);
BENCHMARK_CAPTURE(Row, net, "net", "", false);
BENCHMARK_CAPTURE(Row, disk, "disk", "", false);
BENCHMARK_CAPTURE(Row, disk_all, "disk_all", "", false);
BENCHMARK_CAPTURE(Row, disk_usage, "disk_usage", "/,/tmp,/no/such/path", false);
BENCHMARK_CAPTURE(Row, temperature, "temperature", "", true);
BENCHMARK_CAPTURE(Row, product, "product", "", true);
// The expected status of 404 makes an unknown cmd the passing case for this row.
BENCHMARK_CAPTURE(Row, not_found, "CPU", "", false, 404);
// Two short-lived processes per reading (find and cat).
BENCHMARK_CAPTURE(Row, gpu, "gpu", "", true)->Unit(benchmark::kMillisecond);
// A shell pipeline of three programs.
BENCHMARK(Version)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // This returns before MakeJetsonTree runs, so a bad argument leaves no temporary folder
    // behind.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    device::metrics::InitCpuUsage();
    MakeJetsonTree();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    // The error_code overload does not throw: if removal fails, the folder stays and the exit
    // status is still 0.
    std::filesystem::remove_all(gJetsonRoot, ignored);
    return 0;
}
