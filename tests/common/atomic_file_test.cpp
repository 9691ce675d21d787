/*
 * Checks common::WriteFileAtomic, common::PathLock and common::RemoveStaleTemporaries against
 * scratch directories made by testutil::TempDir. WriteFileAtomic must replace the whole content,
 * keep an existing file's mode unless a mode is given, and write through a symbolic link to its
 * target. It must leave only the target in the directory whether it succeeds or fails, and it
 * reports failures as the step that failed ("open", "write", "rename") plus the target path.
 * PathLock must return one mutex per file however its path is spelled, and RemoveStaleTemporaries
 * must delete only leftover temporary files that belong to other process ids.
 */
#include "common/atomic_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "support/temp_dir.hpp"

namespace {

using testutil::ModeOf;
using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;

TEST(WriteFileAtomic, ReplacesContentKeepsModeLeavesNoTemp) {
    TempDir dir;
    const std::string path = dir.File("daemon.json");
    // The old content is longer than the new, so a leftover tail would show if the file were
    // overwritten in place rather than replaced.
    WriteText(path, "old content that is longer than the new one\n");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);

    ASSERT_TRUE(common::WriteFileAtomic(path, "new\n").ok());
    EXPECT_EQ(ReadText(path), "new\n");
    EXPECT_EQ(ModeOf(path), 0640u);
    // Only the target remains, so the temporary file was renamed over it.
    EXPECT_EQ(dir.Listing(), "daemon.json");
}

TEST(WriteFileAtomic, NewFileModes) {
    TempDir dir;
    ASSERT_TRUE(common::WriteFileAtomic(dir.File("plain"), "x").ok());
    // Without an explicit mode a new file gets 0666 less the umask, as open(2) would give it.
    EXPECT_EQ(ModeOf(dir.File("plain")), 0666u & ~testutil::CurrentUmask());

    // An explicit mode is exact, for new and existing files alike.
    ASSERT_TRUE(common::WriteFileAtomic(dir.File("secret"), "k", 0600).ok());
    EXPECT_EQ(ModeOf(dir.File("secret")), 0600u);
    ASSERT_TRUE(common::WriteFileAtomic(dir.File("plain"), "y", 0604).ok());
    EXPECT_EQ(ModeOf(dir.File("plain")), 0604u);
    EXPECT_EQ(ReadText(dir.File("plain")), "y");
    EXPECT_EQ(dir.Listing(), "plain secret");
}

TEST(WriteFileAtomic, FollowsASymbolicLink) {
    TempDir dir;
    WriteText(dir.File("real.cfg"), "old");
    ASSERT_EQ(symlink("real.cfg", dir.File("link.cfg").c_str()), 0);
    ASSERT_TRUE(common::WriteFileAtomic(dir.File("link.cfg"), "new").ok());
    struct stat st {};
    ASSERT_EQ(lstat(dir.File("link.cfg").c_str(), &st), 0);
    // lstat shows the link itself is still a link; the content went to real.cfg, so the resolved
    // target is what gets replaced.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadText(dir.File("real.cfg")), "new");
}

TEST(WriteFileAtomic, FailedWriteKeepsTargetAndRemovesTemp) {
    TempDir dir;
    const std::string path = dir.File("server.cfg");
    WriteText(path, "intact\n");

    // A file size limit makes the write of the temporary file fail half way.
    struct sigaction ignore {
    }, old{};
    // SIGXFSZ is ignored so that going past RLIMIT_FSIZE makes write fail with EFBIG instead of
    // ending the process. A 16-byte limit against 4096 bytes makes the write fail partway.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    common::Status s = common::WriteFileAtomic(path, std::string(4096, 'z'));
    // The limit and signal action are restored before any assertion, so a failing assertion cannot
    // leave them in force for later tests.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);

    ASSERT_FALSE(s.ok());
    // The error names the target path, not the temporary file's name.
    EXPECT_EQ(s.error(), "write " + path + ": file too large");
    EXPECT_EQ(ReadText(path), "intact\n");
    EXPECT_EQ(dir.Listing(), "server.cfg");
}

TEST(WriteFileAtomic, OtherFailures) {
    TempDir dir;
    common::Status missingDir = common::WriteFileAtomic(dir.File("none/x.cfg"), "x");
    ASSERT_FALSE(missingDir.ok());
    EXPECT_EQ(missingDir.error(), "open " + dir.File("none/x.cfg") + ": no such file or directory");

    ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
    WriteText(dir.File("sub/keep"), "x");
    // A non-empty directory cannot be replaced by rename, so the failure shows up at that step,
    // and the temporary file is still removed.
    common::Status onDir = common::WriteFileAtomic(dir.File("sub"), "x");
    ASSERT_FALSE(onDir.ok());
    EXPECT_EQ(onDir.error().rfind("rename " + dir.File("sub") + ": ", 0), 0u) << onDir.error();
    EXPECT_EQ(dir.Listing(), "sub");
}

TEST(WriteFileAtomic, ConcurrentWritersNeverMixContents) {
    TempDir dir;
    const std::string path = dir.File("shared.cfg");
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            // Each writer has its own length (8192 + w) and its own letter, so any mix of two
            // writers would break the final equality check.
            const std::string content(8192 + w, static_cast<char>('a' + w));
            for (int i = 0; i < 25; ++i) {
                EXPECT_TRUE(common::WriteFileAtomic(path, content).ok());
            }
        });
    }
    for (auto& t : writers) {
        t.join();
    }
    const std::string final = ReadText(path);
    ASSERT_GE(final.size(), 8192u);
    // The first character identifies which writer won; the whole file must then be exactly that
    // writer's content.
    const int w = final[0] - 'a';
    EXPECT_EQ(final, std::string(8192 + w, static_cast<char>('a' + w)));
    EXPECT_EQ(dir.Listing(), "shared.cfg");
}

TEST(PathLock, OneMutexPerCleanedPath) {
    // Paths are cleaned lexically first: "..", "//" and "." collapse, and a relative path with a
    // leading "./" matches the same path without it.
    std::mutex& a = common::PathLock("/etc/x/../docker//daemon.json");
    EXPECT_EQ(&a, &common::PathLock("/etc/docker/daemon.json"));
    EXPECT_EQ(&a, &common::PathLock("/etc/./docker/daemon.json"));
    EXPECT_NE(&a, &common::PathLock("/etc/docker/daemon.json.bak"));
    EXPECT_EQ(&common::PathLock("conf/user.cfg"), &common::PathLock("./conf/user.cfg"));
}

}  // namespace

namespace {

TEST(RemoveStaleTemporaries, RemovesOnlyLeftoversOfOtherProcesses) {
    TempDir dir;
    const std::string own = ".camera.cfg.tmp-" + std::to_string(getpid()) + "-3";
    for (const std::string& name :
         {std::string(".camera.cfg.tmp-123-0"), std::string(".daemon.json.tmp-99999-12"), own,
          std::string("camera.cfg"), std::string(".camera.cfg.tmp-abc-1"),
          std::string(".notes.tmp-12"), std::string("x.tmp-1-2")}) {
        WriteText(dir.File(name), "x");
    }
    // Temporary files look like ".<name>.tmp-<pid>-<n>". Only the two whose pid field is numeric
    // and differs from this process are removed. Kept are this process's own file, a non-numeric
    // pid, a name lacking the second number and a name without the leading dot.
    EXPECT_EQ(common::RemoveStaleTemporaries(dir.Path()), 2u);
    EXPECT_EQ(dir.Listing(), own + " .camera.cfg.tmp-abc-1 .notes.tmp-12 camera.cfg x.tmp-1-2");
}

TEST(PathLock, TwoNamesOfOneFileShareOneLock) {
    TempDir dir;
    WriteText(dir.File("real.cfg"), "x");
    ASSERT_EQ(symlink("real.cfg", dir.File("link.cfg").c_str()), 0);
    ASSERT_EQ(symlink(dir.Path().c_str(), dir.File("folder").c_str()), 0);
    std::mutex& lock = common::PathLock(dir.File("real.cfg"));
    // The lock goes beyond lexical cleaning: a link to the file and a path through a linked
    // directory both resolve to the same real file, so they get the same mutex.
    EXPECT_EQ(&common::PathLock(dir.File("link.cfg")), &lock);
    EXPECT_EQ(&common::PathLock(dir.File("folder/real.cfg")), &lock);
    EXPECT_EQ(&common::PathLock(dir.Path() + "/./real.cfg"), &lock);
    EXPECT_NE(&common::PathLock(dir.File("other.cfg")), &lock);
}

}  // namespace
