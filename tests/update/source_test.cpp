// Suite discovery against a signature-checking S3 listing server, the version order, and
// the switch of the apt source file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/settings.hpp"
#include "support/temp_dir.hpp"
#include "update/config.hpp"
#include "update/inventory.hpp"
#include "update/s3_server.hpp"
#include "update/source.hpp"

namespace {

// The same credentials are given to each test server and to the client configuration, so
// signatures match unless a test swaps the secret.
const std::string kKey = "AKIAKESTALTESTKEY0000000000000000000000A";
const std::string kSecret = "kestal/test+secret/0000000000000000000000";

// A missing file yields an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates an apt sources directory under a temporary root and points the device root at it; the
// destructor resets it to "/", so only one instance should be live at a time.
class TempRoot {
  public:
    TempRoot() {
        std::filesystem::create_directories(path + "/etc/apt/sources.list.d");
        common::SetDeviceRoot(path);
    }
    ~TempRoot() { common::SetDeviceRoot("/"); }
    std::string SourceFile() const { return path + update::kSourceListFile; }
    void WriteSource(const std::string& text) const { std::ofstream(SourceFile()) << text; }
    // dir is declared before path so that it is built first and path can read dir.Path().
    testutil::TempDir dir{"ks-update-src-"};
    std::string path = dir.Path();
};

// Replaces the global update configuration, so each call overrides the endpoint and secret set by
// earlier calls.
void UseEndpoint(const std::string& endpoint, const std::string& secret) {
    update::Config config;
    config.otaEndpoint = endpoint;
    config.otaAccessKeyId = kKey;
    config.otaSecretAccessKey = secret;
    config.repositoryDomain = "repo.kestal.example";
    update::Configure(config);
}

TEST(DebianOrder, ComparesLikeDpkg) {
    struct Row {
        const char* a;
        const char* b;
        int sign;
    };
    const Row rows[] = {
        {"r32.10.0", "r32.9.0", 1}, {"r32.5.0", "r32.4.4", 1}, {"r32.4.4", "r32.4.4", 0},
        {"", "r32.4.4", -1},        {"1.0~rc1", "1.0", -1},    {"1:0.9", "2.0", 1},
        {"1.0-2", "1.0-10", -1},    {"1.01", "1.1", 0},        {"32.4.3-2020", "32.4.3-2021", -1},
        {"1.0a", "1.0+", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
        const int got = update::CompareDebianVersions(row.a, row.b);
        // Only the sign of the result is compared, folded to -1, 0 or 1, and the reversed call
        // below must give the opposite sign.
        EXPECT_EQ((got > 0) - (got < 0), row.sign);
        const int back = update::CompareDebianVersions(row.b, row.a);
        EXPECT_EQ((back > 0) - (back < 0), -row.sign);
    }
}

TEST(DebianOrder, NewestSuiteWalk) {
    using update::PickNewest;
    // current echoes the installed suite, and newest is filled in only when a strictly newer suite
    // exists.
    auto r = PickNewest("r32.4.4", {"r32.4.3", "r32.4.4", "r32.5.0"});
    EXPECT_TRUE(r.newer);
    EXPECT_EQ(r.current, "r32.4.4");
    EXPECT_EQ(r.newest, "r32.5.0");
    r = PickNewest("r32.9.0", {"r32.10.0", "r32.8.0"});
    EXPECT_TRUE(r.newer);
    EXPECT_EQ(r.newest, "r32.10.0");
    r = PickNewest("r32.4.4", {"r32.4.4", ""});  // empty suite never wins
    EXPECT_FALSE(r.newer);
    EXPECT_EQ(r.newest, "");
    r = PickNewest("r32.4.4", {"r32.5.00", "r32.5.0"});  // a tie keeps the earlier one
    EXPECT_EQ(r.newest, "r32.5.00");
    EXPECT_FALSE(PickNewest("r32.4.4", {}).newer);
}

TEST(SuiteKeys, ReleaseSignaturesOnly) {
    // Only keys ending in Release.gpg under dists produce entries; "dists//Release.gpg" and
    // "dists/Release.gpg" yield empty suites, which stay in the list for PickNewest to skip.
    EXPECT_EQ(
        update::SuitesFromKeys({"zivov2/dists/r32.4.4/Release.gpg", "zivov2/dists/r32.4.4/Release",
                                "zivov2/dists/r32.5.0/InRelease", "zivov2/dists//Release.gpg",
                                "zivov2/dists/Release.gpg", "zivov2/dists/r32.5.0/Release.gpg"}),
        (std::vector<std::string>{"r32.4.4", "", "", "r32.5.0"}));
    // '/', space and '+' are percent-encoded, while '~', '_', '.' and '-' are kept.
    EXPECT_EQ(update::SigV4Encode("zivov2/dists a+b~_.-"), "zivov2%2Fdists%20a%2Bb~_.-");
}

TEST(S3Listing, SignedListingUnderTheProductPath) {
    s3test::Server server(
        kKey, kSecret, update::kOtaBucket,
        {"zivov2/dists/r32.4.3/Release.gpg", "zivov2/dists/r32.4.4/Release.gpg",
         "zivov2/dists/r32.5.0/Release.gpg", "zivov2/dists/r32.5.0/main/binary-arm64/Packages",
         "zivov3/dists/r33.0.0/Release.gpg", "zivov2/pool/main/a.deb"});
    UseEndpoint(server.Endpoint(), kSecret);
    EXPECT_EQ(update::getS3VersionList("zivov2"),
              (std::vector<std::string>{"r32.4.3", "r32.4.4", "r32.5.0"}));
    // The client sends only the prefix parameter, with '/' encoded and no trailing slash, so the
    // server's canonical query and path match what was signed.
    EXPECT_EQ(server.LastTarget(), "/kestal-device-ota?prefix=zivov2%2Fdists");
    EXPECT_EQ(update::getS3VersionList("zivov3"), (std::vector<std::string>{"r33.0.0"}));

    TempRoot root;
    // The installed suite is read from the suite field of the source line, and the product is
    // taken from the URL path.
    root.WriteSource("deb http://repo.kestal.example/zivov2/ r32.4.4 main\n");
    auto r = update::getUpdateAptSoure();
    EXPECT_TRUE(r.newer);
    EXPECT_EQ(r.current, "r32.4.4");
    EXPECT_EQ(r.newest, "r32.5.0");
    root.WriteSource("deb http://repo.kestal.example/zivov3/ r33.0.0 main\n");
    r = update::getUpdateAptSoure();
    EXPECT_FALSE(r.newer);
    EXPECT_EQ(r.current, "r33.0.0");
    // newest stays empty when the listing holds nothing newer than the installed suite.
    EXPECT_EQ(r.newest, "");
}

TEST(S3Listing, WrongSecretIsRefusedAndOffersNothing) {
    s3test::Server server(kKey, kSecret, update::kOtaBucket, {"zivov2/dists/r32.5.0/Release.gpg"});
    // A secret that differs from the server's makes every signature mismatch.
    UseEndpoint(server.Endpoint(), "0000000000000000000000000000000000000000");
    update::S3Client client{server.Endpoint(), kKey, "0000000000000000000000000000000000000000"};
    auto keys = update::ListKeys(client, update::kOtaBucket, "zivov2/dists");
    ASSERT_FALSE(keys.ok());
    EXPECT_NE(keys.error().find("SignatureDoesNotMatch"), std::string::npos) << keys.error();
    // The error must carry the S3 error code without echoing the secret.
    EXPECT_EQ(keys.error().find("0000000000"), std::string::npos);

    testing::internal::CaptureStdout();
    EXPECT_TRUE(update::getS3VersionList("zivov2").empty());
    const std::string out = testing::internal::GetCapturedStdout();
    // On failure getS3VersionList prints a line starting "LIST_OBJECTS " and returns an empty
    // list.
    EXPECT_TRUE(out.starts_with("LIST_OBJECTS ")) << out;

    TempRoot root;
    root.WriteSource("deb http://repo.kestal.example/zivov2/ r32.4.4 main\n");
    EXPECT_FALSE(update::getUpdateAptSoure().newer);
}

TEST(S3Listing, FirstPageOnlyAndUnreachableEndpoint) {
    s3test::Server server(
        kKey, kSecret, update::kOtaBucket,
        {"p/dists/r1/Release.gpg", "p/dists/r2/Release.gpg", "p/dists/r3/Release.gpg"}, 2);
    UseEndpoint(server.Endpoint(), kSecret);
    // With a page size of 2 only r1 and r2 come back, and exactly one request shows that the
    // client does not follow IsTruncated.
    EXPECT_EQ(update::getS3VersionList("p"), (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(server.Requests(), 1);

    // Port 1 on loopback is expected to refuse connections, which exercises the
    // unreachable-endpoint path.
    UseEndpoint("127.0.0.1:1", kSecret);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(update::getS3VersionList("p").empty());
    EXPECT_TRUE(testing::internal::GetCapturedStdout().starts_with("LIST_OBJECTS "));
}

TEST(SourceSwitch, LiteralReplaceEverywhereOrNothing) {
    TempRoot root;
    const std::string line =
        "deb http://repo.kestal.example/r32.4.4/zivov2/ r32.4.4 main\n# other\n";
    struct Row {
        const char* from;
        const char* to;
        const char* expect;
    };
    // A null expect means the file must remain byte-for-byte unchanged: an empty or blank target,
    // a target containing a newline, or an empty source all leave it as is.
    const Row rows[] = {
        {"r32.4.4", "r32.5.0",
         "deb http://repo.kestal.example/r32.5.0/zivov2/ r32.5.0 main\n# other\n"},
        {"r32.4.4", "", nullptr},
        {"r32.4.4", "r32.5.0 evil", nullptr},
        {"r32.4.4", "r32.5.0\n", nullptr},
        {"", "r32.5.0", nullptr},
        {"r32.4.", "r32.5.",
         "deb http://repo.kestal.example/r32.5.4/zivov2/ r32.5.4 main\n# other\n"},
        {".*", "x", nullptr},  // literal, not a pattern: nothing matches
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.from) + " -> " + row.to);
        root.WriteSource(line);
        ::chmod(root.SourceFile().c_str(), 0640);
        testing::internal::CaptureStdout();
        update::updateNewAptSource(row.from, row.to);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(ReadAll(root.SourceFile()), row.expect ? row.expect : line);
        struct stat st {};
        ::stat(root.SourceFile().c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
    // Inserted text is not rescanned, so replacing each 'a' in "aaa" with "aa" gives six a's
    // rather than looping.
    EXPECT_EQ(update::ReplaceAll("aaa", "a", "aa"), "aaaaaa");
    // A missing file stays missing.
    ::unlink(root.SourceFile().c_str());
    testing::internal::CaptureStdout();
    update::updateNewAptSource("r32.4.4", "r32.5.0");
    testing::internal::GetCapturedStdout();
    EXPECT_NE(::access(root.SourceFile().c_str(), F_OK), 0);
}

}  // namespace
