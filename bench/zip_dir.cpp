// bench_zip_dir ROOT TARGET [WORKERS]: the log export's zip writer on its own, for
// scripts/bench-zip, which compares it with Info-ZIP and bsdtar on the same tree.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "logs/zip_dir.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ROOT TARGET [WORKERS]\n", argv[0]);
        return 2;
    }
    logs::ZipOptions options;
    if (argc > 3) {
        options.workers = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    }
    auto status = logs::ZipDir(
        argv[1], argv[2], [](const std::string& line) { std::fputs(line.c_str(), stderr); },
        options);
    return status.ok() ? 0 : 1;
}
