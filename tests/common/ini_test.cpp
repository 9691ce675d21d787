/*
 * Tests for the INI configuration store: ReadIni opens or creates a file and returns a shared
 * Configuration, and Save writes that configuration's String() rendering to a path. A
 * configuration always starts with a "global" section that has no header; further sections follow
 * their headers, and options keep their order. The tables trace how each kind of line comes out
 * after a read and a save. Other tests cover repeated section names, in-place replacement by Add,
 * the line-length limit, path cleaning, keeping the file mode, and concurrent Adds while Save
 * runs.
 */
#include "common/ini.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support/temp_dir.hpp"

namespace {

using testutil::ModeOf;
using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;

// Writes the text to store.cfg and reads it back. On failure it records a test failure and returns
// null, so callers must check the pointer.
std::shared_ptr<common::Configuration> ReadConfig(const TempDir& dir, const std::string& text) {
    const std::string path = dir.File("store.cfg");
    WriteText(path, text);
    auto config = common::ReadIni(path);
    EXPECT_TRUE(config.ok()) << config.error();
    return config.ok() ? *config : nullptr;
}

// Reads the text, saves it and returns what the file holds afterwards.
std::string RoundTrip(const TempDir& dir, const std::string& text) {
    auto config = ReadConfig(dir, text);
    if (!config) {
        return "<read failed>";
    }
    // The rendering is taken before the save and compared with the file afterwards, which shows
    // Save writes exactly String().
    const std::string rendered = config->String();
    const common::Status saved = common::Save(*config, dir.File("store.cfg"));
    EXPECT_TRUE(saved.ok()) << saved.error();
    const std::string written = ReadText(dir.File("store.cfg"));
    EXPECT_EQ(written, rendered);
    return written;
}

TEST(IniStore, MissingFileIsCreatedEmpty) {
    TempDir dir;
    const std::string path = dir.File("user.cfg");
    auto config = common::ReadIni(path);
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(ReadText(path), "");
    // A missing file is created empty with the default mode 0666 minus the umask.
    EXPECT_EQ(ModeOf(path), 0666u & ~testutil::CurrentUmask());
    // An empty name in Sections selects every section; an empty file still has exactly the global
    // one.
    auto all = (*config)->Sections("");
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0]->Name(), "global");
    // A global section with no options renders as nothing, not as a "[global]" header.
    EXPECT_EQ((*config)->String(), "");
    ASSERT_TRUE(common::Save(**config, path).ok());
    EXPECT_EQ(ReadText(path), "");

    // The file cannot be created when its folder is missing, so the error carries the "open"
    // prefix and the errno text.
    auto fails = common::ReadIni(dir.File("no/dir/user.cfg"));
    ASSERT_FALSE(fails.ok());
    EXPECT_EQ(fails.error(), "open " + dir.File("no/dir/user.cfg") + ": no such file or directory");
}

TEST(IniStore, LayoutAfterReadAndSave) {
    // Line read -> line written.
    const std::pair<std::string, std::string> lines[] = {
        {"# users", "# users="},
        {"alice=1", "alice=1"},
        {"[net]", "[net]"},
        {" ip : 10.0.0.1", "ip=10.0.0.1"},
        {"mask", "mask="},
        {"; note: x", "; note=x"},
        {"", ""},
    };
    std::string in, want;
    for (const auto& [read, written] : lines) {
        in += read + "\n";
        want += written + "\n";
    }
    TempDir dir;
    EXPECT_EQ(RoundTrip(dir, in), want);
}

TEST(IniStore, LineRulesTable) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    // Each case is read, saved and compared. Two lines with one name both take the last value
    // read; a line of spaces keeps its spaces as a name; tabs are not trimmed; an empty name is
    // written as a bare line feed.
    const Case cases[] = {
        {"duplicate option names keep both places", "a=1\na=2\n", "a=2\na=2\n"},
        {"spaces only", "   \n", "   =\n"},
        {"carriage returns dropped", "a=1\r\n[s]\r\nb=2\r", "a=1\n[s]\nb=2\n"},
        {"last line without line feed", "a=1\nb=2", "a=1\nb=2\n"},
        {"only spaces trimmed from name and value", "\tk = v\t\n", "\tk=v\t\n"},
        {"first equals splits", "k=v=w\n", "k=v=w\n"},
        {"equals wins over an earlier colon", "a:b=c\n", "a:b=c\n"},
        {"empty name is written as an empty line", "=5\n", "\n"},
        {"header trimmed of spaces and brackets", "[ Net ]\n[[x]]]\n", "[Net]\n[x]\n"},
        {"header needs the bracket first", " [s]\n", " [s]=\n"},
        {"empty header name", "[]\nk=v\n", "[]\nk=v\n"},
    };
    // One folder serves every case; RoundTrip overwrites store.cfg each time.
    TempDir dir;
    for (const Case& c : cases) {
        EXPECT_EQ(RoundTrip(dir, c.in), c.want) << c.name;
    }
}

TEST(IniStore, RepeatedSectionNames) {
    TempDir dir;
    auto config = ReadConfig(dir, "[a]\nx=1\n[b]\ny=2\n[a]\nz=3\n");
    ASSERT_TRUE(config);
    auto all = config->Sections("");
    ASSERT_TRUE(all.ok());
    std::vector<std::string> names;
    for (auto* s : *all) {
        names.push_back(s->Name());
    }
    // Every header makes its own section, but same-named sections are listed together at the place
    // of the first one: global, a, a, b.
    EXPECT_EQ(names, (std::vector<std::string>{"global", "a", "a", "b"}));

    // GetSection returns the first section of that name, which lacks z.
    auto first = config->GetSection("a");
    ASSERT_TRUE(first.ok());
    EXPECT_EQ((*first)->ValueOf("x"), "1");
    EXPECT_EQ((*first)->ValueOf("z"), "");
    auto both = config->Sections("a");
    ASSERT_TRUE(both.ok());
    ASSERT_EQ(both->size(), 2u);
    EXPECT_EQ((*both)[1]->ValueOf("z"), "3");
    // String() renders in that grouped order, so a save moves the second [a] ahead of [b].
    EXPECT_EQ(config->String(), "[a]\nx=1\n[a]\nz=3\n[b]\ny=2\n");

    // Lookups are case-sensitive, so "A" fails the same way as a name that does not exist.
    for (const char* missing : {"c", "A"}) {
        auto one = config->GetSection(missing);
        ASSERT_FALSE(one.ok());
        EXPECT_EQ(one.error(), std::string("Unable to find ") + missing);
        auto many = config->Sections(missing);
        ASSERT_FALSE(many.ok());
        EXPECT_EQ(many.error(), std::string("Unable to find ") + missing);
    }
}

TEST(IniStore, SecondGlobalSectionMergesAfterSave) {
    TempDir dir;
    // g goes into the implicit global section, and the explicit [global] header opens a second
    // one.
    auto config = ReadConfig(dir, "g=1\n[global]\nh=2\n");
    ASSERT_TRUE(config);
    auto globals = config->Sections("global");
    ASSERT_TRUE(globals.ok());
    EXPECT_EQ(globals->size(), 2u);
    ASSERT_TRUE(common::Save(*config, dir.File("store.cfg")).ok());
    // Both global sections render without a header, so the saved file reads back as a single
    // section.
    EXPECT_EQ(ReadText(dir.File("store.cfg")), "g=1\nh=2\n");

    auto again = common::ReadIni(dir.File("store.cfg"));
    ASSERT_TRUE(again.ok());
    auto one = (*again)->Sections("global");
    ASSERT_TRUE(one.ok());
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0]->ValueOf("h"), "2");
}

TEST(IniStore, AddAppendsOrReplacesInPlace) {
    TempDir dir;
    auto config = ReadConfig(dir, "[user]\nname=alice\nlast=1\n");
    ASSERT_TRUE(config);
    auto user = config->GetSection("user");
    ASSERT_TRUE(user.ok());
    // Add returns the previous value, or empty for a new name; an existing option is replaced
    // where it stands, and a new one is appended at the end of its section.
    EXPECT_EQ((*user)->Add("name", "bob"), "alice");
    EXPECT_EQ((*user)->Add("added", "x"), "");
    EXPECT_EQ((*user)->ValueOf("name"), "bob");
    EXPECT_EQ((*user)->String(), "[user]\nname=bob\nlast=1\nadded=x\n");
    auto global = config->GetSection("global");
    ASSERT_TRUE(global.ok());
    (*global)->Add("top", "1");
    EXPECT_EQ(config->String(), "top=1\n[user]\nname=bob\nlast=1\nadded=x\n");
}

TEST(IniStore, LineLengthLimit) {
    const std::string max(65535, 'k');  // with its line feed a line may take 65536 bytes
    struct Case {
        std::string in;
        bool ok;
    };
    // The limit is 65536 bytes with the line feed: max+"\n" is 65536 and passes, max+"k\n" is
    // 65537 and fails. A last line without a line feed is judged as if it had one, so 65535 bytes
    // pass and 65536 fail. One long line in the middle fails the whole read.
    const Case cases[] = {
        {max + "\n", true}, {max + "k\n", false},
        {max, true},  // last line without a line end
        {max + "k", false}, {"a=1\n" + max + "kk\nb=2\n", false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        WriteText(dir.File("long.cfg"), c.in);
        auto config = common::ReadIni(dir.File("long.cfg"));
        EXPECT_EQ(config.ok(), c.ok) << c.in.size();
        if (!config.ok()) {
            EXPECT_EQ(config.error(), "read " + dir.File("long.cfg") + ": line too long");
        }
    }
}

TEST(IniStore, PathIsCleanedAndSaveKeepsMode) {
    TempDir dir;
    WriteText(dir.File("user.cfg"), "[u]\nk=v\n");
    chmod(dir.File("user.cfg").c_str(), 0600);
    // The path cleans to dir/user.cfg: the doubled slash collapses, x/.. cancels and "." is
    // dropped.
    auto config = common::ReadIni(dir.Path() + "//x/.././user.cfg");
    ASSERT_TRUE(config.ok());
    EXPECT_EQ((*config)->FilePath(), dir.File("user.cfg"));
    ASSERT_TRUE(common::Save(**config, (*config)->FilePath()).ok());
    // Save keeps the existing 0600 mode, and the listing shows no leftover file beside the
    // configuration.
    EXPECT_EQ(ModeOf(dir.File("user.cfg")), 0600u);
    EXPECT_EQ(dir.Listing(), "user.cfg");
}

TEST(IniStore, ConcurrentAddsAndSaves) {
    TempDir dir;
    auto config = ReadConfig(dir, "[user]\nname=alice\n");
    ASSERT_TRUE(config);
    auto user = config->GetSection("user");
    ASSERT_TRUE(user.ok());
    // k0 to k2 exist before the threads start, so the concurrent Adds only replace values and the
    // order of the final text is fixed.
    for (const char* name : {"k0", "k1", "k2"}) {
        (*user)->Add(name, "");
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                (*user)->Add("k" + std::to_string(t), std::to_string(i));
                EXPECT_FALSE((*user)->ValueOf("name").empty());
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            EXPECT_TRUE(common::Save(*config, dir.File("store.cfg")).ok());
            // Every read taken during the concurrent saves must find the file present and not
            // empty.
            EXPECT_NE(ReadText(dir.File("store.cfg")), "");  // never missing or empty
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(common::Save(*config, dir.File("store.cfg")).ok());
    EXPECT_EQ(ReadText(dir.File("store.cfg")), "[user]\nname=alice\nk0=49\nk1=49\nk2=49\n");
}

}  // namespace
