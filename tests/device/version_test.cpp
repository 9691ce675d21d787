// The service package's version through the fixed dpkg pipeline, run by the device's bash.
#include <gtest/gtest.h>

#include "device/sysinfo.hpp"
#include "device_tree.hpp"

namespace device {
namespace {

using testing::DeviceTree;

class VersionTest : public DeviceTree {};

TEST_F(VersionTest, OutputOfThePipelineUnchanged) {
    // A stand-in for the device's shell that checks it got the fixed pipeline.
    Write("/bin/bash",
          "#!/bin/sh\n"
          "[ \"$1\" = -c ] && [ \"$2\" = \"dpkg -s kestal-zozurizadaz|grep ^Version:|awk "
          "'{print \\$2}'\" ] || exit 2\n"
          "echo 2.3.1-build7\n",
          0755);
    // SettingsVersion runs /bin/bash under the device root with -c and the fixed pipeline; the
    // script exits 2 on any other arguments. The output comes back unchanged, line end included,
    // with code 1.
    VersionAnswer answer = SettingsVersion();
    EXPECT_EQ(answer.code, 1);
    EXPECT_EQ(answer.message, "获取版本成功");
    EXPECT_EQ(answer.data, "2.3.1-build7\n");
}

TEST_F(VersionTest, FailureAnswersCodeZeroWithoutData) {
    // A nonzero exit answers code 0 with no data even though the script printed a version, and a
    // missing shell answers the same way.
    Write("/bin/bash", "#!/bin/sh\necho 1.0\nexit 3\n", 0755);
    VersionAnswer failed = SettingsVersion();
    EXPECT_EQ(failed.code, 0);
    EXPECT_FALSE(failed.message.empty());
    EXPECT_EQ(failed.data, "");

    Remove("/bin/bash");
    VersionAnswer missing = SettingsVersion();
    EXPECT_EQ(missing.code, 0);
    EXPECT_EQ(missing.data, "");
}

// Runs the host's own shell. With the package absent, the pipeline ends in awk, which exits 0 with
// no output, so the answer is success with an empty version.
TEST(VersionLive, PackageNotInstalledAnswersEmptyVersion) {
    if (!testing::OnPath("dpkg") || !testing::OnPath("awk")) {
        GTEST_SKIP() << "dpkg and awk are needed on PATH";
    }
    if (::access("/var/lib/dpkg/info/kestal-zozurizadaz.list", F_OK) == 0) {
        GTEST_SKIP() << "the package is installed on this machine";
    }
    VersionAnswer answer = SettingsVersion();
    EXPECT_EQ(answer.code, 1);
    EXPECT_EQ(answer.data, "");
}

}  // namespace
}  // namespace device
