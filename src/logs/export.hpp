#pragma once
// The system log export: a zip archive of /var/log placed among the front end's files.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "http/context.hpp"
#include "logs/zip_dir.hpp"

namespace logs {

inline constexpr uint64_t kMinFreeSpace = 104857600;  // 100 MiB
inline constexpr const char* kArchiveDir = "dist/log";

// Free bytes (available to unprivileged users) summed over the first mount of each device
// of the physical file systems; 0 when the partition list cannot be had.
uint64_t getDiskAllInfo();

// "system_log_2024-03-05_14:07:09.zip" for that local time.
std::string ArchiveName(std::time_t when);

struct ExportOutcome {
    int code = 0;
    std::string message;
    std::optional<std::string> data;  // "log/<archive name>" on success
};
// The export with the free space given: checks the threshold, empties archiveDir and
// writes the archive of logRoot into it.
ExportOutcome ExportLogs(uint64_t freeBytes, std::time_t when, const std::string& logRoot,
                         const std::string& archiveDir, const DiagnosticFunc& diagnostic);

// GET /api/log/export. Exports run one at a time.
void ExportSystemLog(http::Context& ctx);

}  // namespace logs
