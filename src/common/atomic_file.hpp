#pragma once
// Whole-file rewrites of configuration: a temporary file in the same folder is written,
// flushed to disk and renamed over the target, so a crash never leaves a half-written or
// missing file. The target keeps its mode (a new file gets 0666 less the umask).
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace common {

Status WriteFileAtomic(const std::string& path, std::string_view content);

// One process-wide mutex per path (lexically cleaned), to serialise writers of one file.
std::mutex& PathLock(const std::string& path);

}  // namespace common
