/*
 * Tests for common::Exec and common::Run, which start a program directly from a name and an
 * argument list. Exec returns the child's standard output on success, or an error text of the form
 * "exit status N", "signal: ...", "fork/exec ..." or "exec: ...". Run returns a RunOutcome that
 * keeps the output, status, exit code, signal and timeout flag together, even when the child
 * fails. RunOptions adds merged standard error, per-line callbacks, a start callback with the pid,
 * a new process group and a timeout. Some tests change process-wide state (PATH, an open
 * descriptor) and restore it before they end.
 */
#include "common/exec.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace {

using common::Exec;
using common::RunOptions;

TEST(Exec, ReturnsStandardOutputUnchanged) {
    // Spaces, "$HOME", "*" and an empty string all come back literally, so each argument reaches
    // the program as its own argv entry with no shell expansion; the format "%s|" repeats once per
    // argument, giving four fields and an empty fifth.
    auto out = Exec("printf", {"%s|", "a b", "$HOME", "*", ""});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, "a b|$HOME|*||");

    // The output is not trimmed: echo's trailing line feed stays in the result.
    auto echo = Exec("/bin/echo", {"hello"});
    ASSERT_TRUE(echo.ok());
    EXPECT_EQ(*echo, "hello\n");
}

TEST(Exec, IdOfMissingUserFails) {
    auto out = Exec("id", {"no-such-user-ks-test"});
    ASSERT_FALSE(out.ok());
    // A nonzero exit becomes an error whose text is "exit status" plus the code, and no output is
    // returned with it.
    EXPECT_EQ(out.error(), "exit status 1");
}

TEST(Exec, ProgramThatCannotStart) {
    // A bare name is looked up in PATH, and a failed lookup names the program in quotes; this
    // differs from the start failure below.
    auto missing = Exec("no-such-program-ks-test", {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(),
              "exec: \"no-such-program-ks-test\": executable file not found in $PATH");

    // A name containing a slash skips the PATH lookup, so the failure comes from starting the
    // process and carries the errno text.
    auto absolute = Exec("/nonexistent/ks-test", {});
    ASSERT_FALSE(absolute.ok());
    EXPECT_EQ(absolute.error(), "fork/exec /nonexistent/ks-test: no such file or directory");

    testutil::TempDir dir;
    // The script is written without execute permission, so starting it must fail with the
    // "permission denied" text.
    testutil::WriteText(dir.File("plain"), "#!/bin/sh\necho started > started\n");
    auto notExecutable = Exec(dir.File("plain"), {});
    ASSERT_FALSE(notExecutable.ok());
    EXPECT_EQ(notExecutable.error(), "fork/exec " + dir.File("plain") + ": permission denied");
    // Only the script is left in the folder afterwards.
    EXPECT_EQ(dir.Listing(), "plain");
}

TEST(Exec, PathLookupSkipsDirectoriesAndNonExecutables) {
    testutil::TempDir dir;
    // Three lookup candidates: a holds a directory named kstool, b a non-executable file and c the
    // executable one; the expected output "c" shows that both earlier entries are passed over.
    mkdir(dir.File("a").c_str(), 0755);
    mkdir(dir.File("b").c_str(), 0755);
    mkdir(dir.File("c").c_str(), 0755);
    mkdir(dir.File("a/kstool").c_str(), 0755);                         // a folder
    testutil::WriteText(dir.File("b/kstool"), "#!/bin/sh\necho b\n");  // not executable
    testutil::WriteText(dir.File("c/kstool"), "#!/bin/sh\necho c\n");
    chmod(dir.File("c/kstool").c_str(), 0755);

    const char* old = getenv("PATH");
    // PATH is saved here and restored right after the call, before any ASSERT, so an early return
    // cannot leave the process with the altered PATH.
    const std::string saved = old ? old : "";
    // The test folders go first so they win over any kstool elsewhere; the old PATH follows them.
    setenv("PATH",
           (dir.File("a") + ":" + dir.File("b") + ":" + dir.File("c") + ":" + saved).c_str(), 1);
    auto out = Exec("kstool", {});
    setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, "c\n");
}

TEST(Exec, ShellPipelineStatusIsTheLastCommand) {
    // Without pipefail, bash reports the status of the last command in the pipe, so the earlier
    // false does not fail Exec.
    auto ok = Exec("/bin/bash", {"-c", "false | echo piped"});
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(*ok, "piped\n");

    // Output written before a failure is dropped by Exec but kept by Run.
    auto failed = Exec("/bin/bash", {"-c", "echo partial; exit 3"});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "exit status 3");
    // Run reports failure through fields rather than through an error, so the partial output is
    // kept next to exit code 3 and signal 0.
    common::RunOutcome outcome = common::Run("/bin/bash", {"-c", "echo partial; exit 3"});
    EXPECT_EQ(outcome.out, "partial\n");
    EXPECT_EQ(outcome.exitStatus, 3);
    EXPECT_EQ(outcome.signal, 0);
}

TEST(Exec, SignalTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {"KILL", "signal: killed"},
        {"TERM", "signal: terminated"},
        {"INT", "signal: interrupt"},
        {"HUP", "signal: hangup"},
        {"SEGV", "signal: segmentation fault"},
        {"ABRT", "signal: aborted"},
        {"PIPE", "signal: broken pipe"},
        {"USR1", "signal: user defined signal 1"},
    };
    // kill $$ sends the signal to the bash process itself, so it ends by that signal and not with
    // an exit status.
    for (const auto& [name, want] : cases) {
        // No core file, so the text carries no "(core dumped)".
        auto out = Exec("/bin/bash", {"-c", std::string("ulimit -c 0; kill -") + name + " $$"});
        ASSERT_FALSE(out.ok()) << name;
        EXPECT_EQ(out.error(), want);
    }
}

TEST(Exec, StandardInputIsEmpty) {
    // cat ends at once with no output, so its standard input reads as end of file instead of
    // waiting.
    auto out = Exec("cat", {});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, "");
}

TEST(Exec, StandardErrorFloodDoesNotBlock) {
    // Far more than a pipe holds, on standard error only.
    auto out = Exec("/bin/bash", {"-c", "head -c 4000000 /dev/zero >&2; echo done"});
    // The call must return, and none of the 4000000 standard-error bytes may show up in the
    // result.
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, "done\n");
}

TEST(Run, SeparateMergedAndStreamedOutput) {
    // By default standard output and standard error go into separate strings, and the unterminated
    // final 'out2' is still kept.
    const std::vector<std::string> script = {"-c", "echo out1; echo err1 >&2; printf 'out2'"};
    common::RunOutcome separate = common::Run("/bin/bash", script);
    EXPECT_TRUE(separate.status.ok());
    EXPECT_EQ(separate.out, "out1\nout2");
    EXPECT_EQ(separate.err, "err1\n");
    EXPECT_EQ(separate.exitStatus, 0);

    RunOptions merged;
    // With mergeStderr, standard error goes into out in write order and err stays empty.
    merged.mergeStderr = true;
    common::RunOutcome both =
        common::Run("/bin/bash", {"-c", "echo a; echo b >&2; echo c"}, merged);
    EXPECT_EQ(both.out, "a\nb\nc\n");
    EXPECT_EQ(both.err, "");

    std::vector<std::string> outLines, errLines;
    RunOptions streamed;
    // When line callbacks are set, out stays empty: the output goes only to the callbacks, split
    // at line feeds, with the line feeds removed.
    streamed.onStdoutLine = [&](std::string_view l) { outLines.emplace_back(l); };
    streamed.onStderrLine = [&](std::string_view l) { errLines.emplace_back(l); };
    common::RunOutcome lines = common::Run(
        "/bin/bash",
        {"-c",
         "echo one; echo e >&2; printf '\\ntwo\\nthree'; head -c 100000 /dev/zero | tr '\\0' x"},
        streamed);
    EXPECT_TRUE(lines.status.ok());
    EXPECT_EQ(lines.out, "");
    ASSERT_EQ(outLines.size(), 4u);
    EXPECT_EQ(outLines[0], "one");
    EXPECT_EQ(outLines[1], "");
    EXPECT_EQ(outLines[2], "two");
    EXPECT_EQ(outLines[3], "three" + std::string(100000, 'x'));
    EXPECT_EQ(errLines, std::vector<std::string>{"e"});
}

TEST(Run, OnStartGetsTheChildPid) {
    pid_t started = 0;
    RunOptions options;
    options.onStart = [&](pid_t pid) { started = pid; };
    // bash prints its own pid, so the match shows onStart gets the pid of the process that was
    // started directly.
    common::RunOutcome outcome = common::Run("/bin/bash", {"-c", "echo $$"}, options);
    ASSERT_TRUE(outcome.status.ok());
    EXPECT_EQ(outcome.out, std::to_string(started) + "\n");
}

// True once the process is gone or a zombie (bounded wait).
bool ProcessEnded(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) {
            return true;
        }
        // rfind is used because the command name inside the parentheses may itself contain ')';
        // the state letter sits two bytes after it, past a space.
        const size_t paren = line.rfind(')');
        if (paren != std::string::npos && paren + 2 < line.size() &&
            (line[paren + 2] == 'Z' || line[paren + 2] == 'X')) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

TEST(Run, TimeoutKillsTheWholeGroup) {
    pid_t background = 0;
    pid_t leader = 0;
    RunOptions options;
    // With a new process group and a timeout, the kill at expiry reaches the whole group,
    // including the background sleep the shell started.
    options.newProcessGroup = true;
    options.timeout = std::chrono::milliseconds(300);
    options.onStart = [&](pid_t pid) { leader = pid; };
    options.onStdoutLine = [&](std::string_view line) {
        // The only line on standard output is $!, the pid of the background sleep.
        background = std::stoi(std::string(line));
    };
    common::RunOutcome outcome =
        common::Run("/bin/bash", {"-c", "sleep 60 & echo $!; sleep 60; wait"}, options);
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_EQ(outcome.signal, SIGKILL);
    ASSERT_FALSE(outcome.status.ok());
    EXPECT_EQ(outcome.status.error(), "signal: killed");
    ASSERT_GT(background, 0);
    // getpgid returns -1 for a pid that no longer exists, which shows Run reaped the leader before
    // returning.
    EXPECT_EQ(getpgid(leader), -1);  // leader reaped
    // The background sleep is not Run's own child, so it may linger as a zombie of another parent;
    // ProcessEnded accepts either outcome.
    EXPECT_TRUE(ProcessEnded(background));
}

TEST(Run, TimeoutAppliesAfterTheChildClosedItsPipes) {
    RunOptions options;
    options.timeout = std::chrono::milliseconds(200);
    common::RunOutcome outcome =
        common::Run("/bin/bash", {"-c", "exec >/dev/null 2>&1; exec sleep 60"}, options);
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_EQ(outcome.status.error(), "signal: killed");

    RunOptions generous;
    generous.timeout = std::chrono::minutes(5);
    // The child closes stdout and exits at once, so Run returns with exit 4 instead of waiting out
    // the five-minute timeout.
    common::RunOutcome quick = common::Run("/bin/bash", {"-c", "exec >&-; exit 4"}, generous);
    EXPECT_FALSE(quick.timedOut);
    EXPECT_EQ(quick.exitStatus, 4);
}

TEST(Exec, ConcurrentRunsKeepTheirOwnPipesAndNoStrayDescriptors) {
    // A descriptor the service left without close-on-exec must not reach the children.
    const int stray = open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    // The shell loop below checks only descriptors 0 to 255, so the stray one must fall inside
    // that range.
    ASSERT_LE(stray, 255);
    std::vector<std::thread> threads;
    // Six threads each make ten calls at the same time; every call must get back only its own tag,
    // never another run's output.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 10; ++i) {
                const std::string tag = std::to_string(t) + "-" + std::to_string(i);
                // Descriptors tested with stat only: listing the folder would open one.
                auto out =
                    Exec("/bin/bash", {"-c",
                                       "printf %s \"$1\"; for i in {0..255}; do "
                                       "[ -e /proc/$$/fd/$i ] && printf ' %s' $i; done; echo",
                                       "_", tag});
                ASSERT_TRUE(out.ok()) << out.error();
                // Only 0, 1 and 2 may be open in the child: neither the stray descriptor nor the
                // pipe ends of other threads.
                EXPECT_EQ(*out, tag + " 0 1 2\n");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    close(stray);
}

}  // namespace
