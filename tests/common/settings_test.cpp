/*
 * Tests LoadSettings, which reads a settings file of Name=value lines into named fields with
 * defaults. When SessionSigningKey is missing or empty, it creates any missing folder, generates a
 * random 32-byte key in base64, appends that line to the file and sets the mode to 0600; a file
 * that already has a key is left untouched. It also tests the process-wide device root that
 * DevicePath puts in front of absolute paths.
 */
#include "common/settings.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace {

using testutil::ModeOf;
using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;

// Decoded length of a base64 key, or -1 when it is not valid base64 of 32 bytes.
int KeyBytes(const std::string& key) {
    // A 32-byte key in base64 is 44 characters ending in a single '='; EVP_DecodeBlock counts that
    // padding as a decoded byte and returns 33, so one is subtracted.
    if (key.size() != 44) {
        return -1;
    }
    // 44 characters decode to at most 33 bytes, well inside the 64-byte buffer.
    unsigned char raw[64];
    const int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(key.data()),
                                  static_cast<int>(key.size()));
    return n < 0 ? -1 : n - 1;  // one "=" of padding for 32 bytes
}

TEST(Settings, MissingFileAndFolderAreCreatedWithAKey) {
    TempDir dir;
    // The conf folder does not exist yet, so LoadSettings must create it as well as the file.
    const std::string path = dir.File("conf/settings.cfg");
    auto settings = common::LoadSettings(path);
    ASSERT_TRUE(settings.ok()) << settings.error();
    EXPECT_EQ(KeyBytes(settings->SessionSigningKey), 32);
    EXPECT_EQ(ReadText(path), "SessionSigningKey=" + settings->SessionSigningKey + "\n");
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(settings->ListenAddress, "0.0.0.0:3000");
    EXPECT_EQ(settings->DeviceRoot, "/");
    EXPECT_EQ(settings->EdgeConsoleAddress, "127.0.0.1:4000");
    // Fields not in the file take their defaults; otaEndpoint defaults to empty.
    EXPECT_EQ(settings->otaEndpoint, "");

    // The key is kept from then on.
    auto again = common::LoadSettings(path);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->SessionSigningKey, settings->SessionSigningKey);

    // A fresh file gets a different key.
    auto other = common::LoadSettings(dir.File("other.cfg"));
    ASSERT_TRUE(other.ok());
    // Each new file gets its own random key.
    EXPECT_NE(other->SessionSigningKey, settings->SessionSigningKey);
}

TEST(Settings, KeyIsAppendedKeepingTheOtherLines) {
    TempDir dir;
    const std::string path = dir.File("settings.cfg");
    // The last line has no line feed, and SessionSigningKey is present but empty.
    const std::string original =
        "# device settings\nListenAddress=127.0.0.1:3100\nunknownKey=1\n"
        "DeviceRoot=/srv/fixture\nSessionSigningKey=\notaEndpoint=https://s3.example";
    WriteText(path, original);
    chmod(path.c_str(), 0644);

    auto settings = common::LoadSettings(path);
    ASSERT_TRUE(settings.ok()) << settings.error();
    EXPECT_EQ(settings->ListenAddress, "127.0.0.1:3100");
    EXPECT_EQ(settings->DeviceRoot, "/srv/fixture");
    EXPECT_EQ(settings->otaEndpoint, "https://s3.example");
    EXPECT_EQ(KeyBytes(settings->SessionSigningKey), 32);
    // The original text is kept byte for byte, including the empty key line; because it has no
    // final line feed, one is added before the appended key line.
    EXPECT_EQ(ReadText(path),
              original + "\nSessionSigningKey=" + settings->SessionSigningKey + "\n");
    // The mode is tightened from 0644 to 0600 in place, and the listing shows only the one file.
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(dir.Listing(), "settings.cfg");
}

TEST(Settings, ExistingKeyLeavesTheFileAlone) {
    TempDir dir;
    const std::string path = dir.File("settings.cfg");
    WriteText(path, "SessionSigningKey=abc\nDefaultAppID=app\n");
    chmod(path.c_str(), 0640);
    auto settings = common::LoadSettings(path);
    ASSERT_TRUE(settings.ok());
    EXPECT_EQ(settings->SessionSigningKey, "abc");
    EXPECT_EQ(settings->DefaultAppID, "app");
    // With a key already present, the content and the 0640 mode stay as they were.
    EXPECT_EQ(ReadText(path), "SessionSigningKey=abc\nDefaultAppID=app\n");
    EXPECT_EQ(ModeOf(path), 0640u);
}

TEST(Settings, UnreadableFileIsAnError) {
    TempDir dir;
    // A folder at the path makes reading fail, and LoadSettings reports that as an error.
    mkdir(dir.File("settings.cfg").c_str(), 0755);
    EXPECT_FALSE(common::LoadSettings(dir.File("settings.cfg")).ok());
}

TEST(DevicePath, ResolvesUnderTheRoot) {
    struct Case {
        const char* root;
        const char* path;
        const char* want;
    };
    // A root of "/" or "" adds nothing; trailing slashes of the root are dropped before joining;
    // relative paths come back unchanged.
    const Case cases[] = {
        {"/", "/proc/stat", "/proc/stat"},
        {"", "/proc/stat", "/proc/stat"},
        {"/srv/fx", "/proc/stat", "/srv/fx/proc/stat"},
        {"/srv/fx/", "/etc/nv_tegra_release", "/srv/fx/etc/nv_tegra_release"},
        {"/srv/fx//", "/tmp/gps_file", "/srv/fx/tmp/gps_file"},
        {"/srv/fx", "conf/user.cfg", "conf/user.cfg"},  // relative paths are not device paths
    };
    for (const Case& c : cases) {
        common::SetDeviceRoot(c.root);
        EXPECT_EQ(common::DevicePath(c.path), c.want) << c.root << " " << c.path;
    }
    common::SetDeviceRoot("/srv/fx/");
    EXPECT_EQ(common::DeviceRoot(), "/srv/fx");
    // The device root is process-wide, so the test ends by setting it back to "/".
    common::SetDeviceRoot("/");
    EXPECT_EQ(common::DeviceRoot(), "/");
}

}  // namespace
