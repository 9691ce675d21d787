// Installed-package listing, source line, package-list text and the history file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "common/exec.hpp"
#include "common/text.hpp"
#include "support/temp_dir.hpp"
#include "update/config.hpp"
#include "update/inventory.hpp"

namespace {

using update::DebInfo;

// Flattens parsed packages to one string of "name=version;" per entry, so a whole parse result is
// compared in a single EXPECT. An empty vector gives "" and an entry with empty name and version
// gives "=;".
std::string Names(const std::vector<DebInfo>& debs) {
    std::string out;
    for (const auto& d : debs) {
        out += d.Name + "=" + d.Version + ";";
    }
    return out;
}

// Per the rows, a package word must stand as a whole word in the name or the description:
// "nvidiafoo", "my_cuda" and "libcudnn8" don't count, but NVIDIA in a description does. Some
// matching names are still dropped: nvidia-l4t-kernel, -bootloader, nvidia-docker2 and
// hashcat-nvidia. Yet hashcat-nvidia-legacy is kept, and so is the held "hi" row's counterpart
// only when its state is "ii".
TEST(DpkgFilter, KeepsPackagesOfInterestOnly) {
    struct Row {
        const char* line;
        const char* expect;  // name=version; or "" when dropped
    };
    const Row rows[] = {
        {"ii  nvidia-l4t-core  32.4.3-2020  arm64  NVIDIA Core", "nvidia-l4t-core=32.4.3-2020;"},
        {"ii  libfoo  1.0  arm64  Support library for NVIDIA devices", "libfoo=1.0;"},
        {"ii  kestal-zozurizadaz  1.0.3  arm64  settings", "kestal-zozurizadaz=1.0.3;"},
        {"ii  libcudnn8  8.0.0.180-1+cuda10.2  arm64  cuDNN runtime", ""},  // no whole word
        {"ii  python3-libnvinfer  7.1.3-1+cuda10.2  arm64  Python 3 bindings",
         "python3-libnvinfer=7.1.3-1+cuda10.2;"},
        {"ii  nvidia-l4t-kernel  4.9.140  arm64  Kernel", ""},
        {"ii  nvidia-l4t-bootloader  32.4.3  arm64  Boot", ""},
        {"ii  nvidia-docker2  2.5.0  all  nvidia-docker CLI wrapper", ""},
        {"hi  nvidia-l4t-camera  32.4.3  arm64  NVIDIA Camera (held)", ""},
        {"ii  hashcat-nvidia  6.1.1  arm64  hashcat for NVIDIA", ""},
        {"ii  hashcat-nvidia-legacy  6.1.1  arm64  hashcat", "hashcat-nvidia-legacy=6.1.1;"},
        {"ii  nvidiafoo  1.0  arm64  not a whole word", ""},
        {"ii  my_cuda  1.0  arm64  underscore joins words", ""},
        {"ii  vim  2:9.0  arm64  Vi IMproved", ""},
        {"ii  libopencv-core4.2  4.2.0  arm64  OpenCV core", "libopencv-core4.2=4.2.0;"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // Each row is parsed as a listing of its own, so a kept row yields exactly one entry.
        EXPECT_EQ(Names(update::FilterDpkgList(row.line)), row.expect);
    }
    // Header lines, order and surrounding white space.
    const std::string listing =
        "Desired=Unknown/Install/Remove/Purge/Hold\n"
        "||/ Name   Version   Architecture Description\n"
        "ii  cuda-toolkit-10-2 \t 10.2.89-1  arm64  CUDA Toolkit\n"
        "ii  kestal-agent  2.0  arm64  agent\n";
    // Header lines yield nothing, a tab mixed into the spaces still separates fields, and entries
    // keep the listing's order.
    EXPECT_EQ(Names(update::FilterDpkgList(listing)),
              "cuda-toolkit-10-2=10.2.89-1;kestal-agent=2.0;");
    // Empty input gives an empty vector rather than one empty entry.
    EXPECT_TRUE(update::FilterDpkgList("").empty());
}

TEST(AptFilter, CandidatesOfInterestNotInstalled) {
    const std::string listing =
        "Listing...\n"
        "nvidia-l4t-core/stable 32.4.4 arm64 [upgradable from: 32.4.3]\n"
        "kestal-zozurizadaz/stable,now 1.0.3 arm64 [installed]\n"
        "libfoo/stable,now 1.0 arm64 [已安装]\n"
        "nvidia-l4t-kernel/stable 4.9.141 arm64 [upgradable from: 4.9.140]\n"
        "hashcat-nvidia/stable 6.2 arm64\n"
        "vim/stable 2:9.1 arm64 [upgradable from: 2:9.0]\n"
        "cuda-samples/stable 10.2 arm64";
    // Only upgradable or not-installed candidates of interest stay, as "name/suite=version" lines.
    // "[installed]" and the localized installed marker are both excluded, and the "Listing..."
    // header is skipped. The word filter drops nvidia-l4t-kernel, hashcat-nvidia and vim, and the
    // last line counts without a trailing newline.
    EXPECT_EQ(update::FilterAptList(listing),
              "nvidia-l4t-core/stable=32.4.4\ncuda-samples/stable=10.2\n");
}

TEST(DpkgFilter, ReadsTheRealListingOfThisMachine) {
    // Read only: the fields the parser takes from real `dpkg -l` rows are what dpkg-query
    // reports for the same package.
    auto listing = common::Exec("dpkg", {"-l", "dpkg", "bash"});
    if (!listing) {
        GTEST_SKIP() << "no dpkg here: " << listing.error();
    }
    // Only success is asked of getDebsInfo here; the field checks below go through FilterDpkgList
    // on the raw rows.
    auto debs = update::getDebsInfo();
    ASSERT_TRUE(debs.ok()) << debs.error();
    for (const char* name : {"dpkg", "bash"}) {
        auto version = common::Exec("dpkg-query", {"-W", "-f=${Version}", name});
        ASSERT_TRUE(version.ok());
        // The word filter drops these rows, so put a package word into the row under test.
        std::string row;
        // Takes the last "ii" row with the package name between spaces, then appends " nvidia" so
        // the description holds a package word and the row survives the filter.
        for (const std::string& line : common::Split(*listing, "\n")) {
            if (line.starts_with("ii") &&
                line.find(std::string(" ") + name + " ") != std::string::npos) {
                row = line + " nvidia";
            }
        }
        ASSERT_FALSE(row.empty()) << *listing;
        auto parsed = update::FilterDpkgList(row);
        ASSERT_EQ(parsed.size(), 1u) << row;
        // Only the part before any ':' is compared, since dpkg may show the name with an
        // architecture suffix.
        EXPECT_EQ(parsed[0].Name.substr(0, parsed[0].Name.find(':')), name);
        EXPECT_EQ(parsed[0].Version, *version);
    }
}

TEST(SourceLine, SuiteAndProductCut) {
    struct Row {
        const char* fields;
        bool some;
        const char* version;
        const char* product;
    };
    const Row rows[] = {
        {"http://repo.kestal.example/zivov2/=r32.5.0\n", true, "r32.5.0", "zivov2"},
        {"https://repo.kestal.example/a/b/=r32.4.4\n", true, "r32.4.4", "a/b"},
        {"http://repo.kestal.example/zivov2=r32.5.0\n", true, "r32.5.0",
         ""},  // no "/" before suite
        {"http://other.example/zivov2/=r32.5.0\n", true, "r32.5.0", ""},
        {"=\n", true, "", ""},
        {"", false, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fields);
        // Per the rows, the version is the text after '='. The product is the path between the
        // given host and a trailing '/', and it is empty when the host differs or no '/' precedes
        // the '='. "=" still parses with empty fields, while empty text gives nullopt.
        auto apt = update::ParseSourceFields(row.fields, "repo.kestal.example");
        ASSERT_EQ(apt.has_value(), row.some);
        if (apt) {
            EXPECT_EQ(apt->Version, row.version);
            EXPECT_EQ(apt->Product, row.product);
        }
    }
}

TEST(PackageText, RoundTripAndOddPieces) {
    struct Row {
        const char* text;
        const char* expect;
    };
    const Row rows[] = {
        {"a=1 b=2 ", "a=1;b=2;"},
        {"a=1 b=2 \n", "a=1;b=2;"},
        {"", "=;"},  // one empty entry
        {"= ", "=;"},
        {"a=1  b=2", "a=1;=;b=2;"},  // two spaces: an empty entry between
        {"a=1=2 b", "=;=;"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // strToDebInfo splits on single spaces and ignores a trailing space or newline. Empty text
        // still yields one empty entry, and a piece that is not exactly name=version ("a=1=2",
        // "b") becomes an empty entry too.
        EXPECT_EQ(Names(update::strToDebInfo(row.text)), row.expect);
    }
    // Each entry is written as "name=version " with its third field left out, so the text ends in
    // a space.
    EXPECT_EQ(update::DebsToText({{"a", "1", "9"}, {"b", "2", ""}}), "a=1 b=2 ");
    EXPECT_EQ(update::DebsToText({}), "");
}

TEST(History, ParseSkipsMalformedLines) {
    const std::string content =
        "\n1|2021-09-14_10:23:45|r32.4.4|kestal-zozurizadaz=1.0.3 nvidia-l4t-core=32.4.3 \n"
        "2|a|b|c|d\n"
        "x| 2021-10-02_16:05:11 | r32.5.0 |kestal-zozurizadaz=1.0.3 \n"
        "3|t||=\n\n";
    // Lines are id|time|jetpack|packages and blank lines are skipped. The five-field line is
    // dropped, while the "x" line is kept with ID 0 and trimmed fields. A lone "=" package list
    // gives one empty entry.
    auto records = update::ParseHistory(content);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].ID, 1);
    EXPECT_EQ(records[0].Jetpack, "r32.4.4");
    EXPECT_EQ(Names(records[0].AptDebs), "kestal-zozurizadaz=1.0.3;nvidia-l4t-core=32.4.3;");
    EXPECT_EQ(records[1].ID, 0);  // non-numeric
    EXPECT_EQ(records[1].Time, "2021-10-02_16:05:11");
    EXPECT_EQ(records[1].Jetpack, "r32.5.0");
    EXPECT_EQ(records[2].ID, 3);
    EXPECT_EQ(Names(records[2].AptDebs), "=;");
    EXPECT_TRUE(update::ParseHistory("").empty());
    // Whitespace-only content gives no records, unlike strToDebInfo's empty entry.
    EXPECT_TRUE(update::ParseHistory("  \n ").empty());
}

TEST(History, AppendsWholeLinesWithMode0644) {
    const testutil::TempDir dir("ks-update-hist-");
    const std::string path = dir.File("update.cfg");
    update::VersionInfo first{
        1, {{"a", "1", "2"}, {"b", "3", ""}}, "2021-09-14_10:23:45", "r32.4.4"};
    update::VersionInfo second{2, {}, "2021-10-02_16:05:11", ""};
    ASSERT_TRUE(update::writeupdateCfgFile(path, first).ok());
    // The second write appends rather than replaces; an empty package list and an empty jetpack
    // leave empty fields between the bars.
    ASSERT_TRUE(update::writeupdateCfgFile(path, second).ok());
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "1|2021-09-14_10:23:45|r32.4.4|a=1 b=3 \n2|2021-10-02_16:05:11||\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // A missing parent directory is not created: the write reports failure.
    auto failed = update::writeupdateCfgFile(dir.File("missing/update.cfg"), first);
    EXPECT_FALSE(failed.ok());
}

TEST(History, NowTextLayout) {
    // The expected layout is like "2021-09-14_10:23:45", the same shape as the history time field:
    // 19 characters with '-', '_' and ':' at 4, 10 and 13.
    const std::string now = update::NowText();
    ASSERT_EQ(now.size(), 19u);
    EXPECT_EQ(now[4], '-');
    EXPECT_EQ(now[10], '_');
    EXPECT_EQ(now[13], ':');
}

}  // namespace
