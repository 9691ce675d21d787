#pragma once
// Runs programs without a shell: arguments pass unchanged, a name without "/" is looked up
// in PATH, standard input is the null device, standard error is always drained.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace common {

// Standard output of the program, or an error ("exit status N", "signal: killed", or the
// reason it could not start). On error the output is dropped.
Result<std::string> Exec(const std::string& name, const std::vector<std::string>& args);

struct RunOptions {
    // Start the child as the leader of a new process group (so a whole tree can be killed).
    bool newProcessGroup = false;
    // Kill the child (its group when newProcessGroup) with SIGKILL after this long.
    std::optional<std::chrono::milliseconds> timeout;
    // Called with each complete line (without its line feed) as it arrives; the last
    // unterminated piece is passed at the end. When set, the stream is not collected.
    std::function<void(std::string_view)> onStdoutLine;
    std::function<void(std::string_view)> onStderrLine;
    // With line callbacks: a last piece without line feed is dropped instead of passed.
    bool dropUnterminatedLine = false;
    // Called once right after the child started.
    std::function<void(pid_t)> onStart;
    // Send the child's standard error into the same pipe as its standard output.
    bool mergeStderr = false;
};

struct RunOutcome {
    std::string out;      // collected standard output (unless streamed)
    std::string err;      // collected standard error (unless streamed or merged)
    int exitStatus = -1;  // exit status when it exited normally
    int signal = 0;       // terminating signal, else 0
    bool timedOut = false;
    Status status;  // ok, or the error text as Exec words it
};

RunOutcome Run(const std::string& name, const std::vector<std::string>& args,
               const RunOptions& options = {});

}  // namespace common
