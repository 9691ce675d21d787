/*
 * Starts a program with posix_spawn, collects or streams its output, enforces an optional time
 * limit and turns the wait status into an error text. Run resolves the name through LookPath,
 * creates close-on-exec pipes and spawns the child, then hands the read ends to Pump as Stream
 * objects and the pid to a Limit. Pump reads until the pipes close or the limit's grace period
 * ends, Finish passes leftovers and closes each stream, and Reap waits for the child, letting the
 * Limit kill it if it outlives the deadline. Exec is Run with default options.
 */
#include "common/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "common/text.hpp"

// The child is given this process's environment as it is at spawn time.
extern char** environ;

namespace common {

namespace {

// Signal names as the exit errors word them ("signal: killed").
std::string SignalName(int sig) {
    // Indexed by signal number; numbers outside the table come out as "signal N".
    static const char* const names[] = {
        nullptr,
        "hangup",
        "interrupt",
        "quit",
        "illegal instruction",
        "trace/breakpoint trap",
        "aborted",
        "bus error",
        "floating point exception",
        "killed",
        "user defined signal 1",
        "segmentation fault",
        "user defined signal 2",
        "broken pipe",
        "alarm clock",
        "terminated",
        "stack fault",
        "child exited",
        "continued",
        "stopped (signal)",
        "stopped",
        "stopped (tty input)",
        "stopped (tty output)",
        "urgent I/O condition",
        "CPU time limit exceeded",
        "file size limit exceeded",
        "virtual timer expired",
        "profiling timer expired",
        "window changed",
        "I/O possible",
        "power failure",
        "bad system call",
    };
    if (sig > 0 && sig < static_cast<int>(std::size(names))) {
        return names[sig];
    }
    return "signal " + std::to_string(sig);
}

bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    // Any execute bit counts (owner, group or other), whether or not this process may run the
    // file.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// A name without "/" is looked up in PATH (an empty entry is the working directory).
Result<std::string> LookPath(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        // Used as given; a missing file surfaces as the spawn error.
        return name;
    }
    const char* env = std::getenv("PATH");
    if (name.empty() || env == nullptr) {
        return Fail("exec: \"" + name + "\": executable file not found in $PATH");
    }
    for (const std::string& dir : Split(env, ":")) {
        // An empty PATH entry gives "./name", so the working directory is searched at that
        // position.
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (IsExecutableFile(candidate)) {
            return candidate;
        }
    }
    return Fail("exec: \"" + name + "\": executable file not found in $PATH");
}

// One output pipe of the child: collected into `sink` or passed on line by line.
struct Stream {
    int fd = -1;
    std::string* sink = nullptr;
    const std::function<void(std::string_view)>* onLine = nullptr;
    std::string partial;  // streamed text after the last line feed
    bool dropPartial = false;

    // Partial lines carry across reads: with partial "ab" and data "c\nde", the callback gets
    // "abc" and "de" waits for the next read or Finish.
    void Take(std::string_view data) {
        if (onLine == nullptr || !*onLine) {
            if (sink != nullptr) {
                sink->append(data);
            }
            return;
        }
        for (size_t lf = data.find('\n'); lf != std::string_view::npos; lf = data.find('\n')) {
            // Without earlier text the line is passed straight from the read buffer, with no copy.
            if (partial.empty()) {
                (*onLine)(data.substr(0, lf));
            } else {
                partial.append(data.substr(0, lf));
                (*onLine)(partial);
                partial.clear();
            }
            data.remove_prefix(lf + 1);
        }
        partial.append(data);
    }

    // Safe to call twice: Pump calls it at end of file and Run calls it again for every stream;
    // the second call finds fd at -1 and nothing left to pass.
    void Finish() {
        if (onLine != nullptr && *onLine && !partial.empty() && !dropPartial) {
            (*onLine)(partial);
            partial.clear();
        }
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
};

void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

using Clock = std::chrono::steady_clock;

// Run-wide time limit: kills the child (or its group) once, then allows a grace period in
// which the pipes may still be drained.
struct Limit {
    pid_t pid;
    bool group;
    std::optional<Clock::time_point> deadline;
    // Points at RunOutcome::timedOut; it also records that SIGKILL was already sent.
    bool* timedOut;

    // Milliseconds until the deadline for poll (-1: no limit).
    int Wait() const {
        if (!deadline) {
            return -1;
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        // Rounded up so 0.3 ms left polls 1 ms instead of spinning at 0; capped at 60 s so the int
        // cast cannot overflow, and the loop simply polls again.
        return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
    }

    // True when the grace period after the kill is over too.
    bool Check() {
        // The first call past the deadline sends SIGKILL and moves the deadline two seconds on;
        // the next call past that returns true.
        if (!deadline || Clock::now() < *deadline) {
            return false;
        }
        if (*timedOut) {
            return true;
        }
        *timedOut = true;
        // A negative pid signals the whole process group, which Run created with the child as
        // leader.
        kill(group ? -pid : pid, SIGKILL);
        deadline = Clock::now() + std::chrono::seconds(2);
        return false;
    }
};

// Reads the pipes until they are closed or the grace period after a kill is over (a
// grandchild outside the killed group may still hold a pipe open).
void Pump(Stream* streams, size_t count, Limit& limit) {
    char buffer[65536];
    for (;;) {
        pollfd fds[2];
        Stream* owners[2];
        nfds_t n = 0;
        for (size_t i = 0; i < count; ++i) {
            if (streams[i].fd >= 0) {
                owners[n] = &streams[i];
                fds[n++] = pollfd{streams[i].fd, POLLIN, 0};
            }
        }
        if (n == 0 || limit.Check()) {
            return;
        }
        // An interrupted poll leaves ready negative, so the loop below reads nothing and the next
        // pass checks the limit again.
        const int ready = poll(fds, n, limit.Wait());
        if (ready < 0 && errno != EINTR) {
            return;
        }
        for (nfds_t k = 0; ready > 0 && k < n; ++k) {
            // Hang-up and error also set revents; the read then returns 0 or fails and the stream
            // is finished.
            if (fds[k].revents == 0) {
                continue;
            }
            const ssize_t got = read(fds[k].fd, buffer, sizeof buffer);
            if (got > 0) {
                owners[k]->Take(std::string_view(buffer, static_cast<size_t>(got)));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                owners[k]->Finish();
            }
        }
    }
}

// Reaps the child. With a time limit still running (the child closed its pipes but goes
// on), the child is checked at short intervals until it ends or the limit kills it.
int Reap(Limit& limit, int& wstatus) {
    for (;;) {
        // Non-blocking waits only while the limit can still fire; after the kill, or with no
        // limit, the wait blocks.
        const bool bounded = limit.deadline.has_value() && !*limit.timedOut;
        const pid_t waited = waitpid(limit.pid, &wstatus, bounded ? WNOHANG : 0);
        if (waited == limit.pid) {
            return 0;
        }
        if (waited < 0 && errno != EINTR) {
            return errno;
        }
        if (waited == 0) {
            limit.Check();
            const int ms = std::min(limit.Wait(), 20);
            // Sleeps at most 20 ms, less when the deadline is nearer, so a kill is not delayed.
            poll(nullptr, 0, ms < 0 ? 20 : ms);
        }
    }
}

}  // namespace

RunOutcome Run(const std::string& name, const std::vector<std::string>& args,
               const RunOptions& options) {
    RunOutcome outcome;
    Result<std::string> path = LookPath(name);
    if (!path) {
        outcome.status = Fail(path.error());
        return outcome;
    }

    // Close-on-exec from the start, so a program spawned by another thread at the same time
    // never inherits these ends.
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (pipe2(outPipe, O_CLOEXEC) != 0 ||
        (!options.mergeStderr && pipe2(errPipe, O_CLOEXEC) != 0)) {
        const int err = errno;
        // Closes whichever ends were opened; CloseFd skips the -1 of any never made.
        for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]}) {
            CloseFd(*fd);
        }
        outcome.status = Fail("pipe: " + ErrnoText(err));
        return outcome;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, options.mergeStderr ? outPipe[1] : errPipe[1], 2);
    // Descriptors the service opened without close-on-exec (sockets) stay with the service.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    // The child starts with no signal blocked and every signal at its default action, not
    // inheriting the service's mask or handlers.
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.newProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group id 0 means the child's own pid, which Limit negates to kill the group.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    // argv[0] is the name as given, not the resolved path.
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawnError = posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent's write ends must close, or Pump would never see end of file: a pipe stays open
    // while any writer holds it.
    CloseFd(outPipe[1]);
    CloseFd(errPipe[1]);
    if (spawnError != 0) {
        CloseFd(outPipe[0]);
        CloseFd(errPipe[0]);
        outcome.status = Fail("fork/exec " + *path + ": " + ErrnoText(spawnError));
        return outcome;
    }
    if (options.onStart) {
        options.onStart(pid);
    }

    Stream streams[2];
    streams[0].fd = outPipe[0];
    streams[0].sink = &outcome.out;
    streams[0].onLine = &options.onStdoutLine;
    streams[1].fd = errPipe[0];
    streams[1].sink = &outcome.err;
    streams[1].onLine = &options.onStderrLine;
    streams[0].dropPartial = streams[1].dropPartial = options.dropUnterminatedLine;
    Limit limit{pid, options.newProcessGroup, std::nullopt, &outcome.timedOut};
    if (options.timeout) {
        limit.deadline = Clock::now() + *options.timeout;
    }
    // With merged output only stream 0 is polled; stream 1's fd is -1.
    Pump(streams, options.mergeStderr ? 1 : 2, limit);
    // Passes any unterminated line (unless dropped) and closes read ends Pump left open after the
    // grace period.
    streams[0].Finish();
    streams[1].Finish();

    int wstatus = 0;
    if (const int err = Reap(limit, wstatus); err != 0) {
        outcome.status = Fail("wait: " + ErrnoText(err));
    } else if (WIFEXITED(wstatus)) {
        // exitStatus stays -1 unless the child exited normally.
        outcome.exitStatus = WEXITSTATUS(wstatus);
        if (outcome.exitStatus != 0) {
            outcome.status = Fail("exit status " + std::to_string(outcome.exitStatus));
        }
    } else if (WIFSIGNALED(wstatus)) {
        outcome.signal = WTERMSIG(wstatus);
        std::string text = "signal: " + SignalName(outcome.signal);
        if (WCOREDUMP(wstatus)) {
            text += " (core dumped)";
        }
        outcome.status = Fail(std::move(text));
    }
    return outcome;
}

// On success the collected standard error is discarded; on failure so is the output.
Result<std::string> Exec(const std::string& name, const std::vector<std::string>& args) {
    RunOutcome outcome = Run(name, args);
    if (!outcome.status) {
        return Fail(outcome.status.error());
    }
    return std::move(outcome.out);
}

}  // namespace common
