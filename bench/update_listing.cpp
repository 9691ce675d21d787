// Package filtering of the update check and the event framing of the progress stream.
#include <benchmark/benchmark.h>

#include <string>

#include "update/inventory.hpp"
#include "update/runner.hpp"

namespace {

// A `dpkg -l` listing the size of a Jetson image (about 2,500 packages, one in ten of
// interest).
std::string DpkgListing() {
    std::string text =
        "Desired=Unknown/Install/Remove/Purge/Hold\n"
        "||/ Name   Version   Architecture Description\n";
    for (int i = 0; i < 2500; ++i) {
        const bool nvidia = i % 10 == 0;
        text += "ii  " + std::string(nvidia ? "nvidia-l4t-pkg" : "libsomething") +
                std::to_string(i) + "   1." + std::to_string(i) + "-20200625213407   arm64   " +
                (nvidia ? "NVIDIA package number " : "A library of the base system, part ") +
                std::to_string(i) + "\n";
    }
    return text;
}

void BM_FilterDpkgList(benchmark::State& state) {
    const std::string listing = DpkgListing();
    for (auto _ : state) {
        benchmark::DoNotOptimize(update::FilterDpkgList(listing));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * listing.size()));
}
BENCHMARK(BM_FilterDpkgList);

void BM_FormatEvent(benchmark::State& state) {
    const std::string line =
        "Get:1 http://repo.kestal.example/zivov2 r32.5.0/main arm64 "
        "nvidia-l4t-core arm64 32.5.0-20210115151051 [407 kB]\n";
    for (auto _ : state) {
        benchmark::DoNotOptimize(update::FormatEvent("message", line));
    }
}
BENCHMARK(BM_FormatEvent);

}  // namespace

BENCHMARK_MAIN();
