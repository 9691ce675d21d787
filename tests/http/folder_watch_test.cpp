// The folder watch: a tag stays current exactly until a name in a covered folder, or the content
// of a watched file, changes.
#include "http/folder_watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(FolderWatchTest, ATagIsCurrentUntilWhatIsWatchedChanges) {
    testutil::TempDir dir;
    fs::create_directories(dir.File("a/b"));
    fs::create_directories(dir.File("other"));
    testutil::WriteText(dir.File("a/b/f.txt"), "one");
    testutil::WriteText(dir.File("a/b/log.txt"), "growing");
    fs::create_hard_link(dir.File("a/b/f.txt"), dir.File("other/hard.txt"));
    int root = ::open(dir.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    int changes = 0;
    http::FolderWatch watch([&] { ++changes; });

    // What the static layer does before it reads a file: cover its way, watch the file.
    auto read = [&](const char* rel) {
        const uint64_t tag = watch.Cover(root, rel);
        int fd = ::openat(root, rel, O_RDONLY | O_CLOEXEC);
        const bool watched = fd >= 0 && watch.WatchFile(fd);
        ::close(fd);
        return watched ? tag : http::FolderWatch::kUnwatched;
    };
    auto append = [&](const std::string& path) { std::ofstream(path, std::ios::app) << "more"; };

    uint64_t tag = read("a/b/f.txt");
    ASSERT_NE(tag, http::FolderWatch::kUnwatched);
    EXPECT_TRUE(watch.Unchanged(tag));
    EXPECT_FALSE(watch.Unchanged(http::FolderWatch::kUnwatched));

    // Not changes of what was read: a name off the way, a file of a covered folder that was not
    // read growing (a log archive being written, say).
    testutil::WriteText(dir.File("other/x.txt"), "x");
    append(dir.File("a/b/log.txt"));
    EXPECT_TRUE(watch.Unchanged(tag));
    EXPECT_EQ(changes, 0);

    const std::pair<const char*, std::function<void()>> changesOfIt[] = {
        {"a name added on the way", [&] { testutil::WriteText(dir.File("a/new.txt"), "n"); }},
        {"a name added at the root", [&] { testutil::WriteText(dir.File("g.txt"), "g"); }},
        {"the file written", [&] { append(dir.File("a/b/f.txt")); }},
        {"the file written through a name elsewhere", [&] { append(dir.File("other/hard.txt")); }},
        {"the file cut short", [&] { fs::resize_file(dir.File("a/b/f.txt"), 1); }},
        {"another file renamed onto its name",
         [&] {
             testutil::WriteText(dir.File("other/f.new"), "renamed");
             fs::rename(dir.File("other/f.new"), dir.File("a/b/f.txt"));
         }},
        {"its name removed and made again",
         [&] {
             fs::remove(dir.File("a/b/f.txt"));
             testutil::WriteText(dir.File("a/b/f.txt"), "again");
         }},
        {"a folder on the way closed to others",
         [&] { fs::permissions(dir.File("a/b"), fs::perms::owner_all); }},
        {"a folder made on the way", [&] { fs::create_directories(dir.File("a/c")); }},
        {"a folder on the way replaced",
         [&] {
             fs::rename(dir.File("a/b"), dir.File("a/b.old"));
             fs::create_directories(dir.File("a/b"));
             testutil::WriteText(dir.File("a/b/f.txt"), "new");
         }},
        {"the file in the new folder written", [&] { append(dir.File("a/b/f.txt")); }},
    };
    for (const auto& [what, change] : changesOfIt) {
        change();
        EXPECT_FALSE(watch.Unchanged(tag)) << what;
        // Read again, it is current again, and stays so: taking back the old watches is no
        // change of its own.
        tag = read("a/b/f.txt");
        EXPECT_TRUE(watch.Unchanged(tag)) << what;
        EXPECT_TRUE(watch.Unchanged(tag)) << what;
    }
    // The file in the folder moved away is no longer watched.
    append(dir.File("a/b.old/f.txt"));
    EXPECT_TRUE(watch.Unchanged(tag));

    // A path with a slash too many ends all the same; a link on the way is not covered.
    EXPECT_NE(watch.Cover(root, "/a/b/f.txt"), http::FolderWatch::kUnwatched);
    fs::create_directory_symlink(dir.File("other"), dir.File("a/link"));
    EXPECT_EQ(watch.Cover(root, "a/link/x.txt"), http::FolderWatch::kUnwatched);
    ::close(root);
}

}  // namespace
