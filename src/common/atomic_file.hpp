#pragma once
// Whole-file rewrites of configuration: a temporary file in the same folder is written,
// flushed to disk and renamed over the target, so a crash never leaves a half-written or
// missing file. The target keeps its mode (a new file gets 0666 less the umask).
#include <sys/types.h>

#include <mutex>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace common {

// A symbolic link as the target is followed: the file it points to is replaced.
// Callers that read, change and write a file back hold PathLock(path) around the whole cycle;
// WriteFileAtomic itself takes no lock.
Status WriteFileAtomic(const std::string& path, std::string_view content);
// The same, giving the file exactly `mode` (not reduced by the umask), new or not.
Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode);

// Removes the temporary files that an earlier process left in dir when it stopped in the
// middle of a replace (another process's ".<name>.tmp-<pid>-<n>"); the number removed.
// Called at start-up for the folders of the files the service rewrites.
size_t RemoveStaleTemporaries(const std::string& dir);

// One process-wide mutex per file (the file a write would replace, after links and the real
// path of its folder), to serialise writers of one file.
std::mutex& PathLock(const std::string& path);

}  // namespace common
