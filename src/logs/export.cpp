/*
 * Answers the log export request. Under one lock it reads the free disk space, refuses below 100
 * MiB, empties the archive folder and zips the log folder from common::DevicePath into it. It then
 * sends a code, a message and, on success, the archive's path. ExportLogs takes its inputs as
 * arguments, and ExportSystemLog supplies the real ones.
 */
#include "logs/export.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <unordered_set>

#include "api/envelope.hpp"
#include "common/settings.hpp"
#include "device/metrics.hpp"

namespace logs {

namespace {

std::mutex exportMutex;  // serialises exports: each one empties the archive folder

std::string LocalTime(std::time_t when, const char* format) {
    std::tm tm{};
    ::localtime_r(&when, &tm);
    char text[64];
    const size_t n = std::strftime(text, sizeof text, format, &tm);
    return std::string(text, n);
}

// Creates the folder and its missing parents with the given mode (less the umask).
void MakeDirs(const std::string& dir, mode_t mode) {
    const size_t slash = dir.rfind('/');
    // A missing parent is made first by recursion; slash > 0 stops at a top-level name such as
    // "/dist", so an empty path is never tried. Failures of mkdir, including an existing folder,
    // are ignored.
    if (slash != std::string::npos && slash > 0) {
        struct stat st {};
        if (::stat(dir.substr(0, slash).c_str(), &st) != 0) {
            MakeDirs(dir.substr(0, slash), mode);
        }
    }
    ::mkdir(dir.c_str(), mode);
}

// Diagnostic log of the export: standard error, each line after the local date and time.
void Diagnostic(const std::string& line) {
    const std::string text = LocalTime(std::time(nullptr), "%Y/%m/%d %H:%M:%S ") + line;
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

uint64_t getDiskAllInfo() {
    auto partitions = device::metrics::Partitions();
    if (!partitions.ok()) {
        return 0;
    }
    uint64_t sum = 0;
    std::unordered_set<std::string> seen;
    for (const auto& p : *partitions) {
        // Each device is counted once, at its first listed mount, so a device mounted twice does
        // not double its free space.
        if (!seen.insert(p.device).second) {
            continue;
        }
        if (auto usage = device::metrics::DiskUsage(p.mountpoint); usage.ok()) {
            sum += usage->free;
        }
    }
    return sum;
}

std::string ArchiveName(std::time_t when) {
    return "system_log_" + LocalTime(when, "%Y-%m-%d_%H:%M:%S") + ".zip";
}

ExportOutcome ExportLogs(uint64_t freeBytes, std::time_t when, const std::string& logRoot,
                         const std::string& archiveDir, const DiagnosticFunc& diagnostic) {
    if (freeBytes < kMinFreeSpace) {
        return {api::kFail, "剩余空间不足100M,日志导出失败", std::nullopt};
    }
    const std::string name = ArchiveName(when);
    std::error_code ignored;
    // Errors from removing and creating the folder are ignored; if it is missing afterwards,
    // ZipDir cannot create the archive and the export reports failure.
    std::filesystem::remove_all(archiveDir, ignored);
    MakeDirs(archiveDir, 0644);
    if (!ZipDir(logRoot, archiveDir + "/" + name, diagnostic).ok()) {
        return {api::kFail, "日志导出失败", std::nullopt};
    }
    return {api::kOk, "日志导出成功", "log/" + name};
}

void ExportSystemLog(http::Context& ctx) {
    ExportOutcome outcome;
    {
        std::lock_guard lock(exportMutex);
        // The space is measured and the folder emptied inside the lock, so a second export cannot
        // delete an archive that is still being written.
        outcome = ExportLogs(getDiskAllInfo(), std::time(nullptr), common::DevicePath("/var/log"),
                             kArchiveDir, Diagnostic);
    }
    if (outcome.data) {
        api::SendEnvelope(ctx, outcome.code, outcome.message, *outcome.data);
    } else {
        api::SendEnvelope(ctx, outcome.code, outcome.message);
    }
}

}  // namespace logs
