// The folder watch: a tag stays current exactly until something changes in a covered folder.
#include "http/folder_watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(FolderWatchTest, ATagIsCurrentUntilACoveredFolderChanges) {
    testutil::TempDir dir;
    fs::create_directories(dir.File("a/b"));
    fs::create_directories(dir.File("other"));
    testutil::WriteText(dir.File("a/b/f.txt"), "one");
    int root = ::open(dir.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    int changes = 0;
    http::FolderWatch watch([&] { ++changes; });

    uint64_t tag = watch.Cover(root, "a/b/f.txt");
    ASSERT_NE(tag, http::FolderWatch::kUnwatched);
    EXPECT_TRUE(watch.Unchanged(tag));
    EXPECT_FALSE(watch.Unchanged(http::FolderWatch::kUnwatched));

    // A folder that is not on the way is not watched; each folder on the way is.
    testutil::WriteText(dir.File("other/x.txt"), "x");
    EXPECT_TRUE(watch.Unchanged(tag));
    for (const char* change : {"a/new.txt", "a/b/f.txt", "g.txt"}) {
        testutil::WriteText(dir.File(change), "two");
        EXPECT_FALSE(watch.Unchanged(tag)) << change;
        tag = watch.Cover(root, "a/b/f.txt");
        EXPECT_TRUE(watch.Unchanged(tag)) << change;
    }

    // A folder on the way replaced by another: the new one is watched from the next cover on,
    // and taking back the old watches is no change of its own.
    fs::rename(dir.File("a/b"), dir.File("a/b.old"));
    fs::create_directories(dir.File("a/b"));
    EXPECT_FALSE(watch.Unchanged(tag));
    tag = watch.Cover(root, "a/b/f.txt");
    EXPECT_TRUE(watch.Unchanged(tag));
    EXPECT_TRUE(watch.Unchanged(tag));
    testutil::WriteText(dir.File("a/b/f.txt"), "three");
    EXPECT_FALSE(watch.Unchanged(tag));
    testutil::WriteText(dir.File("a/b.old/f.txt"), "old");
    tag = watch.Cover(root, "a/b/f.txt");
    EXPECT_TRUE(watch.Unchanged(tag));
    EXPECT_GT(changes, 0);

    // Paths with a slash too many are covered all the same.
    for (const char* odd : {"/a/b/f.txt", "a//b/f.txt", "a/b/"}) {
        EXPECT_TRUE(watch.Unchanged(watch.Cover(root, odd))) << odd;
    }

    // A link on the way is not covered: what it leads to is not watched.
    fs::create_directory_symlink(dir.File("other"), dir.File("a/link"));
    EXPECT_EQ(watch.Cover(root, "a/link/x.txt"), http::FolderWatch::kUnwatched);
    ::close(root);
}

}  // namespace
