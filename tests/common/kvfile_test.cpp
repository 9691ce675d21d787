/*
 * Tests for the flat key-value file helpers. ReadINI splits each line at the first '=' and
 * ReadINIByColon at the first ':'; both return a KeyValueRead holding a status and a map. They
 * trim each line, skip comments, empty keys and lines without a separator, and let later lines
 * win. ReadLine passes every trimmed line, including the tail, to a callback. The two writers
 * refuse any entry that would not read back the same and leave the file untouched in that case;
 * MapKeySort and FileExist are checked on their own.
 */
#include "common/kvfile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "support/temp_dir.hpp"

namespace {

using common::KeyValueMap;
using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;

// Copying into std::map gives a sorted form that compares equal no matter how KeyValueMap
// iterates.
std::map<std::string, std::string> Sorted(const KeyValueMap& m) {
    return {m.begin(), m.end()};
}

struct ReadCase {
    const char* name;
    std::string content;
    std::map<std::string, std::string> want;
};

TEST(KeyValueFiles, ReadEqualsFileTable) {
    const ReadCase cases[] = {
        {"skips comments, empty keys, lines without separator; last wins",
         "a=1\n#b=2\n=3\nc\nd==4\na=5\n",
         {{"a", "5"}, {"d", "=4"}}},
        {"line trimmed, parts not", "  k=v  \nk2 = v2\n", {{"k", "v"}, {"k2 ", " v2"}}},
        {"final line without line feed", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
        {"only blank lines", "\n\n  \n\t\n", {}},
        {"empty file", "", {}},
        {"windows line ends", "a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}},
        {"unicode white space trimmed", "\xC2\xA0k=v\xE3\x80\x80\n", {{"k", "v"}}},
        {"empty value", "k=\n", {{"k", ""}}},
        {"comment after blanks", "   #x=1\n", {}},
        {"colon is an ordinary character", "host:port=a:b\n", {{"host:port", "a:b"}}},
    };
    TempDir dir;
    for (const ReadCase& c : cases) {
        const std::string path = dir.File("eq.cfg");
        WriteText(path, c.content);
        common::KeyValueRead read = common::ReadINI(path);
        EXPECT_TRUE(read.status.ok()) << c.name;
        EXPECT_EQ(Sorted(read.map), c.want) << c.name;
    }
}

TEST(KeyValueFiles, ReadColonFileTable) {
    const ReadCase cases[] = {
        {"address with port", "server:10.0.0.1:8080\n", {{"server", "10.0.0.1:8080"}}},
        {"skips like the equals reader", "#a:1\n:2\nb\nc:3\nc:4", {{"c", "4"}}},
        {"equals is an ordinary character", "a=b:c\n", {{"a=b", "c"}}},
    };
    TempDir dir;
    for (const ReadCase& c : cases) {
        const std::string path = dir.File("colon.cfg");
        WriteText(path, c.content);
        common::KeyValueRead read = common::ReadINIByColon(path);
        EXPECT_TRUE(read.status.ok()) << c.name;
        EXPECT_EQ(Sorted(read.map), c.want) << c.name;
    }
}

TEST(KeyValueFiles, ReadLinePassesEveryLineAndTheTail) {
    TempDir dir;
    const std::string path = dir.File("lines");
    const std::string longLine(200000, 'x');  // lines may be of any length
    struct Case {
        std::string content;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"a\n b \n", {"a", "b", ""}},
        {"a\nb", {"a", "b"}},
        {"", {""}},
        {longLine + "\n" + longLine, {longLine, longLine}},
    };
    for (const Case& c : cases) {
        WriteText(path, c.content);
        std::vector<std::string> got;
        ASSERT_TRUE(common::ReadLine(path, [&](std::string_view l) { got.emplace_back(l); }).ok());
        EXPECT_EQ(got, c.want);
    }
}

TEST(KeyValueFiles, ReadFailures) {
    TempDir dir;
    bool called = false;
    common::Status s =
        common::ReadLine(dir.File("missing"), [&](std::string_view) { called = true; });
    ASSERT_FALSE(s.ok());
    // The open failure is reported before any callback runs.
    EXPECT_EQ(s.error(), "open " + dir.File("missing") + ": no such file or directory");
    EXPECT_FALSE(called);

    common::KeyValueRead missing = common::ReadINI(dir.File("missing"));
    EXPECT_FALSE(missing.status.ok());
    EXPECT_TRUE(missing.map.empty());

    // A folder opens but cannot be read.
    common::KeyValueRead folder = common::ReadINIByColon(dir.Path());
    ASSERT_FALSE(folder.status.ok());
    EXPECT_EQ(folder.status.error(), "read " + dir.Path() + ": is a directory");
    EXPECT_TRUE(folder.map.empty());
}

TEST(KeyValueFiles, WritersAndRoundTrip) {
    TempDir dir;
    const KeyValueMap map{{"b", "2"}, {"a", "1"}};

    ASSERT_TRUE(common::WriteINIByColon(dir.File("c.cfg"), map).ok());
    // The colon writer emits keys in sorted order; the equals writer's order is not fixed, so
    // either order is accepted.
    EXPECT_EQ(ReadText(dir.File("c.cfg")), "a:1\nb:2\n");

    ASSERT_TRUE(common::WriteINI(dir.File("e.cfg"), map).ok());
    const std::string text = ReadText(dir.File("e.cfg"));
    EXPECT_TRUE(text == "a=1\nb=2\n" || text == "b=2\na=1\n") << text;

    // Values with separators survive a write and a read.
    const KeyValueMap tricky{{"url", "http://h:1/x?a=b"}, {"k", ""}};
    ASSERT_TRUE(common::WriteINI(dir.File("t.cfg"), tricky).ok());
    EXPECT_EQ(common::ReadINI(dir.File("t.cfg")).map, tricky);
    ASSERT_TRUE(common::WriteINIByColon(dir.File("t2.cfg"), tricky).ok());
    EXPECT_EQ(common::ReadINIByColon(dir.File("t2.cfg")).map, tricky);

    // An empty map gives an empty file, replacing the old content.
    ASSERT_TRUE(common::WriteINI(dir.File("e.cfg"), {}).ok());
    EXPECT_EQ(ReadText(dir.File("e.cfg")), "");
    EXPECT_EQ(dir.Listing(), "c.cfg e.cfg t.cfg t2.cfg");

    common::Status s = common::WriteINI(dir.File("no/such/dir.cfg"), map);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "open " + dir.File("no/such/dir.cfg") + ": no such file or directory");
}

// An entry that would read back as something else fails the write; the file stays as it was.
TEST(KeyValueFiles, WritersRefuseEntriesThatDoNotReadBack) {
    TempDir dir;
    const std::string path = dir.File("sync.cfg");
    WriteText(path, "sync_type:1\n");
    // Each entry would read back differently: a line feed in the value adds a second entry, a
    // trailing \r would be trimmed off, a line feed in the key splits the line, a colon in the key
    // moves the split, and an empty key would be skipped.
    const KeyValueMap bad[] = {
        {{"sync_type", "1\nsync_out_a_freq:999"}},
        {{"sync_type", "1\r"}},
        {{"group\nA", "x"}},
        {{"gro:up", "x"}},
        {{"", "x"}},
    };
    for (const auto& map : bad) {
        SCOPED_TRACE(map.begin()->first + " -> " + map.begin()->second);
        EXPECT_FALSE(common::WriteINIByColon(path, map).ok());
        EXPECT_EQ(ReadText(path), "sync_type:1\n");
    }
    // For the equals format, '=' in a key is refused, while ':' in a key and '=' in a value are
    // accepted.
    EXPECT_FALSE(common::WriteINI(path, {{"a=b", "c"}}).ok());
    EXPECT_TRUE(common::WriteINI(path, {{"a:b", "c=d"}}).ok());
}

TEST(KeyValueFiles, MapKeySortIsByteOrder) {
    const KeyValueMap map{{"a9", ""}, {"a10", ""},      {"B", ""},
                          {"a", ""},  {"\xC3\xA9", ""}, {"z", ""}};
    // Plain byte order: upper case before lower case, "a10" before "a9", and multi-byte UTF-8
    // after all ASCII.
    EXPECT_EQ(common::MapKeySort(map),
              (std::vector<std::string>{"B", "a", "a10", "a9", "z", "\xC3\xA9"}));
    EXPECT_TRUE(common::MapKeySort({}).empty());
}

TEST(KeyValueFiles, FileExist) {
    TempDir dir;
    WriteText(dir.File("file"), "x");
    // A link to a target that does not exist still counts as existing.
    ASSERT_EQ(symlink("nowhere", dir.File("dangling").c_str()), 0);
    // With mode 0 on the folder, lookups of names inside it fail for a reason other than absence.
    ASSERT_EQ(mkdir(dir.File("locked").c_str(), 0), 0);
    WriteText(dir.File("locked/inside"), "x");

    EXPECT_FALSE(common::FileExist(dir.File("missing")));
    // A child of a missing path fails as absent, so it counts as not existing.
    EXPECT_FALSE(common::FileExist(dir.File("missing/child")));
    EXPECT_TRUE(common::FileExist(dir.File("file")));
    EXPECT_TRUE(common::FileExist(dir.Path()));
    EXPECT_TRUE(common::FileExist(dir.File("dangling")));
    // A lookup that fails for another reason than absence counts as existing.
    EXPECT_TRUE(common::FileExist(dir.File("file/child")));
    EXPECT_TRUE(common::FileExist(dir.File("locked/inside")));
    // Permissions are restored so the folder and its contents can be removed afterwards.
    chmod(dir.File("locked").c_str(), 0700);
}

}  // namespace
